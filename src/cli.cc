#include "cli.h"

namespace halvex {
namespace {

// The switch accepts the spellings operators know from other daemons' flag parsers.
bool parseBool(std::string_view v, bool* out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) {
      *out = true;
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

CommandLine usageError(std::string complaint) {
  CommandLine cl;
  cl.What = CommandLine::Outcome::kUsageError;
  cl.Complaint = std::move(complaint);
  return cl;
}

}  // namespace

CommandLine parseCommandLine(std::span<const std::string_view> args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option; "-" alone is one too
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return usageError("bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "check") {
      bool on = true;
      if (has_value && !parseBool(value, &on)) {
        return usageError("invalid boolean value \"" + std::string(value) +
                          "\" for -check: parse error");
      }
      cl.Opts.Check = on;
    } else if (name == "config") {
      if (!has_value) {
        // The value is the next argument, whatever it looks like.
        if (i + 1 >= args.size()) return usageError("flag needs an argument: -config");
        value = args[++i];
      }
      cl.Opts.ConfigPath = std::string(value);
    } else if (name == "h" || name == "help") {
      cl.What = CommandLine::Outcome::kHelp;
      return cl;
    } else {
      return usageError("flag provided but not defined: -" + std::string(name));
    }
  }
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
