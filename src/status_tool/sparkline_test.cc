/*
 * Checks the scaling of sparkline over a table of value lists, and checks that RateHistory bounds
 * each window and forgets a /24 that stops being reported.
 */
#include "status_tool/sparkline.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace halvex {
namespace {

TEST(Sparkline, ScalesToTheLargestValue) {
  struct Case {
    const char* name;
    std::vector<std::optional<double>> values;
    std::string line;
  };
  // In "eighths of the top", each step of 2 against 14 is exactly one of the seven levels above
  // the floor.
  const Case kCases[] = {
      {"nothing", {}, ""},
      {"all zero", {0, 0, 0}, "▁▁▁"},
      {"eighths of the top", {0, 2, 4, 6, 8, 10, 12, 14}, "▁▂▃▄▅▆▇█"},
      {"halfway rounds up", {7, 14}, "▅█"},
      {"a trickle beside a flood stays above the floor", {1, 1e6}, "▂█"},
      {"gaps where the /24 was not reported", {5, std::nullopt, 10}, "▅ █"},
      {"only gaps", {std::nullopt, std::nullopt}, "  "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sparkline(c.values), c.line);
  }
}

TEST(RateHistory, KeepsTheLastPointsAndForgetsASilentPrefix) {
  RateHistory h;
  h.add({{"192.0.2.0/24", 100}});
  // 100 against a top of 200 gives 3.5, which rounds to level 4 (▅).
  h.add({{"192.0.2.0/24", 200}, {"198.51.100.0/24", 50}});
  EXPECT_EQ(h.line("192.0.2.0/24"), "▅█");
  EXPECT_EQ(h.line("198.51.100.0/24"), "█");  // it has no point before it was shown
  EXPECT_EQ(h.line("203.0.113.0/24"), "");

  // The first /24 gets a gap on each of these refreshes. Once its 200 point falls out of the
  // window, the window holds only gaps and the /24 is erased.
  for (size_t i = 0; i < kSparkPoints; ++i) h.add({{"198.51.100.0/24", 50}});
  std::string line = h.line("198.51.100.0/24");
  std::string full;
  for (size_t i = 0; i < kSparkPoints; ++i) full += "█";
  EXPECT_EQ(line, full);    // bounded at kSparkPoints
  EXPECT_EQ(h.size(), 1u);  // 192.0.2.0/24 went unreported for kSparkPoints refreshes
}

}  // namespace
}  // namespace halvex
