// The replayed collector: an Engine fed datagrams at their capture times and ticked every
// 250 ms on the capture's clock, taking the same steps as the daemon's main loop
// (tickEngine: the allowed-networks reload schedule, then snapshot(now)), so the same
// datagrams at the same times give the same documents.
//
// Time. The Engine reads its clocks through a Platform; here both follow the capture:
// the wall clock reads the current capture time in ms (once, at construction: that is
// started_ms), the monotonic clock reads it in ns (template ages). Ticks fall at
// tick_origin_ms + 250 k for k = 1, 2, ...; a tick's `now` is its grid point exactly. A
// datagram is decoded after every tick before its arrival and before a tick at the same
// ms, as the daemon stamps a tick no earlier than any datagram it has decoded.
// evaluation_us is the one value not on the capture's clock: it is the snapshot's real
// cost on this machine, measured around it.
//
// Single-threaded; nothing here reads a file except the Engine's allowed-networks reloads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "config.h"
#include "engine.h"
#include "main_loop.h"
#include "platform.h"
#include "status.h"

namespace halvex {

inline constexpr int64_t kTickMS = kTickNS / 1'000'000;

// A capture time in ns as ms, rounded down, so a time before 1970 still falls in the
// right ms.
inline int64_t captureMS(int64_t ns) {
  int64_t ms = ns / 1'000'000;
  if (ns % 1'000'000 < 0) --ms;
  return ms;
}

class ReplayDriver {
 public:
  // Called with each tick's document, in tick order.
  using DocumentFn = std::function<void(const Status&)>;

  // The collector starts at `start_ms`; its first tick is at tick_origin_ms + 250.
  // `read_file` serves the allowed-networks file (readWholeFile in the tool).
  // REQUIRES: `c` passed validation; tick_origin_ms >= start_ms.
  ReplayDriver(const Config& c, int64_t start_ms, int64_t tick_origin_ms, DocumentFn on_document,
               std::function<Result<std::string>(const std::string&)> read_file);

  // One datagram from `source` (dotted quad) that arrived at `at_ns` (capture clock, ns):
  // first every tick before its ms, then decode.
  void datagram(int64_t at_ns, std::span<const uint8_t> payload, std::string_view source);

  // Every tick up to and including `end_ms`.
  void ticksThrough(int64_t end_ms);

  // When no /24 is tracked, nothing a tick could find raises an alert until the next
  // datagram: with `on`, such ticks are left out, all but the last one before that
  // datagram. Only for a run that keeps no documents (theirs would be missing).
  void skipIdleTicks(bool on) { skip_idle_ = on; }

  uint64_t skippedTicks() const { return skipped_ticks_; }
  Engine& engine() { return *engine_; }

 private:
  void tick();

  // The capture clock, in ns; on the heap so the Platform's functions can hold it.
  std::unique_ptr<int64_t> now_ns_;
  std::unique_ptr<Engine> engine_;
  DocumentFn on_document_;
  ReloadSchedule reload_;
  int64_t next_tick_ms_;
  uint64_t skipped_ticks_ = 0;
  bool skip_idle_ = false;
};

}  // namespace halvex
