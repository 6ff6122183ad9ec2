/*
 * Tests the status view's text helpers against hand-built StatusDoc values. humanRate must give
 * three significant figures with a multiplier; busiest must merge the rates a document scatters
 * over its peak fields, bandwidth peaks, protocol peaks and alerts into one row per /24;
 * renderView must produce the expected lines for readiness reasons, alerts, sparklines and counter
 * rates. The checks match exact substrings, so spacing and rounding count.
 */
#include "status_tool/view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex {
namespace {

// A fixed wall-clock base in milliseconds, so the ages the view prints come out the same on every
// run.
constexpr int64_t kT0 = 1'797'000'000'000;

TEST(HumanRate, ThreeFiguresWithAMultiplier) {
  struct Case {
    double v;
    const char* unit;
    std::string text;
  };
  // 999.6 rounds to 1000 at three figures, so it moves up to the next multiplier and prints "1.00
  // k". At 1e21 there is no larger multiplier, so the figures grow instead and it prints "1000 E".
  const Case kCases[] = {
      {0, "pps", "0 pps"},        {950, "pps", "950 pps"},     {2.5, "/s", "2.5/s"},
      {999.4, "", "999.4"},       {999.6, "pps", "1.00 kpps"}, {6000, "pps", "6.00 kpps"},
      {12345, "", "12.3 k"},      {250000, "/s", "250 k/s"},   {1.25e9, "bps", "1.25 Gbps"},
      {1e21, "bps", "1000 Ebps"},
  };
  for (const Case& c : kCases) EXPECT_EQ(humanRate(c.v, c.unit), c.text) << c.v;
}

// The document names busy /24s in four places; each row takes the rates it has.
TEST(Busiest, GathersTheRatesTheDocumentGives) {
  StatusDoc d;
  d.PeakPPS = 6500;
  d.PeakPrefix = "198.51.100.0/24";
  d.BandwidthPeaks = {{"198.51.100.0/24", {5.2e6, kT0}},
                      {"192.0.2.0/24", {8e5, kT0}},
                      {"203.0.113.0/24", {0, kT0}}};
  d.ProtocolPeaks = {{"udp", {"198.51.100.0/24", 6000, kT0}}, {"syn", {"10.0.0.0/24", 40, kT0}}};
  d.Alerts = {{.Prefix = "10.0.0.0/24", .Category = "syn", .PPS = 40, .ThresholdPPS = 30},
              {.Prefix = "10.0.0.0/24", .Category = "total", .PPS = 900, .ThresholdPPS = 800}};
  std::vector<BusyRow> rows = busiest(d, 10);
  ASSERT_EQ(rows.size(), 3u);  // 203.0.113.0/24 had nothing
  EXPECT_EQ(rows[0].Prefix, "198.51.100.0/24");
  EXPECT_EQ(rows[0].PPS, 6500);
  EXPECT_EQ(rows[0].BPS, 5.2e6);
  // "busiest" comes from peak_prefix. The udp peak follows it, with its rate formatted by
  // humanRate.
  EXPECT_EQ(rows[0].Notes, "busiest, udp peak 6.00 kpps");
  EXPECT_EQ(rows[1].Prefix, "10.0.0.0/24");
  EXPECT_EQ(rows[1].PPS, 900);  // from its total alert
  EXPECT_EQ(rows[1].BPS, std::nullopt);
  EXPECT_EQ(rows[1].Notes, "syn peak 40 pps, ALERT syn, ALERT total");
  EXPECT_EQ(rows[2].Prefix, "192.0.2.0/24");
  EXPECT_EQ(rows[2].PPS, std::nullopt);
  // With no packet rate, the sparkline follows the 8e5 bits/s from bandwidth_peaks.
  EXPECT_EQ(rows[2].sparkRate(), 8e5);
  // `top` caps the rows after ordering, so only the busiest one is left.
  EXPECT_EQ(busiest(d, 1).size(), 1u);
}

TEST(RenderView, ShowsReasonsAlertsAndRates) {
  StatusDoc older;
  older.Generated = kT0 - 1000;
  older.Started = kT0 - 90'000;
  older.Counters = {{"datagrams", 100}};
  StatusDoc d = older;
  d.Generated = kT0;
  d.LastPacket = kT0 - 4000;
  d.Reasons = {"exporter_silent"};
  d.Counters = {{"datagrams", 160}};
  d.Alerts = {{.Prefix = "192.0.2.0/24",
               .Category = "total",
               .PPS = 6000,
               .ThresholdPPS = 5000,
               .WindowEnd = kT0 - 250}};
  d.PeakPPS = 6000;
  d.PeakPrefix = "192.0.2.0/24";
  RateHistory history;
  history.add({{"192.0.2.0/24", 3000}});
  history.add({{"192.0.2.0/24", 6000}});
  ViewOptions opt;
  opt.Width = 120;
  opt.History = &history;
  // The two documents are 1000 ms apart, so datagrams going from 100 to 160 gives 60/s. With now
  // at kT0+300, the document is 0.3 s old and the last packet at kT0-4000 is 4.3 s old. A width of
  // 120 is past the 117 columns at which counters split into two columns. The two history samples,
  // at half and then all of the peak, draw as the two blocks before the notes.
  std::string text = renderView("/run/s.json", d, counterRates(&older, d), kT0 + 300, opt);
  for (const char* want : {
           "halvex-collector status from /run/s.json\n",
           "(0.3 s ago), collector up 1m30s (since ",
           "  last datagram 4.3 s ago, 0 /24s tracked\n",
           "Readiness: NOT READY\n"
           "  exporter_silent                   no datagram from any exporter for more than 3 s\n",
           "▅█  busiest, ALERT total\n",
           "Alerts: 1\n",
           "  192.0.2.0/24       total           6.00 kpps      5.00 kpps  ",
           "Counters (rate per second over 1.00 s)\n"
           "  datagrams                                160        60/s\n",
       }) {
    // Each expected piece only has to appear somewhere in the text. On failure the whole view is
    // printed.
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin:\n" << text;
  }
}

}  // namespace
}  // namespace halvex
