/*
 * Turns the status documents of successive ticks into alert spans. observe keeps one open span per
 * /24 and category, raises its peak, and moves any span its tick no longer carries to the finished
 * list, ending it at that tick's time. finish turns spans still up into open ones ending at the
 * last tick, and spans returns a sorted copy of the finished list. Calls go observe once per tick
 * in order, then finish, then spans.
 */
#include "replay/alert_timeline.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "ipv4.h"
#include "json_writer.h"
#include "status_writer.h"

namespace halvex {
namespace {

// A positive packet threshold marks a packet-rate alert; otherwise its BPS is the rate compared.
double rateOf(const Alert& a) { return a.Threshold > 0 ? a.PPS : a.BPS; }

std::string number(double v) {
  char buf[kMaxDoubleText];
  const size_t n = formatDouble(v, buf);
  return n == 0 ? "nan" : std::string(buf, n);
}

// A duration in seconds with its milliseconds: 7.750s.
std::string seconds(int64_t ms) {
  char buf[32];
  // The sign is printed apart so the milliseconds stay positive: -7750 gives "-7.750s", not
  // "-7.-750s".
  std::snprintf(buf, sizeof buf, "%s%lld.%03llds", ms < 0 ? "-" : "",
                static_cast<long long>((ms < 0 ? -ms : ms) / 1000),
                static_cast<long long>((ms < 0 ? -ms : ms) % 1000));
  return buf;
}

}  // namespace

void AlertTimeline::observe(const Status& st) {
  last_tick_ms_ = st.Generated;
  for (const Alert& a : st.Alerts) {
    auto [it, fresh] = open_.try_emplace(Key{a.Prefix, a.Category});
    AlertSpan& s = it->second;
    if (fresh) {
      s.Prefix = a.Prefix;
      s.Category = a.Category;
      s.StartMS = st.Generated;
      s.BitRate = a.Threshold <= 0;
      s.Threshold = s.BitRate ? a.ThresholdBPS : a.Threshold;
      s.PeakRate = rateOf(a);
      s.PeakWindowEndMS = a.WindowEnd;
    } else if (rateOf(a) > s.PeakRate) {
      s.PeakRate = rateOf(a);
      s.PeakWindowEndMS = a.WindowEnd;
    }
    // Every span left with an older EndMS was not carried at this tick.
    s.EndMS = st.Generated;  // up at this tick: marks it as seen
  }
  // Keys are gathered first and erased afterwards, never while iterating open_.
  gone_.clear();
  for (const auto& [key, s] : open_) {
    if (s.EndMS != st.Generated) gone_.push_back(key);
  }
  for (const Key& key : gone_) {
    auto it = open_.find(key);
    it->second.EndMS = st.Generated;
    done_.push_back(it->second);
    open_.erase(it);
  }
}

void AlertTimeline::finish() {
  for (auto& [key, s] : open_) {
    s.Open = true;
    s.EndMS = last_tick_ms_;
    done_.push_back(s);
  }
  open_.clear();
}

std::vector<AlertSpan> AlertTimeline::spans() const {
  std::vector<AlertSpan> out = done_;
  std::sort(out.begin(), out.end(), [](const AlertSpan& a, const AlertSpan& b) {
    if (a.StartMS != b.StartMS) return a.StartMS < b.StartMS;
    const uint32_t ra = prefixTextRank(a.Prefix), rb = prefixTextRank(b.Prefix);
    if (ra != rb) return ra < rb;
    return a.Category < b.Category;
  });
  return out;
}

std::string formatTime(int64_t ms) {
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  // C++ division truncates toward zero, so this floors instead: -250 ms gives secs -1 and frac
  // 750, that is 23:59:59.750 of the previous day.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  const time_t t = static_cast<time_t>(secs);
  tm utc{};
  char date[64];
  if (gmtime_r(&t, &utc) == nullptr ||
      std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc) == 0) {
    return std::to_string(ms) + "ms";
  }
  char out[80];
  std::snprintf(out, sizeof out, "%s.%03lldZ", date, static_cast<long long>(frac));
  return out;
}

std::string formatSpan(const AlertSpan& s) {
  const char* unit = s.BitRate ? "bps" : "pps";
  std::string line = "alert start=" + formatTime(s.StartMS);
  // An open span's EndMS is the last tick, so its duration is the time up so far.
  line += " end=" + (s.Open ? std::string("open") : formatTime(s.EndMS));
  line += " duration=" + seconds(s.EndMS - s.StartMS);
  line += " prefix=" + address(s.Prefix);
  line += " category=" + std::string(s.Category);
  line += std::string(" peak_") + unit + "=" + number(s.PeakRate);
  line += std::string(" threshold_") + unit + "=" + number(s.Threshold);
  line += " peak_window_end=" + formatTime(s.PeakWindowEndMS);
  return line;
}

}  // namespace halvex
