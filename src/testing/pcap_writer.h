// Test-only: captures of UDP datagrams as libpcap reads them. ipv4Udp and ethernetFrame
// build one datagram's packet and frame (valid lengths, no fragmentation, no checksum);
// a test that needs a damaged one builds a valid one and breaks one thing. PcapWriter
// writes a classic pcap file with nanosecond stamps, record by record, so a benchmark
// can write millions without holding them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "testing/packet_builders.h"

namespace halvex {

inline constexpr int kLinkEthernet = 1;  // DLT_EN10MB

// An IPv4 packet (20-byte header) carrying one UDP datagram of `payload`.
Bytes ipv4Udp(uint32_t src, uint16_t src_port, uint32_t dst, uint16_t dst_port,
              const Bytes& payload);
// The same behind an Ethernet header (EtherType IPv4).
Bytes ethernetFrame(const Bytes& ip_packet);

class PcapWriter {
 public:
  // Creates or truncates `path`; ok() says whether that worked.
  PcapWriter(const std::string& path, int link, uint32_t snap_len = 262144);
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  // One record stamped `at_ns`, keeping all of `frame`; `wire_len` 0 means frame.size().
  void add(int64_t at_ns, const Bytes& frame, uint32_t wire_len = 0);
  // Bytes written as given, for a test that breaks the file's own structure.
  void raw(const Bytes& bytes);
  // Flushes and closes; false if any write failed.
  bool close();
  bool ok() const { return f_ != nullptr && ok_; }

 private:
  std::FILE* f_;
  bool ok_ = true;
};

}  // namespace halvex
