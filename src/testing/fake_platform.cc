/*
 * Builds a Platform whose clocks and file reads look at this FakePlatform's fields at call time,
 * so a test can change them between calls.
 */
#include "testing/fake_platform.h"

namespace halvex {

Platform FakePlatform::platform() {
  Platform p;
  p.WallMS = [this] { return wall_ms; };
  p.MonotonicNS = [this] { return monotonic_ns; };
  p.ReadFile = [this](const std::string& path) -> Result<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return Error{"open " + path + ": no such file or directory"};
    return it->second;
  };
  p.Seed = seed;
  return p;
}

}  // namespace halvex
