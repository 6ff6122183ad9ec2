/*
 * Turns a collector Status into compact JSON, replaces the status file atomically, creates its
 * directory and runs a writer thread. encodeStatus walks the Status in a fixed key order through a
 * JsonWriter. Its helpers leave out empty tables and zero-valued optional fields, and sort tables
 * by key text. prefixTextRank gives integer keys that sort /24s the way their texts would, without
 * formatting them. atomicJSON writes a ".tmp" sibling and renames it over the path. StatusWriter
 * passes documents from the offering thread to its own thread through one atomic pointer slot, and
 * the address of stop_ marks the end.
 */
#include "status_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "ipv4.h"
#include "json_writer.h"
#include "platform.h"

namespace halvex {
namespace {

// Rank of each octet's decimal text in byte-wise order: "0" < "1" < "10" < "100" < ... <
// "109" < "11" < ... Because '.' sorts below every digit, comparing two /24 texts is
// comparing their octet texts one by one, which these ranks do with integers.
std::array<uint8_t, 256> octetTextRanks() {
  // The decimal text of every octet value, sorted below as strings to find each value's place.
  std::array<std::string, 256> texts;
  for (int v = 0; v < 256; ++v) texts[v] = std::to_string(v);
  std::array<int, 256> order;
  for (int v = 0; v < 256; ++v) order[v] = v;
  // A byte-wise string compare puts "100" before "11" before "2", so order[] lists the octet
  // values in text order.
  std::sort(order.begin(), order.end(), [&](int a, int b) { return texts[a] < texts[b]; });
  std::array<uint8_t, 256> rank{};
  // Inverts the permutation: order[r] is the octet at text position r, so rank[octet] = r. The 256
  // positions fit uint8_t exactly.
  for (int r = 0; r < 256; ++r) rank[order[r]] = static_cast<uint8_t>(r);
  return rank;
}

// Category indexes in byte-wise order of their names: the order of the per-category tables.
std::array<int, kCategories> categoriesByName() {
  // Indexes start in numeric order and are then sorted by their names' bytes. categoryTable
  // computes this once and keeps it in a static.
  std::array<int, kCategories> order;
  for (int k = 0; k < kCategories; ++k) order[k] = k;
  std::sort(order.begin(), order.end(),
            [](int a, int b) { return kCategoryNames[a] < kCategoryNames[b]; });
  return order;
}

// formatPrefix24 writes into the stack buffer and returns the length used, and the JSON string
// takes exactly that many bytes.
void prefixValue(JsonWriter& w, uint32_t key) {
  char text[kMaxPrefixText + 1];
  w.string(std::string_view(text, formatPrefix24(key, text)));
}

// A null table and an empty one both mean the key is left out of the document.
bool hasEntries(const SharedTable& t) { return t != nullptr && !t->empty(); }

// std::map<std::string, ...> already iterates in byte-wise key order.
void thresholdTable(JsonWriter& w, std::string_view name, const SharedTable& t) {
  // With nothing to write, even the key is skipped, so the document never holds an empty object
  // here.
  if (!hasEntries(t)) return;
  w.key(name);
  w.beginObject();
  for (const auto& [k, v] : *t) {
    w.key(k);
    w.number(v);
  }
  w.endObject();
}

void bandwidthPeak(JsonWriter& w, const BandwidthPeak& p) {
  w.beginObject();
  w.key("bps");
  w.number(p.BPS);
  w.key("window_end_ms");
  w.int64(p.WindowEnd);
  w.endObject();
}

void protocolPeak(JsonWriter& w, const ProtocolPeak& p) {
  w.beginObject();
  w.key("prefix");
  prefixValue(w, p.Prefix);
  w.key("pps");
  w.number(p.PPS);
  w.key("window_end_ms");
  w.int64(p.WindowEnd);
  w.endObject();
}

template <typename Peak, typename WriteFn>
void categoryTable(JsonWriter& w, std::string_view name,
                   const std::array<std::optional<Peak>, kCategories>& peaks, WriteFn write) {
  // This is built on first use, once per instantiation of the template.
  static const std::array<int, kCategories> kByName = categoriesByName();
  // If no category has a peak, the key is left out rather than written as {}.
  if (std::none_of(peaks.begin(), peaks.end(), [](const auto& p) { return p.has_value(); })) {
    return;
  }
  w.key(name);
  w.beginObject();
  for (int k : kByName) {
    if (!peaks[k]) continue;
    w.key(kCategoryNames[k]);
    write(w, *peaks[k]);
  }
  w.endObject();
}

void bandwidthPeaks(JsonWriter& w, const std::vector<std::pair<uint32_t, BandwidthPeak>>& peaks) {
  // An empty list writes no "bandwidth_peaks" key at all.
  if (peaks.empty()) return;
  // Up to max_prefixes entries per tick: sort by a numeric rank rather than by text, and
  // carry the values along so the writing pass reads them in order.
  struct Entry {
    uint32_t rank;
    uint32_t key;
    BandwidthPeak peak;
  };
  std::vector<Entry> sorted;
  sorted.reserve(peaks.size());
  // Each key's rank is computed once here, so the sort compares integers and never formats text.
  // Equal ranks mean equal texts, so ties cannot change the output order.
  for (const auto& [key, peak] : peaks) sorted.push_back({prefixTextRank(key), key, peak});
  std::sort(sorted.begin(), sorted.end(),
            [](const Entry& a, const Entry& b) { return a.rank < b.rank; });
  w.key("bandwidth_peaks");
  w.beginObject();
  for (const Entry& e : sorted) {
    char text[kMaxPrefixText + 1];
    // The key is the /24 text, formatted into a stack buffer for this entry only.
    w.key(std::string_view(text, formatPrefix24(e.key, text)));
    bandwidthPeak(w, e.peak);
  }
  w.endObject();
}

void counters(JsonWriter& w, const Counters& c) {
  // The order of this array is the order of the keys in "counters"; every counter is written,
  // zeros included.
  const std::pair<std::string_view, uint64_t> kFields[] = {
      {"missing_octets", c.MissingOctets},
      {"missing_protocol", c.MissingProtocol},
      {"missing_tcp_flags", c.MissingTCPFlags},
      {"ambiguous_tcp_records", c.AmbiguousTCPRecords},
      {"ambiguous_tcp_sampled_packets", c.AmbiguousTCPPackets},
      {"datagrams", c.Datagrams},
      {"records", c.Records},
      {"accepted_records", c.Accepted},
      {"duplicate_datagrams", c.Duplicates},
      {"decode_errors", c.DecodeErrors},
      {"unknown_templates", c.UnknownTemplates},
      {"stale_records", c.Stale},
      {"long_records", c.Long},
      {"missing_timestamps", c.MissingTime},
      {"filtered_records", c.Filtered},
      {"capacity_drops", c.Capacity},
      {"export_clock_errors", c.BadClock},
      {"unsupported_records", c.Unsupported},
      {"sequence_backwards", c.Reordered},
      {"v9_sequence_gap_datagrams", c.SequenceGaps},
      {"last_exported_sampling_interval", c.ObservedSampling},
      {"sampling_mismatch", c.SamplingMismatch},
  };
  w.beginObject();
  for (const auto& [k, v] : kFields) {
    w.key(k);
    w.uint64(v);
  }
  w.endObject();
}

void alert(JsonWriter& w, const Alert& a) {
  w.beginObject();
  // Zero bit rates, thresholds and an empty category are left out. For example, a packet-rate
  // alert has BPS 0 and writes no "bps". The prefix, pps and window end are always written.
  if (a.BPS != 0) {
    w.key("bps");
    w.number(a.BPS);
  }
  if (a.ThresholdBPS != 0) {
    w.key("threshold_bps");
    w.number(a.ThresholdBPS);
  }
  if (!a.Category.empty()) {
    w.key("category");
    w.string(a.Category);
  }
  if (a.Threshold != 0) {
    w.key("threshold_pps");
    w.number(a.Threshold);
  }
  w.key("prefix");
  prefixValue(w, a.Prefix);
  w.key("pps");
  w.number(a.PPS);
  w.key("window_end_ms");
  w.int64(a.WindowEnd);
  w.endObject();
}

// The caller passes errno saved at the failure, so later calls such as close cannot change the
// message, for example "open /x.tmp: No such file or directory".
Error fileError(const char* op, const std::string& path, int err) {
  return Error{std::string(op) + " " + path + ": " + std::strerror(err)};
}

}  // namespace

uint32_t prefixTextRank(uint32_t key) {
  static const std::array<uint8_t, 256> kRank = octetTextRanks();
  return uint32_t{kRank[key >> 24]} << 16 | uint32_t{kRank[(key >> 16) & 255]} << 8 |
         uint32_t{kRank[(key >> 8) & 255]};
}

void orderAlerts(std::vector<Alert>* alerts) {
  // Sorts by prefix rank first; only alerts with equal prefix texts fall back to the category
  // bytes.
  std::sort(alerts->begin(), alerts->end(), [](const Alert& a, const Alert& b) {
    uint32_t ra = prefixTextRank(a.Prefix), rb = prefixTextRank(b.Prefix);
    if (ra != rb) return ra < rb;
    return a.Category < b.Category;
  });
}

// Only the final error check decides the outcome. A NaN or infinite number leaves its error in the
// writer, and the text is discarded.
Result<std::string> encodeStatus(const Status& st) {
  JsonWriter w;
  // About 70 bytes per /24 entry ("255.255.255.0/24":{"bps":...,"window_end_ms":...}).
  w.reserve(2048 + 80 * (st.BandwidthPeaks.size() + st.Alerts.size()));
  // Each optional key below is written only when its value is nonzero or its table is not empty,
  // and the rest are always written.
  w.beginObject();
  if (st.RateSchema != 0) {
    w.key("rate_schema");
    w.int64(st.RateSchema);
  }
  thresholdTable(w, "protocol_thresholds_bps", st.ProtocolThresholdsBPS);
  if (st.TotalThresholdBPS != 0) {
    w.key("total_threshold_bps");
    w.number(st.TotalThresholdBPS);
  }
  categoryTable(w, "protocol_bandwidth_peaks", st.ProtocolBandwidthPeaks, bandwidthPeak);
  if (st.BandwidthSchema != 0) {
    w.key("bandwidth_schema");
    w.int64(st.BandwidthSchema);
  }
  thresholdTable(w, "prefix_thresholds_bps", st.PrefixThresholdsBPS);
  bandwidthPeaks(w, st.BandwidthPeaks);
  if (st.ProtocolSchema != 0) {
    w.key("protocol_schema");
    w.int64(st.ProtocolSchema);
  }
  thresholdTable(w, "protocol_thresholds_pps", st.ProtocolThresholds);
  // Unlike total_threshold_bps, this key is written even when it is 0.
  w.key("total_threshold_pps");
  w.number(st.TotalThreshold);
  if (!st.TCPFlagsSemantics.empty()) {
    w.key("tcp_flags_semantics");
    w.string(st.TCPFlagsSemantics);
  }
  categoryTable(w, "protocol_peaks", st.ProtocolPeaks, protocolPeak);
  w.key("schema");
  w.int64(st.Schema);
  w.key("generated_ms");
  w.int64(st.Generated);
  w.key("started_ms");
  w.int64(st.Started);
  w.key("last_packet_ms");
  w.int64(st.LastPacket);
  w.key("ready");
  w.boolean(st.Ready);
  w.key("not_ready");
  w.beginArray();
  for (std::string_view r : st.Reasons) w.string(r);
  w.endArray();
  w.key("counters");
  counters(w, st.Counts);
  w.key("prefixes_tracked");
  w.int64(st.PrefixCount);
  w.key("queue_drops");
  w.uint64(st.QueueDrops);
  w.key("socket_drops");
  w.uint64(st.KernelDrops);
  w.key("alerts");
  w.beginArray();
  for (const Alert& a : st.Alerts) alert(w, a);
  w.endArray();
  w.key("peak_pps");
  w.number(st.PeakPPS);
  w.key("peak_prefix");
  w.string(st.PeakPrefix);
  w.key("evaluation_us");
  w.int64(st.TickUS);
  w.endObject();
  // The writer's error names the key, for example "json: unsupported value NaN for \"peak_pps\"".
  if (w.error()) return *w.error();
  return w.take();
}

MaybeError atomicJSON(const std::string& path, const Status& st) {
  // Checked before anything is opened: either would make the collector write a stray
  // ".tmp" file (or one inside the named directory) on every tick.
  if (path.empty()) return Error{"empty status path"};
  // A path ending in '/' would make tmp a file named ".tmp" inside that directory.
  if (path.back() == '/') return Error{"status path \"" + path + "\" names a directory"};

  // The document is encoded before any file is opened, so an encoding failure leaves no temporary
  // file behind.
  Result<std::string> json = encodeStatus(st);
  if (!json.ok()) return json.error();

  const std::string tmp = path + ".tmp";
  // O_NOFOLLOW: a symlink planted at the temporary name cannot redirect the write.
  // O_NONBLOCK: a FIFO planted there fails to open instead of hanging the writer.
  int fd =
      open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0640);
  // The error names the temporary path, since that is the file that could not be opened.
  if (fd < 0) return fileError("open", tmp, errno);
  struct stat sb {};
  if (fstat(fd, &sb) != 0) {
    int err = errno;
    close(fd);
    return fileError("stat", tmp, err);
  }
  // Anything other than a regular file that opened at the temporary name, such as a device node,
  // is refused before a byte is written.
  if (!S_ISREG(sb.st_mode)) {
    close(fd);
    return Error{"open " + tmp + ": not a regular file"};
  }
  MaybeError failed;
  // writeAll returns the errno of a failed write, or 0.
  if (int err = writeAll(fd, json.value())) failed = fileError("write", tmp, err);
  // A failed close can mean the data never reached the file: never rename it then.
  if (close(fd) != 0 && !failed) failed = fileError("close", tmp, errno);
  if (failed) return failed;
  // The temporary file is in the same directory as `path`, so the rename replaces the old document
  // in one step. A rename that fails leaves the old document as it was.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    return Error{"rename " + tmp + " " + path + ": " + std::strerror(errno)};
  }
  return std::nullopt;
}

MaybeError makeStatusDir(const std::string& status_path) {
  // Only the part before the last '/' is a directory. "status.json" has none, and "/status.json"
  // gives an empty dir that the loop skips.
  size_t slash = status_path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;  // the current directory
  const std::string dir = status_path.substr(0, slash);
  // Create each missing component in turn, as `mkdir -p` does.
  for (size_t end = 0; end != std::string::npos;) {
    // Searching from end+1 skips a leading '/', so "a/b/c" yields "a", then "a/b", then "a/b/c",
    // and "/a" yields "/a" rather than "". The loop ends once find returns npos.
    end = dir.find('/', end + 1);
    const std::string part = dir.substr(0, end);
    // Doubled separators as in "d//e" give the prefix "d/", which names the directory just made,
    // so it is skipped.
    if (part.empty() || part.back() == '/') continue;  // "/" or a doubled separator
    if (mkdir(part.c_str(), 0750) == 0) continue;
    int err = errno;
    struct stat sb {};
    if (err == EEXIST && stat(part.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) continue;
    // A file in the way makes mkdir report EEXIST, which is turned into "Not a directory" because
    // the path cannot be a directory. Other errors, such as EACCES, are returned as they are.
    if (err == EEXIST) err = ENOTDIR;
    return fileError("mkdir", part, err);
  }
  return std::nullopt;
}

// thread_ is declared last, so the thread starts only after the callbacks, the slot and stop_ are
// constructed.
StatusWriter::StatusWriter(WriteFn write, FailFn on_failure)
    : write_(std::move(write)), on_failure_(std::move(on_failure)), thread_([this] { run(); }) {}

StatusWriter::~StatusWriter() {
  // Swapping in &stop_ takes out any waiting document so it can be freed here. A write in progress
  // finishes, and the thread's next exchange then finds &stop_.
  Status* waiting = slot_.exchange(&stop_, std::memory_order_acq_rel);
  if (waiting != nullptr && waiting != &stop_) delete waiting;
  // Wakes the thread if it is blocked waiting for a non-null slot.
  slot_.notify_one();
  thread_.join();
}

bool StatusWriter::offer(Status st) {
  // Only this thread fills the slot, so a slot seen empty stays empty until the store.
  if (slot_.load(std::memory_order_acquire) != nullptr) return false;
  // Ownership of the heap copy passes to the writer thread, which deletes it after writing. The
  // destructor deletes it if it is never taken.
  slot_.store(new Status(std::move(st)), std::memory_order_release);
  slot_.notify_one();
  return true;
}

void StatusWriter::run() {
  for (;;) {
    // This blocks only while the slot is null. A wake with the slot emptied again gives null from
    // the exchange and the loop goes round.
    slot_.wait(nullptr, std::memory_order_acquire);
    // Emptying the slot before writing lets offer() queue the next document while this one is
    // written.
    Status* taken = slot_.exchange(nullptr, std::memory_order_acq_rel);
    if (taken == &stop_) return;
    if (taken == nullptr) continue;
    // The document is freed when this iteration ends, even if write_ or on_failure_ throws.
    std::unique_ptr<Status> doc(taken);
    if (MaybeError e = write_(*doc)) on_failure_(*e);
  }
}

}  // namespace halvex
