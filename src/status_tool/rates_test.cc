/*
 * Checks the interval, the restart flag and the per-counter rates that counterRates gives, over a
 * table of document pairs and for a missing earlier document. Each result has four counters:
 * datagrams, the sampling gauge (never rated), queue_drops and socket_drops.
 */
#include "status_tool/rates.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace halvex {
namespace {

constexpr int64_t kT0 = 1'797'000'000'000;

// Builds a document whose counters are datagrams and then the sampling gauge, with queue drops
// set. The socket drop count is left at its default.
StatusDoc doc(int64_t generated, int64_t started, uint64_t datagrams, uint64_t sampling,
              uint64_t queue_drops) {
  StatusDoc d;
  d.Generated = generated;
  d.Started = started;
  d.Counters = {{"datagrams", datagrams}, {std::string(kSamplingGauge), sampling}};
  d.QueueDrops = queue_drops;
  return d;
}

TEST(CounterRates, DeltaOverTheTimeBetweenTheDocuments) {
  struct Case {
    const char* name;
    StatusDoc older, newer;
    double interval_s;
    bool restarted;
    std::optional<double> datagrams, queue_drops;
  };
  // Worked cases. 100 datagrams over 1.25 s gives 80/s. In "a count went down", 40 < 100 marks a
  // restart, so the rate is averaged over the uptime: kT0+1000 - (kT0-9000) = 10 s, giving 4/s.
  // With a moved start, 1 queue drop over 0.5 s gives 2/s.
  const Case kCases[] = {
      {"a second apart", doc(kT0, kT0 - 9000, 100, 10, 5), doc(kT0 + 1000, kT0 - 9000, 350, 10, 7),
       1.0, false, 250.0, 2.0},
      {"four ticks apart is not one second", doc(kT0, kT0 - 9000, 100, 10, 0),
       doc(kT0 + 1250, kT0 - 9000, 200, 10, 0), 1.25, false, 80.0, 0.0},
      {"the sampling interval going down is no restart", doc(kT0, kT0 - 9000, 100, 100, 0),
       doc(kT0 + 1000, kT0 - 9000, 110, 10, 0), 1.0, false, 10.0, 0.0},
      {"restarted: started_ms moved, rates since the start", doc(kT0, kT0 - 9000, 100, 10, 3),
       doc(kT0 + 1000, kT0 + 500, 200, 10, 1), 0.5, true, 400.0, 2.0},
      {"a count went down under the same start: a restart all the same",
       doc(kT0, kT0 - 9000, 100, 10, 0), doc(kT0 + 1000, kT0 - 9000, 40, 10, 0), 10.0, true, 4.0,
       0.0},
      {"the same document twice: no interval, no rates", doc(kT0, kT0 - 9000, 100, 10, 0),
       doc(kT0, kT0 - 9000, 100, 10, 0), 0, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rates r = counterRates(&c.older, c.newer);
    EXPECT_EQ(r.IntervalS, c.interval_s);
    EXPECT_EQ(r.Restarted, c.restarted);
    // Two document counters plus queue_drops and socket_drops.
    ASSERT_EQ(r.Counters.size(), 4u);
    EXPECT_EQ(r.Counters[0].Name, "datagrams");
    EXPECT_EQ(r.Counters[0].Value, c.newer.Counters[0].Value);
    EXPECT_EQ(r.Counters[0].PerSecond, c.datagrams);
    EXPECT_EQ(r.Counters[1].Name, kSamplingGauge);
    EXPECT_EQ(r.Counters[1].PerSecond, std::nullopt);  // a value, not a count
    EXPECT_EQ(r.Counters[2].Name, "queue_drops");
    EXPECT_EQ(r.Counters[2].PerSecond, c.queue_drops);
    EXPECT_EQ(r.Counters[3].Name, "socket_drops");
  }
}

TEST(CounterRates, NoEarlierDocumentGivesValuesWithoutRates) {
  StatusDoc d = doc(kT0, kT0 - 9000, 100, 10, 5);
  // With no earlier document there is no interval, so no rate, but each value is still reported.
  Rates r = counterRates(nullptr, d);
  EXPECT_EQ(r.IntervalS, 0);
  EXPECT_FALSE(r.Restarted);
  ASSERT_EQ(r.Counters.size(), 4u);
  for (const CounterRate& c : r.Counters) EXPECT_EQ(c.PerSecond, std::nullopt) << c.Name;
  EXPECT_EQ(r.Counters[2].Value, 5u);
}

}  // namespace
}  // namespace halvex
