// Admission: the one door through which traffic enters the accounting. Each check below
// runs in its fixed order and the first that refuses a flow ends the call; nothing is
// written into a bucket before every check has passed.
#include <algorithm>

#include "allowed.h"
#include "engine.h"
#include "protocol.h"
#include "protocol_bandwidth.h"

namespace halvex {

namespace {

// A flow's end may lie this far past its datagram's arrival (exporter clocks drift).
constexpr int64_t kClockSlackMS = 1500;
// Every admitted flow is widened to at least this long, so a one-packet record still
// spreads over a whole one-second window.
constexpr int64_t kMinDurationMS = 1000;
// Largest sampled-up packet and octet counts one flow may carry.
constexpr double kMaxPackets = 1e15;
constexpr double kMaxOctets = 1e17;

constexpr uint8_t kTCP = 6;

// Rings up to this size in all are found in the caches often enough that asking ahead
// costs more than it saves (measured: 1,000 rings of 6 KB, 6 MB, gain nothing from it;
// 65,536 of 640 bytes, 42 MB, take a third of the time with it).
constexpr size_t kCachedRingBytes = size_t{8} << 20;

}  // namespace

void Engine::initAccounting() {
  Plan = makePlan(C);
  // The index's hash gets its own seed, drawn from the process's.
  Prefixes.init(Plan.Channels, C.MaxPrefixes, Seed * 0xD6E8FEB86659FD93ull);
  staticAllowed(C, &Nets, &Exact24, &Plan.WideNets);
}

bool Engine::flagThresholdsEnabled() const { return Plan.FlagThresholdsEnabled; }

void Engine::add(int64_t now, const Flow& f) {
  addKnown(now, f, allowed(f.Dst), PrefixTable::kNone);
}

void Engine::addKnown(int64_t now, const Flow& f, bool allowed_dst, uint32_t slot) {
  Counts.Records++;

  if (f.Direction > 0) {
    Counts.Filtered++;
    return;
  }
  if (!C.Ingress.empty() &&
      std::find(C.Ingress.begin(), C.Ingress.end(), f.Ingress) == C.Ingress.end()) {
    Counts.Filtered++;
    return;
  }
  if (!allowed_dst) {
    Counts.Filtered++;
    return;
  }

  if (!f.HasTime) {
    Counts.MissingTime++;
    issue(now);
    return;
  }
  // End is tested for being negative first, so that End - 1500 cannot overflow.
  if (f.End < 0 || f.End - kClockSlackMS > now || f.Start > f.End) {
    Counts.BadClock++;
    issue(now);
    return;
  }
  // 0 <= End <= now + 1500 here, so now - End cannot overflow.
  if (now - f.End > C.MaxAgeMS) {
    Counts.Stale++;
    issue(now);
    return;
  }
  // Start may be any value below End; the difference is taken in unsigned arithmetic,
  // where it is exact because End >= Start.
  const uint64_t duration = static_cast<uint64_t>(f.End) - static_cast<uint64_t>(f.Start);
  if (C.MaxDurationMS < 0 || duration > static_cast<uint64_t>(C.MaxDurationMS)) {
    Counts.Long++;
    issue(now);
    return;
  }
  if (f.Packets == 0) return;

  const uint32_t key = f.Dst & kMask24;
  const double* exclusive_bps = nullptr;
  if (!Plan.Exclusive.empty()) {
    auto it = Plan.Exclusive.find(key);
    if (it != Plan.Exclusive.end()) exclusive_bps = &it->second;
  }
  const bool exclusive = exclusive_bps != nullptr;
  const bool need_octets = exclusive || Plan.OctetsForAll;
  if (need_octets && !f.HasOctets) {
    Counts.MissingOctets++;
    issue(now);
    return;
  }
  if (!exclusive) {
    if ((Plan.ProtocolPackets || Plan.ProtocolOctets) && !f.HasProtocol) {
      Counts.MissingProtocol++;
      issue(now);
      return;
    }
    if (Plan.FlagThresholdsEnabled && f.Protocol == kTCP && !f.HasTCPFlags) {
      Counts.MissingTCPFlags++;
      issue(now);
      return;
    }
  }
  if (f.HasProtocol && f.Protocol == kTCP && f.Packets > 1) {
    Counts.AmbiguousTCPRecords++;
    Counts.AmbiguousTCPPackets += f.Packets;
  }

  // Clamp: no flow is written past its datagram's arrival, and every flow lasts at least
  // a second.
  int64_t end = std::min(f.End, now);
  int64_t start = f.Start;
  if (end - start < kMinDurationMS) start = end - kMinDurationMS;

  // Sampled counts are multiplied in double: in 64-bit integers they would wrap.
  const uint64_t multiplier = f.Sampling != 0 ? f.Sampling : (C.Sampling != 0 ? C.Sampling : 1);
  const double m = static_cast<double>(multiplier);
  const double w = m * static_cast<double>(f.Packets);
  const double a = m * static_cast<double>(f.Octets);
  if (w > kMaxPackets || (need_octets && a > kMaxOctets)) {
    Counts.Unsupported++;
    issue(now);
    return;
  }

  if (slot == PrefixTable::kNone) slot = Prefixes.find(key);
  if (slot == PrefixTable::kNone) {
    if (static_cast<int64_t>(Prefixes.size()) >= C.MaxPrefixes) {
      Counts.Capacity++;
      issue(now);
      return;
    }
    slot = Prefixes.insert(key, exclusive, exclusive ? *exclusive_bps : 0.0);
  }
  Prefixes.meta(slot).Seen = now;

  // The category values this flow adds to, each already multiplied: (m * count) for
  // packets, (m * octets) for octets. A category value of 0 would add 0 to every bucket,
  // which leaves the bucket as it was, so only the non-zero ones are kept.
  struct Share {
    int channel;
    double value;
  };
  Share shares[2 * kCategories];
  int n_shares = 0;
  if (Plan.ProtocolOctets) {
    const std::array<double, kCategories> oct = protocolOctets(f);
    for (int k = 0; k < kCategories; ++k) {
      if (oct[k] != 0 && Plan.ProtocolOctetsChannel[k] >= 0) {
        shares[n_shares++] = {Plan.ProtocolOctetsChannel[k], m * oct[k]};
      }
    }
  }
  if (Plan.ProtocolPackets) {
    const std::array<double, kCategories> counts = protocolCounts(f);
    for (int k = 0; k < kCategories; ++k) {
      if (counts[k] != 0) shares[n_shares++] = {Plan.ProtocolPacketsChannel + k, m * counts[k]};
    }
  }
  const int octets_channel = need_octets ? Plan.OctetsChannel : -1;

  // Spread over every epoch the flow touches, each bucket taking the share of the flow's
  // duration that falls inside it.
  const double span = static_cast<double>(end - start);
  const int64_t last = epochOf(end - 1);
  std::byte* ring = Prefixes.ring(slot);
  int64_t i = epochOf(start);
  for (int s = ringSlot(i); i <= last; ++i, s = s == kRingSlots - 1 ? 0 : s + 1) {
    const int64_t from = i * kBucketMS;
    const int64_t overlap = std::min(end, from + kBucketMS) - std::max(start, from);
    const double frac = static_cast<double>(overlap) / span;
    double* b = Prefixes.writeAt(ring, s, i);
    b[0] += frac * w;
    if (octets_channel >= 0) b[octets_channel] += frac * a;
    for (int k = 0; k < n_shares; ++k) b[shares[k].channel] += shares[k].value * frac;
  }
  Counts.Accepted++;
}

void Engine::addBatch(int64_t now, std::span<const Flow> flows) {
  // With many /24s tracked, nearly every flow's index entry and buckets are cold, and one
  // add waits for each in turn: the allowed set, the index, then the ring. Here a batch
  // asks for all of its flows' index entries, looks up all of their allowed answers and
  // records (lookups that no longer wait for one another), asks for all of their buckets,
  // and only then adds them one by one, finding what they touch in cache. Looking up and
  // asking change nothing, so the adds are exactly add's, in order: a /24 that an earlier
  // flow of the batch creates is simply not known before its add looks it up again.
  // Rings that all fit in the core's own cache are found there anyway: asking ahead would
  // only add work.
  if (Prefixes.size() * Prefixes.recordBytes() <= kCachedRingBytes) {
    for (const Flow& f : flows) add(now, f);
    return;
  }
  bool allowed_dst[kBatchFlows];
  uint32_t slot[kBatchFlows];
  for (size_t from = 0; from < flows.size(); from += kBatchFlows) {
    const std::span<const Flow> part =
        flows.subspan(from, std::min(kBatchFlows, flows.size() - from));
    for (const Flow& f : part) Prefixes.prefetchIndex(f.Dst & kMask24);
    prefetchAllowed(part);
    for (size_t i = 0; i < part.size(); ++i) allowed_dst[i] = allowed(part[i].Dst);
    for (size_t i = 0; i < part.size(); ++i) {
      const Flow& f = part[i];
      slot[i] = Prefixes.find(f.Dst & kMask24);
      // The epochs add will write, for a flow that passes its clock checks.
      if (slot[i] == PrefixTable::kNone || !f.HasTime || f.End < 0 || f.Start > f.End) continue;
      const int64_t end = std::min(f.End, now);
      if (static_cast<uint64_t>(end) - static_cast<uint64_t>(f.Start) >
          static_cast<uint64_t>(kRingSlots * kBucketMS)) {
        continue;  // far too long to be admitted
      }
      const int64_t start = std::min(f.Start, end - kMinDurationMS);
      Prefixes.prefetchWrite(slot[i], epochOf(start), epochOf(end - 1));
    }
    for (size_t i = 0; i < part.size(); ++i) addKnown(now, part[i], allowed_dst[i], slot[i]);
  }
}

}  // namespace halvex
