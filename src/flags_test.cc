/*
 * Drives FlagReader the way a command does: next() until it returns false, with -v taking a value
 * and every other name treated as a switch. It then compares the complaint and, on success, the
 * positional arguments with each case's row.
 */
#include "flags.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace halvex {
namespace {

// Where the positional arguments begin: each command's own tests see only its part of it.
TEST(FlagReader, OptionsThenPositionalArguments) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    std::vector<std::string> options;  // "name" or "name=value"; -v takes a value
    std::vector<std::string_view> positional;
    std::string complaint;
  };
  // In "-v --", takeValue consumes the "--" as the value of -v and the options go on; only a "--"
  // that next() meets is dropped, and only the first.
  const Case kCases[] = {
      {"nothing", {}, {}, {}, ""},
      {"only positional", {"a", "-x"}, {}, {"a", "-x"}, ""},
      {"a lone dash is positional", {"-x", "-", "b"}, {"x"}, {"-", "b"}, ""},
      {"-- is dropped, a second one kept", {"--x=1", "--", "--", "b"}, {"x=1"}, {"--", "b"}, ""},
      {"a value is taken whatever it looks like", {"-v", "--", "a"}, {"v=--"}, {"a"}, ""},
      {"an inline value is kept", {"-v=", "a"}, {"v="}, {"a"}, ""},
      {"no value left", {"-x", "-v"}, {"x"}, {}, "flag needs an argument: -v"},
      {"bad syntax stops", {"-x", "--=1", "a"}, {"x"}, {}, "bad flag syntax: --=1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FlagReader flags(c.args);
    std::vector<std::string> options;
    while (flags.next()) {
      // A missing value stops the loop as a command would, leaving the complaint to be checked.
      if (flags.name() == "v" && !flags.takeValue()) break;
      std::string o(flags.name());
      if (flags.hasValue()) o += "=" + std::string(flags.value());
      options.push_back(o);
    }
    EXPECT_EQ(options, c.options);
    EXPECT_EQ(flags.complaint(), c.complaint);
    // positional() is only meaningful once next() has ended without failing.
    if (!flags.failed()) {
      const std::span<const std::string_view> rest = flags.positional();
      EXPECT_EQ(std::vector<std::string_view>(rest.begin(), rest.end()), c.positional);
    }
  }
}

}  // namespace
}  // namespace halvex
