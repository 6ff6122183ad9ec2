/*
 * Turns program arguments into Options, or a help or usage-error outcome, with FlagReader doing
 * the dash and '=' syntax.
 */
#include "cli.h"

namespace halvex {

CommandLine parseCommandLine(std::span<const std::string_view> args) {
  CommandLine cl;
  FlagReader flags(args);  // the arguments after the options are ignored
  while (flags.next()) {
    const std::string_view name = flags.name();
    if (name == "check") {
      if (!flags.readSwitch(&cl.Opts.Check)) return CommandLine::usageError(flags.complaint());
    } else if (name == "config") {
      if (!flags.takeValue()) return CommandLine::usageError(flags.complaint());
      cl.Opts.ConfigPath = std::string(flags.value());
    } else if (name == "h" || name == "help") {
      // Returns at once, so options after a help request are not checked.
      cl.What = CommandLine::Outcome::kHelp;
      return cl;
    } else {
      return CommandLine::usageError(flags.notDefined());
    }
  }
  // The loop also ends when next() fails, for example on "---config=a"; failed() tells that apart
  // from reaching the end.
  if (flags.failed()) return CommandLine::usageError(flags.complaint());
  return cl;
}

std::string usage() {
  return std::string("Usage of halvex-collector:\n") +
         "  -check\n"
         "        validate only\n"
         "  -config string\n"
         "        configuration (default \"" +
         kDefaultConfigPath + "\")\n";
}

}  // namespace halvex
