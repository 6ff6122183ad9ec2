// The configuration record, its strict JSON decoding and its validation chain.
//
// Called once at start-up (and by `-check`) on the main thread. The record is read-only
// once loaded: the Engine keeps its own copy, the receivers and the writer read theirs.
// Nothing here opens a socket or creates a directory.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace halvex {

// Category or /24 text -> threshold. Ordered byte-wise, which is the order the status
// document echoes the tables in.
using ThresholdTable = std::map<std::string, double>;

inline constexpr const char* kDefaultConfigPath = "/etc/halvex-netstream/collector.json";

struct Config {
  ThresholdTable ProtocolThresholdsBPS;  // "protocol_thresholds_bps"
  double ThresholdBPS = 0;               // "threshold_bps"
  ThresholdTable PrefixThresholdsBPS;    // "prefix_thresholds_bps"
  ThresholdTable ProtocolThresholds;     // "protocol_thresholds_pps"
  std::string TCPFlagsSemantics;         // "tcp_flags_semantics"
  std::vector<std::string> Listen;       // "listen"
  std::vector<std::string> Exporters;    // "exporters"
  uint64_t Sampling = 0;                 // "sampling_multiplier"
  std::vector<uint32_t> Ingress;         // "ingress_ifindexes"
  bool DirectionConfirmed = false;       // "ingress_only_confirmed"
  std::vector<std::string> Networks;     // "allowed_networks"
  std::string AllowedPath;               // "allowed_networks_path"
  double Threshold = 0;                  // "threshold_pps"
  int64_t MaxPrefixes = 0;               // "max_prefixes"
  int64_t MaxAgeMS = 0;                  // "max_export_age_ms"
  int64_t MaxDurationMS = 0;             // "max_flow_duration_ms"
  std::string Status;                    // "status_path"
  bool SeparateV9TemplateSequence = false;  // "v9_separate_template_sequence"
};

// Decodes one JSON object into a fresh, all-zero Config. Keys match fields without
// regard to letter case, unknown keys are ignored, null leaves a field zero, and a later
// duplicate key overrides an earlier one. Malformed JSON, a wrong JSON type or a number
// that does not fit its field fails with one message naming the key or the position.
Result<Config> decodeConfig(std::string_view json);

// The validation chain, rules in their fixed order; the first failing rule's message.
MaybeError validThresholds(const Config& c);  // threshold rules
MaybeError validate(const Config& c);         // threshold rules, then bounds, networks, exporters

// Reads, decodes and validates the file at `path`.
Result<Config> load(const std::string& path);

}  // namespace halvex
