/*
 * Formats local-time prefixes and writes whole prefixed lines to standard error.
 */
#include "log.h"

#include <unistd.h>

#include <cstdio>

#include "platform.h"

namespace halvex {

std::string logPrefix(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // snprintf returns a negative count on failure, which yields an empty prefix instead of a bad
  // length.
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void logLine(std::string_view message) {
  std::string line = logPrefix(std::time(nullptr));
  line.append(message);
  line.push_back('\n');
  // A failure has nowhere left to be reported.
  writeAll(STDERR_FILENO, line);
}

}  // namespace halvex
