// decode() of NetFlow datagrams through add() into 1,000 /24s, on the simplest
// configuration: a packet-rate threshold only, allowed networks covering every /24,
// one-second flows. v5 with 30 records, v9 with 30 records of a typical 11-field IPv4
// template, IPFIX with 24 records of the same fields with absolute millisecond times. Each
// datagram gets a fresh sequence number, so the duplicate ring never drops one and the
// sequence domain sees it in order. Target: at most 2 us per datagram.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_common.h"
#include "engine.h"
#include "hash.h"
#include "testing/fake_platform.h"
#include "testing/packet_builders.h"

namespace halvex {
namespace {

using bench::decodeConfig;
using bench::decodeInTurn;
using bench::kT0;

constexpr int kRecords = 30;
constexpr int kPrefixes = 1000;
constexpr int kDistinct = 100;  // 100 x 30 records cycle the 1,000 /24s three times
constexpr size_t kSequenceOffset = 16;

std::vector<Bytes> datagrams() {
  std::vector<Bytes> out;
  int next = 0;
  for (int d = 0; d < kDistinct; ++d) {
    V5 v{.Uptime = 100'000, .ExportSecs = static_cast<uint32_t>(kT0 / 1000)};
    for (int i = 0; i < kRecords; ++i, ++next) {
      const uint32_t p = static_cast<uint32_t>(next % kPrefixes);
      v.flow({.Src = 0xC6336401u,
              .Dst = (10u << 24) | (p << 8) | static_cast<uint32_t>(i + 1),
              .Input = 3,
              .Packets = 10,
              .Octets = 4000,
              .First = 99'000,
              .Last = 100'000,
              .TCPFlags = 0x10,
              .Protocol = 6});
    }
    out.push_back(v.build());
  }
  return out;
}

void BM_DecodeV5Datagram(benchmark::State& state) {
  FakePlatform fake;
  auto e = New(decodeConfig(), fake.platform());
  std::vector<Bytes> ds = datagrams();
  decodeInTurn(state, *e, ds, kSequenceOffset);
  if (e->Counts.Duplicates != 0 || e->Counts.DecodeErrors != 0) state.SkipWithError("dropped");
  // Every record must reach the ring; a rejected flow would make the figure decode alone.
  if (e->Counts.Accepted != e->Counts.Records) state.SkipWithError("flows not admitted");
  state.SetItemsProcessed(state.iterations());
  state.counters["records"] =
      benchmark::Counter(static_cast<double>(e->Counts.Records), benchmark::Counter::kIsRate);
  state.counters["accepted"] = static_cast<double>(e->Counts.Accepted);
}
BENCHMARK(BM_DecodeV5Datagram);

constexpr uint16_t kTpl = 256;
constexpr size_t kV9SequenceOffset = 12;
constexpr size_t kIpfixSequenceOffset = 8;

// The fields a router typically exports for an IPv4 flow.
Netflow& typicalTemplate(Netflow& n) {
  const bool ipfix = n.Version == 10;
  if (ipfix) {
    return n.templateSet(kTpl, {{8, 4},
                                {12, 4},
                                {7, 2},
                                {11, 2},
                                {4, 1},
                                {6, 1},
                                {10, 4},
                                {2, 8},
                                {1, 8},
                                {152, 8},
                                {153, 8}});
  }
  return n.templateSet(kTpl, {{8, 4},
                              {12, 4},
                              {7, 2},
                              {11, 2},
                              {4, 1},
                              {6, 1},
                              {10, 2},
                              {2, 4},
                              {1, 4},
                              {22, 4},
                              {21, 4}});
}

Netflow header(uint16_t version) {
  return Netflow{.Version = version,
                 .Uptime = 100'000,
                 .ExportSecs = static_cast<uint32_t>(kT0 / 1000),
                 .Domain = 1};
}

std::vector<Bytes> netflowDatagrams(uint16_t version, int records) {
  const bool ipfix = version == 10;
  std::vector<Bytes> out;
  int next = 0;
  for (int d = 0; d < kDistinct; ++d) {
    Bytes recs;
    for (int i = 0; i < records; ++i, ++next) {
      const uint32_t p = static_cast<uint32_t>(next % kPrefixes);
      appendU32(recs, 0xC6336401u);
      appendU32(recs, (10u << 24) | (p << 8) | static_cast<uint32_t>(i + 1));
      appendU16(recs, 40000);
      appendU16(recs, 443);
      appendU8(recs, 6);
      appendU8(recs, 0x10);
      if (ipfix) {
        appendU32(recs, 3);
        appendU32(recs, 0);
        appendU32(recs, 10);
        appendU32(recs, 0);
        appendU32(recs, 4000);
        for (int64_t t : {kT0 - 1000, kT0}) {
          appendU32(recs, static_cast<uint32_t>(static_cast<uint64_t>(t) >> 32));
          appendU32(recs, static_cast<uint32_t>(t));
        }
      } else {
        appendU16(recs, 3);
        appendU32(recs, 10);
        appendU32(recs, 4000);
        appendU32(recs, 99'000);
        appendU32(recs, 100'000);
      }
    }
    out.push_back(header(version).dataSet(kTpl, recs).build());
  }
  return out;
}

// The exporter's templates arrive once; then only data datagrams.
void decodeNetflow(benchmark::State& state, uint16_t version, int records) {
  FakePlatform fake;
  auto e = New(decodeConfig(), fake.platform());
  Netflow t = header(version);
  e->decode(typicalTemplate(t).build(), "198.51.100.1", kT0);
  std::vector<Bytes> ds = netflowDatagrams(version, records);
  decodeInTurn(state, *e, ds, version == 10 ? kIpfixSequenceOffset : kV9SequenceOffset);
  const Counters& c = e->Counts;
  if (c.Duplicates != 0 || c.DecodeErrors != 0 || c.UnknownTemplates != 0 || c.SequenceGaps != 0 ||
      c.Reordered != 0) {
    state.SkipWithError("dropped");
  }
  if (c.Accepted != c.Records || c.Records != state.iterations() * static_cast<uint64_t>(records)) {
    state.SkipWithError("flows not admitted");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["records"] =
      benchmark::Counter(static_cast<double>(c.Records), benchmark::Counter::kIsRate);
  state.counters["ns_per_record"] = benchmark::Counter(
      static_cast<double>(records),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_DecodeV9Datagram(benchmark::State& state) { decodeNetflow(state, 9, 30); }
BENCHMARK(BM_DecodeV9Datagram);

void BM_DecodeIpfixDatagram(benchmark::State& state) { decodeNetflow(state, 10, 24); }
BENCHMARK(BM_DecodeIpfixDatagram);

// The repeat of a datagram: one hash and one slot test, nothing decoded.
void BM_DuplicateV5Datagram(benchmark::State& state) {
  FakePlatform fake;
  auto e = New(decodeConfig(), fake.platform());
  bench::decodeRepeated(state, *e, datagrams()[0]);
}
BENCHMARK(BM_DuplicateV5Datagram);

void BM_Hash(benchmark::State& state) {
  const Bytes d(static_cast<size_t>(state.range(0)), 0xA5);
  uint64_t sink = 0;
  for (auto _ : state) benchmark::DoNotOptimize(sink += hash64(d, 0x5EED));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Hash)->Arg(1464)->Arg(65535);

}  // namespace
}  // namespace halvex
