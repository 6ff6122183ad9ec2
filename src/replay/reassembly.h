// IPv4 reassembly of fragmented UDP datagrams, as the collector's kernel makes them whole
// before its socket sees them, with the kernel's rules: fragments are matched by source,
// destination and identification; a datagram is whole when its last fragment has come and
// every byte before it; it arrives at the time of the fragment that completed it. A
// fragment that overlaps another (other than an exact repeat, which is ignored), one that
// ends past 65,535 bytes or past a known end, and a non-last fragment not a whole number of
// 8-byte blocks discard the whole datagram. A datagram not whole 30 s (the kernel's
// ipfrag_time) after its first fragment is discarded; so is a new fragment while 4 MiB
// (ipfrag_high_thresh) are held.
//
// Used by the replay run on its one thread; holds copies of the fragments' bytes, bounded
// by kMaxHeldBytes.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "replay/frame.h"

namespace halvex {

class Reassembler {
 public:
  static constexpr int64_t kLifeNS = 30'000'000'000;
  static constexpr size_t kMaxHeldBytes = 4u << 20;

  struct Whole {
    uint32_t Src = 0;
    uint32_t Dst = 0;
    std::span<const uint8_t> Payload;  // the IP payload; valid until the next call
  };

  // One fragment, captured at `at_ns`. The whole datagram when it completes one.
  std::optional<Whole> add(const Ipv4Fragment& f, int64_t at_ns);

  // Fragments discarded so far, counting those of datagrams still held when `at_ns` is
  // given and they have expired by then, or all held ones with finish().
  uint64_t discarded() const { return discarded_; }
  void finish();

 private:
  using Key = std::tuple<uint32_t, uint32_t, uint16_t>;
  struct Pending {
    int64_t FirstNS = 0;
    std::vector<uint8_t> Bytes;                       // grows to the highest end seen
    std::vector<std::pair<uint32_t, uint32_t>> Have;  // [from, to), sorted, disjoint
    int64_t Total = -1;                               // the datagram's length once known
    uint64_t Frames = 0;                              // fragments held
  };
  void expire(int64_t at_ns);
  void discard(Key k);

  absl::flat_hash_map<Key, Pending> pending_;
  std::deque<std::pair<int64_t, Key>> order_;  // by first fragment, for expiry
  size_t held_ = 0;
  uint64_t discarded_ = 0;
  std::vector<uint8_t> whole_;  // the last datagram made whole
};

}  // namespace halvex
