/*
 * Builds the human status screen as one string. renderView has each helper append one section to
 * the same buffer: header, readiness, busiest /24s, alerts, receive path, then counters. busiest
 * merges the peak /24, bandwidth peaks, protocol peaks and alerts into one row per /24 and orders
 * them. humanRate and the time and duration helpers produce the compact numbers.
 */
#include "status_tool/view.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>

#include "status.h"

namespace halvex {
namespace {

// Output longer than 511 bytes is cut to fit the buffer. An encoding error gives an empty string.
std::string format(const char* fmt, auto... args) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, fmt, args...);
  if (n < 0) return std::string();
  return std::string(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

// "2026-12-16 14:50:01.250" in local time, as the collector's log lines are.
std::string localTime(int64_t ms) {
  // Floor division, so a negative time rounds down. For -1 ms the seconds are -1 and the fraction
  // below is ((-1 % 1000) + 1000) % 1000 = 999.
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  // When the local time cannot be computed, the raw milliseconds are shown instead.
  if (localtime_r(&secs, &tm) == nullptr) return std::to_string(ms) + " ms";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return format("%s.%03d", buf, static_cast<int>(((ms % 1000) + 1000) % 1000));
}

// "0.3 s", "12.0 s", "5m03s", "2h05m", "3d04h".
std::string duration(int64_t ms) {
  if (ms < 0) return "-" + duration(-ms);
  if (ms < 60'000) return format("%.1f s", static_cast<double>(ms) / 1000.0);
  int64_t s = ms / 1000;
  // For example, 303000 ms is 303 s, shown as "5m03s".
  if (s < 3600) return format("%" PRId64 "m%02" PRId64 "s", s / 60, s % 60);
  // For example, 7500 s is shown as "2h05m".
  if (s < 86400) return format("%" PRId64 "h%02" PRId64 "m", s / 3600, s % 3600 / 60);
  return format("%" PRId64 "d%02" PRId64 "h", s / 86400, s % 86400 / 3600);
}

std::string ago(int64_t then, int64_t now) {
  int64_t age = now - then;
  // A time ahead of `now`, such as a document from a clock that runs ahead, is shown as "in the
  // future" rather than as a negative duration.
  return age >= 0 ? duration(age) + " ago" : duration(-age) + " in the future";
}

std::string rateText(const std::optional<double>& per_second) {
  if (!per_second) return "-";
  return humanRate(*per_second, "/s");
}

void section(std::string& out, std::string_view title) {
  out += '\n';
  out += title;
  out += '\n';
}

void header(std::string& out, const std::string& path, const StatusDoc& doc, int64_t now) {
  out += "halvex-collector status from " + path + "\n";
  out += "  generated " + localTime(doc.Generated) + " (" + ago(doc.Generated, now) + ")";
  out += ", collector up " + duration(doc.Generated - doc.Started) + " (since " +
         localTime(doc.Started) + ")\n";
  // A LastPacket of 0 is shown as "never" instead of an age since the epoch.
  out += "  last datagram " +
         (doc.LastPacket == 0 ? std::string("never") : ago(doc.LastPacket, now)) + ", " +
         std::to_string(doc.PrefixCount) + " /24s tracked\n";
}

void readiness(std::string& out, const StatusDoc& doc) {
  if (doc.Ready) {
    out += "\nReadiness: READY\n";
    return;
  }
  out += "\nReadiness: NOT READY\n";
  for (const std::string& r : doc.Reasons) {
    // Each reason is padded to 33 columns. A reason this tool does not know gets the fallback
    // meaning.
    out += format("  %-33s %s\n", r.c_str(), std::string(reasonMeaning(r)).c_str());
  }
}

void busyTable(std::string& out, const StatusDoc& doc, const ViewOptions& opt) {
  std::vector<BusyRow> rows = busiest(doc, opt.Top);
  section(out, "Busiest /24s");
  if (rows.empty()) {
    out += "  none: no /24 had traffic in the look-back\n";
    return;
  }
  // The RECENT column appears only when a history is given.
  const bool spark = opt.History != nullptr;
  out += format("  %-18s %12s %12s  ", "PREFIX", "PPS", "BPS");
  if (spark) out += format("%-*s  ", static_cast<int>(kSparkPoints), "RECENT");
  out += "NOTES\n";
  for (const BusyRow& r : rows) {
    out +=
        format("  %-18s %12s %12s  ", r.Prefix.c_str(), r.PPS ? humanRate(*r.PPS, "").c_str() : "-",
               r.BPS ? humanRate(*r.BPS, "").c_str() : "-");
    if (spark) {
      std::string line = opt.History->line(r.Prefix);
      // Each block is one column: pad on the left so the newest points line up.
      size_t cols = 0;
      // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). This gives one column
      // per three-byte block and one per blank.
      for (unsigned char ch : line) cols += (ch & 0xC0) != 0x80;
      // Left padding lines up the newest points at the right edge, so a /24 with a short history
      // still aligns.
      out += std::string(kSparkPoints > cols ? kSparkPoints - cols : 0, ' ') + line + "  ";
    }
    out += r.Notes;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += '\n';
  }
}

void alertTable(std::string& out, const StatusDoc& doc, const ViewOptions& opt) {
  section(out, "Alerts: " + std::to_string(doc.Alerts.size()));
  if (doc.Alerts.empty()) return;
  out += format("  %-18s %-10s %14s %14s  %s\n", "PREFIX", "CATEGORY", "RATE", "THRESHOLD",
                "WINDOW END");
  size_t shown = 0;
  for (const DocAlert& a : doc.Alerts) {
    // A MaxAlerts of 0 means no limit. For example, with 5 alerts and MaxAlerts 3, three rows are
    // shown, then "... and 2 more".
    if (opt.MaxAlerts != 0 && shown == opt.MaxAlerts) {
      out += format("  ... and %zu more (halvex-status --json shows them all)\n",
                    doc.Alerts.size() - shown);
      break;
    }
    ++shown;
    const bool bits = a.bitRate();
    out += format("  %-18s %-10s %14s %14s  %s\n", a.Prefix.c_str(), a.Category.c_str(),
                  humanRate(bits ? a.BPS : a.PPS, bits ? "bps" : "pps").c_str(),
                  humanRate(bits ? a.ThresholdBPS : a.ThresholdPPS, bits ? "bps" : "pps").c_str(),
                  localTime(a.WindowEnd).c_str());
  }
}

void receivePath(std::string& out, const StatusDoc& doc, const Rates& rates) {
  std::map<std::string, std::optional<double>> per_second;
  // operator[] on a missing name yields an absent rate, which is shown as "-".
  for (const CounterRate& c : rates.Counters) per_second[c.Name] = c.PerSecond;
  section(out, "Receive path");
  out += format("  %-14s %14" PRIu64 " %12s   datagrams lost: the main loop fell behind\n",
                "queue_drops", doc.QueueDrops, rateText(per_second["queue_drops"]).c_str());
  out += format("  %-14s %14" PRIu64 " %12s   datagrams the kernel dropped: receive buffer full\n",
                "socket_drops", doc.KernelDrops, rateText(per_second["socket_drops"]).c_str());
  out += format("  %-14s %14" PRId64 " µs   to build this document (a tick is 250000 µs)\n",
                "evaluation_us", doc.TickUS);
}

void counterTable(std::string& out, const Rates& rates, int width) {
  std::string title = "Counters";
  if (rates.IntervalS > 0) {
    title += format(" (rate per second over %.2f s%s)", rates.IntervalS,
                    rates.Restarted ? "; the collector restarted between the reads, so "
                                      "rates are averages since its start"
                                    : "");
  } else {
    title += " (no rate: only one document read so far)";
  }
  section(out, title);
  std::vector<std::string> cells;
  for (const CounterRate& c : rates.Counters) {
    // The drop counts are already shown under "Receive path", so they are skipped here.
    if (c.Name == "queue_drops" || c.Name == "socket_drops") continue;
    cells.push_back(format("%-31s %12" PRIu64 " %11s", c.Name.c_str(), c.Value,
                           c.Name == kSamplingGauge ? "" : rateText(c.PerSecond).c_str()));
  }
  // At 117 columns or more the cells fill two columns down, then across. For example, 5 cells give
  // 3 rows: cells 0 to 2 on the left, 3 and 4 on the right, and no right cell on the last row.
  const bool two = width >= 117;
  const size_t rows = two ? (cells.size() + 1) / 2 : cells.size();
  for (size_t i = 0; i < rows; ++i) {
    std::string line = "  " + cells[i];
    if (two && i + rows < cells.size()) line += "   " + cells[i + rows];
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + '\n';
  }
}

}  // namespace

std::vector<BusyRow> busiest(const StatusDoc& doc, size_t top) {
  std::map<std::string, BusyRow> rows;
  // The row is created on first use. Setting Prefix each time keeps the rows created through later
  // calls named as well.
  auto row = [&rows](const std::string& prefix) -> BusyRow& {
    BusyRow& r = rows[prefix];
    r.Prefix = prefix;
    return r;
  };
  auto note = [](BusyRow& r, const std::string& text) {
    if (!r.Notes.empty()) r.Notes += ", ";
    r.Notes += text;
  };
  // An empty PeakPrefix means there is no peak /24 to show.
  if (!doc.PeakPrefix.empty()) {
    BusyRow& r = row(doc.PeakPrefix);
    r.PPS = doc.PeakPPS;
    note(r, "busiest");
  }
  for (const auto& [prefix, peak] : doc.BandwidthPeaks) row(prefix).BPS = peak.BPS;
  for (const auto& [category, peak] : doc.ProtocolPeaks) {
    // Protocol peaks with no packets add no row and no note.
    if (peak.PPS <= 0) continue;
    note(row(peak.Prefix), category + " peak " + humanRate(peak.PPS, "pps"));
  }
  for (const DocAlert& a : doc.Alerts) {
    BusyRow& r = row(a.Prefix);
    // A total or exclusive alert carries the /24's own total rate.
    if (a.Category == "total" || a.Category == "bandwidth") {
      // An alert's rate fills in only a value the peaks did not already give.
      if (a.bitRate() && !r.BPS) r.BPS = a.BPS;
      if (!a.bitRate() && !r.PPS) r.PPS = a.PPS;
    }
    note(r, "ALERT " + a.Category);
  }
  std::vector<BusyRow> out;
  for (auto& [prefix, r] : rows) {
    // Rows with no rate above 0 and no note are left out.
    if (r.PPS.value_or(0) > 0 || r.BPS.value_or(0) > 0 || !r.Notes.empty()) {
      out.push_back(std::move(r));
    }
  }
  // Sorts by packet rate, highest first, then by bit rate. An absent rate counts as -1, so it
  // sorts after every present rate. stable_sort keeps the map's prefix order for full ties.
  std::stable_sort(out.begin(), out.end(), [](const BusyRow& a, const BusyRow& b) {
    double pa = a.PPS.value_or(-1), pb = b.PPS.value_or(-1);
    if (pa != pb) return pa > pb;
    return a.BPS.value_or(-1) > b.BPS.value_or(-1);
  });
  // Keeps at most `top` rows. A `top` of 0 gives no rows.
  if (out.size() > top) out.resize(top);
  return out;
}

std::string_view reasonMeaning(std::string_view reason) {
  if (reason == kReasonSamplingUnknown) {
    return "sampling_multiplier is 0: sampled counts cannot be scaled up";
  }
  if (reason == kReasonIngressNotConfirmed) {
    return "ingress_only_confirmed is not set: flows may be counted twice";
  }
  if (reason == kReasonNetworksMissing) {
    return "no allowed networks in effect (configuration or allowed-networks file)";
  }
  if (reason == kReasonExporterSilent) return "no datagram from any exporter for more than 3 s";
  if (reason == kReasonIncomplete) {
    return "a problem in the last 10 s: decode error, sequence gap, missing template, "
           "implausible record or receive-path drop";
  }
  return "(a reason this halvex-status does not know)";
}

std::string humanRate(double v, std::string_view unit) {
  static constexpr const char* kPrefixes[] = {"k", "M", "G", "T", "P", "E"};
  // No space goes before "/s" or before an empty unit; other units, such as "pps", get one.
  std::string sep = unit.empty() || unit == "/s" ? "" : " ";
  double mag = std::fabs(v);
  // The cut is at 999.5, not 1000, so a value that %.0f would print as "1000" moves up to the "k"
  // prefix instead.
  if (mag < 999.5) {
    // Whole numbers as they are, small rates with one decimal.
    bool whole = v == std::floor(v);
    return format(whole ? "%.0f" : "%.1f", v) + sep + std::string(unit);
  }
  int i = -1;
  // Divides by 1000 until the value is below 999.5, stopping at E, the last prefix.
  while (mag >= 999.5 && i < 5) {
    mag /= 1000;
    v /= 1000;
    ++i;
  }
  // The number of decimals keeps about three significant digits. For example, 6500 pps gives 6.5
  // and "6.50 kpps", and 12500 with "/s" gives "12.5 k/s".
  return format(mag >= 99.95 ? "%.0f %s" : (mag >= 9.995 ? "%.1f %s" : "%.2f %s"), v,
                kPrefixes[i]) +
         std::string(unit);
}

std::string renderView(const std::string& path, const StatusDoc& doc, const Rates& rates,
                       int64_t now, const ViewOptions& opt) {
  // The sections appear in the order they are appended.
  std::string out;
  header(out, path, doc, now);
  readiness(out, doc);
  busyTable(out, doc, opt);
  alertTable(out, doc, opt);
  receivePath(out, doc, rates);
  counterTable(out, rates, opt.Width);
  return out;
}

}  // namespace halvex
