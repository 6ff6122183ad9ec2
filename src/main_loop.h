// The main loop: the one thread that owns the Engine. It feeds the Engine every queued
// datagram and, every 250 ms, reloads the allowed networks when due, takes a snapshot and
// offers it to the status writer.
//
// Ticks sit on a 250 ms grid of the monotonic clock, counted from the loop's creation.
// A tick that is due is served before the next datagram, so a flood cannot stretch the
// cadence. A late tick fires once and the grid resumes at its next point: missed ticks
// are never caught up. The tick's time `now` is the wall clock read when the tick is
// taken. Nothing here logs, sleeps or waits except in the DatagramQueue's waits.
//
// While traffic flows, a loop that has emptied the queue naps: it sleeps for up to
// kNapNS unless the queue fills to a quarter, instead of being woken by every receiver
// batch. That saves most wake-ups at moderate rates and costs a datagram at most the nap
// in waiting. A nap that brings nothing ends the flow (the next sleep is woken by the
// first datagram, as at idle), and no nap is taken that could end within kNapNS of the
// next tick, so every datagram that arrives before a tick is still decoded before it
// whenever the loop keeps up.
#pragma once

#include <cstdint>
#include <functional>

#include "datagram_queue.h"
#include "engine.h"
#include "platform.h"

namespace halvex {

inline constexpr int64_t kTickNS = 250'000'000;
inline constexpr int64_t kReloadMS = 1000;
inline constexpr int64_t kNapNS = 5'000'000;

// Whether a loop that finds the queue empty at `mono_ns` naps rather than waits for the
// first datagram: only when it took datagrams since its last sleep (`flowing`) and the
// nap, with as long again to decode what it brings, ends before the next tick.
inline bool napFits(bool flowing, int64_t mono_ns, int64_t next_tick_ns) {
  return flowing && mono_ns + 2 * kNapNS <= next_tick_ns;
}

// The 250 ms grid on the monotonic clock.
class TickGrid {
 public:
  explicit TickGrid(int64_t start_ns) : next_ns_(start_ns + kTickNS) {}
  bool due(int64_t mono_ns) const { return mono_ns >= next_ns_; }
  // The tick was taken at `mono_ns`: the next one is the first grid point after it.
  void taken(int64_t mono_ns) {
    if (mono_ns >= next_ns_) next_ns_ += ((mono_ns - next_ns_) / kTickNS + 1) * kTickNS;
  }
  int64_t next() const { return next_ns_; }

 private:
  int64_t next_ns_;
};

// When the allowed networks are re-read: on the first tick, then on the first tick at
// least 1000 ms after the last reload. A wall clock stepped back (`now` before the last
// reload) makes a reload due at once instead of waiting for the clock to catch up.
class ReloadSchedule {
 public:
  bool due(int64_t now) const { return now >= next_ms_ || now < next_ms_ - kReloadMS; }
  void done(int64_t now) { next_ms_ = now + kReloadMS; }

 private:
  int64_t next_ms_ = 0;
};

// What one tick does to the Engine at the tick's time `now`: reloads the allowed networks
// when due, then builds the status document. Shared by the daemon's main loop and the
// capture replay, so both take exactly the same steps for the same `now`.
Status tickEngine(Engine* engine, ReloadSchedule* reload, int64_t now);

class MainLoop {
 public:
  // `clocks` supplies WallMS (the tick's time) and MonotonicNS (the grid). `offer` hands
  // a finished document to the writer and must not wait. All pointers outlive the loop.
  MainLoop(Engine* engine, DatagramQueue* queue, BufferPool* pool,
           std::function<void(Status)> offer, const Platform& clocks);

  enum class Turn { kTick, kDatagram, kWaited };
  // One turn: a due tick, else one queued datagram, else a wait for either (a nap while
  // traffic flows, see napFits).
  Turn turn();
  [[noreturn]] void run();

  int64_t nextTickNS() const { return grid_.next(); }

 private:
  void tick();

  Engine* engine_;
  DatagramQueue* queue_;
  BufferPool* pool_;
  std::function<void(Status)> offer_;
  std::function<int64_t()> wall_ms_;
  std::function<int64_t()> monotonic_ns_;
  TickGrid grid_;
  ReloadSchedule reload_;
  bool flowing_ = false;  // datagrams were taken since the last sleep
};

}  // namespace halvex
