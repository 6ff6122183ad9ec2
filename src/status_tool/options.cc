/*
 * Turns the arguments after the program name into a StatusCommandLine. A FlagReader walks the
 * options in the collector's style: switches set booleans, -config, -prometheus and -top take
 * values, and what remains may name one STATUS_FILE. The first problem found ends parsing with a
 * usage error, and -h or -help ends it with a help request even after other options. statusUsage
 * gives the text that main.cc prints in either case.
 */
#include "status_tool/options.h"

#include <charconv>

namespace halvex {
namespace {

StatusCommandLine usageError(std::string complaint) {
  return StatusCommandLine::usageError(std::move(complaint));
}

}  // namespace

StatusCommandLine parseStatusCommandLine(std::span<const std::string_view> args) {
  StatusCommandLine cl;
  FlagReader flags(args);
  while (flags.next()) {
    const std::string_view name = flags.name();
    // Points at the boolean the switch sets, so one readSwitch call handles both -watch and -json,
    // "=false" included.
    bool* flag = name == "watch" ? &cl.Opts.Watch : name == "json" ? &cl.Opts.Json : nullptr;
    if (flag != nullptr) {
      if (!flags.readSwitch(flag)) return usageError(flags.complaint());
      continue;
    }
    if (name == "h" || name == "help") {
      cl.What = StatusCommandLine::Outcome::kHelp;
      return cl;
    }
    // Only these three options take values; switches and help have already been handled above.
    if (name != "config" && name != "prometheus" && name != "top") {
      return usageError(flags.notDefined());
    }
    if (!flags.takeValue()) return usageError(flags.complaint());
    const std::string_view value = flags.value();
    if (name == "config") {
      cl.Opts.ConfigPath = std::string(value);
    } else if (name == "prometheus") {
      if (value.empty()) return usageError("invalid value \"\" for -prometheus: empty path");
      cl.Opts.PrometheusPath = std::string(value);
    } else {
      size_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole value must be digits that make 1 to 1000: "ten" fails inside from_chars, "3x"
      // leaves end short of the value's end, and "0" is below the range.
      if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > 1000) {
        return usageError("invalid value \"" + std::string(value) +
                          "\" for -top: a whole number from 1 to 1000");
      }
      cl.Opts.Top = n;
    }
  }
  // The loop also stops when the reader meets a malformed argument such as "---x", and only
  // failed() shows that.
  if (flags.failed()) return usageError(flags.complaint());
  std::span<const std::string_view> rest = flags.positional();
  if (!rest.empty()) {
    if (rest[0].empty()) return usageError("invalid STATUS_FILE: empty path");
    cl.Opts.StatusFile = std::string(rest[0]);
  }
  // An extra argument that starts with a dash is an option written after the file, because options
  // end at the first positional argument.
  if (rest.size() > 1) {
    const std::string extra(rest[1]);
    return usageError(extra.starts_with("-") ? "options go before STATUS_FILE: " + extra
                                             : "one STATUS_FILE at most: " + extra);
  }
  // Checked after all options, so the order of -json and -watch does not matter.
  if (cl.Opts.Watch && cl.Opts.Json) return usageError("-json and -watch do not go together");
  return cl;
}

std::string statusUsage() {
  return std::string(
             "Usage: halvex-status [options] [STATUS_FILE]\n"
             "Shows the halvex-collector status document STATUS_FILE, or the status_path of\n"
             "the configuration (a relative status_path is taken from the working directory,\n"
             "as the collector takes it).\n"
             "  -config string\n"
             "        configuration (default \"") +
         kDefaultConfigPath +
         "\")\n"
         "  -json\n"
         "        print the document as it is, for scripts\n"
         "  -prometheus file\n"
         "        also write the Prometheus text format to file, atomically\n"
         "  -top int\n"
         "        busy /24s shown, 1 to 1000 (default 10)\n"
         "  -watch\n"
         "        redraw every second until q or Ctrl-C\n"
         "Exit status: 0 fresh document, 1 document missing, stale, partial or invalid,\n"
         "2 usage error, 3 configuration not loaded or Prometheus file not written.\n";
}

}  // namespace halvex
