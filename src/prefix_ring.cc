#include "prefix_ring.h"

#include <algorithm>
#include <new>

#include "bandwidth.h"
#include "protocol.h"

namespace halvex {

namespace {

// No epoch is ever this value (floor(ms / 250) stays far from it), so a fresh record's
// buckets are all stale: reading them yields nothing, exactly as all-zero buckets would.
constexpr int64_t kNoEpoch = INT64_MIN;

constexpr size_t kCacheLine = 64;

// A search examines windows 0..n, reading buckets e - n - 3 .. e; they must fit the ring.
constexpr int kMaxWindows = kRingSlots - 4;

}  // namespace

int windowCount(int64_t max_age_ms) {
  if (max_age_ms < 0) return 1;
  const int64_t n = (std::min<int64_t>(max_age_ms, kRingSlots * kBucketMS) + 249) / 250 + 1;
  return static_cast<int>(std::min<int64_t>(n, kMaxWindows));
}

AccountingPlan makePlan(const Config& c) {
  AccountingPlan p;
  p.ProtocolOctetsChannel.fill(-1);
  p.OctetsForAll = c.ThresholdBPS > 0 || !c.ProtocolThresholdsBPS.empty();
  p.ProtocolOctets = !c.ProtocolThresholdsBPS.empty();
  p.ProtocolPackets = !c.ProtocolThresholds.empty();
  p.FlagThresholdsEnabled = flagThresholdsEnabled(c);
  for (const auto& [text, bps] : c.PrefixThresholdsBPS) {
    if (std::optional<uint32_t> key = exclusiveKey(text)) p.Exclusive.emplace(*key, bps);
  }
  for (const auto& [name, bps] : c.ProtocolThresholdsBPS) {
    if (std::optional<int> k = categoryIndex(name)) p.ProtocolThresholdsBPS[*k] = bps;
  }
  for (const auto& [name, pps] : c.ProtocolThresholds) {
    if (std::optional<int> k = categoryIndex(name)) p.ProtocolThresholds[*k] = pps;
  }

  int next = 1;
  if (p.OctetsForAll || !p.Exclusive.empty()) p.OctetsChannel = next++;
  p.ExclusiveChannels = next;
  // A category's octets are read only when its bit-rate threshold is above 0, and only the
  // six IP-protocol categories ever receive octets.
  for (int k = 0; k < kCategories; ++k) {
    if (p.ProtocolThresholdsBPS[k] > 0 && isIPProtocolCategory(k)) {
      p.ProtocolOctetsChannel[k] = next++;
    }
  }
  if (p.ProtocolPackets) {
    p.ProtocolPacketsChannel = next;
    next += kCategories;
  }
  p.Channels = next;
  return p;
}

void PrefixTable::SlabFree::operator()(std::byte* p) const {
  ::operator delete[](p, std::align_val_t(kCacheLine));
}

void PrefixTable::init(int channels) {
  channels_ = std::clamp(channels, 1, kMaxChannels);
  const size_t bytes = kRingSlots * sizeof(int64_t) + size_t{kRingSlots} * channels_ * sizeof(double);
  record_bytes_ = (bytes + kCacheLine - 1) / kCacheLine * kCacheLine;
}

uint32_t PrefixTable::insert(uint32_t key, bool exclusive, double exclusive_bps) {
  uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = static_cast<uint32_t>(meta_.size());
    if (slot % kSlabSlots == 0) {
      auto* raw = static_cast<std::byte*>(
          ::operator new[](kSlabSlots * record_bytes_, std::align_val_t(kCacheLine)));
      slabs_.emplace_back(raw);
    }
    meta_.emplace_back();
  }
  std::fill_n(stampsOf(slot), kRingSlots, kNoEpoch);
  meta_[slot] = Meta{.Seen = 0, .Key = key, .Live = true, .Exclusive = exclusive,
                     .ExclusiveBPS = exclusive_bps};
  index_.emplace(key, slot);
  return slot;
}

void PrefixTable::erase(uint32_t slot) {
  index_.erase(meta_[slot].Key);
  meta_[slot].Live = false;
  free_.push_back(slot);
}

const double* PrefixTable::read(uint32_t slot, int64_t epoch) const {
  if (epoch < 0) return nullptr;
  const int s = ringSlot(epoch);
  if (stampsOf(slot)[s] != epoch) return nullptr;
  return valuesOf(slot) + static_cast<size_t>(s) * channels_;
}

void PrefixTable::peaks(uint32_t slot, int64_t now, int n, int first, int count,
                        Window* out) const {
  static constexpr double kEmpty[kMaxChannels] = {};
  n = std::clamp(n, 0, kMaxWindows);
  first = std::clamp(first, 0, channels_);
  const int channels = std::clamp(count, 0, channels_ - first);
  const int64_t e = epochOf(now);
  const int64_t* stamps = stampsOf(slot);
  const double* values = valuesOf(slot) + first;

  // rows[j]: the bucket of epoch e - j, or a row of zeros when it holds nothing for that
  // epoch. Adding 0 to a non-negative sum leaves it unchanged, so summing a zero row is
  // the same as skipping the bucket.
  const double* rows[kRingSlots];
  uint64_t held = 0;  // bit j: rows[j] is a real bucket
  for (int j = 0; j < n + 4; ++j) {
    const int64_t epoch = e - j;
    const int s = ringSlot(epoch);
    if (epoch >= 0 && stamps[s] == epoch) {
      rows[j] = values + static_cast<size_t>(s) * channels_;
      held |= uint64_t{1} << j;
    } else {
      rows[j] = kEmpty;
    }
  }

  double best[kMaxChannels];
  int at[kMaxChannels];
  for (int c = 0; c < channels; ++c) {
    best[c] = 0;
    at[c] = -1;
  }
  for (int i = 0; i <= n; ++i) {
    // A window of four empty buckets sums to 0, which never beats the best.
    if (((held >> i) & 0xF) == 0) continue;
    const double* r0 = rows[i];
    const double* r1 = rows[i + 1];
    const double* r2 = rows[i + 2];
    const double* r3 = rows[i + 3];
    for (int c = 0; c < channels; ++c) {
      double sum = 0;
      sum += r0[c];
      sum += r1[c];
      sum += r2[c];
      sum += r3[c];
      if (sum > best[c]) {
        best[c] = sum;
        at[c] = i;
      }
    }
  }
  for (int c = channels; c < count; ++c) out[c] = Window{};
  for (int c = 0; c < channels; ++c) {
    out[c] = at[c] < 0 ? Window{} : Window{best[c], (e - at[c]) * kBucketMS + kBucketMS};
  }
}

}  // namespace halvex
