// The human view of one status document: what halvex-status prints once, and what
// --watch redraws every second. Pure text: no terminal control here (watch.cc clears and
// places it), and every name in it has been checked by the document reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status_tool/document.h"
#include "status_tool/rates.h"
#include "status_tool/sparkline.h"

namespace halvex {

// One /24 the document names as busy. The document does not list every /24's rates: it
// gives the busiest /24 by packet rate ("peak_prefix", "peak_pps"), the /24s judged by bit
// rate with their bit rates ("bandwidth_peaks"), per category the busiest /24 by packet
// rate ("protocol_peaks") and the /24s with alerts. A rate the document does not give is
// absent.
struct BusyRow {
  std::string Prefix;
  std::optional<double> PPS;  // total packet rate
  std::optional<double> BPS;  // total (or exclusive) bit rate
  std::string Notes;          // "busiest", "udp peak 6000 pps", "ALERT total", ...
  // The rate the sparkline follows: packets/s when known, else bits/s.
  double sparkRate() const { return PPS ? *PPS : BPS.value_or(0); }
};

// The busy /24s, most packets first (then most bits), at most `top`.
std::vector<BusyRow> busiest(const StatusDoc& doc, size_t top);

// A short meaning of a readiness reason.
std::string_view reasonMeaning(std::string_view reason);

// 950 -> "950", 6000 -> "6.00 k", 1.25e9 -> "1.25 G", followed by the unit.
std::string humanRate(double v, std::string_view unit);

struct ViewOptions {
  int Width = 80;                        // counters go in two columns from 117 columns
  size_t Top = 10;                       // busy /24s shown
  size_t MaxAlerts = 0;                  // 0 = every alert
  const RateHistory* History = nullptr;  // sparklines beside the busy /24s (--watch)
};

// The whole view, lines ending in '\n'. `now` is the wall clock in ms, for the ages.
std::string renderView(const std::string& path, const StatusDoc& doc, const Rates& rates,
                       int64_t now, const ViewOptions& opt);

}  // namespace halvex
