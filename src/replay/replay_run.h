// One replay from start to end: reads the capture frame by frame, makes fragmented
// datagrams whole (reassembly.h), keeps the UDP datagrams that the collector would have
// received (destination port, exporter source, time window), feeds them to a
// ReplayDriver, ticks on to the end, writes each document to the status directory when
// asked and builds the alert timeline.
//
// The tick run ends at the first of: --until, or max_export_age_ms + kTailMS after the
// last datagram replayed, by which time every bucket it filled has left every peak window
// (flows end at most 1500 ms after arrival, windows span 1 s and look back at most
// max_export_age_ms), so every alert it raised has ended.
//
// Called once by main.cc, on its one thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "counters.h"
#include "error.h"
#include "replay/alert_timeline.h"
#include "replay/frame.h"
#include "replay/replay_options.h"

namespace halvex {

inline constexpr int64_t kTailMS = 3000;

struct ReplayStats {
  std::string Capture;
  std::string LinkName;
  uint64_t Frames = 0;       // records read from the capture
  uint64_t Used = 0;         // datagrams decoded
  uint64_t Fragments = 0;    // frames that were fragments of a UDP datagram
  uint64_t Reassembled = 0;  // datagrams made whole from them, each then used or skipped
  std::array<uint64_t, kSkipReasons> Skipped{};
  bool AnyFrame = false;
  int64_t FirstFrameMS = 0;  // earliest and latest capture times of any frame
  int64_t LastFrameMS = 0;
  bool Started = false;  // a collector was started: some datagram was replayed
  int64_t StartMS = 0;
  int64_t FirstTickMS = 0;
  int64_t LastTickMS = 0;
  uint64_t Ticks = 0;
  uint64_t IdleTicksSkipped = 0;
  uint64_t Documents = 0;  // written to the status directory
  Counters Counts;         // the replayed Engine's, after the last tick
  std::vector<AlertSpan> Spans;
  std::string CaptureError;  // a capture that ended badly: what was read before counts
  int64_t WallNS = 0;        // the whole replay, reading included
};

// Fails (the tool exits 1) when the capture cannot be opened, a listen entry has no port
// to replay, or a status document cannot be written.
Result<ReplayStats> runReplay(const Config& c, const ReplayOptions& o);

}  // namespace halvex
