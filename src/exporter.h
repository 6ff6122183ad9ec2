// Per-exporter decoding state: the duplicate ring, the sequence domains and the template
// store of one exporter.
//
// The Engine makes one Exporter the first time a source reaches the exporter stage and
// keeps it for the life of the process; the table is bounded by the configured exporter
// list. Main loop only: nothing here is locked. All of an Exporter's memory except its
// templates and domains is allocated once, when it is made.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "absl/container/flat_hash_map.h"
#include "templates.h"

namespace halvex {

// Duplicate ring: a datagram's slot is the low 12 bits of its hash.
inline constexpr size_t kSeenSlots = 4096;
static_assert((kSeenSlots & (kSeenSlots - 1)) == 0, "the slot is taken by masking");
// A datagram whose hash matches its slot's within this long is a repeat.
inline constexpr int64_t kDuplicateMS = 10'000;

// One ring slot: the hash of the datagram last stored in it and that datagram's arrival.
struct Seen {
  uint64_t Hash = 0;
  int64_t At = 0;  // ms
};

// One sequence domain of an exporter.
struct Domain {
  uint32_t Seq = 0;     // sequence number of the datagram that last stored the record
  uint32_t Uptime = 0;  // that datagram's uptime in ms; 0 where it has none
  uint32_t Export = 0;  // that datagram's export time in seconds; 0 where it has none
  bool Init = false;    // true for every stored record
};

struct Exporter {
  // `monotonic_ns` ages the templates; it must outlive the Exporter.
  explicit Exporter(const std::function<int64_t()>* monotonic_ns) : Templates(monotonic_ns) {}
  halvex::Templates Templates;
  std::array<halvex::Seen, kSeenSlots> Seen{};
  absl::flat_hash_map<uint64_t, halvex::Domain> Domains;
};

// The duplicate check of every path, on one exporter's ring: true when the slot of hash `h`
// holds the same hash stored less than 10 s before `at` (the slot is then left alone);
// otherwise the slot now holds {h, at} and false is returned.
inline bool repeated(Exporter& x, uint64_t h, int64_t at) {
  Seen& slot = x.Seen[h & (kSeenSlots - 1)];
  // The age is taken wrapping so that no pair of arrival times can overflow; for real
  // times it is the plain signed difference.
  const int64_t age =
      static_cast<int64_t>(static_cast<uint64_t>(at) - static_cast<uint64_t>(slot.At));
  if (slot.Hash == h && age < kDuplicateMS) return true;
  slot = {h, at};
  return false;
}

}  // namespace halvex
