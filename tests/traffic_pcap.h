// A small capture of known traffic for the real-exporter tests, and the pcap file writer
// that stores it. The traffic is a fixed list of flows toward documentation networks; a
// test replays it onto a link where an exporter listens, and checks what the collector made
// of the exporter's datagrams against the figures below. Used by the end-to-end tests only.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace halvex {

// One flow of the capture: `Packets` packets from `Src` to `Dst`, each of `IPBytes` bytes
// (IPv4 header included). TCP flows carry `TCPFlags` on every packet; ICMP flows are echo
// requests; GRE flows carry a UDP datagram between two unprotected hosts, with the ports
// given.
struct TrafficFlow {
  const char* Src;
  const char* Dst;
  uint8_t Protocol;
  uint16_t SrcPort;
  uint16_t DstPort;
  uint8_t TCPFlags;
  uint32_t Packets;
  uint16_t IPBytes;
};

// The capture's flows, in the order their packets are sent (every packet of a flow before
// the next flow's first): UDP toward 198.51.100.0/24, TCP SYN, ACK and RST, ICMP and GRE
// toward 203.0.113.0/24, and UDP toward 192.0.2.0/24, a network the tests do not protect.
const std::vector<TrafficFlow>& knownTraffic();

// One IPv4 packet as a capture reader sees it: the outer header's addresses and protocol,
// the ports of TCP and UDP (0 for other protocols) and the TCP flags.
struct CapturedPacket {
  uint32_t Src = 0;
  uint32_t Dst = 0;
  uint8_t Protocol = 0;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  uint8_t TCPFlags = 0;
};

// Figures of a capture that the tests check. A flow is what a flow exporter makes of it:
// the packets of one source, destination, protocol and (TCP and UDP) port pair; its TCP
// flags are the union of its packets' flags.
struct TrafficFigures {
  uint32_t Flows = 0;
  uint32_t Packets = 0;
  uint32_t FlowsToProtected = 0;    // toward 198.51.100.0/24 or 203.0.113.0/24
  uint32_t PacketsToProtected = 0;  // the same
  uint32_t PacketsToBusiest = 0;    // toward 198.51.100.0/24, the busiest /24
  uint32_t PacketsToSecond = 0;     // toward 203.0.113.0/24
  uint32_t SynFlows = 0;            // TCP flows whose flags are SYN without ACK
  uint32_t MultiPacketTCPFlows = 0;
  uint32_t MultiPacketTCPPackets = 0;
  uint32_t ICMPPackets = 0;
  uint32_t GREPackets = 0;

  bool operator==(const TrafficFigures&) const = default;
};
TrafficFigures figuresOf(const std::vector<CapturedPacket>& packets);
// Shows the figures in a failed comparison.
void PrintTo(const TrafficFigures& t, std::ostream* os);

// The packets of knownTraffic() in the order they are sent, and their figures.
std::vector<CapturedPacket> knownPackets();
TrafficFigures trafficFigures();

// Writes the capture to `path` as a classic pcap file (Ethernet frames, microsecond
// stamps), the packets `gap_us` apart starting now. False when the file cannot be written.
bool writeTrafficPcap(const std::string& path, uint32_t gap_us = 5000);

// Writes `flows` one-packet UDP flows toward 192.0.2.201, outside the protected networks,
// each from a source port of its own. pmacctd hands a captured packet to its sfprobe plugin
// only when the next one arrives: one such packet sent after the traffic lets the traffic's
// last packet through and is itself held back. fprobe sends a NetFlow v5 datagram when 30
// flows fill it: enough of these flows after the traffic fill the one that holds its flows.
bool writeUnprotectedFlowsPcap(const std::string& path, uint32_t flows);

// Writes `count` full-size Ethernet frames of a local experimental EtherType (0x88B5),
// which no exporter turns into a flow: sent after the traffic, they push a capture buffer
// that holds frames back until a block fills.
bool writeFillerPcap(const std::string& path, uint32_t count);

}  // namespace halvex
