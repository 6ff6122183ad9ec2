// Log lines of the process: standard error, one line per message, each prefixed with the
// local date and time ("2026/12/16 01:25:07 "). Only main.cc logs: start-up failures, fatal
// receiver failures and, once running, failed status writes.
//
// Safe to call from any thread: a line goes out in one write(2), so lines from the
// receivers, the writer and the main thread never interleave.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace halvex {

// "YYYY/MM/DD HH:MM:SS " for `t` in local time.
std::string logPrefix(std::time_t t);

// Writes logPrefix(now) + message + '\n' to standard error.
void logLine(std::string_view message);

}  // namespace halvex
