// Per-/24 accounting: what the configuration asks of it (AccountingPlan) and the store of
// every tracked /24's ring of 250 ms buckets (PrefixTable). Main loop only: no locks, no
// clock; times arrive as int64 ms.
//
// Each tracked /24 keeps 40 buckets, ten seconds of history. Epoch e = floor(ms / 250)
// lives in ring slot e mod 40, both rounded toward minus infinity, so a negative time (a
// clamped start before 1970, a small test time) can never index outside the ring. A
// bucket stamped with another epoch is stale: reads skip it and the next write wipes it.
//
// A bucket stores only the values some evaluation can read under this configuration (its
// channels): packets always; octets only when an exclusive /24, threshold_bps or a
// category bit rate exists; a category's octets only when that category has a bit-rate
// threshold; the ten category packet counts only when protocol_thresholds_pps is set.
// Values that are never read would be never-read zeros or never-read sums, so leaving
// them out changes nothing that the status document shows.
//
// Layout: fixed-size records packed into 2 MB slabs (huge pages where the kernel offers
// them, which spares the walk a TLB miss per record), each record the 40 epoch stamps
// followed by the 40 x channels values, bucket by bucket; a stale bucket costs one stamp
// read. A flat hash map takes a /24 key to its record, freed records are reused, and a
// walk visits records in record order, which depends only on the sequence of inserts and
// erases, never on hashing. Nothing allocates once a /24 exists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "categories.h"
#include "config.h"
#include "ipv4.h"
#include "status.h"

namespace halvex {

inline constexpr int kRingSlots = 40;
inline constexpr int64_t kBucketMS = 250;
// Packets, octets, six category octet totals, ten category packet counts.
inline constexpr int kMaxChannels = 1 + 1 + 6 + kCategories;

// Division and remainder rounded toward minus infinity. REQUIRES: b > 0.
constexpr int64_t floorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}
constexpr int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

constexpr int64_t epochOf(int64_t ms) { return floorDiv(ms, kBucketMS); }
constexpr int ringSlot(int64_t epoch) { return static_cast<int>(floorMod(epoch, kRingSlots)); }

// The number n of windows a search examines beyond the newest one: the buckets that the
// maximum export age spans, a partial bucket counting whole, plus one. 5 for 1000 ms, 17
// for 4000 ms; an age outside what validation allows is held to what the ring covers.
int windowCount(int64_t max_age_ms);

// What the configuration asks of accounting, worked out once when the Engine is made.
struct AccountingPlan {
  // Channels of a bucket. Packets is always channel 0; -1 marks a value not stored.
  int Channels = 1;
  int OctetsChannel = -1;
  std::array<int, kCategories> ProtocolOctetsChannel;  // only categories with a bit-rate threshold
  int ProtocolPacketsChannel = -1;                     // first of ten, in category order
  int ExclusiveChannels = 1;  // channels an exclusive /24 is evaluated on: packets, octets

  bool OctetsForAll = false;     // threshold_bps > 0 or protocol_thresholds_bps non-empty
  bool ProtocolOctets = false;   // protocol_thresholds_bps non-empty
  bool ProtocolPackets = false;  // protocol_thresholds_pps non-empty
  bool FlagThresholdsEnabled = false;

  // prefix_thresholds_bps by /24 key: a key matches when its text is written exactly as the
  // table's key is.
  absl::flat_hash_map<uint32_t, double> Exclusive;
  // The category tables by category index; 0 where a category has no entry.
  std::array<double, kCategories> ProtocolThresholdsBPS{};
  std::array<double, kCategories> ProtocolThresholds{};
  // The static allowed networks other than /24s, in configuration order: what allowed()
  // walks in static mode after the /24 set has said no.
  std::vector<IPv4Prefix> WideNets;
};

AccountingPlan makePlan(const Config& c);

// The best one-second window of one value: its value (summed, not yet scaled) and the
// exclusive end of its newest bucket in ms; {0, 0} when no window sums above 0.
struct Window {
  double Value = 0;
  int64_t EndMS = 0;
  bool operator==(const Window&) const = default;
};

class PrefixTable {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  static constexpr size_t kSlabBytes = size_t{2} << 20;

  // Per-record facts other than the ring.
  struct Meta {
    int64_t Seen = 0;             // arrival time of the last admitted flow
    uint32_t Key = 0;             // the /24 key
    bool Live = false;            // false for a freed record
    bool Exclusive = false;       // the /24 has its own bit-rate threshold
    double ExclusiveBPS = 0;      // that threshold
    std::byte* Record = nullptr;  // the ring: stamps, then values
  };

  PrefixTable() = default;
  PrefixTable(const PrefixTable&) = delete;
  PrefixTable& operator=(const PrefixTable&) = delete;

  // Sets the values per bucket and the most records that will ever be live (which keeps
  // the slabs of a small table small). REQUIRES: 1 <= channels <= kMaxChannels, empty table.
  void init(int channels, int64_t max_records);
  // Records per slab, for tests.
  uint32_t slabRecords() const { return slab_records_; }
  int channels() const { return channels_; }

  size_t size() const { return index_.size(); }

  // The record of a /24 key, or kNone.
  uint32_t find(uint32_t key) const {
    auto it = index_.find(key);
    return it == index_.end() ? kNone : it->second;
  }
  // A new record for `key` with every bucket empty. REQUIRES: find(key) == kNone.
  uint32_t insert(uint32_t key, bool exclusive, double exclusive_bps);
  // Frees a record. A walk over records in order may erase the record it stands on.
  void erase(uint32_t slot);

  // Records are numbered 0..limit()-1; walk them in that order and skip !meta(s).Live.
  uint32_t limit() const { return static_cast<uint32_t>(meta_.size()); }
  const Meta& meta(uint32_t slot) const { return meta_[slot]; }
  Meta& meta(uint32_t slot) { return meta_[slot]; }

  // The bucket of `epoch` for adding to: wiped and re-stamped first if it held another
  // epoch. Points at channels() values.
  double* write(uint32_t slot, int64_t epoch) {
    int64_t* stamps = stampsOf(slot);
    const int s = ringSlot(epoch);
    double* v = valuesOf(slot) + static_cast<size_t>(s) * channels_;
    if (stamps[s] != epoch) {
      stamps[s] = epoch;
      for (int c = 0; c < channels_; ++c) v[c] = 0;
    }
    return v;
  }
  // The bucket of `epoch` for reading, or nullptr when the epoch is negative or the slot
  // holds another epoch.
  const double* read(uint32_t slot, int64_t epoch) const;

  // The best one-second window (four consecutive buckets) of each of the `count` channels
  // from `first` on, into out[0..count-1]. Windows end at the tick's epoch e = floor(now /
  // 250) and the n epochs before it, examined newest first; a window replaces the best only
  // when strictly greater, so a tie keeps the newer one. Each sum is formed newest bucket
  // first starting from 0; a stale bucket or a negative epoch adds nothing.
  // REQUIRES: first + count <= channels().
  void peaks(uint32_t slot, int64_t now, int n, int first, int count, Window* out) const;

  // Asks the memory system for what peaks(slot, now, n, ...) will read, so that a walk can
  // overlap one record's memory latency with the work on the records before it.
  // REQUIRES: slot < limit().
  void prefetch(uint32_t slot, int64_t now, int n) const;

 private:
  int64_t* stampsOf(uint32_t slot) const { return reinterpret_cast<int64_t*>(meta_[slot].Record); }
  double* valuesOf(uint32_t slot) const {
    return reinterpret_cast<double*>(stampsOf(slot) + kRingSlots);
  }

  struct SlabFree {
    size_t bytes;
    void operator()(std::byte* p) const;
  };

  int channels_ = 1;
  size_t record_bytes_ = 0;
  uint32_t slab_records_ = 1;
  size_t slab_bytes_ = 0;
  absl::flat_hash_map<uint32_t, uint32_t> index_;
  std::vector<std::unique_ptr<std::byte[], SlabFree>> slabs_;
  std::vector<Meta> meta_;
  std::vector<uint32_t> free_;
};

// Tests only: searches use vectors of at most `lanes` doubles (2, 4 or 8, as the machine
// allows); returns the width in effect. Not for use while another thread searches.
int limitSearchLanesForTesting(int lanes);

}  // namespace halvex
