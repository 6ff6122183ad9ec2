#include "replay/frame.h"

#include <pcap/dlt.h>

namespace halvex {
namespace {

constexpr uint16_t kEtherIPv4 = 0x0800;
// 802.1Q customer tag, 802.1ad service tag, and the pre-standard QinQ tag.
constexpr uint16_t kEtherVlan = 0x8100;
constexpr uint16_t kEtherQinQ = 0x88A8;
constexpr uint16_t kEtherQinQOld = 0x9100;

constexpr size_t kEthernetHeader = 6 + 6 + 2;  // destination, source, EtherType
constexpr size_t kVlanTag = 2 + 2;             // tag control, inner EtherType
// Linux cooked capture: packet type, ARPHRD, address length, 8 address bytes, protocol.
constexpr size_t kSllHeader = 2 + 2 + 2 + 8 + 2;
constexpr size_t kSllProtocolAt = 14;
// SLL2: protocol, reserved, interface index, ARPHRD, packet type, address length, address.
constexpr size_t kSll2Header = 2 + 2 + 4 + 2 + 1 + 1 + 8;
constexpr size_t kSll2ProtocolAt = 0;
constexpr size_t kNullHeader = 4;  // the address family, 4 bytes
constexpr uint32_t kAfInet = 2;

constexpr size_t kIPv4MinHeader = 20;
constexpr size_t kUdpHeader = 2 + 2 + 2 + 2;  // ports, length, checksum
constexpr uint8_t kProtoUDP = 17;

uint16_t be16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

FrameResult skip(Skip why) { return FrameResult{.Ok = false, .Why = why}; }

// Where the network header starts, and the EtherType in front of it; 0 for "IPv4 by the
// link type itself". The link header and every tag are checked against `b` first.
struct NetworkStart {
  bool Ok = false;
  Skip Why = Skip::kShort;
  size_t At = 0;
  uint16_t EtherType = 0;
};

NetworkStart afterTags(std::span<const uint8_t> b, size_t at, uint16_t type) {
  for (int tags = 0; type == kEtherVlan || type == kEtherQinQ || type == kEtherQinQOld; ++tags) {
    if (tags == kMaxTags || b.size() < at + kVlanTag) return NetworkStart{.Why = Skip::kShort};
    type = be16(b, at + 2);
    at += kVlanTag;
  }
  return NetworkStart{.Ok = true, .At = at, .EtherType = type};
}

NetworkStart networkStart(int link, std::span<const uint8_t> b) {
  switch (link) {
    case DLT_EN10MB:
      if (b.size() < kEthernetHeader) return NetworkStart{.Why = Skip::kShort};
      return afterTags(b, kEthernetHeader, be16(b, 12));
    case DLT_LINUX_SLL:
      if (b.size() < kSllHeader) return NetworkStart{.Why = Skip::kShort};
      return afterTags(b, kSllHeader, be16(b, kSllProtocolAt));
    case DLT_LINUX_SLL2:
      if (b.size() < kSll2Header) return NetworkStart{.Why = Skip::kShort};
      return afterTags(b, kSll2Header, be16(b, kSll2ProtocolAt));
    case DLT_RAW:
    case DLT_IPV4:
      return NetworkStart{.Ok = true, .At = 0, .EtherType = 0};
    case DLT_NULL:
    case DLT_LOOP: {
      if (b.size() < kNullHeader) return NetworkStart{.Why = Skip::kShort};
      // DLT_NULL stores the family in the capturing host's byte order, DLT_LOOP in network
      // order; AF_INET is 2 everywhere, so either order of 2 is IPv4.
      const uint32_t family = be32(b, 0);
      const bool inet = family == kAfInet || family == (kAfInet << 24);
      return NetworkStart{
          .Ok = true, .At = kNullHeader, .EtherType = inet ? kEtherIPv4 : uint16_t{1}};
    }
    default:
      return NetworkStart{.Why = Skip::kLink};
  }
}

}  // namespace

std::string_view skipName(Skip why) {
  switch (why) {
    case Skip::kLink:
      return "link";
    case Skip::kShort:
      return "short";
    case Skip::kSnapped:
      return "snapped";
    case Skip::kNotIPv4:
      return "not_ipv4";
    case Skip::kBadIP:
      return "bad_ip";
    case Skip::kFragment:
      return "fragment";
    case Skip::kNotUDP:
      return "not_udp";
    case Skip::kBadUDP:
      return "bad_udp";
    case Skip::kPort:
      return "port";
    case Skip::kExporter:
      return "exporter";
    case Skip::kWindow:
      return "window";
    case Skip::kCount:
      break;
  }
  return "unknown";
}

bool linkSupported(int link) {
  switch (link) {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_NULL:
    case DLT_LOOP:
      return true;
    default:
      return false;
  }
}

FrameResult udpOfFrame(int link, std::span<const uint8_t> captured, uint32_t wire_len) {
  const NetworkStart net = networkStart(link, captured);
  if (!net.Ok) return skip(net.Why);
  // Raw links say IPv4 or IPv6 by the version nibble alone.
  if (net.EtherType != 0 && net.EtherType != kEtherIPv4) return skip(Skip::kNotIPv4);
  std::span<const uint8_t> ip = captured.subspan(net.At);
  // A frame the snap length cut: whatever is missing may be the part we need.
  const bool snapped = captured.size() < wire_len;
  if (ip.empty()) return skip(snapped ? Skip::kSnapped : Skip::kShort);
  if ((ip[0] >> 4) != 4) return skip(net.EtherType == 0 ? Skip::kNotIPv4 : Skip::kBadIP);
  const size_t header = static_cast<size_t>(ip[0] & 0x0F) * 4;
  if (header < kIPv4MinHeader) return skip(Skip::kBadIP);
  if (ip.size() < header) return skip(snapped ? Skip::kSnapped : Skip::kShort);
  const size_t total = be16(ip, 2);
  if (total < header) return skip(Skip::kBadIP);
  if (total > ip.size()) return skip(snapped ? Skip::kSnapped : Skip::kBadIP);
  ip = ip.first(total);  // Ethernet padding is not part of the datagram

  const uint16_t fragment = be16(ip, 6);
  const bool more_fragments = (fragment & 0x2000) != 0;
  const uint16_t offset = fragment & 0x1FFF;
  if (ip[9] != kProtoUDP) return skip(Skip::kNotUDP);
  if (more_fragments || offset != 0) {
    FrameResult r = skip(Skip::kFragment);
    r.Frag = Ipv4Fragment{.Src = be32(ip, 12),
                          .Dst = be32(ip, 16),
                          .Id = be16(ip, 4),
                          .Offset = static_cast<uint32_t>(offset) * 8,
                          .More = more_fragments,
                          .Data = ip.subspan(header)};
    return r;
  }
  return udpOfPacket(be32(ip, 12), be32(ip, 16), ip.subspan(header));
}

FrameResult udpOfPacket(uint32_t src, uint32_t dst, std::span<const uint8_t> udp) {
  if (udp.size() < kUdpHeader) return skip(Skip::kBadUDP);
  const size_t udp_len = be16(udp, 4);
  if (udp_len < kUdpHeader || udp_len > udp.size()) return skip(Skip::kBadUDP);

  FrameResult r;
  r.Ok = true;
  r.D.Src = src;
  r.D.Dst = dst;
  r.D.SrcPort = be16(udp, 0);
  r.D.DstPort = be16(udp, 2);
  r.D.Payload = udp.subspan(kUdpHeader, udp_len - kUdpHeader);
  return r;
}

}  // namespace halvex
