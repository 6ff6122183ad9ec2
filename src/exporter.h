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

}  // namespace halvex
