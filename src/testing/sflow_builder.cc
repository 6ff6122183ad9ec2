/*
 * Builds sFlow v5 test datagrams out of framed pieces, with each sample and record written by
 * sflowRecord as format, byte length, body. SflowFlowSample lays out a sample's body, Sflow wraps
 * bodies into samples, and build puts the datagram header and sample count in front of them.
 * Ipv4Packet and ethernet make the bytes that a sampled header record carries.
 */
#include "testing/sflow_builder.h"

namespace halvex {

Bytes sflowRecord(uint32_t format, const Bytes& body) {
  Bytes b;
  appendU32(b, format);
  appendU32(b, static_cast<uint32_t>(body.size()));
  appendBytes(b, body);
  return b;
}

Bytes sampledHeaderRecord(uint32_t protocol, const Bytes& header, uint32_t frame_length) {
  Bytes body;
  appendU32(body, protocol);
  // The default adds the 4 stripped bytes of frame check sequence to the header length.
  appendU32(body, frame_length != 0 ? frame_length : static_cast<uint32_t>(header.size() + 4));
  appendU32(body, 4);  // stripped: the frame check sequence
  appendU32(body, static_cast<uint32_t>(header.size()));
  appendBytes(body, header);
  while (body.size() % 4 != 0) body.push_back(0);  // XDR opaque padding
  return sflowRecord(kSampledHeader, body);
}

Bytes sampledIPv4Record(const SFlowRecord::IPv4& v) {
  Bytes body;
  for (uint32_t w : {v.Length, v.Protocol, v.Src, v.Dst, v.SrcPort, v.DstPort, v.TCPFlags, v.Tos}) {
    appendU32(body, w);
  }
  return sflowRecord(kSampledIPv4, body);
}

Bytes SflowFlowSample::body() const {
  Bytes b;
  appendU32(b, Sequence);
  if (Expanded) {
    appendU32(b, SourceType);
    appendU32(b, SourceIndex);
  } else {
    // The compact form packs the type into the top 8 bits and the index into the low 24: type 0
    // with index 7 gives 7.
    appendU32(b, (SourceType << 24) | (SourceIndex & 0x00FFFFFF));
  }
  appendU32(b, SamplingRate);
  appendU32(b, SamplePool);
  appendU32(b, Drops);
  if (Expanded) {
    appendU32(b, InputFormat);
    appendU32(b, Input);
    appendU32(b, OutputFormat);
    appendU32(b, Output);
  } else {
    // The 2-bit format sits in the top bits; an Input wider than 30 bits loses its top bits.
    appendU32(b, (InputFormat << 30) | (Input & 0x3FFFFFFF));
    appendU32(b, (OutputFormat << 30) | (Output & 0x3FFFFFFF));
  }
  appendU32(b, static_cast<uint32_t>(Records.size()));
  for (const Bytes& r : Records) appendBytes(b, r);
  return b;
}

Sflow& Sflow::counters(uint32_t if_index) {
  // Generic interface counters (record format 1): ifIndex, then 84 bytes of counters.
  Bytes generic(88, 0);
  putU32(generic, 0, if_index);
  Bytes body;
  appendU32(body, 1);         // sequence
  appendU32(body, if_index);  // source id: type 0, index
  appendU32(body, 1);         // one record
  appendBytes(body, sflowRecord(1, generic));
  return sample(kCounterSample, body);
}

Sflow& Sflow::sample(uint32_t format, const Bytes& body) {
  // A sample is framed as a record is: format, length, body.
  Samples.push_back(sflowRecord(format, body));
  return *this;
}

Bytes Sflow::build() const {
  Bytes b;
  appendU32(b, 5);
  appendU32(b, AgentType);
  // An IPv6 agent takes 16 bytes: the three words here, then Agent as the last four.
  if (AgentType == kSFlowAgentIPv6) {
    // 2001:db8::, then the IPv4 agent in the low 4 bytes
    appendU32(b, 0x20010DB8);
    appendU32(b, 0);
    appendU32(b, 0);
  }
  appendU32(b, Agent);
  appendU32(b, SubAgent);
  appendU32(b, Sequence);
  appendU32(b, Uptime);
  appendU32(b, static_cast<uint32_t>(Samples.size()));
  for (const Bytes& s : Samples) appendBytes(b, s);
  return b;
}

Bytes Ipv4Packet::build() const {
  Bytes b;
  // Version 4 goes in the high nibble and IHL in the low one.
  appendU8(b, static_cast<uint8_t>(0x40 | (IHL & 0x0F)));
  appendU8(b, 0);  // DSCP, ECN
  appendU16(b, TotalLength);
  appendU16(b, 0x1234);  // identification
  appendU16(b, FragmentOffset & 0x1FFF);
  appendU8(b, 64);  // TTL
  appendU8(b, Protocol);
  appendU16(b, 0);  // checksum, not checked by collectors
  appendU32(b, Src);
  appendU32(b, Dst);
  while (b.size() < size_t{IHL} * 4) b.push_back(0);  // options
  if (Protocol == 6) {
    appendU16(b, 40000);  // source port
    appendU16(b, 80);     // destination port
    appendU32(b, 1);      // sequence
    appendU32(b, 0);      // acknowledgement
    appendU8(b, 0x50);    // data offset 5
    appendU8(b, TCPFlags);
    appendU16(b, 65535);  // window
    appendU32(b, 0);      // checksum, urgent pointer
  } else if (Protocol == 17) {
    appendU16(b, 40000);
    appendU16(b, 53);
    // The UDP length is TotalLength less the IP header, not the bytes emitted here: 1500 with IHL
    // 5 says 1480.
    appendU16(b, static_cast<uint16_t>(TotalLength - size_t{IHL} * 4));
    appendU16(b, 0);
  }
  return b;
}

Bytes ethernet(const Bytes& payload, std::initializer_list<uint16_t> tag_tpids,
               uint16_t ethertype) {
  Bytes b = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02};
  // Each tag gets the next VLAN id counting from 100, so two tags carry 100 and 101.
  uint16_t vlan = 100;
  for (uint16_t tpid : tag_tpids) {
    appendU16(b, tpid);
    appendU16(b, vlan++);
  }
  appendU16(b, ethertype);
  appendBytes(b, payload);
  return b;
}

}  // namespace halvex
