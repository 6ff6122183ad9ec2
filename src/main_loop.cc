#include "main_loop.h"

#include <utility>

namespace halvex {

MainLoop::MainLoop(Engine* engine, DatagramQueue* queue, BufferPool* pool,
                   std::function<void(Status)> offer, const Platform& clocks)
    : engine_(engine),
      queue_(queue),
      pool_(pool),
      offer_(std::move(offer)),
      wall_ms_(clocks.WallMS),
      monotonic_ns_(clocks.MonotonicNS),
      grid_(clocks.MonotonicNS()) {}

MainLoop::Turn MainLoop::turn() {
  const int64_t mono = monotonic_ns_();
  if (grid_.due(mono)) {
    grid_.taken(mono);
    tick();
    return Turn::kTick;
  }
  Datagram d;
  if (queue_->take(&d)) {
    engine_->decode(d.Data(), d.SourceText(), d.At);
    // decode keeps nothing of the bytes: the buffer is free again.
    pool_->give(d.Buf);
    flowing_ = true;
    return Turn::kDatagram;
  }
  if (napFits(flowing_, mono, grid_.next())) {
    queue_->napUntil(mono + kNapNS);
  } else {
    queue_->waitUntil(grid_.next());
  }
  flowing_ = false;
  return Turn::kWaited;
}

void MainLoop::run() {
  for (;;) turn();
}

void MainLoop::tick() {
  // Read now rather than at the grid point, so it is never before the arrival of a
  // datagram already decoded.
  offer_(tickEngine(engine_, &reload_, wall_ms_()));
}

Status tickEngine(Engine* engine, ReloadSchedule* reload, int64_t now) {
  if (reload->due(now)) {
    engine->reloadAllowed(now);
    reload->done(now);
  }
  return engine->snapshot(now);
}

}  // namespace halvex
