// The telemetry counters and the normalised flow record: the two records every
// decoder path and the status document share.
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

// One usable flow record or flow sample, as every decoder hands it to Engine::add.
struct Flow {
  uint64_t Sampling = 0;  // interval the exporter states; 0 = none stated
  uint64_t Octets = 0;    // as exported, before sampling
  bool HasOctets = false;
  uint8_t Protocol = 0;
  uint8_t TCPFlags = 0;  // union of the flags of the flow's packets
  bool HasProtocol = false;
  bool HasTCPFlags = false;
  uint32_t Dst = 0;      // a.b.c.d = a*2^24 + b*2^16 + c*2^8 + d
  uint64_t Packets = 0;  // as exported, before sampling
  int64_t Start = 0;     // ms since the Unix epoch
  int64_t End = 0;       // ms since the Unix epoch
  uint32_t Ingress = 0;
  int64_t Direction = -1;  // -1 none stated, 0 ingress, 1 egress
  bool HasTime = false;
};

}  // namespace halvex
