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
// them, which spares a TLB miss per record), each record 40 buckets in ring order. A flow
// writes four or five consecutive buckets. Where a bucket holds one or two values, each
// bucket is its epoch stamp followed by its values, so that a flow's stamps and values
// share lines (two lines for a one-value bucket); larger buckets are preceded by a block of
// the 40 stamps, so that reading the stamps of a mostly stale ring stays a few lines. A
// record's address is worked out from its number alone, so it can be asked for as soon as
// the index has answered.
//
// The index from /24 key to record is an open-addressed table of (key, record) pairs, 8
// bytes each and at most half full, probed linearly from a seeded hash of the key: a hit
// reads one cache line, which a batch can ask for before it needs it (prefetchIndex).
// Freed records are reused, and a walk visits records in record order, which depends only
// on the sequence of inserts and erases, never on hashing. Nothing allocates once a /24
// exists (the index grows, doubling, only when a new /24 needs room).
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
    int64_t Seen = 0;         // arrival time of the last admitted flow
    uint32_t Key = 0;         // the /24 key
    bool Live = false;        // false for a freed record
    bool Exclusive = false;   // the /24 has its own bit-rate threshold
    double ExclusiveBPS = 0;  // that threshold
  };

  PrefixTable() = default;
  PrefixTable(const PrefixTable&) = delete;
  PrefixTable& operator=(const PrefixTable&) = delete;

  // Sets the values per bucket and the most records that will ever be live (which keeps
  // the slabs of a small table small), and seeds the index's hash (so that nobody who
  // chooses destinations can aim them at one probe sequence).
  // REQUIRES: 1 <= channels <= kMaxChannels, empty table.
  void init(int channels, int64_t max_records, uint64_t seed = 0);
  // Records per slab, for tests.
  uint32_t slabRecords() const { return slab_records_; }
  int channels() const { return channels_; }
  // Bytes of ring per record.
  size_t recordBytes() const { return record_bytes_; }

  size_t size() const { return index_.size(); }

  // The record of a /24 key, or kNone.
  uint32_t find(uint32_t key) const { return index_.find(key); }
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
    return writeAt(ring(slot), ringSlot(epoch), epoch);
  }
  // The same for a run of writes to one record: its ring, found once, and the ring slot of
  // each epoch, which the caller steps along. REQUIRES: s == ringSlot(epoch).
  std::byte* ring(uint32_t slot) const { return recordOf(slot); }
  double* writeAt(std::byte* ring, int s, int64_t epoch) {
    int64_t* stamp = stampAt(ring, s);
    double* v = valuesAt(ring, s);
    if (*stamp != epoch) {
      *stamp = epoch;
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

  // Ask the memory system for what peaks(slot, now, n, ...) will read, so that a walk can
  // overlap one record's memory latency with the work on the records before it: first
  // prefetchStamps, the lines of the stamps that the search reads; then, a few records
  // later, prefetch, which reads those stamps and asks for the values of the buckets that
  // hold traffic. REQUIRES: slot < limit().
  void prefetchStamps(uint32_t slot, int64_t now, int n) const;
  void prefetch(uint32_t slot, int64_t now, int n) const;

  // For a batch of adds, which overlaps the memory latency of its flows by asking for
  // everything each will touch before touching any of it. These only ask the memory system
  // for lines; they change nothing and may be called with any arguments.
  //
  // The index line where find(key) starts probing.
  void prefetchIndex(uint32_t key) const { __builtin_prefetch(index_.home(key)); }
  // The buckets of epochs first..last (at most the whole ring) and the record's facts, all
  // for writing. REQUIRES: slot < limit().
  [[gnu::always_inline]] void prefetchWrite(uint32_t slot, int64_t first, int64_t last) const {
    __builtin_prefetch(&meta_[slot], 1);
    if (last < first) return;
    int from = 0, to = kRingSlots - 1;
    if (last - first < kRingSlots - 1) {
      from = ringSlot(first);
      to = ringSlot(last);
    }
    std::byte* record = recordOf(slot);
    if (!stamp_block_) {
      prefetchBuckets(reinterpret_cast<std::byte*>(stampAt(record, 0)), bucket_bytes_, from, to);
    } else {
      prefetchBuckets(reinterpret_cast<std::byte*>(stampAt(record, 0)), sizeof(int64_t), from, to);
      prefetchBuckets(reinterpret_cast<std::byte*>(valuesAt(record, 0)), bucket_bytes_, from, to);
    }
  }
  // The lines of ring slots from..to (wrapping once when from > to) of an array of
  // `stride`-byte elements.
  template <bool kWrite = true>
  [[gnu::always_inline]] static void prefetchBuckets(const std::byte* base, size_t stride, int from,
                                                     int to) {
    if (from <= to) {
      prefetchLines<kWrite>(base + from * stride, base + (to + 1) * stride);
    } else {
      prefetchLines<kWrite>(base + from * stride, base + kRingSlots * stride);
      prefetchLines<kWrite>(base, base + (to + 1) * stride);
    }
  }
  // Every cache line of [from, to). Inlined, never a call: GCC takes a function that only
  // prefetches for one without effects, and drops calls to it.
  template <bool kWrite = true>
  [[gnu::always_inline]] static void prefetchLines(const std::byte* from, const std::byte* to) {
    for (uintptr_t p = reinterpret_cast<uintptr_t>(from) & ~uintptr_t{63};
         p < reinterpret_cast<uintptr_t>(to); p += 64) {
      __builtin_prefetch(reinterpret_cast<const void*>(p), kWrite ? 1 : 0);
    }
  }

 private:
  // The /24 index: (key, record) pairs in a power-of-two array at most half full, linear
  // probing, erasure by shifting the following entries back (no tombstones).
  class Index {
   public:
    struct Entry {
      uint32_t Key;
      uint32_t Slot;
    };
    // Never a /24 key: those have their low 8 bits clear.
    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;

    void seed(uint64_t s) { seed_ = s; }
    size_t size() const { return size_; }
    const Entry* home(uint32_t key) const { return &entries_[position(key)]; }
    uint32_t find(uint32_t key) const {
      for (size_t i = position(key);; i = (i + 1) & mask_) {
        const Entry& e = entries_[i];
        if (e.Key == key) return e.Slot;
        if (e.Key == kEmpty) return kNone;
      }
    }
    // REQUIRES: find(key) == kNone.
    void insert(uint32_t key, uint32_t slot);
    // REQUIRES: find(key) != kNone.
    void erase(uint32_t key);

   private:
    size_t position(uint32_t key) const {
      uint64_t x = (key ^ seed_) * 0x9E3779B97F4A7C15ull;
      x ^= x >> 29;
      x *= 0xBF58476D1CE4E5B9ull;
      return static_cast<size_t>(x >> shift_) & mask_;
    }
    void place(Entry e);

    // A table of one empty entry, so that find needs no test for an unallocated one.
    static constexpr Entry kNoEntries[1] = {{kEmpty, 0}};
    std::unique_ptr<Entry[]> owned_;
    const Entry* entries_ = kNoEntries;
    size_t mask_ = 0;
    int shift_ = 63;  // 64 - log2(capacity), at most 63: the hash's top bits
    size_t size_ = 0;
    uint64_t seed_ = 0;
  };

  // Record number -> slab and place in it. The division is a multiplication by a
  // reciprocal, exact for numbers below 2^42 / slab_records_ (at least 2^27, since a slab
  // holds at most 2^15 records); a division does the rest.
  static constexpr uint32_t kReciprocalBelow = uint32_t{1} << 27;
  std::byte* recordOf(uint32_t slot) const {
    const uint32_t slab = slot < kReciprocalBelow
                              ? static_cast<uint32_t>((uint64_t{slot} * slab_reciprocal_) >> 42)
                              : slot / slab_records_;
    return slabs_[slab].get() + static_cast<size_t>(slot - slab * slab_records_) * record_bytes_;
  }
  // The stamp and the values of ring slot `s` of a record.
  int64_t* stampAt(std::byte* record, int s) const {
    return reinterpret_cast<int64_t*>(record + static_cast<size_t>(s) * stamp_stride_);
  }
  const int64_t* stampAt(const std::byte* record, int s) const {
    return stampAt(const_cast<std::byte*>(record), s);
  }
  double* valuesAt(std::byte* record, int s) const {
    return reinterpret_cast<double*>(record + values_offset_ +
                                     static_cast<size_t>(s) * bucket_bytes_);
  }
  const double* valuesAt(const std::byte* record, int s) const {
    return valuesAt(const_cast<std::byte*>(record), s);
  }

  struct SlabFree {
    size_t bytes;
    void operator()(std::byte* p) const;
  };

  int channels_ = 1;
  // Small buckets keep their stamp in front of their values (bucket_bytes_ apart), so that
  // a flow's stamps and values share lines; large ones (more than kMaxBesideChannels values)
  // keep all 40 stamps in a block of their own ahead of the values, so that a search over
  // mostly stale buckets reads a few lines of stamps instead of a line per bucket.
  static constexpr int kMaxBesideChannels = 2;
  bool stamp_block_ = false;
  size_t bucket_bytes_ = 0;   // from one bucket's values (or stamp and values) to the next
  size_t stamp_stride_ = 0;   // from one stamp to the next
  size_t values_offset_ = 0;  // from the record to the values of ring slot 0
  size_t record_bytes_ = 0;
  uint32_t slab_records_ = 1;
  uint64_t slab_reciprocal_ = uint64_t{1} << 42;  // ceil(2^42 / slab_records_)
  size_t slab_bytes_ = 0;
  Index index_;
  std::vector<std::unique_ptr<std::byte[], SlabFree>> slabs_;
  std::vector<Meta> meta_;
  std::vector<uint32_t> free_;
};

// Tests only: searches use vectors of at most `lanes` doubles (2, 4 or 8, as the machine
// allows); returns the width in effect. Not for use while another thread searches.
int limitSearchLanesForTesting(int lanes);

}  // namespace halvex
