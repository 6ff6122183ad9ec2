/*
 * Builds the report text from ReplayStats: the alert lines unless quiet, then five summary lines
 * of key=value fields. Any time the stats mark as unknown is shown as "-".
 */
#include "replay/summary.h"

#include <cstdio>

namespace halvex {
namespace {

// Nanoseconds as seconds to three decimals: 12345000000 gives "12.345s".
std::string seconds(int64_t ns) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.3fs", static_cast<double>(ns) / 1e9);
  return buf;
}

// A rounded rate per second. A zero or negative elapsed time gives "0" instead of dividing by it.
// For example, 500 over 250000000 ns gives 2000.
std::string perSecond(uint64_t n, int64_t ns) {
  if (ns <= 0) return "0";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(n) * 1e9 / static_cast<double>(ns));
  return buf;
}

std::string timeOrDash(bool known, int64_t ms) { return known ? formatTime(ms) : "-"; }

}  // namespace

std::string formatReport(const ReplayStats& s, bool quiet) {
  std::string out;
  if (!quiet) {
    for (const AlertSpan& span : s.Spans) out += formatSpan(span) + "\n";
  }
  // With no frame read, the span is 0 rather than a difference of unset fields.
  const int64_t span_ms = s.AnyFrame ? s.LastFrameMS - s.FirstFrameMS : 0;
  out += "summary capture=" + s.Capture + " link=" + s.LinkName +
         " first=" + timeOrDash(s.AnyFrame, s.FirstFrameMS) +
         " last=" + timeOrDash(s.AnyFrame, s.LastFrameMS) +
         " span=" + seconds(span_ms * 1'000'000) + "\n";

  uint64_t skipped = 0;
  // The total is the sum over every reason, which includes the record counted for a capture error
  // and the fragments discarded at the end.
  for (uint64_t n : s.Skipped) skipped += n;
  out += "summary frames=" + std::to_string(s.Frames) + " used=" + std::to_string(s.Used) +
         " skipped=" + std::to_string(skipped) + " fragments=" + std::to_string(s.Fragments) +
         " reassembled=" + std::to_string(s.Reassembled);
  for (size_t i = 0; i < kSkipReasons; ++i) {
    out += " skipped_" + std::string(skipName(static_cast<Skip>(i))) + "=" +
           std::to_string(s.Skipped[i]);
  }
  out += "\n";

  const Counters& c = s.Counts;
  out += "summary datagrams=" + std::to_string(c.Datagrams) +
         " records=" + std::to_string(c.Records) + " accepted=" + std::to_string(c.Accepted) +
         " decode_errors=" + std::to_string(c.DecodeErrors) +
         " duplicates=" + std::to_string(c.Duplicates) +
         " unknown_templates=" + std::to_string(c.UnknownTemplates) +
         " filtered=" + std::to_string(c.Filtered) + "\n";

  const bool ticked = s.Ticks > 0;
  out += "summary start=" + timeOrDash(s.Started, s.StartMS) +
         " first_tick=" + timeOrDash(ticked, s.FirstTickMS) +
         " last_tick=" + timeOrDash(ticked, s.LastTickMS) + " ticks=" + std::to_string(s.Ticks) +
         " idle_ticks_skipped=" + std::to_string(s.IdleTicksSkipped) +
         " documents=" + std::to_string(s.Documents) + " alerts=" + std::to_string(s.Spans.size()) +
         "\n";

  // Both rates divide by the whole wall time, reading included, not by engine time alone.
  out += "summary wall=" + seconds(s.WallNS) + " datagrams_per_s=" + perSecond(s.Used, s.WallNS) +
         " flows_per_s=" + perSecond(c.Records, s.WallNS) + "\n";
  return out;
}

}  // namespace halvex
