/*
 * Tests udpOfFrame, which takes a link type, the captured bytes and the wire length and returns
 * either the UDP datagram (addresses, ports and a payload view) or a Skip reason. Builders wrap
 * one fixed IPv4/UDP packet in each supported link header. A table of cases then changes one field
 * at a time and checks the exact verdict, and a random loop checks that any payload or fragment
 * view returned lies inside the input buffer.
 */
#include "replay/frame.h"

#include <gtest/gtest.h>
#include <pcap/dlt.h>

#include <iterator>

#include "testing/pcap_writer.h"

namespace halvex {
namespace {

// The UDP payload that every good case must return byte for byte.
const Bytes kPayload = {0, 5, 0, 1, 0xAA, 0xBB};

// The one packet all frames carry; its addresses and ports are what the good cases check after the
// parse.
Bytes packet() { return ipv4Udp(ip("192.0.2.1"), 1000, ip("192.0.2.2"), 2055, kPayload); }

// An Ethernet frame with `tags` VLAN tags of TPID `tpid`, each followed by tag value 100 + i, then
// the IPv4 ethertype and the packet; with tags = 0 it is a plain Ethernet frame.
Bytes tagged(uint16_t tpid, int tags) {
  Bytes b = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};
  for (int i = 0; i < tags; ++i) {
    appendU16(b, tpid);
    appendU16(b, static_cast<uint16_t>(100 + i));
  }
  appendU16(b, 0x0800);
  appendBytes(b, packet());
  return b;
}

// The two cooked-header variants put the protocol field in different places: v2 writes it first
// and pads the header to 20 bytes, v1 writes it after 14 zero bytes for a 16-byte header.
Bytes sll(bool v2) {
  Bytes b;
  if (v2) {
    appendU16(b, 0x0800);
    b.resize(20, 0);
  } else {
    b.resize(14, 0);
    appendU16(b, 0x0800);
  }
  appendBytes(b, packet());
  return b;
}

// A 4-byte family value of 2 written in either byte order; the DLT_NULL case uses little-endian
// and the DLT_LOOP case network order, so the parser must accept both.
Bytes nullLink(bool host_little_endian) {
  Bytes b = host_little_endian ? Bytes{2, 0, 0, 0} : Bytes{0, 0, 0, 2};
  appendBytes(b, packet());
  return b;
}

// The Ethernet frame with one change.
template <typename F>
Bytes broken(F change) {
  Bytes b = ethernetFrame(packet());
  change(b);
  return b;
}

TEST(Frame, EveryLinkAndEveryLie) {
  constexpr size_t kIP = 14;  // where IPv4 starts in the Ethernet frame
  struct Case {
    const char* name;
    int link;
    Bytes frame;
    uint32_t wire_len;  // 0: the frame's size
    bool ok;
    Skip why;
  };
  // For a case with ok = false, `why` must match the returned reason exactly; for a good case
  // `why` is never compared, and kLink only fills the field.
  const Case kCases[] = {
      {"ethernet", DLT_EN10MB, ethernetFrame(packet()), 0, true, Skip::kLink},
      {"ethernet padded to 60 bytes", DLT_EN10MB,
       broken([](Bytes& b) { b.resize(std::max<size_t>(b.size(), 60) + 6, 0); }), 0, true,
       Skip::kLink},
      {"802.1Q", DLT_EN10MB, tagged(0x8100, 1), 0, true, Skip::kLink},
      {"QinQ 802.1ad", DLT_EN10MB, tagged(0x88A8, 2), 0, true, Skip::kLink},
      {"QinQ 0x9100", DLT_EN10MB, tagged(0x9100, 2), 0, true, Skip::kLink},
      {"tags beyond the limit", DLT_EN10MB, tagged(0x8100, kMaxTags + 1), 0, false, Skip::kShort},
      {"tag cut short", DLT_EN10MB, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81, 0, 0}, 0, false,
       Skip::kShort},
      {"linux cooked", DLT_LINUX_SLL, sll(false), 0, true, Skip::kLink},
      {"linux cooked v2", DLT_LINUX_SLL2, sll(true), 0, true, Skip::kLink},
      {"raw", DLT_RAW, packet(), 0, true, Skip::kLink},
      {"ipv4 link", DLT_IPV4, packet(), 0, true, Skip::kLink},
      {"null, little-endian family", DLT_NULL, nullLink(true), 0, true, Skip::kLink},
      {"loop, network order", DLT_LOOP, nullLink(false), 0, true, Skip::kLink},
      {"null, IPv6 family", DLT_NULL, Bytes{30, 0, 0, 0, 0x60}, 0, false, Skip::kNotIPv4},
      {"unsupported link", 147, ethernetFrame(packet()), 0, false, Skip::kLink},
      {"empty frame", DLT_EN10MB, Bytes{}, 0, false, Skip::kShort},
      {"ethernet header only", DLT_EN10MB, broken([](Bytes& b) { b.resize(kIP); }), 0, false,
       Skip::kShort},
      {"sll cut short", DLT_LINUX_SLL, Bytes(10, 0), 0, false, Skip::kShort},
      {"ipv6 ethertype", DLT_EN10MB, broken([](Bytes& b) { putU16(b, 12, 0x86DD); }), 0, false,
       Skip::kNotIPv4},
      {"raw ipv6", DLT_RAW, Bytes{0x60, 0, 0, 0}, 0, false, Skip::kNotIPv4},
      {"version 6 under the IPv4 ethertype", DLT_EN10MB, broken([](Bytes& b) { b[kIP] = 0x65; }), 0,
       false, Skip::kBadIP},
      {"header length 16", DLT_EN10MB, broken([](Bytes& b) { b[kIP] = 0x44; }), 0, false,
       Skip::kBadIP},
      {"header length 60 past the frame", DLT_EN10MB, broken([](Bytes& b) { b[kIP] = 0x4F; }), 0,
       false, Skip::kShort},
      {"total length below the header", DLT_EN10MB,
       broken([](Bytes& b) { putU16(b, kIP + 2, 19); }), 0, false, Skip::kBadIP},
      {"total length past the frame", DLT_EN10MB,
       broken([](Bytes& b) { putU16(b, kIP + 2, 1500); }), 0, false, Skip::kBadIP},
      {"cut by the snap length", DLT_EN10MB, broken([](Bytes& b) { b.resize(b.size() - 3); }),
       14 + 20 + 8 + 6, false, Skip::kSnapped},
      {"IP header cut short", DLT_EN10MB, broken([](Bytes& b) { b.resize(kIP + 12); }), 0, false,
       Skip::kShort},
      {"first fragment", DLT_EN10MB, broken([](Bytes& b) { putU16(b, kIP + 6, 0x2000); }), 0, false,
       Skip::kFragment},
      {"later fragment", DLT_EN10MB, broken([](Bytes& b) { putU16(b, kIP + 6, 0x00B9); }), 0, false,
       Skip::kFragment},
      {"don't-fragment is fine", DLT_EN10MB, broken([](Bytes& b) { putU16(b, kIP + 6, 0x4000); }),
       0, true, Skip::kLink},
      {"tcp", DLT_EN10MB, broken([](Bytes& b) { b[kIP + 9] = 6; }), 0, false, Skip::kNotUDP},
      {"udp header cut", DLT_EN10MB, broken([](Bytes& b) {
         // Cutting the frame 4 bytes into the UDP header while shrinking the IP total length to
         // match keeps the IP layer consistent, so the verdict must come from the UDP check.
         b.resize(kIP + 24);
         putU16(b, kIP + 2, 24);
       }),
       0, false, Skip::kBadUDP},
      {"udp length below its header", DLT_EN10MB, broken([](Bytes& b) { putU16(b, kIP + 24, 7); }),
       0, false, Skip::kBadUDP},
      {"udp length past the packet", DLT_EN10MB, broken([](Bytes& b) { putU16(b, kIP + 24, 15); }),
       0, false, Skip::kBadUDP},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The snap-length case passes the full 48-byte wire length with 3 bytes missing from the
    // capture, which is what tells kSnapped apart from a bad IP length.
    const uint32_t wire = c.wire_len != 0 ? c.wire_len : static_cast<uint32_t>(c.frame.size());
    const FrameResult r = udpOfFrame(c.link, c.frame, wire);
    // ASSERT stops the case before r.D is read on a wrong verdict; the message shows the reason
    // the parser actually gave.
    ASSERT_EQ(r.Ok, c.ok) << skipName(r.Why);
    if (!c.ok) {
      // Comparing names rather than enum values makes a failure print readable text.
      EXPECT_EQ(skipName(r.Why), skipName(c.why));
      continue;
    }
    EXPECT_EQ(r.D.Src, ip("192.0.2.1"));
    EXPECT_EQ(r.D.Dst, ip("192.0.2.2"));
    EXPECT_EQ(r.D.SrcPort, 1000);
    EXPECT_EQ(r.D.DstPort, 2055);
    // The payload is a view into the frame, copied into Bytes only for the comparison.
    EXPECT_EQ(Bytes(r.D.Payload.begin(), r.D.Payload.end()), kPayload);
  }
}

// A UDP length shorter than the IP payload trims the datagram, as the kernel does.
TEST(Frame, ShortUdpLengthTrimsThePayload) {
  Bytes b = ethernetFrame(packet());
  // The UDP length field sits at 14 + 20 + 4; setting it to 10 (8 header bytes plus 2) must cut
  // the 6-byte payload to its first 2 bytes.
  putU16(b, 14 + 24, 8 + 2);
  const FrameResult r = udpOfFrame(DLT_EN10MB, b, static_cast<uint32_t>(b.size()));
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(Bytes(r.D.Payload.begin(), r.D.Payload.end()), (Bytes{0, 5}));
}

// Frames of random bytes and random cuts of good frames, on every link type: the parser
// never reads past the frame, and a payload or fragment it finds lies inside it.
TEST(Frame, RandomBytesStayInsideTheFrame) {
  // Only supported link types, so random input reaches the IP and UDP checks rather than stopping
  // at the link.
  const int kLinks[] = {DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_RAW,
                        DLT_IPV4,   DLT_NULL,      DLT_LOOP};
  // An xorshift generator with a fixed non-zero state, so every run walks the same sequence and a
  // failure reproduces.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // Two tags, so the mutated frames also exercise the tag loop.
  const Bytes good = tagged(0x8100, 2);
  for (int i = 0; i < 200'000; ++i) {
    const int link = kLinks[next() % std::size(kLinks)];
    Bytes b;
    // Even iterations try 0 to 79 random bytes; odd ones try a damaged good frame.
    if (i % 2 == 0) {
      b.resize(next() % 80);
      for (uint8_t& x : b) x = static_cast<uint8_t>(next());
    } else {
      // A good frame with a few bytes changed and a random cut.
      b = good;
      for (int k = 0; k < 3; ++k) b[next() % b.size()] = static_cast<uint8_t>(next());
      // The cut ranges from 0 to the full size inclusive, so both the empty frame and the uncut
      // one occur.
      b.resize(next() % (b.size() + 1));
    }
    // The wire length exceeds the captured size by 0 to 2 bytes, so the snap-length paths are
    // reached as well.
    const uint32_t wire = static_cast<uint32_t>(b.size() + next() % 3);
    const FrameResult r = udpOfFrame(link, b, wire);
    // A fragment's data is also a view into the frame and must stay inside it.
    if (!r.Ok && r.Why == Skip::kFragment) {
      ASSERT_GE(r.Frag.Data.data(), b.data());
      ASSERT_LE(r.Frag.Data.data() + r.Frag.Data.size(), b.data() + b.size());
    }
    if (!r.Ok) continue;
    ASSERT_GE(r.D.Payload.data(), b.data());
    ASSERT_LE(r.D.Payload.data() + r.D.Payload.size(), b.data() + b.size());
  }
}

}  // namespace
}  // namespace halvex
