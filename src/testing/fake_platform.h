// Test-only Platform: a wall clock and a monotonic clock moved by hand, a fixed seed, and
// files held in a map (a missing entry reads as "no such file").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform.h"

namespace halvex {

class FakePlatform {
 public:
  int64_t wall_ms = 1'700'000'000'000;
  int64_t monotonic_ns = 1'000'000'000;
  uint64_t seed = 0x5EEDull;
  std::map<std::string, std::string> files;

  // The Platform reads this object through a pointer: keep it alive as long as the
  // Engine made with it.
  Platform platform();
};

}  // namespace halvex
