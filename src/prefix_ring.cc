#include "prefix_ring.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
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

// The window search proper, for `channels` values side by side: rows[j] holds the values
// of epoch e - j (a row of zeros when the bucket holds nothing for it), bit j of `held`
// says whether it is a real bucket. For each channel c: best[c] is the greatest window sum
// and at[c] the newest window i that reaches it, -1 when no sum is above 0.
//
// Channels are independent, so L of them are summed at once in vector registers. Each lane
// performs exactly the scalar operations of one search, ((((0 + v0) + v1) + v2) + v3)
// newest bucket first, in IEEE double without contraction, so every result is the same
// bit for bit. A last group that would run past the channels is moved back to overlap the
// group before it; the overlapping lanes compute the same values twice.
template <int L>
struct Lanes;
template <>
struct Lanes<2> {
  typedef double V __attribute__((vector_size(16)));
  typedef int64_t M __attribute__((vector_size(16)));
};
template <>
struct Lanes<4> {
  typedef double V __attribute__((vector_size(32)));
  typedef int64_t M __attribute__((vector_size(32)));
};
template <>
struct Lanes<8> {
  typedef double V __attribute__((vector_size(64)));
  typedef int64_t M __attribute__((vector_size(64)));
};

template <int L>
[[gnu::always_inline]] inline void bestWindowsOf(const double* const* rows, int n, uint64_t held,
                                                 int channels, double* best, int64_t* at) {
  using V = typename Lanes<L>::V;
  using M = typename Lanes<L>::M;
  static_assert(sizeof(V) == L * sizeof(double) && sizeof(M) == L * sizeof(int64_t));
  for (int group = 0; group < channels; group += L) {
    const int c = std::min(group, channels - L);
    V top = {};
    M top_at = M{} - 1;
    for (int i = 0; i <= n; ++i) {
      // A window of four empty buckets sums to 0, which never beats the best.
      if (((held >> i) & 0xF) == 0) continue;
      V v0, v1, v2, v3;
      std::memcpy(&v0, rows[i] + c, sizeof(V));
      std::memcpy(&v1, rows[i + 1] + c, sizeof(V));
      std::memcpy(&v2, rows[i + 2] + c, sizeof(V));
      std::memcpy(&v3, rows[i + 3] + c, sizeof(V));
      V sum = V{} + v0;
      sum += v1;
      sum += v2;
      sum += v3;
      const M greater = sum > top;
      top = greater ? sum : top;
      top_at = greater ? (M{} + i) : top_at;
    }
    std::memcpy(best + c, &top, sizeof top);
    std::memcpy(at + c, &top_at, sizeof top_at);
  }
}

// One value: the plain search, skipping the windows that hold no bucket at all.
void bestWindowsOne(const double* const* rows, int n, uint64_t held, double* best, int64_t* at) {
  double top = 0;
  int64_t top_at = -1;
  for (int i = 0; i <= n; ++i) {
    if (((held >> i) & 0xF) == 0) continue;  // sums to 0, which never wins
    double sum = 0;
    sum += rows[i][0];
    sum += rows[i + 1][0];
    sum += rows[i + 2][0];
    sum += rows[i + 3][0];
    if (sum > top) {
      top = sum;
      top_at = i;
    }
  }
  best[0] = top;
  at[0] = top_at;
}

void bestWindows2(const double* const* rows, int n, uint64_t held, int channels, double* best,
                  int64_t* at) {
  bestWindowsOf<2>(rows, n, held, channels, best, at);
}

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] void bestWindows4(const double* const* rows, int n, uint64_t held,
                                          int channels, double* best, int64_t* at) {
  bestWindowsOf<4>(rows, n, held, channels, best, at);
}
[[gnu::target("avx512f")]] void bestWindows8(const double* const* rows, int n, uint64_t held,
                                             int channels, double* best, int64_t* at) {
  bestWindowsOf<8>(rows, n, held, channels, best, at);
}
#endif

using BestWindowsFn = void (*)(const double* const*, int, uint64_t, int, double*, int64_t*);

// The widest vectors this machine has, chosen once; tests may narrow them.
struct Kernels {
  BestWindowsFn wide = bestWindows2;
  int width = 2;
  explicit Kernels(int max_lanes) {
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    if (max_lanes >= 8 && __builtin_cpu_supports("avx512f")) {
      wide = bestWindows8;
      width = 8;
    } else if (max_lanes >= 4 && __builtin_cpu_supports("avx2")) {
      wide = bestWindows4;
      width = 4;
    }
#endif
  }
};

Kernels& kernels() {
  static Kernels k(8);
  return k;
}

void bestWindows(const double* const* rows, int n, uint64_t held, int channels, double* best,
                 int64_t* at) {
  const Kernels& k = kernels();
  if (channels >= k.width) {
    k.wide(rows, n, held, channels, best, at);
  } else if (channels >= 2) {
    bestWindows2(rows, n, held, channels, best, at);
  } else if (channels == 1) {
    bestWindowsOne(rows, n, held, best, at);
  }
}

}  // namespace

int limitSearchLanesForTesting(int lanes) {
  kernels() = Kernels(lanes);
  return kernels().width;
}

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
  ::operator delete[](p, bytes, std::align_val_t(bytes >= kSlabBytes ? kSlabBytes : kCacheLine));
}

void PrefixTable::Index::insert(uint32_t key, uint32_t slot) {
  // At most half full: a hit then probes 1.5 entries on average, nearly always in the
  // first line, and a miss 2.5.
  if ((size_ + 1) * 2 > mask_ + 1) {
    const size_t capacity = std::max<size_t>(16, (mask_ + 1) * 2);
    const Entry* old = entries_;
    const size_t old_capacity = owned_ ? mask_ + 1 : 0;
    std::unique_ptr<Entry[]> grown(new Entry[capacity]);
    std::fill_n(grown.get(), capacity, Entry{kEmpty, 0});
    std::unique_ptr<Entry[]> keep = std::move(owned_);
    owned_ = std::move(grown);
    entries_ = owned_.get();
    mask_ = capacity - 1;
    shift_ = 64 - std::countr_zero(capacity);
    for (size_t i = 0; i < old_capacity; ++i) {
      if (old[i].Key != kEmpty) place(old[i]);
    }
  }
  place(Entry{key, slot});
  ++size_;
}

void PrefixTable::Index::place(Entry e) {
  size_t i = position(e.Key);
  while (owned_[i].Key != kEmpty) i = (i + 1) & mask_;
  owned_[i] = e;
}

void PrefixTable::Index::erase(uint32_t key) {
  size_t hole = position(key);
  while (owned_[hole].Key != key) hole = (hole + 1) & mask_;
  // Entries after the hole that could not sit at their own position move back into it, so
  // that every entry stays reachable from its position without passing an empty entry.
  for (size_t j = (hole + 1) & mask_; owned_[j].Key != kEmpty; j = (j + 1) & mask_) {
    const size_t from_home = (j - position(owned_[j].Key)) & mask_;
    const size_t from_hole = (j - hole) & mask_;
    if (from_home >= from_hole) {
      owned_[hole] = owned_[j];
      hole = j;
    }
  }
  owned_[hole] = Entry{kEmpty, 0};
  --size_;
}

void PrefixTable::init(int channels, int64_t max_records, uint64_t seed) {
  channels_ = std::clamp(channels, 1, kMaxChannels);
  index_.seed(seed);
  const size_t values = static_cast<size_t>(channels_) * sizeof(double);
  stamp_block_ = channels_ > kMaxBesideChannels;
  if (stamp_block_) {
    bucket_bytes_ = values;
    stamp_stride_ = sizeof(int64_t);
    values_offset_ = kRingSlots * sizeof(int64_t);
  } else {
    bucket_bytes_ = sizeof(int64_t) + values;
    stamp_stride_ = bucket_bytes_;
    values_offset_ = sizeof(int64_t);
  }
  const size_t bytes = kRingSlots * (sizeof(int64_t) + values);
  record_bytes_ = (bytes + kCacheLine - 1) / kCacheLine * kCacheLine;
  const size_t per_slab = kSlabBytes / record_bytes_;
  slab_records_ = static_cast<uint32_t>(
      std::clamp<int64_t>(std::min<int64_t>(per_slab, max_records), 1, per_slab));
  slab_bytes_ = slab_records_ == per_slab ? kSlabBytes : slab_records_ * record_bytes_;
  slab_reciprocal_ = ((uint64_t{1} << 42) + slab_records_ - 1) / slab_records_;
}

uint32_t PrefixTable::insert(uint32_t key, bool exclusive, double exclusive_bps) {
  uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = static_cast<uint32_t>(meta_.size());
    const uint32_t index = slot % slab_records_;
    if (index == 0) {
      const bool huge = slab_bytes_ == kSlabBytes;
      auto* raw = static_cast<std::byte*>(
          ::operator new[](slab_bytes_, std::align_val_t(huge ? kSlabBytes : kCacheLine)));
      // Only a hint: without huge pages the slab works the same, a little slower.
      if (huge) (void)madvise(raw, slab_bytes_, MADV_HUGEPAGE);
      slabs_.emplace_back(raw, SlabFree{slab_bytes_});
    }
    meta_.emplace_back();
  }
  std::byte* record = recordOf(slot);
  for (int s = 0; s < kRingSlots; ++s) *stampAt(record, s) = kNoEpoch;
  meta_[slot] = Meta{
      .Seen = 0, .Key = key, .Live = true, .Exclusive = exclusive, .ExclusiveBPS = exclusive_bps};
  index_.insert(key, slot);
  return slot;
}

void PrefixTable::erase(uint32_t slot) {
  index_.erase(meta_[slot].Key);
  meta_[slot].Live = false;
  free_.push_back(slot);
}

const double* PrefixTable::read(uint32_t slot, int64_t epoch) const {
  if (epoch < 0) return nullptr;
  const std::byte* record = recordOf(slot);
  const int s = ringSlot(epoch);
  if (*stampAt(record, s) != epoch) return nullptr;
  return valuesAt(record, s);
}

// Both opaque to their callers (noipa): GCC takes a function that only prefetches for one
// without effects and drops calls to it.
[[gnu::noipa]] void PrefixTable::prefetchStamps(uint32_t slot, int64_t now, int n) const {
  n = std::clamp(n, 0, kMaxWindows);
  // The buckets read are ring slots (e - n - 3) .. e, which wrap at most once.
  const int from = ringSlot(epochOf(now) - n - 3);
  const int to = ringSlot(epochOf(now));
  const std::byte* record = recordOf(slot);
  prefetchBuckets<false>(reinterpret_cast<const std::byte*>(stampAt(record, 0)), stamp_stride_,
                         from, to);
}

[[gnu::noipa]] void PrefixTable::prefetch(uint32_t slot, int64_t now, int n) const {
  if (!stamp_block_) return;  // the stamps' lines hold the values too
  n = std::clamp(n, 0, kMaxWindows);
  const int64_t e = epochOf(now);
  const std::byte* record = recordOf(slot);
  // Only the buckets that hold the epoch a search will ask of them: with traffic in a few
  // epochs only, asking for every bucket would spend memory bandwidth on stale ones.
  for (int j = 0, s = ringSlot(e); j < n + 4; ++j, s = s == 0 ? kRingSlots - 1 : s - 1) {
    if (*stampAt(record, s) != e - j) continue;
    const std::byte* v = reinterpret_cast<const std::byte*>(valuesAt(record, s));
    prefetchLines<false>(v, v + bucket_bytes_);
  }
}

void PrefixTable::peaks(uint32_t slot, int64_t now, int n, int first, int count,
                        Window* out) const {
  static constexpr double kEmpty[kMaxChannels] = {};
  n = std::clamp(n, 0, kMaxWindows);
  first = std::clamp(first, 0, channels_);
  const int channels = std::clamp(count, 0, channels_ - first);
  const int64_t e = epochOf(now);
  const std::byte* record = recordOf(slot);

  // rows[j]: the bucket of epoch e - j, or a row of zeros when it holds nothing for that
  // epoch. Adding 0 to a non-negative sum leaves it unchanged, so summing a zero row is
  // the same as skipping the bucket.
  const double* rows[kRingSlots];
  uint64_t held = 0;  // bit j: rows[j] is a real bucket
  // Branch-free: which buckets hold traffic varies from /24 to /24 and would defeat the
  // branch predictor.
  for (int j = 0, s = ringSlot(e); j < n + 4; ++j, s = s == 0 ? kRingSlots - 1 : s - 1) {
    const int64_t epoch = e - j;
    const bool real = (epoch >= 0) & (*stampAt(record, s) == epoch);
    rows[j] = real ? valuesAt(record, s) + first : kEmpty;
    held |= uint64_t{real} << j;
  }

  double best[kMaxChannels];
  int64_t at[kMaxChannels];
  bestWindows(rows, n, held, channels, best, at);
  for (int c = channels; c < count; ++c) out[c] = Window{};
  for (int c = 0; c < channels; ++c) {
    out[c] = at[c] < 0 ? Window{} : Window{best[c], (e - at[c]) * kBucketMS + kBucketMS};
  }
}

}  // namespace halvex
