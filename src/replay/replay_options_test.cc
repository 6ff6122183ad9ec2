/*
 * Checks the replay tool's time parser, its command-line parser and the alert timeline against
 * fixed inputs and exact expected strings. parseTimeMS accepts either a plain millisecond count or
 * an RFC 3339 time that includes a zone. parseReplayCommandLine returns an outcome, the options
 * and, on a usage error, the exact complaint text. AlertTimeline is fed one Status document per
 * tick, and finish() closes the run before spans() is read.
 */
#include "replay/replay_options.h"

#include <gtest/gtest.h>

#include <vector>

#include "replay/alert_timeline.h"

namespace halvex {
namespace {

ReplayCommandLine parse(std::vector<std::string_view> args) { return parseReplayCommandLine(args); }

// Digits past the millisecond are cut, not rounded, so .250999 gives 250. An offset is subtracted
// to reach UTC: 13:33:12 at -00:30 is 14:03:12Z, the same instant as the second case. An
// impossible date, a missing zone, a space instead of T and a dot with no digits are all refused.
TEST(ReplayOptions, TimesInEitherForm) {
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
  };
  const Case kCases[] = {
      {"1765202592250", 1765202592250},
      {"2025-12-08T14:03:12Z", 1765202592000},
      {"2025-12-08T14:03:12.25Z", 1765202592250},
      {"2025-12-08T15:03:12.250999+01:00", 1765202592250},
      {"2025-12-08T13:33:12-00:30", 1765202592000},
      {"2025-02-30T00:00:00Z", std::nullopt},
      {"2025-12-08T14:03:12", std::nullopt},
      {"2025-12-08 14:03:12Z", std::nullopt},
      {"2025-12-08T14:03:12.Z", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseTimeMS(c.text), c.ms);
  }
}

TEST(ReplayOptions, CommandLines) {
  // Single and double dashes are accepted, and so are --flag=value and a value in the next
  // argument. -port given twice collects both ports in order. The capture path is the one
  // positional argument.
  ReplayCommandLine ok =
      parse({"-config", "c.json", "--port=2055", "-port", "6343", "--exporter", "192.0.2.1",
             "--status", "d", "-q", "--from", "2025-12-08T14:00:00Z", "cap.pcap"});
  ASSERT_EQ(ok.What, ReplayCommandLine::Outcome::kRun) << ok.Complaint;
  EXPECT_EQ(ok.Opts.ConfigPath, "c.json");
  EXPECT_EQ(ok.Opts.Ports, (std::vector<uint16_t>{2055, 6343}));
  EXPECT_EQ(ok.Opts.Exporters, (std::vector<std::string>{"192.0.2.1"}));
  EXPECT_EQ(ok.Opts.StatusDir, "d");
  EXPECT_TRUE(ok.Opts.Quiet);
  EXPECT_EQ(ok.Opts.FromMS, 1765202400000);
  EXPECT_EQ(ok.Opts.CapturePath, "cap.pcap");

  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    const char* complaint;
  };
  // Each failure must give its exact complaint. The window needs -until strictly after -from, so
  // equal values fail. The tick origin may equal -start-ms but must not come before it.
  const Case kCases[] = {
      {"no config", {"cap.pcap"}, "-config is required"},
      {"no capture", {"-config", "c"}, "no capture file given"},
      {"two captures", {"-config", "c", "a", "b"}, "one capture file only, got also \"b\""},
      {"port 0",
       {"-config", "c", "-port", "0", "a"},
       "invalid value \"0\" for -port: not a port number 1-65535"},
      {"exporter in IPv6",
       {"-config", "c", "-exporter", "::1", "a"},
       "invalid value \"::1\" for -exporter: not an IPv4 address in dotted-quad form"},
      {"bad time",
       {"-config", "c", "-until", "noon", "a"},
       "invalid value \"noon\" for -until: not a time (ms since the epoch or RFC 3339)"},
      {"empty window",
       {"-config", "c", "-from", "10", "-until", "10", "a"},
       "-until must be later than -from"},
      {"origin before start",
       {"-config", "c", "-start-ms", "10", "-tick-origin-ms", "9", "a"},
       "-tick-origin-ms must not be before -start-ms"},
      {"unknown", {"-config", "c", "-check", "a"}, "flag provided but not defined: -check"},
      {"missing value", {"-config"}, "flag needs an argument: -config"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ReplayCommandLine cl = parseReplayCommandLine(c.args);
    EXPECT_EQ(cl.What, ReplayCommandLine::Outcome::kUsageError);
    EXPECT_EQ(cl.Complaint, c.complaint);
  }
  EXPECT_EQ(parse({"--help"}).What, ReplayCommandLine::Outcome::kHelp);
}

// A span starts at the tick whose document first lists the alert, not at the alert's window end:
// start is 1.250 while WindowEnd is 1000. It ends at the first tick that no longer lists it, so
// prefix a's first span runs from 1.250 to 1.750. Its return at 2000 opens a new span that is
// still open at finish(), so it shows end=open and a zero duration. The peak and its window end
// come from the highest tick, 300 pps at 1250.
TEST(AlertTimeline, StartsEndsPeaksAndReopens) {
  AlertTimeline t;
  auto tick = [&](int64_t now, std::vector<Alert> alerts) {
    Status st;
    st.Generated = now;
    st.Alerts = std::move(alerts);
    t.observe(st);
  };
  const uint32_t a = 0xC6336400, b = 0xC0000200;  // 198.51.100.0, 192.0.2.0
  tick(1000, {});
  tick(1250, {{.Category = "total", .Threshold = 100, .Prefix = a, .PPS = 150, .WindowEnd = 1000}});
  tick(1500,
       {{.Category = "total", .Threshold = 100, .Prefix = a, .PPS = 300, .WindowEnd = 1250},
        {.BPS = 9e9, .ThresholdBPS = 1e9, .Category = "udp", .Prefix = b, .WindowEnd = 1500}});
  tick(1750,
       {{.BPS = 8e9, .ThresholdBPS = 1e9, .Category = "udp", .Prefix = b, .WindowEnd = 1750}});
  tick(2000, {{.Category = "total", .Threshold = 100, .Prefix = a, .PPS = 101, .WindowEnd = 2000}});
  t.finish();
  std::vector<std::string> lines;
  for (const AlertSpan& s : t.spans()) lines.push_back(formatSpan(s));
  const std::vector<std::string> want = {
      "alert start=1970-01-01T00:00:01.250Z end=1970-01-01T00:00:01.750Z duration=0.500s "
      "prefix=198.51.100.0/24 category=total peak_pps=300 threshold_pps=100 "
      "peak_window_end=1970-01-01T00:00:01.250Z",
      "alert start=1970-01-01T00:00:01.500Z end=1970-01-01T00:00:02.000Z duration=0.500s "
      "prefix=192.0.2.0/24 category=udp peak_bps=9000000000 threshold_bps=1000000000 "
      "peak_window_end=1970-01-01T00:00:01.500Z",
      "alert start=1970-01-01T00:00:02.000Z end=open duration=0.000s prefix=198.51.100.0/24 "
      "category=total peak_pps=101 threshold_pps=100 peak_window_end=1970-01-01T00:00:02.000Z",
  };
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace halvex
