// Where the elements that a flow is made of sit in the records of one NetFlow v9 or IPFIX
// template: worked out once, when the template is read, so that turning a record into a
// Flow reads a handful of known offsets instead of walking every field of every record.
//
// A plain value kept inside the template store's Template. netflow_record.h builds it
// (compileFlowPlan) and applies it (record); nothing else looks inside.
#pragma once

#include <cstdint>
#include <vector>

namespace halvex {

// What one field of a record contributes to the Flow.
enum class FlowElement : uint8_t {
  kOctets,       // 1 octetDeltaCount / IN_BYTES
  kPackets,      // 2 packetDeltaCount / IN_PKTS
  kProtocol,     // 4 protocolIdentifier / PROTOCOL
  kTCPFlags,     // 6 tcpControlBits / TCP_FLAGS
  kIngress,      // 10 ingressInterface / INPUT_SNMP
  kDst,          // 12 destinationIPv4Address / IPV4_DST_ADDR
  kLast,         // 21 flowEndSysUpTime / LAST_SWITCHED
  kFirst,        // 22 flowStartSysUpTime / FIRST_SWITCHED
  kDirection,    // 61 flowDirection / DIRECTION
  kStartSecs,    // 150 flowStartSeconds
  kEndSecs,      // 151 flowEndSeconds
  kStartMillis,  // 152 flowStartMilliseconds
  kEndMillis,    // 153 flowEndMilliseconds
};

// One field to read from every record: Length bytes at Offset.
struct FlowStep {
  uint32_t Offset = 0;
  uint16_t Length = 0;
  FlowElement Element = FlowElement::kOctets;
};

// The steps of a template whose records all have one size, in record order, with every
// field that a later one would overwrite already left out. A template with a
// variable-length field has no fixed offsets (Fixed is false) and its records are read
// field by field.
struct FlowPlan {
  bool Fixed = false;
  std::vector<FlowStep> Steps;
};

}  // namespace halvex
