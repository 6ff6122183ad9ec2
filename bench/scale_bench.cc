// Accounting at scale: `add`, `addBatch` and `decode` of 30-record NetFlow v5 datagrams
// with destinations drawn at random over 1,000, 65,536 and 262,144 tracked /24s, so that
// the /24 index and the rings are read cold, as they are when traffic spreads over a large
// network. Two configurations:
//
// - simplest: threshold_pps only (a bucket holds packets alone);
// - heaviest: threshold_bps, bit-rate thresholds on all six IP-protocol categories,
//   packet-rate thresholds on syn, ack, synack and rst, and one exclusive /24.
//
//   build/bench/scale_bench --benchmark_repetitions=3
//
// BM_MemoryFloor is the memory system's share alone, for comparison (see below).
//
// Every tracked /24 is allowed by an exact /24 entry, as a file of /24s would allow it, and
// holds traffic before timing starts. Time moves 1 ms per 3,000 flows (100,000 datagrams
// per second), so buckets go stale and are wiped at the rate such traffic wipes them. The
// flows are one-packet TCP records with SYN, ACK and RST: in the heaviest configuration
// they write the most values per bucket. Figures are per flow ("per_flow").
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "engine.h"
#include "testing/fake_platform.h"
#include "testing/packet_builders.h"

namespace halvex {
namespace {

constexpr int kRecords = 30;
constexpr int kFlowsPerMS = 3000;
constexpr size_t kDraws = size_t{1} << 20;  // random /24 choices, cycled
constexpr size_t kDatagrams = 8192;         // distinct datagrams, cycled (12 MB)
constexpr size_t kExportSecsOffset = 8;
constexpr size_t kSequenceOffset = 16;

using bench::kT0;
using bench::Load;
using bench::tcpFlow;

// The simulated clock of a run: one millisecond passes for every kFlowsPerMS flows added.
struct FlowClock {
  int flows = 0;  // added since the last millisecond passed
  void added(int n, int64_t* now) {
    flows += n;
    if (flows >= kFlowsPerMS) {
      flows -= kFlowsPerMS;
      ++*now;
    }
  }
};

// /24 number i is 10.0.0.0 + i * 256 (262,144 of them reach 13.255.255.0).
uint32_t dstOf(uint32_t i, uint32_t host) { return (10u << 24) + (i << 8) + host; }

// One engine with `prefixes` tracked /24s, kept between benchmarks of the same shape
// (building the largest takes seconds and 1.6 GB).
struct Setup {
  Load load;
  uint32_t prefixes;
  FakePlatform fake;
  std::unique_ptr<Engine> engine;
  int64_t now = kT0 + 137;
  std::vector<uint32_t> draws;  // destination addresses, at random over the /24s
  std::vector<Bytes> datagrams;
  uint32_t sequence = 0;

  Setup(Load l, uint32_t n) : load(l), prefixes(n) {
    engine = New(bench::configFor(l, 4000, /*exclusive=*/1), fake.platform());
    engine->Exact24.reserve(n);
    for (uint32_t i = 0; i < n; ++i) engine->Exact24.insert(dstOf(i, 0));
    std::mt19937_64 rng(n);
    std::uniform_int_distribution<uint32_t> pick(0, n - 1);
    draws.resize(kDraws);
    for (uint32_t& d : draws) d = dstOf(pick(rng), 1 + static_cast<uint32_t>(rng() % 254));
    // Every /24 tracked, holding one flow, visited in random order.
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (uint32_t i : order) engine->add(now, tcpFlow(dstOf(i, 1), now));
    size_t next = 0;
    for (size_t d = 0; d < kDatagrams; ++d) {
      V5 v{.Uptime = 100'000, .ExportSecs = static_cast<uint32_t>(now / 1000)};
      for (int r = 0; r < kRecords; ++r) {
        v.flow({.Src = 0xC6336401u,
                .Dst = draws[next++ % kDraws],
                .Input = 3,
                .Packets = 1,
                .Octets = 1500,
                .First = 98'900,
                .Last = 99'900,
                .TCPFlags = 0x16,
                .Protocol = 6});
      }
      datagrams.push_back(v.build());
    }
  }
};

Setup& setupFor(Load load, uint32_t prefixes) {
  static std::unique_ptr<Setup> held;
  if (!held || held->load != load || held->prefixes != prefixes) {
    held.reset();  // free the old one first: two of the largest need not fit at once
    held = std::make_unique<Setup>(load, prefixes);
  }
  return *held;
}

void report(benchmark::State& state, const Engine& e, uint64_t accepted_before, uint64_t flows) {
  if (e.Prefixes.size() < 1000) state.SkipWithError("the /24s are not tracked");
  if (e.Counts.Accepted - accepted_before != flows) state.SkipWithError("a flow was not admitted");
  state.SetItemsProcessed(static_cast<int64_t>(flows));
  state.counters["per_flow"] = benchmark::Counter(
      static_cast<double>(flows), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// `add`, one flow per call.
void BM_AddAtScale(benchmark::State& state, Load load) {
  Setup& s = setupFor(load, static_cast<uint32_t>(state.range(0)));
  Engine& e = *s.engine;
  const uint64_t accepted = e.Counts.Accepted;
  // Only the destination and the times change from flow to flow.
  Flow f = tcpFlow(0, s.now);
  size_t i = 0;
  FlowClock clock;
  for (auto _ : state) {
    clock.added(1, &s.now);
    f.Dst = s.draws[i];
    f.End = s.now;
    f.Start = s.now - 1000;
    e.add(s.now, f);
    i = (i + 1) & (kDraws - 1);
  }
  report(state, e, accepted, state.iterations());
}

// `addBatch`, a datagram's worth of flows per call.
void BM_AddBatchAtScale(benchmark::State& state, Load load) {
  Setup& s = setupFor(load, static_cast<uint32_t>(state.range(0)));
  Engine& e = *s.engine;
  const uint64_t accepted = e.Counts.Accepted;
  Flow batch[kRecords];
  for (Flow& f : batch) f = tcpFlow(0, s.now);
  size_t i = 0;
  FlowClock clock;
  for (auto _ : state) {
    clock.added(kRecords, &s.now);
    for (Flow& f : batch) {
      f.Dst = s.draws[i];
      f.End = s.now;
      f.Start = s.now - 1000;
      i = (i + 1) & (kDraws - 1);
    }
    e.addBatch(s.now, batch);
  }
  report(state, e, accepted, state.iterations() * kRecords);
}

// `decode` of a 30-record NetFlow v5 datagram: the header checks, the duplicate test, the
// record parsing and the 30 flows' accounting. Each datagram gets a fresh sequence number
// and the current export time (its records end 100 ms before it).
void BM_DecodeV5AtScale(benchmark::State& state, Load load) {
  Setup& s = setupFor(load, static_cast<uint32_t>(state.range(0)));
  Engine& e = *s.engine;
  const uint64_t accepted = e.Counts.Accepted;
  const uint64_t errors = e.Counts.DecodeErrors + e.Counts.Duplicates;
  size_t k = 0;
  FlowClock clock;
  for (auto _ : state) {
    clock.added(kRecords, &s.now);
    Bytes& d = s.datagrams[k];
    k = k + 1 == kDatagrams ? 0 : k + 1;
    putU32(d, kSequenceOffset, ++s.sequence);
    putU32(d, kExportSecsOffset, static_cast<uint32_t>(s.now / 1000));
    e.decode(d, "198.51.100.1", s.now);
  }
  if (e.Counts.DecodeErrors + e.Counts.Duplicates != errors) state.SkipWithError("dropped");
  report(state, e, accepted, state.iterations() * kRecords);
}

// The floor under the figures above: the same number of records of the same size as the
// rings, and for each flow a read-modify-write of the bytes one flow's buckets span (five
// buckets: 80 bytes simplest, 760 heaviest) in a record drawn at random, 30 at a time, each
// batch asked for before it is touched. No index, no allowed set, no record facts: what
// the memory system alone costs per flow.
void BM_MemoryFloor(benchmark::State& state, Load load) {
  const size_t records = static_cast<size_t>(state.range(0));
  const size_t record_bytes = load == Load::kSimplest ? 640 : 6080;
  const size_t touched = load == Load::kSimplest ? 80 : 760;
  constexpr size_t kSlab = size_t{2} << 20;
  const size_t bytes = (records * record_bytes + kSlab - 1) / kSlab * kSlab;
  auto* memory = static_cast<std::byte*>(::operator new[](bytes, std::align_val_t(kSlab)));
  (void)madvise(memory, bytes, MADV_HUGEPAGE);
  std::memset(memory, 0, bytes);
  std::mt19937_64 rng(records);
  std::vector<std::byte*> at(kDraws);
  for (std::byte*& p : at) {
    const size_t bucket = rng() % (40 - 5);
    p = memory + (rng() % records) * record_bytes + bucket * (touched / 5);
  }
  size_t i = 0;
  for (auto _ : state) {
    for (int r = 0; r < kRecords; ++r) {
      for (size_t b = 0; b < touched; b += 64) __builtin_prefetch(at[i + r] + b, 1);
      __builtin_prefetch(at[i + r] + touched - 1, 1);
    }
    for (int r = 0; r < kRecords; ++r) {
      auto* v = reinterpret_cast<double*>(at[i + r]);
      for (size_t k = 0; k < touched / sizeof(double); ++k) v[k] += 1;
    }
    i = i + 2 * kRecords > kDraws ? 0 : i + kRecords;
  }
  benchmark::DoNotOptimize(memory[0]);
  ::operator delete[](memory, bytes, std::align_val_t(kSlab));
  state.counters["per_flow"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRecords),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void registerAll() {
  for (Load load : {Load::kSimplest, Load::kHeaviest}) {
    const std::string name = load == Load::kSimplest ? "simplest" : "heaviest";
    for (int64_t prefixes : {1000, 65'536, 262'144}) {
      benchmark::RegisterBenchmark(("BM_AddAtScale/" + name).c_str(), BM_AddAtScale, load)
          ->ArgName("prefixes")
          ->Arg(prefixes);
      benchmark::RegisterBenchmark(("BM_AddBatchAtScale/" + name).c_str(), BM_AddBatchAtScale, load)
          ->ArgName("prefixes")
          ->Arg(prefixes);
      benchmark::RegisterBenchmark(("BM_DecodeV5AtScale/" + name).c_str(), BM_DecodeV5AtScale, load)
          ->ArgName("prefixes")
          ->Arg(prefixes);
      benchmark::RegisterBenchmark(("BM_MemoryFloor/" + name).c_str(), BM_MemoryFloor, load)
          ->ArgName("prefixes")
          ->Arg(prefixes);
    }
  }
}

const bool registered = (registerAll(), true);

}  // namespace
}  // namespace halvex
