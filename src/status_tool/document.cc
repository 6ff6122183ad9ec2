/*
 * Reads the collector's status document the way halvex-status sees it. readDocumentFile reads a
 * bounded amount from a regular file, parseTree turns the text into a JSON tree, and check walks
 * that tree with a Checker. The walk copies each shown key into a StatusDoc and checks the other
 * keys for shape only. Checker keeps only the first failure, with a message naming the key path,
 * and every helper returns false on failure, so the && chains stop at the first bad key.
 * judgeDocument and readDocument turn the outcome into a DocumentRead marked missing, partial,
 * invalid or stale.
 */
#include "status_tool/document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "ipv4.h"
#include "json.h"

namespace halvex {

// readCounters requires every name in this list and stores the values in this order; keys not in
// the list are appended after them.
const std::vector<std::string_view> kKnownCounters = {
    "missing_octets",
    "missing_protocol",
    "missing_tcp_flags",
    "ambiguous_tcp_records",
    "ambiguous_tcp_sampled_packets",
    "datagrams",
    "records",
    "accepted_records",
    "duplicate_datagrams",
    "decode_errors",
    "unknown_templates",
    "stale_records",
    "long_records",
    "missing_timestamps",
    "filtered_records",
    "capacity_drops",
    "export_clock_errors",
    "unsupported_records",
    "sequence_backwards",
    "v9_sequence_gap_datagrams",
    "last_exported_sampling_interval",
    "sampling_mismatch",
};

namespace {

using Json = nlohmann::json;

constexpr int64_t kMaxTimeMS = 253'402'300'799'999;  // 9999-12-31 23:59:59.999 UTC

// A name that is safe to print on a terminal and to use as a Prometheus label value or
// metric-name part: the collector's keys, categories and reasons are all of this form.
bool plainName(std::string_view s) {
  // Empty names and names over 64 bytes are refused, and so is any byte outside a to z, 0 to 9 and
  // _, including upper case and '-'.
  if (s.empty() || s.size() > 64) return false;
  for (char ch : s) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
  }
  return true;
}

bool prefix24(std::string_view s) {
  std::optional<IPv4Prefix> p = parseCanonicalPrefix(s);
  // The text must be accepted by parseCanonicalPrefix and have length exactly 24; other canonical
  // lengths are refused.
  return p && p->Len == 24;
}

// Walks the tree, remembering where it is so that a failure names the key. Every getter
// checks the type first: nothing here throws.
class Checker {
 public:
  // Only the first error is kept: later calls to fail leave it as it is, so the message names the
  // key where checking stopped.
  std::optional<Error> failure;

  // Always returns false, so callers can write return fail(...) in their own bool paths.
  bool fail(const std::string& where, std::string_view why) {
    if (!failure)
      failure = Error{"not a halvex status document: " + where + ": " + std::string(why)};
    return false;
  }

  // Keys are quoted with jsonQuote, and member joins them with dots, leaving top-level keys
  // unprefixed. For example, member of "alerts"[2] and pps gives "alerts"[2]."pps".
  static std::string key(std::string_view k) { return jsonQuote(k); }
  static std::string member(const std::string& where, std::string_view k) {
    return where.empty() ? key(k) : where + "." + key(k);
  }

  // A missing optional key returns nullptr without a failure. Callers that also get nullptr for
  // the wrong type look at failure to tell the two cases apart.
  const Json* find(const Json& obj, const std::string& where, std::string_view k, bool required) {
    auto it = obj.find(std::string(k));
    if (it == obj.end()) {
      if (required) fail(member(where, k), "missing");
      return nullptr;
    }
    return &*it;
  }

  bool int64(const Json& obj, const std::string& where, std::string_view k, int64_t* out,
             bool required = true) {
    const Json* v = find(obj, where, k, required);
    // A missing optional key returns true and leaves *out untouched, so the caller's default
    // stands; rate_schema keeps 2 this way.
    if (v == nullptr) return !required;
    // Unsigned values are checked first so that those above INT64_MAX are refused instead of
    // wrapping; a float such as 1.5 is neither kind and is reported as "not an integer".
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return fail(member(where, k), "out of range");
      }
      *out = static_cast<int64_t>(u);
      return true;
    }
    if (v->is_number_integer()) {
      *out = v->get<int64_t>();
      return true;
    }
    return fail(member(where, k), "not an integer");
  }

  // Times are ms since 1970 up to the end of year 9999: ages and durations computed from
  // them can then never overflow.
  bool time(const Json& obj, const std::string& where, std::string_view k, int64_t* out) {
    // Times are required keys, since int64 is called with required left true.
    if (!int64(obj, where, k, out)) return false;
    if (*out < 0 || *out > kMaxTimeMS) {
      return fail(member(where, k),
                  "not a time in ms since 1970 (0 to " + std::to_string(kMaxTimeMS) + ")");
    }
    return true;
  }

  bool uint64(const Json& obj, const std::string& where, std::string_view k, uint64_t* out) {
    const Json* v = find(obj, where, k, true);
    if (v == nullptr) return false;
    // Only non-negative integers pass; a negative number or a float is "not a count".
    if (!v->is_number_unsigned()) return fail(member(where, k), "not a count");
    *out = v->get<uint64_t>();
    return true;
  }

  bool number(const Json& obj, const std::string& where, std::string_view k, double* out,
              bool required = true) {
    const Json* v = find(obj, where, k, required);
    if (v == nullptr) return !required;
    // Integers and floats are both accepted and converted to double; negatives are refused after
    // the conversion.
    if (!v->is_number()) return fail(member(where, k), "not a number");
    *out = v->get<double>();
    if (*out < 0) return fail(member(where, k), "negative");
    return true;
  }

  bool text(const Json& obj, const std::string& where, std::string_view k, std::string* out,
            bool required = true) {
    const Json* v = find(obj, where, k, required);
    if (v == nullptr) return !required;
    if (!v->is_string()) return fail(member(where, k), "not a string");
    *out = v->get<std::string>();
    return true;
  }

  bool boolean(const Json& obj, const std::string& where, std::string_view k, bool* out) {
    const Json* v = find(obj, where, k, true);
    if (v == nullptr) return false;
    if (!v->is_boolean()) return fail(member(where, k), "not true or false");
    *out = v->get<bool>();
    return true;
  }

  const Json* object(const Json& obj, const std::string& where, std::string_view k, bool required) {
    const Json* v = find(obj, where, k, required);
    if (v != nullptr && !v->is_object()) {
      fail(member(where, k), "not an object");
      return nullptr;
    }
    return v;
  }

  const Json* array(const Json& obj, const std::string& where, std::string_view k) {
    const Json* v = find(obj, where, k, true);
    if (v != nullptr && !v->is_array()) {
      fail(member(where, k), "not an array");
      return nullptr;
    }
    return v;
  }

  // allow_empty lets peak_prefix be "" when there is no peak; every other /24 must be present and
  // canonical.
  bool prefixText(const std::string& where, const std::string& s, bool allow_empty = false) {
    if (allow_empty && s.empty()) return true;
    if (!prefix24(s)) return fail(where, "not a /24 such as \"192.0.2.0/24\"");
    return true;
  }

  bool name(const std::string& where, const std::string& s) {
    if (!plainName(s)) return fail(where, "not a name of lower-case letters, digits and _");
    return true;
  }
};

bool readCounters(Checker& c, const Json& root, StatusDoc* doc) {
  // "counters" is a required object; a missing key and a non-object both stop the read here with
  // the failure already set.
  const Json* counters = c.object(root, "", "counters", true);
  if (counters == nullptr) return false;
  const std::string where = Checker::key("counters");
  for (std::string_view k : kKnownCounters) {
    DocCounter dc{std::string(k), 0};
    // A known counter that is missing or not a count fails, with a message such as
    // "counters"."datagrams": missing.
    if (!c.uint64(*counters, where, k, &dc.Value)) return false;
    doc->Counters.push_back(std::move(dc));
  }
  // A newer collector's counters are shown after the known ones (the tree keeps keys in
  // byte-wise order).
  for (const auto& [k, v] : counters->items()) {
    bool known = false;
    for (std::string_view n : kKnownCounters) known = known || n == k;
    if (known) continue;
    // An unknown counter must still be a plain name and a count before it is kept.
    if (!c.name(Checker::member(where, k), k)) return false;
    DocCounter dc{k, 0};
    if (!c.uint64(*counters, where, k, &dc.Value)) return false;
    doc->Counters.push_back(std::move(dc));
  }
  return true;
}

bool readReasons(Checker& c, const Json& root, StatusDoc* doc) {
  const Json* reasons = c.array(root, "", "not_ready");
  if (reasons == nullptr) return false;
  for (size_t i = 0; i < reasons->size(); ++i) {
    const std::string where = Checker::key("not_ready") + "[" + std::to_string(i) + "]";
    const Json& r = (*reasons)[i];
    // Each reason must be a string and a plain name; its index goes into the key path, as in
    // "not_ready"[1].
    if (!r.is_string()) return c.fail(where, "not a string");
    if (!c.name(where, r.get<std::string>())) return false;
    doc->Reasons.push_back(r.get<std::string>());
  }
  // "ready" must be true exactly when "not_ready" is empty, matching how snapshot sets Ready; this
  // needs "ready" to be read before this function runs.
  if (doc->Ready != doc->Reasons.empty()) {
    return c.fail(Checker::key("ready"), doc->Ready ? "true while \"not_ready\" lists reasons"
                                                    : "false while \"not_ready\" is empty");
  }
  return true;
}

bool readAlerts(Checker& c, const Json& root, StatusDoc* doc) {
  const Json* alerts = c.array(root, "", "alerts");
  if (alerts == nullptr) return false;
  for (size_t i = 0; i < alerts->size(); ++i) {
    const std::string where = Checker::key("alerts") + "[" + std::to_string(i) + "]";
    const Json& a = (*alerts)[i];
    if (!a.is_object()) return c.fail(where, "not an object");
    DocAlert da;
    // prefix, category, pps and window_end_ms are required, while bps and both thresholds are
    // optional and stay 0 when absent.
    if (!c.text(a, where, "prefix", &da.Prefix) ||
        !c.prefixText(Checker::member(where, "prefix"), da.Prefix) ||
        !c.text(a, where, "category", &da.Category) ||
        !c.name(Checker::member(where, "category"), da.Category) ||
        !c.number(a, where, "pps", &da.PPS) || !c.number(a, where, "bps", &da.BPS, false) ||
        !c.number(a, where, "threshold_pps", &da.ThresholdPPS, false) ||
        !c.number(a, where, "threshold_bps", &da.ThresholdBPS, false) ||
        !c.time(a, where, "window_end_ms", &da.WindowEnd)) {
      return false;
    }
    // At least one threshold must be nonzero; a packet-rate alert, for example, has threshold_pps
    // and leaves threshold_bps at 0.
    if (da.ThresholdPPS == 0 && da.ThresholdBPS == 0) {
      return c.fail(where, "neither \"threshold_pps\" nor \"threshold_bps\"");
    }
    doc->Alerts.push_back(std::move(da));
  }
  return true;
}

bool readPeaks(Checker& c, const Json& root, StatusDoc* doc) {
  // The key is optional. nullptr with no failure means the key is absent, and nullptr with a
  // failure means it is present but not an object.
  if (const Json* peaks = c.object(root, "", "protocol_peaks", false)) {
    const std::string where = Checker::key("protocol_peaks");
    for (const auto& [k, v] : peaks->items()) {
      const std::string at = Checker::member(where, k);
      if (!c.name(at, k)) return false;
      if (!v.is_object()) return c.fail(at, "not an object");
      DocProtocolPeak p;
      if (!c.text(v, at, "prefix", &p.Prefix) ||
          !c.prefixText(Checker::member(at, "prefix"), p.Prefix) ||
          !c.number(v, at, "pps", &p.PPS) || !c.time(v, at, "window_end_ms", &p.WindowEnd)) {
        return false;
      }
      // JSON object keys are unique in the tree, so each category is stored once.
      doc->ProtocolPeaks[k] = std::move(p);
    }
  } else if (c.failure) {
    return false;
  }
  // Both bandwidth tables share one shape. by_prefix picks the key check: /24 text for
  // bandwidth_peaks, a plain name for protocol_bandwidth_peaks.
  for (auto [key, table, by_prefix] :
       {std::tuple{"bandwidth_peaks", &doc->BandwidthPeaks, true},
        std::tuple{"protocol_bandwidth_peaks", &doc->ProtocolBandwidthPeaks, false}}) {
    const Json* peaks = c.object(root, "", key, false);
    if (peaks == nullptr) {
      if (c.failure) return false;
      continue;
    }
    const std::string where = Checker::key(key);
    for (const auto& [k, v] : peaks->items()) {
      const std::string at = Checker::member(where, k);
      if (by_prefix ? !c.prefixText(at, k) : !c.name(at, k)) return false;
      if (!v.is_object()) return c.fail(at, "not an object");
      DocBandwidthPeak p;
      if (!c.number(v, at, "bps", &p.BPS) || !c.time(v, at, "window_end_ms", &p.WindowEnd)) {
        return false;
      }
      (*table)[k] = p;
    }
  }
  return true;
}

// The echoed threshold tables are not shown, but a document whose tables are not tables
// of numbers is not the collector's.
bool checkThresholdTables(Checker& c, const Json& root) {
  // These three tables are optional, but when present each value must be a non-negative number;
  // the values are checked and thrown away.
  for (const char* key :
       {"protocol_thresholds_bps", "prefix_thresholds_bps", "protocol_thresholds_pps"}) {
    const Json* t = c.object(root, "", key, false);
    if (t == nullptr) {
      if (c.failure) return false;
      continue;
    }
    for (const auto& [k, v] : t->items()) {
      double ignored = 0;
      if (!c.number(*t, Checker::key(key), k, &ignored)) return false;
    }
  }
  return true;
}

// The tree of a document's text; the error names text that does not parse, as a reader
// meeting a partly written file sees it.
Result<Json> parseTree(std::string_view text) {
  Result<Json> tree = parseJson(text);
  // A parse failure is reported as partial or damaged, since a file caught mid-write looks like
  // this.
  if (!tree.ok()) return Error{"not valid JSON (partial or damaged): " + tree.error().message};
  return tree;
}

Result<StatusDoc> check(const Json& root) {
  Checker c;
  StatusDoc doc;
  // The root must be an object before any key is looked up, and this error is returned directly
  // without going through Checker.
  if (!root.is_object()) return Error{"not a halvex status document: not a JSON object"};
  int64_t schema = 0;
  // schema is read first, so a document of another schema is reported by its number instead of by
  // whichever key it lacks.
  if (!c.int64(root, "", "schema", &schema)) return *c.failure;
  if (schema != 1) {
    return Error{"not a halvex status document: \"schema\": " + std::to_string(schema) +
                 ", this halvex-status reads schema 1"};
  }
  // rate_schema is optional and defaults to 2, so a document without it passes; any other value is
  // refused.
  int64_t rate_schema = 2;
  if (!c.int64(root, "", "rate_schema", &rate_schema, false)) return *c.failure;
  if (rate_schema != 2) {
    return Error{"not a halvex status document: \"rate_schema\": " + std::to_string(rate_schema) +
                 ", this halvex-status reads rate_schema 2"};
  }
  // The order here is the order in which failures are found, and readReasons must come after
  // "ready" because it compares against it.
  bool ok = c.time(root, "", "generated_ms", &doc.Generated) &&
            c.time(root, "", "started_ms", &doc.Started) &&
            c.time(root, "", "last_packet_ms", &doc.LastPacket) &&
            c.boolean(root, "", "ready", &doc.Ready) && readReasons(c, root, &doc) &&
            readCounters(c, root, &doc) &&
            c.int64(root, "", "prefixes_tracked", &doc.PrefixCount) &&
            c.uint64(root, "", "queue_drops", &doc.QueueDrops) &&
            c.uint64(root, "", "socket_drops", &doc.KernelDrops) && readAlerts(c, root, &doc) &&
            c.number(root, "", "peak_pps", &doc.PeakPPS) &&
            c.text(root, "", "peak_prefix", &doc.PeakPrefix) &&
            c.prefixText(Checker::key("peak_prefix"), doc.PeakPrefix, true) &&
            c.int64(root, "", "evaluation_us", &doc.TickUS) &&
            c.number(root, "", "total_threshold_pps", &doc.TotalThresholdPPS) &&
            c.number(root, "", "total_threshold_bps", &doc.TotalThresholdBPS, false) &&
            readPeaks(c, root, &doc) && checkThresholdTables(c, root);
  // Every path that makes ok false has called fail first, so failure is set whenever this returns.
  if (!ok) return *c.failure;
  return doc;
}

}  // namespace

Result<std::string> readDocumentFile(const std::string& path, size_t limit) {
  // O_NONBLOCK keeps open from waiting on a FIFO with no writer, so the type check below can
  // reject it.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error{std::strerror(errno)};
  // A device or a FIFO at the path would never end or never start; the collector only
  // ever renames a regular file there.
  struct stat st {};
  // fstat runs on the opened descriptor, so the type checked is that of the file actually read,
  // even if the path is renamed meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Error{"not a regular file"};
  }
  std::string text;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried; any other error closes the descriptor and is
    // returned.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return Error{std::strerror(err)};
    }
    if (n == 0) break;
    // The check comes before appending, so the text never exceeds limit. With limit 10, a 10-byte
    // file is read and an 11-byte file fails.
    if (text.size() + static_cast<size_t>(n) > limit) {
      close(fd);
      return Error{"longer than " + std::to_string(limit) + " bytes"};
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

Result<StatusDoc> parseDocument(std::string_view text) {
  Result<Json> tree = parseTree(text);
  if (!tree.ok()) return tree.error();
  return check(tree.value());
}

// Negative when Generated lies ahead of now.
int64_t ageMS(const StatusDoc& doc, int64_t now) { return now - doc.Generated; }

bool isStale(const StatusDoc& doc, int64_t now) {
  int64_t age = ageMS(doc, now);
  // Both directions count: ages of 2000 and -2000 are fresh, while 2001 and -2001 are stale.
  return age > kStaleAfterMS || age < -kStaleAfterMS;
}

DocumentRead judgeDocument(const std::string& path, std::string text, int64_t now) {
  DocumentRead r;
  const std::string what = "status document " + path;
  r.Text = std::move(text);
  Result<Json> tree = parseTree(r.Text);
  // A parse error is carried as a Result<StatusDoc>, so both failures share the one path below.
  Result<StatusDoc> doc = tree.ok() ? check(tree.value()) : Result<StatusDoc>(tree.error());
  if (!doc.ok()) {
    // Text that does not parse counts as partial, while parsed text of the wrong shape counts as
    // invalid.
    r.What = tree.ok() ? Trouble::kInvalid : Trouble::kPartial;
    r.Message = what + ": " + doc.error().message;
    return r;
  }
  r.Doc = std::move(doc.value());
  // A stale document is still stored in Doc, and hasDoc is true for kStale.
  if (isStale(r.Doc, now)) {
    int64_t age = ageMS(r.Doc, now);
    r.What = Trouble::kStale;
    r.Message = what + ": stale: " +
                (age > 0 ? "generated " + std::to_string(age) + " ms ago"
                         : "generated " + std::to_string(-age) + " ms in the future") +
                " (limit " + std::to_string(kStaleAfterMS) +
                " ms); is halvex-collector running and writing it?";
  }
  return r;
}

DocumentRead readDocument(const std::string& path, int64_t now) {
  Result<std::string> text = readDocumentFile(path);
  if (!text.ok()) {
    DocumentRead r;
    // The over-limit error is recognised by its message prefix and counts as invalid; any other
    // read error, including "not a regular file", counts as missing.
    if (text.error().message.starts_with("longer than")) {
      r.What = Trouble::kInvalid;
      r.Message =
          "status document " + path + ": not a halvex status document: " + text.error().message;
    } else {
      r.What = Trouble::kMissing;
      r.Message = "status document " + path + ": cannot read it: " + text.error().message;
    }
    return r;
  }
  return judgeDocument(path, std::move(text.value()), now);
}

}  // namespace halvex
