// Test-only builders of NetFlow v5, NetFlow v9 and IPFIX datagrams. Each emits valid bytes;
// a test that needs a damaged datagram builds a valid one and breaks one thing in it
// (putU16 over the count, resize, push_back). The literal anchors in
// decoders/netflow_decoder_test.cc check the builders against the RFC layouts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "decoders/netflow_decoder.h"

namespace halvex {

using Bytes = std::vector<uint8_t>;

// Big-endian writes: put* overwrites at `offset`, append* adds at the end.
void putU16(Bytes& b, size_t offset, uint16_t v);
void putU32(Bytes& b, size_t offset, uint32_t v);
void appendU8(Bytes& b, uint8_t v);
void appendU16(Bytes& b, uint16_t v);
void appendU32(Bytes& b, uint32_t v);
void appendBytes(Bytes& b, const Bytes& more);

// A dotted quad as a number, first octet most significant; 0 for malformed text.
uint32_t ip(std::string_view text);

// One NetFlow v5 record, fields as in the 48-byte layout: the decoder's own record.
using V5Flow = V5Record;

// A NetFlow v5 datagram; count is the number of flows added.
struct V5 {
  uint32_t Uptime = 0;
  uint32_t ExportSecs = 0;
  uint32_t ExportNsecs = 0;
  uint32_t Sequence = 0;
  uint8_t EngineType = 0;
  uint8_t EngineId = 0;
  uint16_t Sampling = 0;
  std::vector<V5Flow> Flows;

  V5& flow(const V5Flow& f) {
    Flows.push_back(f);
    return *this;
  }
  Bytes build() const;
};

// One field specifier of a template.
struct Specifier {
  uint16_t Id = 0;
  uint16_t Length = 0;
  uint32_t EnterpriseNumber = 0;  // IPFIX: written, with the enterprise bit, when non-zero
};

// A NetFlow v9 (Version 9) or IPFIX (Version 10) datagram made of flowsets in the order
// they are added. One template record per template flowset; data flowsets take their
// records as bytes and are padded to 4 bytes, as RFC 3954 §5.3 asks of exporters.
struct Netflow {
  uint16_t Version = 9;
  uint32_t Uptime = 0;  // v9 only
  uint32_t ExportSecs = 0;
  uint32_t Sequence = 0;
  uint32_t Domain = 0;  // v9 source id, IPFIX observation domain id
  std::vector<Bytes> Sets;

  Netflow& templateSet(uint16_t id, std::initializer_list<Specifier> fields);
  Netflow& optionsTemplateSet(uint16_t id, std::initializer_list<Specifier> scope,
                              std::initializer_list<Specifier> options);
  Netflow& dataSet(uint16_t id, const Bytes& records);
  Netflow& set(uint16_t id, const Bytes& body);  // any flowset, as given, unpadded
  Bytes build() const;
};

inline Netflow V9() { return Netflow{.Version = 9}; }
inline Netflow Ipfix() { return Netflow{.Version = 10}; }

}  // namespace halvex
