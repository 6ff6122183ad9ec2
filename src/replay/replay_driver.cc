#include "replay/replay_driver.h"

#include <utility>

namespace halvex {
namespace {

// Any non-zero seed will do: it keys the duplicate-datagram hash, whose verdicts do not
// depend on it. A fixed one keeps two replays of one capture identical.
constexpr uint64_t kReplaySeed = 0x6A09E667F3BCC908ull;

}  // namespace

ReplayDriver::ReplayDriver(const Config& c, int64_t start_ms, int64_t tick_origin_ms,
                           DocumentFn on_document,
                           std::function<Result<std::string>(const std::string&)> read_file)
    : now_ns_(std::make_unique<int64_t>(start_ms * 1'000'000)),
      on_document_(std::move(on_document)),
      next_tick_ms_(tick_origin_ms + kTickMS) {
  Platform p;
  int64_t* clock = now_ns_.get();
  p.WallMS = [clock] { return captureMS(*clock); };
  p.MonotonicNS = [clock] { return *clock; };
  p.ReadFile = std::move(read_file);
  p.Seed = kReplaySeed;
  engine_ = New(c, std::move(p));
}

void ReplayDriver::datagram(int64_t at_ns, std::span<const uint8_t> payload,
                            std::string_view source) {
  const int64_t at = captureMS(at_ns);
  while (next_tick_ms_ < at) {
    if (skip_idle_ && engine_->Prefixes.size() == 0) {
      // Leaves out every tick but the last one before the datagram.
      const int64_t n = (at - 1 - next_tick_ms_) / kTickMS;
      next_tick_ms_ += n * kTickMS;
      skipped_ticks_ += static_cast<uint64_t>(n);
    }
    tick();
  }
  *now_ns_ = at_ns;
  engine_->decode(payload, source, at);
}

void ReplayDriver::ticksThrough(int64_t end_ms) {
  while (next_tick_ms_ <= end_ms) tick();
}

void ReplayDriver::tick() {
  const int64_t now = next_tick_ms_;
  next_tick_ms_ += kTickMS;
  *now_ns_ = now * 1'000'000;
  const int64_t cost_from = monotonicNS();
  Status st = tickEngine(engine_.get(), &reload_, now);
  st.TickUS = (monotonicNS() - cost_from) / 1000;
  on_document_(st);
}

}  // namespace halvex
