// The normalised flow: what every decoder path (NetFlow v5, v9, IPFIX, sFlow) makes of one
// flow record or flow sample and hands to Engine::add. A plain value, copied freely.
#pragma once

#include <cstdint>

namespace halvex {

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
