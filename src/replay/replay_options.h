// The command line of halvex-replay:
//   halvex-replay -config PATH [options] CAPTURE
// Options take one or two leading dashes; a value follows as the next argument or after
// '='; switches also take "=true" or "=false". -h, -help and --help ask for the usage
// summary. Options end at "--" or at the first argument that is not one; exactly one
// argument, the capture, must follow. A repeated --port or --exporter adds to the list;
// any other repeated option takes its last value. Pure: main.cc prints and exits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flags.h"

namespace halvex {

struct ReplayOptions {
  std::string ConfigPath;
  std::string CapturePath;
  std::vector<uint16_t> Ports;          // empty: the ports of the configuration's listen
  std::vector<std::string> Exporters;   // empty: the configuration's exporters
  std::string StatusDir;                // empty: no documents written
  std::optional<int64_t> FromMS;        // replay datagrams arriving at or after this
  std::optional<int64_t> UntilMS;       // ... and before this; ticks stop before it too
  std::optional<int64_t> StartMS;       // started_ms; default TickOriginMS, else 1st datagram
  std::optional<int64_t> TickOriginMS;  // the tick grid's origin: first tick 250 ms later
  bool Quiet = false;                   // summary only, no alert lines
};

// kHelp: print replayUsage(), exit 0; kUsageError: print Complaint and replayUsage(), exit 2.
using ReplayCommandLine = ParsedCommandLine<ReplayOptions>;

// `args` are the arguments after the program name.
ReplayCommandLine parseReplayCommandLine(std::span<const std::string_view> args);

std::string replayUsage();

// A time on the command line: ms since the Unix epoch ("1765202592250"), or RFC 3339 with
// an optional fraction of up to 9 digits (truncated to ms) and a zone "Z" or "+hh:mm" /
// "-hh:mm": "2026-12-08T14:03:12Z", "2026-12-08T15:03:12.25+01:00". nullopt otherwise.
std::optional<int64_t> parseTimeMS(std::string_view text);

}  // namespace halvex
