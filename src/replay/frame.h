// From one captured frame to the UDP datagram it carries, as the collector's socket would
// have received it: the link header (Ethernet with any number of 802.1Q/802.1ad tags up to
// kMaxTags, Linux cooked SLL and SLL2, raw IPv4, BSD loopback/null), then IPv4 and UDP.
//
// Pure: reads only the bytes it is given, checks every length before use, keeps nothing.
// IPv4 only. A fragment of a UDP datagram (more-fragments set or a non-zero offset) comes
// back as kFragment with its pieces, for the Reassembler (reassembly.h); udpOfPacket then
// reads the datagram it makes whole. Checksums are not verified, because
// a capture taken on the sending host or on loopback holds checksums the NIC had yet to
// fill in. An IPv4 total length shorter than the frame trims it (Ethernet pads short
// frames), as does a UDP length shorter than the IP payload, as the kernel does; a length
// that claims more than is there is a lie and skips the frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace halvex {

// Why a frame or datagram was not replayed, in the order the summary lists them.
enum class Skip : uint8_t {
  kLink,      // link type not supported
  kShort,     // shorter than the headers it claims
  kSnapped,   // cut by the capture's snap length before the end of the datagram
  kNotIPv4,   // another network protocol (IPv6, ARP, ...)
  kBadIP,     // IPv4 header: version, header length or total length impossible
  kFragment,  // a fragment of a datagram never made whole (lost pieces, overlaps, ...)
  kNotUDP,    // another transport protocol
  kBadUDP,    // UDP length shorter than its header or longer than the IP payload
  kPort,      // destination port not replayed
  kExporter,  // source address not an exporter (the collector drops these uncounted)
  kWindow,    // arrival outside the replayed time window
  kCount,
};
inline constexpr size_t kSkipReasons = static_cast<size_t>(Skip::kCount);

// The name used in the summary ("skipped_<name>=").
std::string_view skipName(Skip why);

inline constexpr int kMaxTags = 8;

struct UdpDatagram {
  uint32_t Src = 0;  // a.b.c.d = a*2^24 + b*2^16 + c*2^8 + d
  uint32_t Dst = 0;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  std::span<const uint8_t> Payload;  // points into the frame
};

// One fragment of a fragmented UDP datagram.
struct Ipv4Fragment {
  uint32_t Src = 0;
  uint32_t Dst = 0;
  uint16_t Id = 0;                // IPv4 identification
  uint32_t Offset = 0;            // of Data in the datagram's IP payload, bytes
  bool More = false;              // more fragments follow
  std::span<const uint8_t> Data;  // this fragment's part of the IP payload; into the frame
};

struct FrameResult {
  bool Ok = false;
  Skip Why = Skip::kLink;  // when !Ok
  UdpDatagram D;           // when Ok
  Ipv4Fragment Frag;       // when Why == kFragment
};

// Whether frames of this pcap link type (a DLT_ value) can be read at all.
bool linkSupported(int link);

// The UDP datagram in `captured`, the bytes the capture kept of a frame that was
// `wire_len` bytes long on the wire (captured.size() < wire_len: cut by the snap length).
FrameResult udpOfFrame(int link, std::span<const uint8_t> captured, uint32_t wire_len);

// The UDP datagram in the IP payload `udp` of a packet from `src` to `dst`: kBadUDP when
// its length lies.
FrameResult udpOfPacket(uint32_t src, uint32_t dst, std::span<const uint8_t> udp);

}  // namespace halvex
