/*
 * Builds an IPv4/UDP packet and an Ethernet frame around it, and writes them to a classic pcap
 * file. The constructor writes the global header, and each add writes a record header and then the
 * frame, all little-endian.
 */
#include "testing/pcap_writer.h"

namespace halvex {
namespace {

constexpr uint32_t kPcapMagicNano = 0xA1B23C4D;

void appendLE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

Bytes ipv4Udp(uint32_t src, uint16_t src_port, uint32_t dst, uint16_t dst_port,
              const Bytes& payload) {
  Bytes b;
  appendU8(b, 0x45);
  appendU8(b, 0);
  // Total length covers the 20-byte IP header, the 8-byte UDP header and the payload; 100 bytes of
  // payload give 128.
  appendU16(b, static_cast<uint16_t>(20 + 8 + payload.size()));
  appendU16(b, 1);  // identification
  appendU16(b, 0);  // no fragmentation
  appendU8(b, 64);
  appendU8(b, 17);
  appendU16(b, 0);  // header checksum: nothing checks it
  appendU32(b, src);
  appendU32(b, dst);
  appendU16(b, src_port);
  appendU16(b, dst_port);
  appendU16(b, static_cast<uint16_t>(8 + payload.size()));
  appendU16(b, 0);  // no checksum
  appendBytes(b, payload);
  return b;
}

Bytes ethernetFrame(const Bytes& ip_packet) {
  Bytes b = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02};
  appendU16(b, 0x0800);
  appendBytes(b, ip_packet);
  return b;
}

PcapWriter::PcapWriter(const std::string& path, int link, uint32_t snap_len)
    : f_(std::fopen(path.c_str(), "wb")) {
  Bytes h;
  appendLE32(h, kPcapMagicNano);
  // Major 2 sits in the low half and minor 4 in the high half, which little-endian order writes as
  // two 16-bit fields.
  appendLE32(h, 2 | 4u << 16);  // version 2.4
  appendLE32(h, 0);
  appendLE32(h, 0);
  appendLE32(h, snap_len);
  appendLE32(h, static_cast<uint32_t>(link));
  raw(h);
}

PcapWriter::~PcapWriter() { close(); }

void PcapWriter::add(int64_t at_ns, const Bytes& frame, uint32_t wire_len) {
  Bytes h;
  // Splits nanoseconds into seconds and remainder: 1'500'000'123 gives 1 and 500'000'123.
  appendLE32(h, static_cast<uint32_t>(at_ns / 1'000'000'000));
  appendLE32(h, static_cast<uint32_t>(at_ns % 1'000'000'000));
  appendLE32(h, static_cast<uint32_t>(frame.size()));
  appendLE32(h, wire_len != 0 ? wire_len : static_cast<uint32_t>(frame.size()));
  raw(h);
  raw(frame);
}

void PcapWriter::raw(const Bytes& bytes) {
  // When fopen failed, every write is dropped and ok() already reports false.
  if (f_ == nullptr) return;
  if (std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size()) ok_ = false;
}

bool PcapWriter::close() {
  // A second call, such as the destructor's after an explicit close, finds f_ null and returns
  // false.
  if (f_ == nullptr) return false;
  if (std::fclose(f_) != 0) ok_ = false;
  f_ = nullptr;
  return ok_;
}

}  // namespace halvex
