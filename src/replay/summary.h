// What halvex-replay prints: the alert timeline, one line per alert (alert_timeline.h),
// then the summary, lines beginning "summary " made of key=value fields:
//
//   summary capture=PATH link=EN10MB first=T last=T span=12.345s
//   summary frames=N used=N skipped=N fragments=N reassembled=N skipped_link=N ...
//           skipped_window=N (every reason)
//   summary datagrams=N records=N accepted=N decode_errors=N duplicates=N
//           unknown_templates=N filtered=N (the replayed engine's own counters)
//   summary start=T first_tick=T last_tick=T ticks=N idle_ticks_skipped=N documents=N alerts=N
//   summary wall=1.234s datagrams_per_s=N flows_per_s=N
//
// Pure formatting; main.cc writes the text to standard output.
#pragma once

#include <string>

#include "replay/replay_run.h"

namespace halvex {

// The timeline and the summary, each line ending in a newline; `quiet` leaves out the
// alert lines.
std::string formatReport(const ReplayStats& s, bool quiet);

}  // namespace halvex
