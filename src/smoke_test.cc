/*
 * Builds an engine on a fake platform and checks it takes its start time from the fake wall clock.
 */
#include "engine.h"

#include <gtest/gtest.h>

#include "testing/fake_platform.h"

namespace halvex {
namespace {

TEST(Smoke, EngineBuilds) {
  FakePlatform fake;
  auto e = New(Config{}, fake.platform());
  EXPECT_EQ(e->Started, fake.wall_ms);
}

}  // namespace
}  // namespace halvex
