// The status document's cost on the writer thread: number layout, and encoding a document
// with N bandwidth peaks (up to max_prefixes = 262,144 /24s), which must stay well inside
// the 250 ms tick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "json_writer.h"
#include "status_writer.h"

namespace halvex {
namespace {

void BM_FormatDouble(benchmark::State& state) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> dist(0, 1e10);
  double values[1024];
  for (double& v : values) v = dist(rng);
  char buf[kMaxDoubleText];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(formatDouble(values[i++ & 1023], buf));
  }
}
BENCHMARK(BM_FormatDouble);

void BM_EncodeStatus(benchmark::State& state) {
  Status st;
  st.RateSchema = 2;
  st.Schema = 1;
  st.Generated = 1'700'000'000'250;
  st.Reasons = {kReasonExporterSilent};
  // Distinct /24s in random order, as a hash table would hand them over.
  std::vector<uint32_t> keys(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<uint32_t>(i) << 8 | 0x0A000000u;
  std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  for (size_t i = 0; i < keys.size(); ++i) {
    st.BandwidthPeaks.push_back(
        {keys[i],
         {1e6 + static_cast<double>(i) * 0.37, 1'700'000'000'000 + static_cast<int64_t>(i)}});
  }
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> json = encodeStatus(st);
    bytes = json.value().size();
    benchmark::DoNotOptimize(json.value().data());
  }
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeStatus)->Arg(0)->Arg(1000)->Arg(262144)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halvex
