/*
 * Renders a DocumentRead as Prometheus text exposition and writes text files by replacing them
 * whole. prometheusText always emits halvex_status_up and adds the document's age whenever one was
 * parsed, even a stale one. It adds readiness, counters, peaks, cost and alerts only when the read
 * had no trouble. Exposition collects the text: family writes the HELP and TYPE lines, sample
 * writes one value line, and gauge writes both for an unlabelled value. writeFileAtomically writes
 * beside the target and renames over it, so a reader of the file sees either the old one or the
 * new one.
 */
#include "status_tool/prometheus.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "status.h"

namespace halvex {
namespace {

// Label values come from the document; the reader has already restricted them to /24
// text and plain names, but the format's escapes are applied all the same.
std::string labelValue(std::string_view v) {
  // Only backslash, double quote and newline are escaped; every other byte is copied as it is.
  std::string out;
  for (char ch : v) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

std::string number(double v) {
  char buf[64];
  // to_chars gives the shortest text that reads back as the same double, so 6500 becomes "6500";
  // 64 bytes is more than any such text needs.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

class Exposition {
 public:
  // HELP then TYPE come before a family's samples, as the exposition format requires.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  void sample(std::string_view name, std::string_view labels, const std::string& value) {
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }
  void gauge(std::string_view name, std::string_view help, const std::string& value) {
    family(name, "gauge", help);
    sample(name, "", value);
  }
  // Moves the text out, so it belongs at the end, once.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// What each counter counts, for its HELP line.
std::string_view counterHelp(std::string_view name) {
  // A linear scan over the table; a name not in it still gets a generic HELP line instead of being
  // dropped.
  struct Entry {
    std::string_view name, help;
  };
  static constexpr Entry kHelp[] = {
      {"missing_octets", "Flows refused: no byte count where a bit-rate threshold needs one."},
      {"missing_protocol", "Flows refused: no protocol where category thresholds need one."},
      {"missing_tcp_flags", "TCP flows refused: no TCP flags where a flag threshold needs them."},
      {"ambiguous_tcp_records", "TCP flows whose flags are a union over several packets."},
      {"ambiguous_tcp_sampled_packets", "Packets, as exported, of the ambiguous TCP flows."},
      {"datagrams", "Datagrams decoded, counted before any check."},
      {"records", "Flows offered for accounting, counted before any check."},
      {"accepted_records", "Flows added to their destination /24."},
      {"duplicate_datagrams", "Datagrams discarded as repeats of one seen in the last 10 s."},
      {"decode_errors", "Datagrams that failed the structural checks or the decoder."},
      {"unknown_templates", "NetFlow v9 and IPFIX data whose template was not known."},
      {"stale_records", "Flows that ended more than max_export_age_ms before arrival."},
      {"long_records", "Flows lasting longer than max_flow_duration_ms."},
      {"missing_timestamps", "Flows without a valid start and end."},
      {"filtered_records", "Flows not admitted for their direction, interface or destination."},
      {"capacity_drops", "Work refused at a capacity limit (max_prefixes, sequence domains)."},
      {"export_clock_errors", "Flows whose times are impossible."},
      {"unsupported_records", "Flows too large to account, or without an IPv4 destination."},
      {"sequence_backwards", "Datagrams whose sequence number went backwards."},
      {"v9_sequence_gap_datagrams",
       "Sequence gaps: datagrams missing (v9) or out of turn (sFlow)."},
      {"sampling_mismatch", "Stated sampling intervals that differ from the configuration."},
  };
  for (const Entry& e : kHelp) {
    if (e.name == name) return e.help;
  }
  return "A counter of the collector.";
}

void readiness(Exposition& x, const StatusDoc& doc) {
  x.gauge("halvex_ready", "1 when the collector's telemetry can be trusted, else 0.",
          doc.Ready ? "1" : "0");
  x.family("halvex_not_ready", "gauge",
           "1 for each reason the collector is not ready, 0 for the others.");
  // Each known reason always gets a series, 0 or 1, so a reason that clears reads as 0 instead of
  // vanishing.
  static constexpr std::string_view kReasons[] = {
      kReasonSamplingUnknown, kReasonIngressNotConfirmed, kReasonNetworksMissing,
      kReasonExporterSilent, kReasonIncomplete};
  auto listed = [&doc](std::string_view r) {
    for (const std::string& s : doc.Reasons) {
      if (s == r) return true;
    }
    return false;
  };
  for (std::string_view r : kReasons) {
    x.sample("halvex_not_ready", "reason=\"" + labelValue(r) + "\"", listed(r) ? "1" : "0");
  }
  // Reasons the document lists beyond the known five are exported as 1, so none of them is lost.
  for (const std::string& r : doc.Reasons) {
    bool known = false;
    for (std::string_view k : kReasons) known = known || k == r;
    if (!known) x.sample("halvex_not_ready", "reason=\"" + labelValue(r) + "\"", "1");
  }
}

void counters(Exposition& x, const StatusDoc& doc) {
  for (const DocCounter& c : doc.Counters) {
    // This entry is a level, not a running count, so it becomes a gauge with no _total suffix;
    // every other counter c becomes halvex_c_total, so datagrams gives halvex_datagrams_total.
    if (c.Name == kSamplingGauge) {
      x.gauge("halvex_last_exported_sampling_interval",
              "The sampling interval the exporters stated last (0 before any).",
              std::to_string(c.Value));
      continue;
    }
    const std::string name = "halvex_" + c.Name + "_total";
    x.family(name, "counter", counterHelp(c.Name));
    x.sample(name, "", std::to_string(c.Value));
  }
  x.family("halvex_queue_drops_total", "counter",
           "Datagrams lost because the collector's main loop fell behind.");
  x.sample("halvex_queue_drops_total", "", std::to_string(doc.QueueDrops));
  x.family("halvex_socket_drops_total", "counter",
           "Datagrams the kernel dropped from the collector's receive buffers.");
  x.sample("halvex_socket_drops_total", "", std::to_string(doc.KernelDrops));
}

void alerts(Exposition& x, const StatusDoc& doc) {
  x.gauge("halvex_alerts", "Current threshold crossings.", std::to_string(doc.Alerts.size()));
  auto labels = [](const DocAlert& a) {
    return "prefix=\"" + labelValue(a.Prefix) + "\",category=\"" + labelValue(a.Category) + "\"";
  };
  struct Family {
    std::string_view name, help;
    bool bits;
    double DocAlert::*value;
  };
  // value picks the field a family reads, and bits picks which alerts fit it, so packet-rate
  // alerts appear only in the pps families and bit-rate alerts only in the bps families. Each
  // family's HELP and TYPE are written even when it has no samples.
  static constexpr Family kFamilies[] = {
      {"halvex_alert_pps", "Peak packet rate of a /24 and category above its threshold.", false,
       &DocAlert::PPS},
      {"halvex_alert_threshold_pps", "The packet-rate threshold the /24 and category crossed.",
       false, &DocAlert::ThresholdPPS},
      {"halvex_alert_bps", "Peak bit rate of a /24 and category at or above its threshold.", true,
       &DocAlert::BPS},
      {"halvex_alert_threshold_bps", "The bit-rate threshold the /24 and category crossed.", true,
       &DocAlert::ThresholdBPS},
  };
  // Every alert, of either kind, gets one series here, labelled by prefix and category.
  x.family("halvex_alert", "gauge", "1 for each /24 and category with a current alert.");
  for (const DocAlert& a : doc.Alerts) x.sample("halvex_alert", labels(a), "1");
  for (const Family& f : kFamilies) {
    x.family(f.name, "gauge", f.help);
    for (const DocAlert& a : doc.Alerts) {
      if (a.bitRate() == f.bits) x.sample(f.name, labels(a), number(a.*f.value));
    }
  }
}

}  // namespace

std::string prometheusText(const DocumentRead& read, int64_t now) {
  Exposition x;
  const bool up = read.What == Trouble::kNone;
  x.gauge("halvex_status_up",
          "1 when halvex-status read a fresh, valid status document, else 0 (missing, partial, "
          "invalid or stale).",
          up ? "1" : "0");
  // The age is shown whenever a document was parsed, so a stale one still reports how old it is:
  // now = Generated + 2500 gives 2.5, and a document dated ahead of now gives a negative age.
  if (read.hasDoc()) {
    x.gauge("halvex_status_age_seconds", "Age of the status document when it was read.",
            number(static_cast<double>(now - read.Doc.Generated) / 1000.0));
  }
  // Without a fresh, valid document, only the two gauges above are written.
  if (!up) return x.take();
  const StatusDoc& doc = read.Doc;
  x.gauge("halvex_collector_start_time_seconds",
          "When the collector started, seconds since the Unix epoch.",
          number(static_cast<double>(doc.Started) / 1000.0));
  readiness(x, doc);
  counters(x, doc);
  x.gauge("halvex_prefixes_tracked", "/24 networks tracked.", std::to_string(doc.PrefixCount));
  x.family("halvex_peak_pps", "gauge",
           "The highest one-second packet rate of any /24, labelled with that /24.");
  x.sample("halvex_peak_pps", "prefix=\"" + labelValue(doc.PeakPrefix) + "\"", number(doc.PeakPPS));
  // TickUS is in microseconds, so 42 becomes 4.2e-05 seconds.
  x.gauge("halvex_evaluation_seconds", "What building the last status document cost.",
          number(static_cast<double>(doc.TickUS) / 1e6));
  alerts(x, doc);
  return x.take();
}

MaybeError writeFileAtomically(const std::string& path, std::string_view text) {
  // The temporary file sits beside the target, so the rename stays within one directory.
  const std::string tmp = path + ".tmp";
  auto failed = [](const char* op, const std::string& p) {
    return Error{std::string(op) + " " + p + ": " + std::strerror(errno)};
  };
  int fd =
      open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return failed("open", tmp);
  if (int err = writeAll(fd, text)) {
    close(fd);
    return Error{"write " + tmp + ": " + std::strerror(err)};
  }
  // fsync comes before rename, so once the new name is in place its contents are on disk and not
  // only cached.
  if (fsync(fd) != 0) {
    // The error text is built before close, because close could change errno.
    Error e = failed("fsync", tmp);
    close(fd);
    return e;
  }
  if (close(fd) != 0) return failed("close", tmp);
  // rename replaces the target in one step; if it fails, the temporary file is left in place.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return failed("rename", tmp);
  return std::nullopt;
}

}  // namespace halvex
