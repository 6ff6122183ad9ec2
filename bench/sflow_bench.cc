// decode() of sFlow v5 datagrams of 8 flow samples, each a 128-byte sampled Ethernet
// header of a TCP packet, through add() into 1,000 /24s, on the simplest configuration: a
// packet-rate threshold only, allowed networks covering every /24. Each datagram gets the
// next sequence number, so none is a duplicate and none is out of order. Target: at most
// 1 us per datagram.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_common.h"
#include "engine.h"
#include "sflow.h"
#include "testing/fake_platform.h"
#include "testing/sflow_builder.h"

namespace halvex {
namespace {

using bench::decodeConfig;
using bench::decodeInTurn;
using bench::kT0;

constexpr int kSamples = 8;
constexpr int kPrefixes = 1000;
constexpr int kDistinct = kPrefixes / kSamples;  // 125 datagrams cycle the /24s once
constexpr size_t kSequenceOffset = 16;
constexpr uint32_t kAgent = 0xC6336401;  // 198.51.100.1

Bytes frameTo(uint32_t dst) {
  Bytes frame = ethernet(
      Ipv4Packet{.Dst = dst, .Protocol = 6, .TotalLength = 1500, .TCPFlags = 0x10}.build());
  frame.resize(128, 0);  // the rest of a 128-byte header: TCP payload
  return frame;
}

std::vector<Bytes> datagrams() {
  std::vector<Bytes> out;
  int next = 0;
  for (int d = 0; d < kDistinct; ++d) {
    Sflow s{.Agent = kAgent, .Sequence = 0, .Uptime = 3'600'000};
    for (int i = 0; i < kSamples; ++i, ++next) {
      const uint32_t p = static_cast<uint32_t>(next % kPrefixes);
      s.flow(SflowFlowSample{.Sequence = static_cast<uint32_t>(next),
                             .SourceIndex = 3,
                             .SamplingRate = 1000,
                             .Input = 3}
                 .record(sampledHeaderRecord(kHeaderEthernet,
                                             frameTo((10u << 24) | (p << 8) | (1u + i)), 1518)));
    }
    out.push_back(s.build());
  }
  return out;
}

void BM_DecodeSFlowDatagram(benchmark::State& state) {
  FakePlatform fake;
  auto e = New(decodeConfig(), fake.platform());
  std::vector<Bytes> ds = datagrams();
  decodeInTurn(state, *e, ds, kSequenceOffset);
  const Counters& c = e->Counts;
  if (c.Duplicates != 0 || c.DecodeErrors != 0 || c.SequenceGaps != 0 || c.Capacity != 0) {
    state.SkipWithError("datagrams dropped");
  }
  // Every sample must reach the ring; a rejected flow would make the figure decode alone.
  if (c.Accepted != c.Records ||
      c.Records != static_cast<uint64_t>(kSamples * state.iterations())) {
    state.SkipWithError("samples not admitted");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["samples"] =
      benchmark::Counter(static_cast<double>(c.Records), benchmark::Counter::kIsRate);
  state.counters["bytes"] = static_cast<double>(ds[0].size());
}
BENCHMARK(BM_DecodeSFlowDatagram);

// The repeat of a datagram: the framing walk, one hash and one slot test.
void BM_DuplicateSFlowDatagram(benchmark::State& state) {
  FakePlatform fake;
  auto e = New(decodeConfig(), fake.platform());
  bench::decodeRepeated(state, *e, datagrams()[0]);
}
BENCHMARK(BM_DuplicateSFlowDatagram);

// The header parse alone: Ethernet, IPv4, the TCP flags byte.
void BM_SampledIPv4(benchmark::State& state) {
  const Bytes frame = frameTo(0x0A000001);
  Flow f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sampledIPv4(kHeaderEthernet, frame, &f));
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SampledIPv4);

}  // namespace
}  // namespace halvex
