// The per-/24 walk of a snapshot: expiry of idle /24s, the busiest /24, and each /24's
// evaluations in their fixed order. Every value a /24's evaluations need comes from one
// pass over its buckets (PrefixTable::peaks); the pass forms, per value, the same sums in
// the same order as one search per value would.
#include <algorithm>
#include <cstring>

#include "bandwidth.h"
#include "engine.h"
#include "protocol.h"
#include "protocol_bandwidth.h"

namespace halvex {

namespace {

// A /24 with no admitted flow for longer than this is forgotten. The ring holds only
// 10 s, so nothing a later search could read is lost.
constexpr int64_t kIdleMS = 15'000;

}  // namespace

void Engine::walkPrefixes(int64_t now, Status* st) {
  const int n = windowCount(C.MaxAgeMS);
  if (C.ThresholdBPS > 0 || !Plan.Exclusive.empty()) st->BandwidthPeaks.reserve(Prefixes.size());

  bool busiest_found = false;
  uint32_t busiest = 0;
  std::array<Window, kMaxChannels> w;
  // How many records ahead of the one being evaluated the walk asks for memory: the stamps
  // twice as far ahead as the values, which the stamps say are worth asking for.
  constexpr uint32_t kAhead = 4;
  for (uint32_t slot = 0; slot < Prefixes.limit(); ++slot) {
    if (slot + 2 * kAhead < Prefixes.limit()) Prefixes.prefetchStamps(slot + 2 * kAhead, now, n);
    if (slot + kAhead < Prefixes.limit()) Prefixes.prefetch(slot + kAhead, now, n);
    const PrefixTable::Meta& m = Prefixes.meta(slot);
    if (!m.Live) continue;
    if (now - m.Seen > kIdleMS) {
      Prefixes.erase(slot);
      continue;
    }
    const uint32_t key = m.Key;
    Prefixes.peaks(slot, now, n, 0, m.Exclusive ? Plan.ExclusiveChannels : Plan.Channels, w.data());

    const Window& pps = w[0];
    if (pps.Value > st->PeakPPS) {
      st->PeakPPS = pps.Value;
      busiest = key;
      busiest_found = true;
    }
    if (m.Exclusive) {
      bandwidthSnapshot(key, bitRate(w[Plan.OctetsChannel]), m.ExclusiveBPS, st);
      continue;
    }
    if (C.ThresholdBPS > 0) {
      totalBandwidthSnapshot(key, bitRate(w[Plan.OctetsChannel]), C.ThresholdBPS, st);
    }
    if (Plan.ProtocolOctets) protocolBandwidthSnapshot(key, Plan, w.data(), st);
    if (C.Threshold > 0 && pps.Value > C.Threshold) {
      st->Alerts.push_back(Alert{.Category = kCategoryTotal,
                                 .Threshold = C.Threshold,
                                 .Prefix = key,
                                 .PPS = pps.Value,
                                 .WindowEnd = pps.EndMS});
    }
    if (Plan.ProtocolPackets) {
      protocolSnapshot(key, &w[Plan.ProtocolPacketsChannel], Plan.ProtocolThresholds, st);
    }
  }
  // The text is made once, for the winner, rather than for every /24 that led for a while.
  if (busiest_found) st->PeakPrefix = address(busiest);
}

}  // namespace halvex
