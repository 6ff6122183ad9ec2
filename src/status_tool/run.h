// What halvex-status does once the command line is read: one look at the status document
// (runOnce), or a screen redrawn every second (runWatch, watch.cc). Both return the
// process's exit status; main.cc only parses, finds the path and exits.
#pragma once

#include <cstdint>
#include <string>

#include "status_tool/document.h"
#include "status_tool/options.h"

namespace halvex {

inline constexpr int kExitFresh = 0;     // a fresh, valid document
inline constexpr int kExitUnusable = 1;  // missing, stale, partial or invalid
inline constexpr int kExitUsage = 2;     // the command line was refused
inline constexpr int kExitTrouble = 3;   // configuration not loaded, Prometheus file not written

// Columns of the terminal on `fd`, or 0 when it is not a terminal.
int terminalColumns(int fd);

// Prints the message of an unusable document on standard error, "halvex-status: ...".
void complain(const std::string& message);

// One look. With -json, the document's bytes on standard output, unchanged. Otherwise the
// human view, read twice about a second apart for the counters' rates. With -prometheus,
// the file is written from the last read, also when the document is unusable.
int runOnce(const StatusOptions& opt, const std::string& path);

// -watch: redraws every second until q, Ctrl-C (SIGINT), SIGTERM or SIGHUP; restores the
// terminal and returns 0. Rewrites the -prometheus file every second.
int runWatch(const StatusOptions& opt, const std::string& path);

}  // namespace halvex
