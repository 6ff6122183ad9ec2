// The status document: what one tick found, held as plain values until the writer
// encodes it (status_writer.h). Built by Engine::snapshot on the main loop, then handed
// to the writer thread and never touched by the main loop again.
//
// /24s are held as their 32-bit keys and written as "a.b.c.0/24" by the writer; the
// per-category tables are indexed by category and written under the category names.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "categories.h"
#include "config.h"
#include "counters.h"

namespace halvex {

struct BandwidthPeak {
  double BPS = 0;         // "bps"
  int64_t WindowEnd = 0;  // "window_end_ms"
  bool operator==(const BandwidthPeak&) const = default;
};

struct ProtocolPeak {
  uint32_t Prefix = 0;    // "prefix", a /24 key
  double PPS = 0;         // "pps"
  int64_t WindowEnd = 0;  // "window_end_ms"
  bool operator==(const ProtocolPeak&) const = default;
};

struct Alert {
  double BPS = 0;                // "bps", omitted when 0
  double ThresholdBPS = 0;       // "threshold_bps", omitted when 0
  std::string_view Category;     // "category": "total", "bandwidth" or a category name
                                 // (always a static text); omitted when empty
  double Threshold = 0;          // "threshold_pps", omitted when 0
  uint32_t Prefix = 0;           // "prefix", a /24 key
  double PPS = 0;                // "pps"
  int64_t WindowEnd = 0;         // "window_end_ms"
  bool operator==(const Alert&) const = default;
};

// Readiness reasons, in the order they are checked.
inline constexpr std::string_view kReasonSamplingUnknown = "sampling_multiplier_unknown";
inline constexpr std::string_view kReasonIngressNotConfirmed = "ingress_only_not_confirmed";
inline constexpr std::string_view kReasonNetworksMissing = "allowed_networks_missing";
inline constexpr std::string_view kReasonExporterSilent = "exporter_silent";
inline constexpr std::string_view kReasonIncomplete = "telemetry_incomplete_or_invalid";

using SharedTable = std::shared_ptr<const ThresholdTable>;

struct Status {
  int64_t RateSchema = 0;                     // "rate_schema"
  SharedTable ProtocolThresholdsBPS;          // "protocol_thresholds_bps", omitted when empty
  double TotalThresholdBPS = 0;               // "total_threshold_bps", omitted when 0
  std::array<std::optional<BandwidthPeak>, kCategories>
      ProtocolBandwidthPeaks;                 // "protocol_bandwidth_peaks", by category
  int64_t BandwidthSchema = 0;                // "bandwidth_schema"
  SharedTable PrefixThresholdsBPS;            // "prefix_thresholds_bps"
  // "bandwidth_peaks": one entry per /24 key, each key at most once; the writer sorts
  // them by their text.
  std::vector<std::pair<uint32_t, BandwidthPeak>> BandwidthPeaks;
  int64_t ProtocolSchema = 0;                 // "protocol_schema"
  SharedTable ProtocolThresholds;             // "protocol_thresholds_pps"
  double TotalThreshold = 0;                  // "total_threshold_pps", always written
  std::string TCPFlagsSemantics;              // "tcp_flags_semantics", omitted when empty
  std::array<std::optional<ProtocolPeak>, kCategories> ProtocolPeaks;  // "protocol_peaks"
  int64_t Schema = 0;                         // "schema"
  int64_t Generated = 0;                      // "generated_ms"
  int64_t Started = 0;                        // "started_ms"
  int64_t LastPacket = 0;                     // "last_packet_ms"
  bool Ready = false;                         // "ready"
  std::vector<std::string_view> Reasons;      // "not_ready", static texts above
  Counters Counts;                            // "counters"
  int64_t PrefixCount = 0;                    // "prefixes_tracked"
  uint64_t QueueDrops = 0;                    // "queue_drops"
  uint64_t KernelDrops = 0;                   // "socket_drops"
  std::vector<Alert> Alerts;                  // "alerts", sorted by prefix text, category
  double PeakPPS = 0;                         // "peak_pps"
  std::string PeakPrefix;                     // "peak_prefix", "" when none
  int64_t TickUS = 0;                         // "evaluation_us"
};

}  // namespace halvex
