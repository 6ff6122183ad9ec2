// The collector's status document as halvex-status reads it: the file read with a bound,
// parsed strictly, checked against the document's shape and judged fresh or stale by the
// wall clock. The file is written by another process, so nothing in it is trusted: every
// key is type-checked, every /24 must be canonical /24 text and every name a plain
// lower-case word before anything is shown on a terminal or written for Prometheus.
//
// Pure apart from readDocumentFile(), which reads one file; called from halvex-status's
// one thread. Failures are values whose message is the one line halvex-status prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace halvex {

// A document older than this by the wall clock (or this far in the future) is stale: the
// collector replaces it every 250 ms, so a reader that sees one this old is looking at a
// collector that has stopped, hung or cannot write.
inline constexpr int64_t kStaleAfterMS = 2000;

// The most halvex-status reads of a status file. The largest document the collector can
// write (every /24 it may track in "bandwidth_peaks" and in several alerts) stays well
// below this; anything longer is not a status document.
inline constexpr size_t kMaxDocumentBytes = 64u << 20;

struct DocAlert {
  std::string Prefix;       // "prefix", canonical /24 text
  std::string Category;     // "category": "total", "bandwidth" or a category name
  double PPS = 0;           // "pps" (0 in bit-rate alerts)
  double BPS = 0;           // "bps" (0 in packet-rate alerts)
  double ThresholdPPS = 0;  // "threshold_pps"
  double ThresholdBPS = 0;  // "threshold_bps"
  int64_t WindowEnd = 0;    // "window_end_ms"
  bool bitRate() const { return ThresholdBPS != 0 || BPS != 0; }
};

struct DocProtocolPeak {
  std::string Prefix;
  double PPS = 0;
  int64_t WindowEnd = 0;
};

struct DocBandwidthPeak {
  double BPS = 0;
  int64_t WindowEnd = 0;
};

struct DocCounter {
  std::string Name;  // the key under "counters"
  uint64_t Value = 0;
};

// The parts of the document halvex-status shows. Keys it does not show (the echoed
// threshold tables) are checked for shape only.
struct StatusDoc {
  int64_t Generated = 0;   // "generated_ms"
  int64_t Started = 0;     // "started_ms"
  int64_t LastPacket = 0;  // "last_packet_ms"
  bool Ready = false;
  std::vector<std::string> Reasons;  // "not_ready", in the document's order
  // "counters": the collector's counters in the order it writes them, then any counter
  // this halvex-status does not know, by name.
  std::vector<DocCounter> Counters;
  int64_t PrefixCount = 0;   // "prefixes_tracked"
  uint64_t QueueDrops = 0;   // "queue_drops"
  uint64_t KernelDrops = 0;  // "socket_drops"
  std::vector<DocAlert> Alerts;
  double PeakPPS = 0;
  std::string PeakPrefix;  // "" when none
  int64_t TickUS = 0;      // "evaluation_us"
  double TotalThresholdPPS = 0;
  double TotalThresholdBPS = 0;
  std::map<std::string, DocProtocolPeak> ProtocolPeaks;            // by category
  std::map<std::string, DocBandwidthPeak> BandwidthPeaks;          // by /24 text
  std::map<std::string, DocBandwidthPeak> ProtocolBandwidthPeaks;  // by category
};

// The collector's counters in the order it writes them. "last_exported_sampling_interval"
// is the one that is a value rather than a count: it has no rate.
extern const std::vector<std::string_view> kKnownCounters;
inline constexpr std::string_view kSamplingGauge = "last_exported_sampling_interval";

// Why a document cannot be used. The exit status and the Prometheus file tell these apart
// only as "unusable"; the message tells the operator which.
enum class Trouble { kNone, kMissing, kPartial, kInvalid, kStale };

struct DocumentRead {
  Trouble What = Trouble::kNone;
  std::string Message;  // one line, when What != kNone
  std::string Text;     // the file as read (kept for --json)
  StatusDoc Doc;        // valid unless What is kMissing, kPartial or kInvalid
  bool hasDoc() const { return What == Trouble::kNone || What == Trouble::kStale; }
};

// The whole regular file at `path`, at most `limit` bytes; a longer file, or anything but
// a regular file, is an error.
Result<std::string> readDocumentFile(const std::string& path, size_t limit = kMaxDocumentBytes);

// Parses and checks one document. Errors: "not valid JSON (partial or damaged): ..." for
// text that does not parse, "not a halvex status document: ..." for the wrong shape, naming
// the key (`"counters"."datagrams": missing`, `"alerts"[2]."pps": not a number`).
Result<StatusDoc> parseDocument(std::string_view text);

// Age of the document at wall-clock time `now` (ms); stale when it is more than
// kStaleAfterMS old or more than kStaleAfterMS in the future (the clock stepped back).
int64_t ageMS(const StatusDoc& doc, int64_t now);
bool isStale(const StatusDoc& doc, int64_t now);

// Reads, parses and judges the document at `path` at wall-clock time `now`. Every message
// starts with "status document PATH".
DocumentRead readDocument(const std::string& path, int64_t now);
// The same for text already read (for tests).
DocumentRead judgeDocument(const std::string& path, std::string text, int64_t now);

}  // namespace halvex
