// Accounting benchmarks: admission of one flow, a snapshot over 262,144 tracked /24s, and
// the resident memory one tracked /24 costs. Each runs under the simplest configuration
// (threshold_pps only) and the heaviest valid one (threshold_bps, bit-rate thresholds on
// all six IP-protocol categories, packet-rate thresholds on syn, ack, synack and rst, and
// a few exclusive /24s).
//
//   build/bench/engine_bench
//
// Times are ms since the Unix epoch, moved by hand; nothing here sleeps or opens a socket.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench_common.h"
#include "engine.h"
#include "prefix_ring.h"
#include "testing/fake_platform.h"

namespace halvex {
namespace {

using bench::configFor;
using bench::kMaxPrefixes;
using bench::kT0;
using bench::Load;

uint32_t dstOf(uint32_t i) { return (10u << 24) + (i << 8) + 7; }

Flow flowFor(uint32_t i, int64_t end) { return bench::tcpFlow(dstOf(i), end); }

std::unique_ptr<Engine> engineFor(Load load, FakePlatform& fake, uint32_t prefixes,
                                  int64_t max_age_ms = 4000) {
  auto e = New(configFor(load, max_age_ms), fake.platform());
  // The allowed set as a file of /24s would give it (the parser is not needed here).
  e->Exact24.reserve(prefixes);
  for (uint32_t i = 0; i < prefixes; ++i) {
    e->Exact24.insert(dstOf(i) & kMask24);
    if (i < 4) e->Nets.push_back({dstOf(i) & kMask24, 24});
  }
  return e;
}

// Traffic in every bucket the look-back (and the ring) can hold: a one-second flow ending
// at each of the last ten seconds.
void fill(Engine& e, uint32_t prefixes, int64_t now, int seconds) {
  for (int s = seconds - 1; s >= 0; --s) {
    const int64_t end = now - s * 1000;
    for (uint32_t i = 0; i < prefixes; ++i) e.add(end, flowFor(i, end));
  }
}

void BM_Add(benchmark::State& state, Load load) {
  constexpr uint32_t kTracked = 1000;
  FakePlatform fake;
  auto e = engineFor(load, fake, kTracked);
  int64_t now = kT0 + 137;
  fill(*e, kTracked, now, 1);
  std::vector<Flow> flows;
  for (uint32_t i = 0; i < kTracked; ++i) flows.push_back(flowFor(i, now));
  const uint64_t accepted = e->Counts.Accepted;
  uint32_t i = 0;
  for (auto _ : state) {
    // 100,000 flows per second across the 1,000 /24s: time moves 1 ms every 100 flows, so
    // buckets go stale and are wiped at the rate real traffic would wipe them.
    Flow& f = flows[i];
    if (++i == kTracked) i = 0;
    if (i % 100 == 0) ++now;
    f.End = now;
    f.Start = now - 1000;
    e->add(now, f);
  }
  if (e->Counts.Accepted - accepted != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("a flow was not admitted");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Add, simplest, Load::kSimplest);
BENCHMARK_CAPTURE(BM_Add, heaviest, Load::kHeaviest);

void BM_Snapshot(benchmark::State& state, Load load) {
  const int seconds = static_cast<int>(state.range(0));
  FakePlatform fake;
  auto e = engineFor(load, fake, kMaxPrefixes, state.range(1));
  const int64_t now = kT0 + 137;
  fill(*e, kMaxPrefixes, now, seconds);
  if (e->Prefixes.size() != kMaxPrefixes) state.SkipWithError("not every /24 is tracked");
  size_t alerts = 0;
  for (auto _ : state) {
    Status st = e->snapshot(now);
    alerts = st.Alerts.size();
    benchmark::DoNotOptimize(st);
  }
  state.counters["prefixes"] = static_cast<double>(e->Prefixes.size());
  state.counters["alerts"] = static_cast<double>(alerts);
}
// Args: seconds of traffic per /24 (1: a single one-second flow; 6: every bucket that a
// 4000 ms look-back reads holds traffic), and max_export_age_ms (4000 reads 21 buckets per
// /24, 1000 reads 9).
// The machine is shared: "min" over repetitions is the figure least disturbed by others.
double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
BENCHMARK_CAPTURE(BM_Snapshot, simplest, Load::kSimplest)
    ->ArgNames({"seconds", "max_age_ms"})
    ->ArgsProduct({{1, 6}, {4000, 1000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(5)
    ->ComputeStatistics("min", minimum);
BENCHMARK_CAPTURE(BM_Snapshot, heaviest, Load::kHeaviest)
    ->ArgNames({"seconds", "max_age_ms"})
    ->ArgsProduct({{1, 6}, {4000, 1000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(5)
    ->ComputeStatistics("min", minimum);

long residentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

// The resident size one tracked /24 adds, with 262,144 /24s and every bucket written.
// Measured in a child process so that memory freed by earlier benchmarks cannot hide it.
void BM_MemoryPerPrefix(benchmark::State& state, Load load) {
  double per_prefix = -1;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      // Memory the parent freed is still resident in the child's copy of the heap: give it
      // back first so that it cannot be reused unseen.
      malloc_trim(0);
      FakePlatform fake;
      auto e = engineFor(load, fake, kMaxPrefixes);
      const long before = residentBytes();
      fill(*e, kMaxPrefixes, kT0 + 137, 10);
      const long after = residentBytes();
      double v = static_cast<double>(after - before) / kMaxPrefixes;
      if (e->Prefixes.size() != kMaxPrefixes) v = -1;
      if (write(fds[1], &v, sizeof v) != sizeof v) _exit(1);
      _exit(0);
    }
    close(fds[1]);
    if (read(fds[0], &per_prefix, sizeof per_prefix) != sizeof per_prefix) per_prefix = -1;
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
  }
  if (per_prefix < 0) state.SkipWithError("measurement failed");
  state.counters["bytes_per_prefix"] = per_prefix;
}
BENCHMARK_CAPTURE(BM_MemoryPerPrefix, simplest, Load::kSimplest)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MemoryPerPrefix, heaviest, Load::kHeaviest)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvex
