#include "cli.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "log.h"

namespace halvex {
namespace {

using Outcome = CommandLine::Outcome;

TEST(CommandLine, ParsesLikeTheStandardFlagParser) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    Outcome what;
    std::string config;  // when kRun
    bool check;          // when kRun
    std::string complaint;
  };
  const std::string kDefault = kDefaultConfigPath;
  const Case kCases[] = {
      {"no arguments", {}, Outcome::kRun, kDefault, false, ""},
      {"config as next argument", {"-config", "a.json"}, Outcome::kRun, "a.json", false, ""},
      {"config after equals", {"-config=a.json"}, Outcome::kRun, "a.json", false, ""},
      {"two dashes", {"--config", "a.json", "--check"}, Outcome::kRun, "a.json", true, ""},
      {"two dashes and equals", {"--config=a=b.json"}, Outcome::kRun, "a=b.json", false, ""},
      {"empty value after equals", {"-config="}, Outcome::kRun, "", false, ""},
      {"value that looks like an option", {"-config", "-check"}, Outcome::kRun, "-check", false,
       ""},
      {"check switch", {"-check", "-config", "a.json"}, Outcome::kRun, "a.json", true, ""},
      {"check=true", {"-check=true"}, Outcome::kRun, kDefault, true, ""},
      {"check=false", {"-check=false"}, Outcome::kRun, kDefault, false, ""},
      {"check=0 after check", {"-check", "-check=0"}, Outcome::kRun, kDefault, false, ""},
      {"check=T", {"--check=T"}, Outcome::kRun, kDefault, true, ""},
      {"repeated option takes the last value", {"-config", "a", "-config=b"}, Outcome::kRun,
       "b", false, ""},
      {"stops at the first non-option", {"-check", "extra", "-config", "a", "-bogus"},
       Outcome::kRun, kDefault, true, ""},
      {"a lone dash is a non-option", {"-", "-bogus"}, Outcome::kRun, kDefault, false, ""},
      {"stops after --", {"-config", "a", "--", "-bogus"}, Outcome::kRun, "a", false, ""},
      {"a switch takes no separate value", {"-check", "false", "-config=a"}, Outcome::kRun,
       kDefault, true, ""},
      {"-h", {"-h"}, Outcome::kHelp, "", false, ""},
      {"-help", {"-config", "a", "-help"}, Outcome::kHelp, "", false, ""},
      {"--help", {"--help"}, Outcome::kHelp, "", false, ""},
      {"undefined option", {"-verbose"}, Outcome::kUsageError, "", false,
       "flag provided but not defined: -verbose"},
      {"undefined option after a good one", {"-check", "--port=1"}, Outcome::kUsageError, "",
       false, "flag provided but not defined: -port"},
      {"option names are case-sensitive", {"-Config", "a"}, Outcome::kUsageError, "", false,
       "flag provided but not defined: -Config"},
      {"config without a value", {"-config"}, Outcome::kUsageError, "", false,
       "flag needs an argument: -config"},
      {"check with a bad value", {"-check=yes"}, Outcome::kUsageError, "", false,
       "invalid boolean value \"yes\" for -check: parse error"},
      {"check with an empty value", {"-check="}, Outcome::kUsageError, "", false,
       "invalid boolean value \"\" for -check: parse error"},
      {"three dashes", {"---config=a"}, Outcome::kUsageError, "", false,
       "bad flag syntax: ---config=a"},
      {"dash equals", {"-=a"}, Outcome::kUsageError, "", false, "bad flag syntax: -=a"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CommandLine cl = parseCommandLine(c.args);
    EXPECT_EQ(cl.What, c.what);
    if (c.what == Outcome::kRun) {
      EXPECT_EQ(cl.Opts.ConfigPath, c.config);
      EXPECT_EQ(cl.Opts.Check, c.check);
    }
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
  std::string saved = old != nullptr ? old : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(logPrefix(1797384307), "2026/12/16 01:25:07 ");
  setenv("TZ", "XST-5:30", 1);  // POSIX form: needs no zone files
  tzset();
  EXPECT_EQ(logPrefix(1797384307), "2026/12/16 06:55:07 ");
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace halvex
