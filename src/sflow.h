// sFlow version 5 ingestion: the Engine's path for datagrams that begin 00 00 00 05.
//
// Engine::decodeSFlow checks a datagram's framing on its raw bytes, drops repeats through
// the sending agent's duplicate ring, decodes it (decoders/sflow_decoder.h), requires the
// agent address to be the sender, follows each sub-agent's sequence numbers and uptime and
// each sample source's drops counter, and hands every flow sample taken on a single input
// interface to Engine::sflowRecords, which turns it into at most one Flow for add. Both are
// defined in sflow.cc and run on the main loop only; nothing here allocates per datagram
// except the first time an agent, sub-agent or sample source is met.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "flow.h"

namespace halvex {

// Every sFlow agent's entries, sub-agents and sample sources together, fit in this many.
inline constexpr size_t kSFlowMaxTracked = 512;
// Sampling rates above this are not believed: one sample would stand for too much traffic.
inline constexpr uint32_t kSFlowMaxSamplingRate = 10'000'000;
// The sample-source keys carry this bit in their low half; sub-agent keys never do.
inline constexpr uint32_t kSFlowSourceBit = 0x80000000u;

// The IPv4 packet of a sampled header record (`protocol` 11: raw IPv4; 1: Ethernet with at
// most two VLAN tags, 0x8100 or 0x88A8) as flow values: Dst, Octets (the IPv4 total
// length), Protocol, TCPFlags and the Has* flags, and Packets 1, written into `out`. The
// TCP flags byte of a first fragment is read only when the header bytes hold it
// (HasTCPFlags false otherwise); any other packet has flags 0. False, and `out` not to be
// used, when the bytes hold no IPv4 header that can be trusted. Pure.
bool sampledIPv4(uint32_t protocol, std::span<const uint8_t> header, Flow* out);

}  // namespace halvex
