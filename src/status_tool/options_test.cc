/*
 * Checks parseStatusCommandLine case by case. Accepted command lines must yield exactly the listed
 * options, with every unlisted field at its StatusOptions default. Refused command lines must
 * yield a usage error whose complaint matches word for word.
 */
#include "status_tool/options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace halvex {
namespace {

// The vector lives for the whole call, and the span the parser takes views its elements.
StatusCommandLine parse(std::vector<std::string_view> args) { return parseStatusCommandLine(args); }

TEST(StatusCommandLine, OptionsInTheCollectorsStyle) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    StatusOptions want;
  };
  // The cases mix one and two dashes and values given as the next argument or after '='. A
  // repeated switch takes its last value, so -json=false undoes -json, and "--" lets a file name
  // that starts with a dash through.
  const Case kCases[] = {
      {"nothing: the default configuration", {}, {}},
      {"a file", {"/run/s.json"}, {.StatusFile = "/run/s.json"}},
      {"one dash, next argument", {"-config", "c.json"}, {.ConfigPath = "c.json"}},
      {"two dashes, equals sign", {"--config=c.json"}, {.ConfigPath = "c.json"}},
      {"switches and a file",
       {"-watch", "--prometheus", "/tmp/h.prom", "-top=3", "s.json"},
       {.StatusFile = "s.json", .Watch = true, .PrometheusPath = "/tmp/h.prom", .Top = 3}},
      {"a switch turned off again", {"-json", "-json=false"}, {}},
      {"-- before a file that looks like an option",
       {"--", "-odd.json"},
       {.StatusFile = "-odd.json"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StatusCommandLine cl = parse(c.args);
    ASSERT_EQ(cl.What, StatusCommandLine::Outcome::kRun) << cl.Complaint;
    EXPECT_EQ(cl.Opts.ConfigPath, c.want.ConfigPath);
    EXPECT_EQ(cl.Opts.StatusFile, c.want.StatusFile);
    EXPECT_EQ(cl.Opts.Watch, c.want.Watch);
    EXPECT_EQ(cl.Opts.Json, c.want.Json);
    EXPECT_EQ(cl.Opts.PrometheusPath, c.want.PrometheusPath);
    EXPECT_EQ(cl.Opts.Top, c.want.Top);
  }
  // Help wins even after a switch has already been read.
  for (std::string_view h : {"-h", "-help", "--help"}) {
    EXPECT_EQ(parse({"-json", h}).What, StatusCommandLine::Outcome::kHelp) << h;
  }
}

TEST(StatusCommandLine, RefusedCommandLines) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    std::string complaint;
  };
  // "s.json --json" shows that an option after the file is refused instead of being taken as a
  // second file, while "a.json b.json" is the plain two-files case.
  const Case kCases[] = {
      {"unknown option", {"-bogus"}, "flag provided but not defined: -bogus"},
      {"a value missing", {"-prometheus"}, "flag needs an argument: -prometheus"},
      {"a bad switch value",
       {"--watch=often"},
       "invalid boolean value \"often\" for -watch: parse error"},
      {"top zero", {"-top", "0"}, "invalid value \"0\" for -top: a whole number from 1 to 1000"},
      {"top not a number",
       {"-top=ten"},
       "invalid value \"ten\" for -top: a whole number from 1 to 1000"},
      {"an empty Prometheus path",
       {"-prometheus="},
       "invalid value \"\" for -prometheus: empty path"},
      {"an option after the file", {"s.json", "--json"}, "options go before STATUS_FILE: --json"},
      {"two files", {"a.json", "b.json"}, "one STATUS_FILE at most: b.json"},
      {"an empty file name", {""}, "invalid STATUS_FILE: empty path"},
      {"json with watch", {"-json", "-watch"}, "-json and -watch do not go together"},
      {"bad syntax", {"---x"}, "bad flag syntax: ---x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StatusCommandLine cl = parse(c.args);
    EXPECT_EQ(cl.What, StatusCommandLine::Outcome::kUsageError);
    EXPECT_EQ(cl.Complaint, c.complaint);
  }
}

}  // namespace
}  // namespace halvex
