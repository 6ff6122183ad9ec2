// The command line of halvex-collector: `-config PATH` and `-check`.
//
// Options take one or two leading dashes; the value of -config follows as the next
// argument or after '='; -check is a switch that also takes "=true" or "=false". Parsing
// stops at the first argument that is not an option ("-" alone counts as one) or after
// "--"; the rest is ignored. A repeated option takes its last value. -h, -help and --help
// ask for the usage summary. Pure: main.cc prints and exits.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "config.h"
#include "flags.h"

namespace halvex {

struct Options {
  std::string ConfigPath = kDefaultConfigPath;
  bool Check = false;
};

// kHelp: print usage(), exit 0; kUsageError: print Complaint and usage(), exit 2.
using CommandLine = ParsedCommandLine<Options>;

// `args` are the arguments after the program name.
CommandLine parseCommandLine(std::span<const std::string_view> args);

// The usage summary: both options with their usage texts and the default path.
std::string usage();

}  // namespace halvex
