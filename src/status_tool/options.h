// The command line of halvex-status:
//   halvex-status [-config PATH] [-watch] [-json] [-prometheus FILE] [-top N] [STATUS_FILE]
//
// The collector's conventions: options take one or two leading dashes; a value follows
// as the next argument or after '='; a switch also takes "=true" or "=false"; a repeated
// option takes its last value; "--" ends the options; -h, -help and --help ask for the
// usage summary. The options come before STATUS_FILE. Pure: main.cc prints and exits.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "config.h"
#include "flags.h"

namespace halvex {

struct StatusOptions {
  std::string ConfigPath = kDefaultConfigPath;
  std::string StatusFile;  // empty: the configuration's status_path
  bool Watch = false;
  bool Json = false;
  std::string PrometheusPath;  // empty: no Prometheus file
  size_t Top = 10;             // busy /24s shown, 1 to 1000
};

// kHelp: print statusUsage(), exit 0; kUsageError: print Complaint and statusUsage(), exit 2.
using StatusCommandLine = ParsedCommandLine<StatusOptions>;

// `args` are the arguments after the program name.
StatusCommandLine parseStatusCommandLine(std::span<const std::string_view> args);

// The usage summary: synopsis, every option, the exit statuses.
std::string statusUsage();

}  // namespace halvex
