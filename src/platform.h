// The core's only doors to the machine: the wall clock (read once, when the Engine is
// made), the monotonic clock (template ages, the cost of a snapshot), whole-file reads
// (the allowed-networks file) and the per-process hash seed. The Engine never touches a
// clock, a file or a random source except through this value; tests pass a FakePlatform
// (src/testing/fake_platform.h) with a clock they move by hand and a map of files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "error.h"

namespace halvex {

struct Platform {
  std::function<int64_t()> WallMS;       // ms since the Unix epoch
  std::function<int64_t()> MonotonicNS;  // ns on a clock that never steps
  std::function<Result<std::string>(const std::string& path)> ReadFile;
  uint64_t Seed = 0;  // datagram hash seed, never 0
};

// The real machine: CLOCK_REALTIME, CLOCK_MONOTONIC, readWholeFile and a seed from
// getrandom(2).
Platform realPlatform();

// Wall-clock ms since the Unix epoch, as the receivers stamp datagrams and the main loop
// stamps ticks.
int64_t wallMS();
int64_t monotonicNS();

// Reads a whole regular file. The file is opened non-blocking and refused unless it is a
// regular file, so a FIFO or a device named by an operator can neither hang nor flood the
// caller; files larger than kMaxFileBytes are refused too. The message names the path.
inline constexpr size_t kMaxFileBytes = 64u << 20;
Result<std::string> readWholeFile(const std::string& path);

// Writes all of `data` to `fd`, through short writes and interrupted calls. Returns 0, or
// the errno of the write that failed.
int writeAll(int fd, std::string_view data);

}  // namespace halvex
