// Test-only: flow datagrams whose flows end at a chosen time, for tests that replay
// traffic on a clock of their own (the replay tests, the replay benchmark). Every flow
// lasts one second and ends at `end_ms`; each datagram states its exporter's sampling
// interval as 0, so the configured multiplier applies.
#pragma once

#include <cstdint>
#include <vector>

#include "testing/packet_builders.h"

namespace halvex {

struct BurstFlow {
  uint32_t Dst = 0;
  uint32_t Packets = 0;
  uint8_t Protocol = 17;
  uint8_t TCPFlags = 0;
};

inline constexpr uint16_t kBurstTemplate = 256;

// NetFlow v5.
Bytes v5Burst(int64_t end_ms, uint32_t sequence, const std::vector<BurstFlow>& flows);
// NetFlow v9 (source id `domain`): the template of v9Burst alone.
Bytes v9Template(int64_t now_ms, uint32_t sequence, uint32_t domain);
// NetFlow v9 data records under that template.
Bytes v9Burst(int64_t end_ms, uint32_t sequence, uint32_t domain,
              const std::vector<BurstFlow>& flows);

}  // namespace halvex
