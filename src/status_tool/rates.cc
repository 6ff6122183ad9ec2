/*
 * Computes the per-second rates of the collector's counters between two status documents.
 * allCounts adds the two drop counts after the document's own counters, so they are rated the same
 * way. counterRates first decides whether the collector restarted, then chooses the interval, then
 * divides each counter's increase by that interval.
 */
#include "status_tool/rates.h"

#include <map>

namespace halvex {
namespace {

// The order of the output is the document's counters, then queue_drops, then socket_drops. Tests
// and the view index it in that order.
std::vector<DocCounter> allCounts(const StatusDoc& d) {
  std::vector<DocCounter> out = d.Counters;
  out.push_back({"queue_drops", d.QueueDrops});
  out.push_back({"socket_drops", d.KernelDrops});
  return out;
}

}  // namespace

Rates counterRates(const StatusDoc* older, const StatusDoc& newer) {
  Rates r;
  const std::vector<DocCounter> now = allCounts(newer);
  std::map<std::string, uint64_t> before;
  bool restarted = false;
  if (older != nullptr) {
    restarted = older->Started != newer.Started;
    for (const DocCounter& c : allCounts(*older)) before[c.Name] = c.Value;
    for (const DocCounter& c : now) {
      auto it = before.find(c.Name);
      // The sampling gauge is a value, not a count, and may go down without a restart. For
      // example, a sampling interval falling from 100 to 10 is not treated as a restart.
      if (c.Name != kSamplingGauge && it != before.end() && c.Value < it->second) {
        restarted = true;
      }
    }
  }
  // Since the start the counts began at 0; before a restart, from the older document.
  int64_t interval_ms = 0;
  if (restarted) {
    // After a restart the counts began again at 0 at newer.Started, so the interval is the newer
    // document's uptime. For example, generated kT0+1000 and started kT0+500 give 0.5 s, and 200
    // datagrams give 400/s.
    interval_ms = newer.Generated - newer.Started;
  } else if (older != nullptr) {
    interval_ms = newer.Generated - older->Generated;
  }
  r.Restarted = restarted;
  // An interval of zero or less, such as the same document read twice, leaves IntervalS at 0, so
  // every PerSecond stays absent.
  if (interval_ms > 0) r.IntervalS = static_cast<double>(interval_ms) / 1000.0;
  for (const DocCounter& c : now) {
    CounterRate cr{c.Name, c.Value, std::nullopt};
    if (r.IntervalS > 0 && c.Name != kSamplingGauge) {
      uint64_t base = 0;
      if (!restarted) {
        auto it = before.find(c.Name);
        if (it == before.end()) {
          r.Counters.push_back(std::move(cr));
          continue;  // a counter the older document did not have
        }
        base = it->second;
      }
      // Without a restart, no rated count is below its base, because any such drop would have set
      // restarted. The unsigned subtraction therefore never wraps.
      cr.PerSecond = static_cast<double>(c.Value - base) / r.IntervalS;
    }
    r.Counters.push_back(std::move(cr));
  }
  return r;
}

}  // namespace halvex
