/*
 * Builds, in memory, the classic pcap captures that the end-to-end tests replay, and works out the
 * figures those captures should yield. The fixed flow list from knownTraffic drives both sides.
 * writeTrafficPcap turns each flow's packets into Ethernet frames through frame() and stamps them
 * from the current wall clock. knownPackets expands the same list into CapturedPacket values,
 * which figuresOf tallies. The other two writers produce trailing traffic: one-packet UDP flows
 * toward an unprotected host, or non-IP filler frames. Every writer assembles the whole file in a
 * buffer before save truncates and writes the path.
 */
#include "traffic_pcap.h"

#include <algorithm>
#include <chrono>
#include <fstream>

#include "testing/packet_builders.h"

namespace halvex {

namespace {

constexpr uint8_t kTCP = 6;
constexpr uint8_t kUDP = 17;
constexpr uint8_t kICMP = 1;
constexpr uint8_t kGRE = 47;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kRst = 0x04;
constexpr uint8_t kAck = 0x10;

constexpr size_t kIPv4Header = 20;
constexpr size_t kTCPHeader = 20;
constexpr size_t kGREHeader = 4;
constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr uint32_t kLinkEthernet = 1;

// The frames' own addresses; the capture side listens promiscuously, so they need not be
// its own.
const Bytes kMacs = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};

// RFC 1071 one's-complement sum over `b` from `from`, `n` bytes.
uint16_t checksum(const Bytes& b, size_t from, size_t n) {
  // Pairs bytes big-endian, and a trailing odd byte becomes the high half with a zero low half.
  // The loop folds carries back in, so a sum of 0x1FFFE becomes 0xFFFF, whose complement is 0.
  uint32_t sum = 0;
  for (size_t i = 0; i < n; i += 2) {
    uint32_t hi = b[from + i];
    uint32_t lo = i + 1 < n ? b[from + i + 1] : 0;
    sum += hi << 8 | lo;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Appends an IPv4 header of a `total`-byte packet; returns where it starts.
size_t appendIPv4(Bytes& b, const char* src, const char* dst, uint8_t protocol, uint16_t total,
                  uint16_t ident) {
  const size_t at = b.size();
  appendU8(b, 0x45);  // version 4, 5 words
  appendU8(b, 0);
  appendU16(b, total);
  appendU16(b, ident);
  appendU16(b, 0);  // no fragmentation
  appendU8(b, 64);
  appendU8(b, protocol);
  // The checksum field is zero while the sum is taken, then filled at offset 10, where that field
  // sits in a 20-byte header.
  appendU16(b, 0);
  appendU32(b, ip(src));
  appendU32(b, ip(dst));
  putU16(b, at + 10, checksum(b, at, kIPv4Header));
  return at;
}

void appendUDP(Bytes& b, uint16_t src_port, uint16_t dst_port, size_t length) {
  appendU16(b, src_port);
  appendU16(b, dst_port);
  appendU16(b, static_cast<uint16_t>(length));
  appendU16(b, 0);  // RFC 768: no checksum
}

// Each frame is 14 Ethernet bytes plus exactly `IPBytes` of IPv4 packet. Headers come first, then
// a fill of 'x' up to the declared total length.
Bytes frame(const TrafficFlow& f, uint16_t ident) {
  Bytes b = kMacs;
  appendU16(b, 0x0800);
  const size_t ip_at = appendIPv4(b, f.Src, f.Dst, f.Protocol, f.IPBytes, ident);
  const size_t l4_at = b.size();
  if (f.Protocol == kTCP) {
    appendU16(b, f.SrcPort);
    appendU16(b, f.DstPort);
    appendU32(b, 1);                            // sequence
    // The acknowledgement number is 1 only when the flags carry ACK.
    appendU32(b, (f.TCPFlags & kAck) ? 1 : 0);  // acknowledgement
    // Data offset of 5 words in the high nibble: 20 / 4 = 5, giving 0x50.
    appendU8(b, (kTCPHeader / 4) << 4);
    appendU8(b, f.TCPFlags);
    appendU16(b, 1024);  // window
    appendU16(b, 0);     // checksum: no receiver checks it
    // Urgent pointer.
    appendU16(b, 0);
  } else if (f.Protocol == kUDP) {
    // The UDP length counts its header and the payload, so a 128-byte packet gives 108.
    appendUDP(b, f.SrcPort, f.DstPort, f.IPBytes - kIPv4Header);
  } else if (f.Protocol == kGRE) {
    // RFC 2784 GRE without options, carrying a UDP datagram between two hosts of the
    // unprotected network: an exporter that looked inside the tunnel would account it there.
    appendU16(b, 0);  // no checksum, version 0
    appendU16(b, 0x0800);
    // For `IPBytes` 100, the inner packet is 100 - 20 - 4 = 76 bytes, and its UDP length is 56.
    // The inner header reuses the outer ident.
    const auto inner = static_cast<uint16_t>(f.IPBytes - kIPv4Header - kGREHeader);
    appendIPv4(b, "192.0.2.9", "192.0.2.10", kUDP, inner, ident);
    appendUDP(b, f.SrcPort, f.DstPort, inner - kIPv4Header);
  } else {
    appendU8(b, 8);  // echo request
    appendU8(b, 0);
    appendU16(b, 0);
    appendU16(b, 1);
    appendU16(b, ident);
  }
  // Pads past whatever headers were written, so the IPv4 total length matches the frame.
  b.resize(ip_at + f.IPBytes, 'x');
  // The ICMP checksum covers the padded payload, so it can only be taken after the resize. For 60
  // bytes, that is 40 bytes from `l4_at`.
  if (f.Protocol == kICMP) putU16(b, l4_at + 2, checksum(b, l4_at, b.size() - l4_at));
  return b;
}

// pcap headers and records are written little-endian. A reader tells the file's byte order from
// how the magic number reads back.
void appendLE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes pcapHeader() {
  Bytes b;
  appendLE32(b, kPcapMagic);
  // Major 2 in the low half and minor 4 in the high half give the two little-endian 16-bit fields
  // in order.
  appendLE32(b, 2 | 4u << 16);  // version 2.4
  appendLE32(b, 0);             // GMT offset
  appendLE32(b, 0);             // accuracy
  appendLE32(b, 65535);         // snap length
  appendLE32(b, kLinkEthernet);
  return b;
}

// Splits the stamp, so 1'500'000 µs becomes 1 s and 500000 µs. Captured length equals original
// length: nothing is cut.
void appendRecord(Bytes& out, int64_t at_us, const Bytes& frame) {
  appendLE32(out, static_cast<uint32_t>(at_us / 1'000'000));
  appendLE32(out, static_cast<uint32_t>(at_us % 1'000'000));
  appendLE32(out, static_cast<uint32_t>(frame.size()));
  appendLE32(out, static_cast<uint32_t>(frame.size()));
  appendBytes(out, frame);
}

bool save(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(out);
}

int64_t nowUS() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool toBusiest(uint32_t dst) { return (dst >> 8) == (ip("198.51.100.0") >> 8); }
bool toSecond(uint32_t dst) { return (dst >> 8) == (ip("203.0.113.0") >> 8); }

}  // namespace

const std::vector<TrafficFlow>& knownTraffic() {
  // Fields run Src, Dst, Protocol, SrcPort, DstPort, TCPFlags, Packets, IPBytes. The four SYN
  // entries differ only in source port, so they count as four flows.
  static const std::vector<TrafficFlow> kFlows = {
      {"192.0.2.1", "198.51.100.10", kUDP, 40000, 5001, 0, 20, 128},
      {"192.0.2.7", "198.51.100.20", kUDP, 40010, 5002, 0, 10, 200},
      {"192.0.2.2", "203.0.113.5", kTCP, 40001, 80, kSyn, 1, 40},
      {"192.0.2.2", "203.0.113.5", kTCP, 40002, 80, kSyn, 1, 40},
      {"192.0.2.2", "203.0.113.5", kTCP, 40003, 80, kSyn, 1, 40},
      {"192.0.2.2", "203.0.113.5", kTCP, 40004, 80, kSyn, 1, 40},
      {"192.0.2.3", "203.0.113.6", kTCP, 40100, 443, kAck, 3, 40},
      {"192.0.2.4", "203.0.113.7", kTCP, 40200, 22, kRst, 1, 40},
      {"192.0.2.5", "203.0.113.8", kICMP, 0, 0, 0, 3, 60},
      {"192.0.2.8", "203.0.113.9", kGRE, 40400, 5004, 0, 4, 100},
      {"192.0.2.6", "192.0.2.200", kUDP, 40300, 5003, 0, 5, 76},
  };
  return kFlows;
}

// GRE flows get ports 0 like ICMP, because a reader sees only the outer header and its protocol
// 47.
std::vector<CapturedPacket> knownPackets() {
  std::vector<CapturedPacket> out;
  for (const TrafficFlow& f : knownTraffic()) {
    const bool ports = f.Protocol == kTCP || f.Protocol == kUDP;
    const CapturedPacket p = {ip(f.Src),
                              ip(f.Dst),
                              f.Protocol,
                              ports ? f.SrcPort : uint16_t{0},
                              ports ? f.DstPort : uint16_t{0},
                              f.TCPFlags};
    out.insert(out.end(), f.Packets, p);
  }
  return out;
}

TrafficFigures figuresOf(const std::vector<CapturedPacket>& packets) {
  struct FlowSoFar {
    CapturedPacket Key;
    uint32_t Packets = 0;
    uint8_t Flags = 0;
  };
  auto same = [](const CapturedPacket& a, const CapturedPacket& b) {
    return a.Src == b.Src && a.Dst == b.Dst && a.Protocol == b.Protocol && a.SrcPort == b.SrcPort &&
           a.DstPort == b.DstPort;
  };
  // A test capture holds a few dozen packets: a list searched in turn serves.
  std::vector<FlowSoFar> flows;
  TrafficFigures t;
  for (const CapturedPacket& p : packets) {
    auto it = std::find_if(flows.begin(), flows.end(),
                           [&](const FlowSoFar& f) { return same(f.Key, p); });
    // A new flow starts at zero packets and is counted by the next line like any other.
    if (it == flows.end()) it = flows.insert(flows.end(), FlowSoFar{p});
    ++it->Packets;
    it->Flags |= p.TCPFlags;
    ++t.Packets;
    // The two /24 networks are disjoint, so this count equals the busiest plus the second.
    if (toBusiest(p.Dst) || toSecond(p.Dst)) ++t.PacketsToProtected;
    if (toBusiest(p.Dst)) ++t.PacketsToBusiest;
    if (toSecond(p.Dst)) ++t.PacketsToSecond;
    if (p.Protocol == kICMP) ++t.ICMPPackets;
    if (p.Protocol == kGRE) ++t.GREPackets;
  }
  for (const FlowSoFar& f : flows) {
    ++t.Flows;
    if (toBusiest(f.Key.Dst) || toSecond(f.Key.Dst)) ++t.FlowsToProtected;
    if (f.Key.Protocol != kTCP) continue;
    // Counts a TCP flow whose combined flags hold SYN and lack ACK. A flow that ever saw ACK is
    // excluded.
    if ((f.Flags & (kSyn | kAck)) == kSyn) ++t.SynFlows;
    if (f.Packets > 1) {
      ++t.MultiPacketTCPFlows;
      t.MultiPacketTCPPackets += f.Packets;
    }
  }
  return t;
}

// For the known list this gives 11 flows and 50 packets. Protected traffic is 10 flows and 45
// packets, of which 30 go to the busiest /24 and 15 to the second. There are 4 SYN flows, one
// 3-packet multi-packet TCP flow, 3 ICMP packets and 4 GRE packets.
TrafficFigures trafficFigures() { return figuresOf(knownPackets()); }

void PrintTo(const TrafficFigures& t, std::ostream* os) {
  *os << "{flows " << t.Flows << ", packets " << t.Packets << ", to protected "
      << t.FlowsToProtected << " flows " << t.PacketsToProtected << " packets, to the busiest "
      << t.PacketsToBusiest << ", to the second " << t.PacketsToSecond << ", SYN flows "
      << t.SynFlows << ", multi-packet TCP " << t.MultiPacketTCPFlows << " flows "
      << t.MultiPacketTCPPackets << " packets, ICMP " << t.ICMPPackets << ", GRE " << t.GREPackets
      << "}";
}

bool writeTrafficPcap(const std::string& path, uint32_t gap_us) {
  Bytes out = pcapHeader();
  int64_t at_us = nowUS();
  // The ident runs across all frames and wraps at 65536.
  uint16_t ident = 1;
  for (const TrafficFlow& f : knownTraffic()) {
    for (uint32_t i = 0; i < f.Packets; ++i) {
      appendRecord(out, at_us, frame(f, ident++));
      at_us += gap_us;
    }
  }
  return save(path, out);
}

bool writeUnprotectedFlowsPcap(const std::string& path, uint32_t flows) {
  Bytes out = pcapHeader();
  const int64_t at_us = nowUS();
  // Every packet is 76 bytes with its own source port 41000 + i, stamped 100 µs after the previous
  // one.
  for (uint32_t i = 0; i < flows; ++i) {
    const TrafficFlow f = {
        "192.0.2.6", "192.0.2.201", kUDP, static_cast<uint16_t>(41000 + i), 5003, 0, 1, 76};
    appendRecord(out, at_us + i * 100, frame(f, static_cast<uint16_t>(i + 1)));
  }
  return save(path, out);
}

bool writeFillerPcap(const std::string& path, uint32_t count) {
  // 14 bytes of Ethernet header plus 1500 zero bytes. The same frame is written `count` times, 1
  // µs apart.
  constexpr size_t kFrame = 1514;
  Bytes filler = kMacs;
  appendU16(filler, 0x88B5);
  filler.resize(kFrame, 0);
  Bytes out = pcapHeader();
  int64_t at_us = nowUS();
  for (uint32_t i = 0; i < count; ++i) appendRecord(out, at_us + i, filler);
  return save(path, out);
}

}  // namespace halvex
