// Test-only builders of sFlow version 5 datagrams and of the packets their sampled header
// records carry. Each emits valid bytes; a test that needs a damaged datagram builds a
// valid one and breaks one thing in it. The literal anchors in
// decoders/sflow_decoder_test.cc check these builders against the sFlow v5 layout.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "decoders/sflow_decoder.h"
#include "testing/packet_builders.h"

namespace halvex {

// One flow record as it stands in a sample: format, length, body.
Bytes sflowRecord(uint32_t format, const Bytes& body);
// A sampled header record (format 1) of `header`, padded to a multiple of 4 bytes; the
// header-length word says header.size(). frame_length 0 means header.size() + 4.
Bytes sampledHeaderRecord(uint32_t protocol, const Bytes& header, uint32_t frame_length = 0);
// A sampled IPv4 record (format 3).
Bytes sampledIPv4Record(const SFlowRecord::IPv4& v);

// A flow sample (format 1) or, with Expanded, an expanded flow sample (format 3). In a
// compact flow sample the source type takes the top 8 bits of the source id word and the
// input format the top 2 bits of the input word.
struct SflowFlowSample {
  bool Expanded = false;
  uint32_t Sequence = 1;
  uint32_t SourceType = 0;
  uint32_t SourceIndex = 7;
  uint32_t SamplingRate = 100;
  uint32_t SamplePool = 0;
  uint32_t Drops = 0;
  uint32_t InputFormat = 0;
  uint32_t Input = 7;
  uint32_t OutputFormat = 0;
  uint32_t Output = 9;
  std::vector<Bytes> Records;  // whole records, in order

  SflowFlowSample& record(const Bytes& r) {
    Records.push_back(r);
    return *this;
  }
  Bytes body() const;  // the sample's bytes after its format and length words
};

// A datagram with an IPv4 agent address (or, with AgentType 2, a 16-byte one).
struct Sflow {
  uint32_t AgentType = kSFlowAgentIPv4;
  uint32_t Agent = 0x7F000001;  // 127.0.0.1
  uint32_t SubAgent = 0;
  uint32_t Sequence = 1;
  uint32_t Uptime = 60'000;
  std::vector<Bytes> Samples;  // whole samples: format, length, body

  Sflow& flow(const SflowFlowSample& s) {
    return sample(s.Expanded ? kExpandedFlowSample : kFlowSample, s.body());
  }
  // A counter sample (format 2) with one generic interface counters record, its 88 bytes
  // zero but for the interface index.
  Sflow& counters(uint32_t if_index);
  // Any sample, as given.
  Sflow& sample(uint32_t format, const Bytes& body);
  Bytes build() const;
};

// An IPv4 packet's first bytes: a 20-byte header (or (IHL x 4) bytes) and, for TCP, a
// 20-byte TCP header with `TCPFlags`, for UDP an 8-byte header. Total length as given.
struct Ipv4Packet {
  uint32_t Src = 0xC6336401;  // 198.51.100.1
  uint32_t Dst = 0xC0000209;  // 192.0.2.9
  uint8_t Protocol = 6;
  uint16_t TotalLength = 1500;
  uint8_t TCPFlags = 0x02;
  uint16_t FragmentOffset = 0;  // in 8-byte units, low 13 bits of bytes 6-7
  uint8_t IHL = 5;
  Bytes build() const;
};

// An Ethernet frame header (destination, source, each tag as TPID 0x8100/0x88A8 and a
// VLAN id, then `ethertype`) followed by `payload`.
Bytes ethernet(const Bytes& payload, std::initializer_list<uint16_t> tag_tpids = {},
               uint16_t ethertype = 0x0800);

}  // namespace halvex
