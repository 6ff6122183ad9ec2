// Rates of change of the collector's counters between two status documents, as
// halvex-status shows them beside each counter. Pure.
//
// The rate of a counter is its increase divided by the time between the two documents'
// "generated_ms". When the collector restarted between them ("started_ms" differs, or any
// count went down, which a running collector's counts never do), the counts started again
// from 0 at "started_ms": the rates are then the newer document's counts averaged since
// its start, and Restarted says so. Counts are compared as unsigned 64-bit values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "status_tool/document.h"

namespace halvex {

struct CounterRate {
  std::string Name;
  uint64_t Value = 0;
  std::optional<double> PerSecond;  // none for a value that is not a count, or no interval
};

struct Rates {
  // "counters" in the newer document's order, then "queue_drops" and "socket_drops".
  std::vector<CounterRate> Counters;
  double IntervalS = 0;    // what the rates are measured over; 0 when there are none
  bool Restarted = false;  // the rates are averages since the collector's start
};

// `older` may be absent (no earlier read): every rate is then absent.
Rates counterRates(const StatusDoc* older, const StatusDoc& newer);

}  // namespace halvex
