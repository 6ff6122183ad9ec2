// What the benchmark programs share: the configurations they measure, the flow the
// accounting benchmarks add, and the loop that decodes a set of datagrams in turn. Header
// only; used by bench/*_bench.cc and nothing else.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine.h"
#include "testing/packet_builders.h"

namespace halvex::bench {

// A tick time on an epoch boundary.
inline constexpr int64_t kT0 = 1'700'000'000'000;
inline constexpr uint32_t kMaxPrefixes = 262'144;

// The two configurations operators span: the total packet rate alone, and every value a
// bucket can store (total bit rate, bit rate on the six IP-protocol categories, packet rate
// on the four TCP-flag categories, and `exclusive` exclusive /24s among 10.0.0.0 + i * 256).
// Thresholds lie far above any load, so no alert fires.
enum class Load { kSimplest, kHeaviest };
inline Config configFor(Load load, int64_t max_age_ms = 4000, int exclusive = 4) {
  Config c;
  c.MaxPrefixes = kMaxPrefixes;
  c.MaxAgeMS = max_age_ms;  // 4000, the longest look-back: 18 windows, 21 buckets
  c.MaxDurationMS = 4000;
  c.Sampling = 1;
  c.DirectionConfirmed = true;
  if (load == Load::kSimplest) {
    c.Threshold = 1e9;
    return c;
  }
  c.ThresholdBPS = 1e15;
  for (const char* k : {"udp", "tcp", "icmp", "gre", "ipip", "other"}) {
    c.ProtocolThresholdsBPS[k] = 1e15;
  }
  for (const char* k : {"syn", "ack", "synack", "rst"}) c.ProtocolThresholds[k] = 1e12;
  c.TCPFlagsSemantics = "flow_union_lower_bound";
  for (const char* k : {"10.0.0.0/24", "10.0.1.0/24", "10.0.2.0/24", "10.0.3.0/24"}) {
    if (exclusive-- <= 0) break;
    c.PrefixThresholdsBPS[k] = 1e15;
  }
  return c;
}

// The decoding benchmarks' configuration: the total packet rate alone over 10.0.0.0/14
// (1,024 /24s).
inline Config decodeConfig() {
  Config c;
  c.Threshold = 1e9;
  c.Networks = {"10.0.0.0/14"};
  c.Sampling = 1;
  c.MaxPrefixes = 10'000;
  c.MaxAgeMS = 4000;
  c.MaxDurationMS = 4000;
  return c;
}

// A one-second TCP flow of one packet with SYN, ACK and RST toward `dst`, ending at `end`:
// the flow that writes the most values per bucket (packets, octets, tcp octets, tcp, ack,
// synack, rst).
inline Flow tcpFlow(uint32_t dst, int64_t end) {
  Flow f;
  f.Dst = dst;
  f.Packets = 1;
  f.Octets = 1500;
  f.HasOctets = true;
  f.Protocol = 6;
  f.HasProtocol = true;
  f.TCPFlags = 0x16;
  f.HasTCPFlags = true;
  f.Start = end - 1000;
  f.End = end;
  f.HasTime = true;
  return f;
}

// Decodes `datagrams` in turn from 198.51.100.1 at kT0 + 100, one per iteration, each with
// the next sequence number written at `sequence_offset` so that none is a repeat or out of
// order.
inline void decodeInTurn(benchmark::State& state, Engine& e, std::vector<Bytes>& datagrams,
                         size_t sequence_offset) {
  uint32_t seq = 0;
  size_t k = 0;
  for (auto _ : state) {
    Bytes& d = datagrams[k];
    k = k + 1 == datagrams.size() ? 0 : k + 1;
    putU32(d, sequence_offset, ++seq);
    e.decode(d, "198.51.100.1", kT0 + 100);
  }
}

// Decodes `d` once, then again every iteration: the cost of a repeat, which the duplicate
// ring drops before any decoding.
inline void decodeRepeated(benchmark::State& state, Engine& e, const Bytes& d) {
  e.decode(d, "198.51.100.1", kT0);
  for (auto _ : state) e.decode(d, "198.51.100.1", kT0 + 1);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace halvex::bench
