/*
 * Tests parseCommandLine on accepted, help and rejected argument lists, checks the usage text, and
 * checks logPrefix in pinned time zones.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "log.h"

namespace halvex {
namespace {

using Outcome = CommandLine::Outcome;

TEST(CommandLine, AcceptedCommandLines) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    std::string config;
    bool check;
  };
  const std::string kDef = kDefaultConfigPath;
  // Parsing stops at a non-option: in "stops at the first non-option" the "x" ends it, so -check
  // holds but -config stays at the default; in "a switch takes no separate value" the "false" is
  // that non-option.
  const Case kCases[] = {
      {"no arguments", {}, kDef, false},
      {"config as next argument", {"-config", "a.json"}, "a.json", false},
      {"config after equals", {"-config=a.json"}, "a.json", false},
      {"two dashes", {"--config", "a.json", "--check"}, "a.json", true},
      {"two dashes and equals", {"--config=a=b.json"}, "a=b.json", false},
      {"empty value after equals", {"-config="}, "", false},
      {"value that looks like an option", {"-config", "-check"}, "-check", false},
      {"check switch", {"-check", "-config", "a.json"}, "a.json", true},
      {"check=true", {"-check=true"}, kDef, true},
      {"check=false", {"-check=false"}, kDef, false},
      {"check=0 after check", {"-check", "-check=0"}, kDef, false},
      {"check=T", {"--check=T"}, kDef, true},
      {"repeated option takes the last value", {"-config", "a", "-config=b"}, "b", false},
      {"stops at the first non-option", {"-check", "x", "-config", "a", "-bogus"}, kDef, true},
      {"a lone dash is a non-option", {"-", "-bogus"}, kDef, false},
      {"stops after --", {"-config", "a", "--", "-bogus"}, "a", false},
      {"a switch takes no separate value", {"-check", "false", "-config=a"}, kDef, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CommandLine cl = parseCommandLine(c.args);
    // An accepted command line carries no complaint.
    EXPECT_EQ(cl.What, Outcome::kRun);
    EXPECT_EQ(cl.Opts.ConfigPath, c.config);
    EXPECT_EQ(cl.Opts.Check, c.check);
    EXPECT_EQ(cl.Complaint, "");
  }
}

TEST(CommandLine, HelpAndRejectedCommandLines) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    Outcome what;
    std::string complaint;
  };
  // Complaints quote the option without its value and with one dash, even when written with two,
  // as the -port case shows.
  const Case kCases[] = {
      {"-h", {"-h"}, Outcome::kHelp, ""},
      {"-help after a good option", {"-config", "a", "-help"}, Outcome::kHelp, ""},
      {"--help", {"--help"}, Outcome::kHelp, ""},
      {"undefined option",
       {"-verbose"},
       Outcome::kUsageError,
       "flag provided but not defined: -verbose"},
      {"undefined option after a good one",
       {"-check", "--port=1"},
       Outcome::kUsageError,
       "flag provided but not defined: -port"},
      {"names are case-sensitive",
       {"-Config", "a"},
       Outcome::kUsageError,
       "flag provided but not defined: -Config"},
      {"config without a value",
       {"-config"},
       Outcome::kUsageError,
       "flag needs an argument: -config"},
      {"check with a bad value",
       {"-check=yes"},
       Outcome::kUsageError,
       "invalid boolean value \"yes\" for -check: parse error"},
      {"check with an empty value",
       {"-check="},
       Outcome::kUsageError,
       "invalid boolean value \"\" for -check: parse error"},
      {"three dashes", {"---config=a"}, Outcome::kUsageError, "bad flag syntax: ---config=a"},
      {"dash equals", {"-=a"}, Outcome::kUsageError, "bad flag syntax: -=a"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CommandLine cl = parseCommandLine(c.args);
    EXPECT_EQ(cl.What, c.what);
    EXPECT_EQ(cl.Complaint, c.complaint);
  }
}

TEST(CommandLine, UsageNamesBothOptionsTheirTextsAndTheDefault) {
  EXPECT_EQ(usage(),
            "Usage of halvex-collector:\n"
            "  -check\n"
            "        validate only\n"
            "  -config string\n"
            "        configuration (default \"/etc/halvex-netstream/collector.json\")\n");
}

TEST(Log, PrefixIsLocalDateAndTime) {
  // 2026-12-16 01:25:07 UTC; the prefix is local time, so pin the zone.
  const char* old = getenv("TZ");
  // The value is copied now, since setenv below may invalidate the pointer getenv returned.
  std::string saved = old != nullptr ? old : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(logPrefix(1797384307), "2026/12/16 01:25:07 ");
  // The POSIX offset -5:30 means local time runs 5 h 30 min ahead of UTC, so 01:25:07 becomes
  // 06:55:07.
  setenv("TZ", "XST-5:30", 1);  // POSIX form: needs no zone files
  tzset();
  EXPECT_EQ(logPrefix(1797384307), "2026/12/16 06:55:07 ");
  // Restores TZ, or removes it if it was unset, so later tests see the process's own zone.
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace halvex
