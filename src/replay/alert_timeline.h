// The alert timeline of a replay: from the documents of successive ticks, when each alert
// (one /24 and one category) started and ended, and its highest rate meanwhile.
//
// An alert starts at the first tick whose document carries it and ends at the first later
// tick whose document does not: it was up for [start, end). Its peak is the highest "pps"
// (packet-rate alerts) or "bps" (bit-rate alerts) of any of its documents, with that
// document's window end; the first of equal peaks stays. One /24 may alert again later:
// that is a new entry. Alerts still up after the last tick are open.
//
// Fed on the replay's one thread, tick by tick; holds one entry per alert seen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "status.h"

namespace halvex {

struct AlertSpan {
  uint32_t Prefix = 0;        // /24 key
  std::string_view Category;  // as in the document: "total", "bandwidth" or a category
  int64_t StartMS = 0;        // generated_ms of the first document that carried it
  int64_t EndMS = 0;          // generated_ms of the first document after it without it
  bool Open = false;          // still up at the last tick; EndMS is then that tick's time
  bool BitRate = false;       // a bit-rate alert: PeakRate is bps, Threshold threshold_bps
  double PeakRate = 0;
  double Threshold = 0;
  int64_t PeakWindowEndMS = 0;  // window_end_ms of the peak
};

class AlertTimeline {
 public:
  // The document of the next tick.
  void observe(const Status& st);
  // Ends the timeline: alerts still up become open spans ending at the last tick's time.
  void finish();

  // Spans by start, then by /24 text and category as in the documents. After finish().
  std::vector<AlertSpan> spans() const;

 private:
  using Key = std::pair<uint32_t, std::string_view>;
  std::vector<AlertSpan> done_;
  absl::flat_hash_map<Key, AlertSpan> open_;
  std::vector<Key> gone_;  // scratch for observe
  int64_t last_tick_ms_ = 0;
};

// A time on the capture's clock as RFC 3339 UTC with milliseconds:
// 2026-12-08T14:03:12.250Z.
std::string formatTime(int64_t ms);

// One line of the timeline, without the newline:
//   alert start=T end=T duration=7.750s prefix=198.51.100.0/24 category=total
//   peak_pps=123456 threshold_pps=100000 peak_window_end=T
// (one line; bit-rate alerts say peak_bps and threshold_bps; an open one says end=open and
// its duration so far).
std::string formatSpan(const AlertSpan& s);

}  // namespace halvex
