// Per-exporter decoding state: duplicate ring, sequence domains, template store.
// Main loop only. (Placeholder until the decoding state lands.)
#pragma once

#include <array>
#include <cstdint>

#include "absl/container/flat_hash_map.h"
#include "templates.h"

namespace halvex {

inline constexpr size_t kSeenSlots = 4096;

struct Seen {
  uint64_t Hash = 0;
  int64_t At = 0;
};

struct Domain {
  uint32_t Seq = 0;
  uint32_t Uptime = 0;
  uint32_t Export = 0;
  bool Init = false;
};

struct Exporter {
  explicit Exporter(const std::function<int64_t()>* monotonic_ns) : Templates(monotonic_ns) {}
  halvex::Templates Templates;
  std::array<halvex::Seen, kSeenSlots> Seen{};
  absl::flat_hash_map<uint64_t, Domain> Domains;
};

}  // namespace halvex
