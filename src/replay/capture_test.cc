// Whole captures through the replay run: cut, mislabelled and pcapng files.
#include "replay/capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "replay/replay_run.h"
#include "testing/flow_datagrams.h"
#include "testing/pcap_writer.h"

namespace halvex {
namespace {

Bytes packet() {
  return ipv4Udp(ip("192.0.2.1"), 1000, ip("192.0.2.2"), 2055, {0, 5, 0, 1, 0xAA, 0xBB});
}

// Whole captures that go wrong: each is replayed as far as it goes, never fatally.
TEST(Capture, HostileCapturesAreCountedNotFatal) {
  const std::string dir = std::filesystem::temp_directory_path() / "replay_frame_test";
  std::filesystem::create_directories(dir);
  Result<Config> c = decodeConfig(R"({"listen": [":2055"], "exporters": ["192.0.2.1"],
    "threshold_pps": 1000, "max_prefixes": 10, "max_export_age_ms": 1000,
    "max_flow_duration_ms": 1000, "sampling_multiplier": 1})");
  ASSERT_TRUE(c.ok());
  const Bytes good = ethernetFrame(packet());
  // Per case: frames counted, frames used, one skip reason with its expected count, and whether
  // the run reports a capture error.
  struct Case {
    const char* name;
    int link;
    void (*fill)(PcapWriter&, const Bytes&);
    uint64_t frames, used;
    Skip why;
    uint64_t skipped;
    bool error;
  };
  const Case kCases[] = {
      {"record cut by the end of the file", kLinkEthernet,
       [](PcapWriter& w, const Bytes& g) {
         w.add(1'000'000'000'000'000'000, g);
         Bytes cut = g;
         cut.resize(10);
         // A 16-byte record header claiming 60 captured and 60 wire bytes, followed by only 10, so
         // the file ends inside the record; the case expects two frames, one used, one skipped as
         // short, and a capture error.
         Bytes header = {0, 0, 0, 0, 0, 0, 0, 0, 60, 0, 0, 0, 60, 0, 0, 0};
         w.raw(header);
         w.raw(cut);
       },
       2, 1, Skip::kShort, 1, true},
      {"record length beyond any snap length", kLinkEthernet,
       [](PcapWriter& w, const Bytes& g) {
         w.add(1'000'000'000'000'000'000, g);
         // Captured and wire lengths of 0x7FFFFFFF, beyond any snap length, so this record header
         // cannot be read; the good frame before it is still used.
         w.raw(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F});
       },
       2, 1, Skip::kShort, 1, true},
      {"unsupported link type", 147,
       [](PcapWriter& w, const Bytes& g) {
         w.add(1'000'000'000'000'000'000, g);
         w.add(1'000'000'000'100'000'000, g);
       },
       2, 0, Skip::kLink, 2, false},
      {"header only", kLinkEthernet, [](PcapWriter&, const Bytes&) {}, 0, 0, Skip::kLink, 0, false},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    const std::string path = dir + "/c.pcap";
    {
      PcapWriter w(path, k.link);
      k.fill(w, good);
      // The writer must close without failure before the file is replayed.
      ASSERT_TRUE(w.close());
    }
    ReplayOptions o;
    o.CapturePath = path;
    Result<ReplayStats> r = runReplay(c.value(), o);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value().Frames, k.frames);
    EXPECT_EQ(r.value().Used, k.used);
    EXPECT_EQ(r.value().Skipped[static_cast<size_t>(k.why)], k.skipped);
    EXPECT_EQ(!r.value().CaptureError.empty(), k.error) << r.value().CaptureError;
  }
  // Not a capture at all: fatal, with libpcap's word for it.
  {
    // A text file is no capture, so opening fails and runReplay returns an error whose message
    // starts with "open <path>: ", with the path named once.
    std::FILE* f = std::fopen((dir + "/c.pcap").c_str(), "wb");
    std::fputs("not a capture", f);
    std::fclose(f);
    ReplayOptions o;
    o.CapturePath = dir + "/c.pcap";
    Result<ReplayStats> r = runReplay(c.value(), o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind("open " + dir + "/c.pcap: ", 0), 0u) << r.error().message;
  }
  std::filesystem::remove_all(dir);
}

// Appends the low `bytes` bytes of v, least significant first.
void appendLE(Bytes& b, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A pcapng file of Ethernet frames with microsecond stamps: a section header, one
// interface and one enhanced packet block per frame.
Bytes pcapng(const std::vector<std::pair<int64_t, Bytes>>& frames) {
  Bytes b;
  // Section header block: type, total length 28, byte-order magic, version 1.0, section length
  // unspecified, trailing length.
  appendLE(b, 0x0A0D0D0A, 4);
  appendLE(b, 28, 4);
  appendLE(b, 0x1A2B3C4D, 4);
  appendLE(b, 1, 2);
  appendLE(b, 0, 2);
  appendLE(b, ~uint64_t{0}, 8);
  appendLE(b, 28, 4);
  // Interface description block of 20 bytes with no options, so its stamps are in microseconds,
  // the pcapng default.
  appendLE(b, 1, 4);  // interface description
  appendLE(b, 20, 4);
  appendLE(b, kLinkEthernet, 2);
  appendLE(b, 0, 2);
  appendLE(b, 0, 4);
  appendLE(b, 20, 4);
  for (const auto& [at_us, frame] : frames) {
    // Frame data is padded to 4 bytes: a 61-byte frame takes 64, giving a 96-byte block.
    const size_t padded = (frame.size() + 3) / 4 * 4;
    const uint32_t len = static_cast<uint32_t>(32 + padded);
    appendLE(b, 6, 4);  // enhanced packet
    appendLE(b, len, 4);
    appendLE(b, 0, 4);
    // The stamp is stored as its high 32 bits, then its low 32 bits.
    appendLE(b, static_cast<uint64_t>(at_us) >> 32, 4);
    appendLE(b, static_cast<uint64_t>(at_us) & 0xFFFFFFFF, 4);
    appendLE(b, frame.size(), 4);
    appendLE(b, frame.size(), 4);
    appendBytes(b, frame);
    b.resize(b.size() + padded - frame.size(), 0);
    appendLE(b, len, 4);
  }
  return b;
}

// pcapng with microsecond stamps and classic pcap with nanosecond stamps replay alike.
TEST(Capture, PcapngReadsAsPcap) {
  const std::string dir = std::filesystem::temp_directory_path() / "replay_pcapng_test";
  std::filesystem::create_directories(dir);
  Result<Config> c = decodeConfig(R"({"listen": [":2055"], "exporters": ["192.0.2.1"],
    "threshold_pps": 1000, "max_prefixes": 10, "max_export_age_ms": 1000,
    "max_flow_duration_ms": 1000, "sampling_multiplier": 1, "allowed_networks": ["10.0.0.0/8"]})");
  ASSERT_TRUE(c.ok());
  // Microseconds for the pcapng file; the classic file gets the same instants times 1000, in
  // nanoseconds.
  constexpr int64_t kAtUS = 1'765'202'400'123'456;
  std::vector<std::pair<int64_t, Bytes>> frames;
  for (int i = 0; i < 3; ++i) {
    const int64_t at_us = kAtUS + i * 100'000;
    // Each datagram's own time is 200 ms before its capture, and its sequence is i.
    const Bytes p = v5Burst(at_us / 1000 - 200, static_cast<uint32_t>(i), {{ip("10.1.2.3"), 5000}});
    frames.emplace_back(at_us, ethernetFrame(ipv4Udp(ip("192.0.2.1"), 9, 1, 2055, p)));
  }
  {
    PcapWriter w(dir + "/a.pcap", kLinkEthernet);
    for (const auto& [at_us, f] : frames) w.add(at_us * 1000, f);
    ASSERT_TRUE(w.close());
  }
  {
    std::FILE* f = std::fopen((dir + "/a.pcapng").c_str(), "wb");
    const Bytes b = pcapng(frames);
    ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
    std::fclose(f);
  }
  std::vector<std::string> reports;
  for (const char* name : {"/a.pcap", "/a.pcapng"}) {
    SCOPED_TRACE(name);
    ReplayOptions o;
    o.CapturePath = dir + name;
    Result<ReplayStats> r = runReplay(c.value(), o);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value().Used, 3u);
    EXPECT_EQ(r.value().Counts.Accepted, 3u);
    // The replay starts at the first frame's capture time, in milliseconds.
    EXPECT_EQ(r.value().StartMS, kAtUS / 1000);
    EXPECT_EQ(r.value().Spans.size(), 1u);
    std::string text;
    for (const AlertSpan& s : r.value().Spans) text += formatSpan(s);
    // The spans' text and the tick count together must match between the two files.
    reports.push_back(text + " " + std::to_string(r.value().Ticks));
  }
  EXPECT_EQ(reports[0], reports[1]);
  std::filesystem::remove_all(dir);
}

// Ethernet frames of the IPv4 fragments of one UDP datagram, `chunk` bytes of its IP
// payload each (a multiple of 8).
std::vector<Bytes> fragmentFrames(const Bytes& ip_packet, size_t chunk, uint16_t id) {
  // The header is taken as the first 20 bytes, so the packet must carry no IP options.
  const Bytes payload(ip_packet.begin() + 20, ip_packet.end());
  std::vector<Bytes> out;
  for (size_t from = 0; from < payload.size(); from += chunk) {
    const size_t n = std::min(chunk, payload.size() - from);
    Bytes ipf(ip_packet.begin(), ip_packet.begin() + 20);
    putU16(ipf, 2, static_cast<uint16_t>(20 + n));
    putU16(ipf, 4, id);
    const bool more = from + n < payload.size();
    // More-fragments is 0x2000 and the offset is in 8-byte units: with 512-byte chunks of the
    // 1472-byte UDP datagram, the fragments carry 512, 512 and 448 bytes at offsets 0, 64 and 128.
    putU16(ipf, 6, static_cast<uint16_t>((more ? 0x2000 : 0) | (from / 8)));
    ipf.insert(ipf.end(), payload.begin() + from, payload.begin() + from + n);
    out.push_back(ethernetFrame(ipf));
  }
  return out;
}

// A datagram larger than the path's MTU, captured as fragments (in any order), is made
// whole and replayed like the one unfragmented datagram the collector's socket gets.
TEST(Capture, FragmentedDatagramsAreMadeWhole) {
  const std::string dir = std::filesystem::temp_directory_path() / "replay_fragment_test";
  std::filesystem::create_directories(dir);
  Result<Config> c = decodeConfig(R"({"listen": [":2055"], "exporters": ["192.0.2.1"],
    "threshold_pps": 1000, "max_prefixes": 100, "max_export_age_ms": 1000,
    "max_flow_duration_ms": 1000, "sampling_multiplier": 1, "allowed_networks": ["10.0.0.0/8"]})");
  ASSERT_TRUE(c.ok());
  constexpr int64_t kAtMS = 1'765'202'400'000;
  std::vector<BurstFlow> flows;
  for (uint32_t i = 0; i < 30; ++i) flows.push_back({ip("10.0.0.1") + (i << 8), 100});
  const Bytes big = v5Burst(kAtMS - 100, 0, flows);  // 24 + 30 x 48 = 1464 bytes
  const Bytes packet = ipv4Udp(ip("192.0.2.1"), 9, ip("192.0.2.2"), 2055, big);
  std::vector<Bytes> frames = fragmentFrames(packet, 512, 77);
  ASSERT_EQ(frames.size(), 3u);
  {
    PcapWriter w(dir + "/f.pcap", kLinkEthernet);
    // The last fragment comes first and the first second, so the datagram is complete only once
    // the middle one arrives.
    w.add(kAtMS * 1'000'000, frames[2]);
    w.add(kAtMS * 1'000'000 + 10, frames[0]);
    w.add(kAtMS * 1'000'000 + 20, frames[1]);  // completes it
    // A repeat of the first fragment starts a datagram that never completes, counted once as
    // kFragment.
    w.add(kAtMS * 1'000'000 + 30, frames[0]);  // a fragment whose datagram never completes
    ASSERT_TRUE(w.close());
  }
  ReplayOptions o;
  o.CapturePath = dir + "/f.pcap";
  Result<ReplayStats> r = runReplay(c.value(), o);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value().Frames, 4u);
  // All four frames were fragments; of them, three made the one datagram used.
  EXPECT_EQ(r.value().Fragments, 4u);
  EXPECT_EQ(r.value().Reassembled, 1u);
  EXPECT_EQ(r.value().Used, 1u);
  EXPECT_EQ(r.value().Skipped[static_cast<size_t>(Skip::kFragment)], 1u);
  // The reassembled datagram decodes whole: all 30 records accepted, none in error.
  EXPECT_EQ(r.value().Counts.Records, 30u);
  EXPECT_EQ(r.value().Counts.Accepted, 30u);
  EXPECT_EQ(r.value().Counts.DecodeErrors, 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvex
