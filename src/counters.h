// The telemetry counters that every decoder path moves and the status document shows.
#pragma once

#include <cstdint>

namespace halvex {

// All 0 at start and never reset (they wrap modulo 2^64), except ObservedSampling, which
// holds the last stated sampling interval. The status document writes them in this order.
struct Counters {
  uint64_t MissingOctets = 0;        // "missing_octets"
  uint64_t MissingProtocol = 0;      // "missing_protocol"
  uint64_t MissingTCPFlags = 0;      // "missing_tcp_flags"
  uint64_t AmbiguousTCPRecords = 0;  // "ambiguous_tcp_records"
  uint64_t AmbiguousTCPPackets = 0;  // "ambiguous_tcp_sampled_packets"
  uint64_t Datagrams = 0;            // "datagrams"
  uint64_t Records = 0;              // "records"
  uint64_t Accepted = 0;             // "accepted_records"
  uint64_t Duplicates = 0;           // "duplicate_datagrams"
  uint64_t DecodeErrors = 0;         // "decode_errors"
  uint64_t UnknownTemplates = 0;     // "unknown_templates"
  uint64_t Stale = 0;                // "stale_records"
  uint64_t Long = 0;                 // "long_records"
  uint64_t MissingTime = 0;          // "missing_timestamps"
  uint64_t Filtered = 0;             // "filtered_records"
  uint64_t Capacity = 0;             // "capacity_drops"
  uint64_t BadClock = 0;             // "export_clock_errors"
  uint64_t Unsupported = 0;          // "unsupported_records"
  uint64_t Reordered = 0;            // "sequence_backwards"
  uint64_t SequenceGaps = 0;         // "v9_sequence_gap_datagrams"
  uint64_t ObservedSampling = 0;     // "last_exported_sampling_interval"
  uint64_t SamplingMismatch = 0;     // "sampling_mismatch"
};

}  // namespace halvex
