/*
 * Tests the tick grid, the reload schedule and the nap rule as pure functions with table cases. It
 * then drives MainLoop one turn at a time on a FakePlatform whose wall_ms and monotonic_ns the
 * tests set directly.
 */
#include "main_loop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/fake_platform.h"

namespace halvex {
namespace {

// Nanoseconds per millisecond, since the grid and napFits work in nanoseconds.
constexpr int64_t kMS = 1'000'000;

TEST(TickGrid, LateTickFiresOnceAndTheGridResumes) {
  struct Case {
    const char* name;
    int64_t taken_ms;  // after start
    int64_t next_ms;   // after start
  };
  // Each next point is 250 + ((taken - 250) / 250 + 1) * 250 ms after start; taken at 1010 gives
  // 250 + (3 + 1) * 250 = 1250.
  const Case kCases[] = {
      {"on time", 250, 500},
      {"a little late", 260, 500},
      {"just before the next point", 499, 500},
      {"on the next point: that tick is this one", 500, 750},
      {"four ticks late: no catching up", 1010, 1250},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A start of 7 ms rather than 0 shows that the grid counts from creation.
    TickGrid grid(7 * kMS);
    EXPECT_FALSE(grid.due(7 * kMS + 250 * kMS - 1));
    ASSERT_TRUE(grid.due(7 * kMS + c.taken_ms * kMS));
    grid.taken(7 * kMS + c.taken_ms * kMS);
    EXPECT_EQ(grid.next(), 7 * kMS + c.next_ms * kMS);
  }
}

TEST(ReloadSchedule, FirstTickThenEverySecondAndAtOnceAfterAStepBack) {
  struct Case {
    const char* name;
    std::vector<int64_t> ticks;
    std::vector<int64_t> reloads;
  };
  constexpr int64_t T = 1'700'000'000'000;
  // In the 1 ms step back, T - 1 is below next - 1000 = T, so it reloads at once; next becomes T +
  // 999, which is due again.
  const Case kCases[] = {
      {"steady ticks",
       {T, T + 250, T + 500, T + 750, T + 1000, T + 1250, T + 2250},
       {T, T + 1000, T + 2250}},
      {"a late tick", {T, T + 999, T + 1700, T + 2600}, {T, T + 1700}},
      {"clock stepped back an hour",
       {T, T + 250, T - 3'600'000, T - 3'599'750, T - 3'599'000},
       {T, T - 3'600'000, T - 3'599'000}},
      {"clock stepped back 1 ms", {T, T - 1, T + 500, T + 999}, {T, T - 1, T + 999}},
      {"clock stepped forward", {T, T + 3'600'000, T + 3'600'250}, {T, T + 3'600'000}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ReloadSchedule s;
    std::vector<int64_t> got;
    for (int64_t now : c.ticks) {
      if (s.due(now)) {
        got.push_back(now);
        s.done(now);
      }
    }
    EXPECT_EQ(got, c.reloads);
  }
}

TEST(NapFits, OnlyWhileTrafficFlowsAndWellBeforeTheNextTick) {
  struct Case {
    const char* name;
    bool flowing;
    int64_t before_tick_ms;  // from now to the next tick
    bool nap;
  };
  // The border sits at twice kNapNS: 10 ms to the tick fits, 9 ms does not.
  const Case kCases[] = {
      {"traffic, tick far", true, 240, true},
      {"idle: the first datagram wakes the loop", false, 240, false},
      {"traffic, the nap and its decoding just fit", true, 10, true},
      {"traffic, the nap could end too near the tick", true, 9, false},
      {"traffic, tick due", true, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int64_t now = 5'000 * kMS;
    EXPECT_EQ(napFits(c.flowing, now, now + c.before_tick_ms * kMS), c.nap);
  }
}

class MainLoopTest : public ::testing::Test {
 protected:
  // loop_ is declared last, so the engine, queue and pool it points to are built before it.
  MainLoopTest()
      : engine_(New(Config{}, fake_.platform())),
        loop_(
            engine_.get(), &queue_, &pool_, [this](Status st) { offered_.push_back(st); },
            fake_.platform()) {}

  void queueDatagram(int64_t at) {
    Datagram d;
    d.Buf = pool_.take();
    std::memcpy(d.Buf->bytes, "\x00\x05", 2);
    d.Len = 2;
    std::memcpy(d.Source, "192.0.2.7", 9);
    d.SourceLen = 9;
    d.At = at;
    ASSERT_TRUE(queue_.offer(d));
  }

  FakePlatform fake_;
  std::unique_ptr<Engine> engine_;
  DatagramQueue queue_;
  BufferPool pool_;
  std::vector<Status> offered_;
  MainLoop loop_;
};

TEST_F(MainLoopTest, DatagramGoesToTheEngine) {
  // An At five ms past the wall clock shows that LastPacket comes from the datagram's At, not from
  // the clock.
  queueDatagram(fake_.wall_ms + 5);
  EXPECT_EQ(loop_.turn(), MainLoop::Turn::kDatagram);
  EXPECT_EQ(engine_->Counts.Datagrams, 1u);
  EXPECT_EQ(engine_->LastPacket, fake_.wall_ms + 5);
  EXPECT_TRUE(offered_.empty());
}

TEST_F(MainLoopTest, DueTickIsServedBeforeTheNextDatagram) {
  queueDatagram(fake_.wall_ms);
  // The tick and the datagram are both pending, so the first turn must pick the tick, and its
  // snapshot counts no datagram yet.
  fake_.monotonic_ns += 250 * kMS;
  fake_.wall_ms += 251;  // the tick's time is the wall clock when it is taken
  EXPECT_EQ(loop_.turn(), MainLoop::Turn::kTick);
  ASSERT_EQ(offered_.size(), 1u);
  EXPECT_EQ(offered_[0].Generated, fake_.wall_ms);
  EXPECT_EQ(offered_[0].Counts.Datagrams, 0u);
  EXPECT_EQ(loop_.turn(), MainLoop::Turn::kDatagram);
  EXPECT_EQ(engine_->Counts.Datagrams, 1u);
}

TEST_F(MainLoopTest, OverrunFiresOneTickAndKeepsTheGrid) {
  const int64_t start = fake_.monotonic_ns;
  // At 1010 ms after start the tick is four grid points late. One turn fires a single tick, the
  // next point is 1250, and a datagram is taken in between.
  fake_.monotonic_ns = start + 1010 * kMS;
  EXPECT_EQ(loop_.turn(), MainLoop::Turn::kTick);
  EXPECT_EQ(loop_.nextTickNS(), start + 1250 * kMS);
  queueDatagram(fake_.wall_ms);
  EXPECT_EQ(loop_.turn(), MainLoop::Turn::kDatagram);
  EXPECT_EQ(offered_.size(), 1u);
  fake_.monotonic_ns = start + 1250 * kMS;
  EXPECT_EQ(loop_.turn(), MainLoop::Turn::kTick);
  EXPECT_EQ(offered_.size(), 2u);
}

}  // namespace
}  // namespace halvex
