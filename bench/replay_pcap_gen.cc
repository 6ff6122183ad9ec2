// Writes a capture for measuring halvex-replay: NetFlow v5 and v9 datagrams (alternately,
// 30 flows each, v9 templates every 1000 datagrams) from one exporter, 192.0.2.1 toward
// port 2055, at a steady rate on a clock starting at 2025-12-08T14:00:00Z, each flow
// toward one of `prefixes` /24s of 10.0.0.0/8 in turn.
//   replay_pcap_gen OUT.pcap DATAGRAMS [PREFIXES [DATAGRAMS_PER_S]]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/flow_datagrams.h"
#include "testing/pcap_writer.h"

using namespace halvex;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT.pcap DATAGRAMS [PREFIXES [DATAGRAMS_PER_S]]\n", argv[0]);
    return 2;
  }
  const uint64_t datagrams = std::strtoull(argv[2], nullptr, 10);
  const uint32_t prefixes =
      argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 65536;
  const uint64_t rate = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 10000;
  constexpr int64_t kStartMS = 1'765'202'400'000;
  constexpr size_t kFlows = 30;
  constexpr uint32_t kDomain = 1;
  PcapWriter w(argv[1], kLinkEthernet);
  const uint32_t exporter = 0xC0000201;   // 192.0.2.1
  const uint32_t collector = 0xC00002FE;  // 192.0.2.254
  uint32_t v5_seq = 0, v9_seq = 0, next = 0;
  std::vector<BurstFlow> flows(kFlows);
  for (uint64_t i = 0; i < datagrams; ++i) {
    const int64_t at_ns = kStartMS * 1'000'000 + static_cast<int64_t>(i * 1'000'000'000 / rate);
    const int64_t at_ms = at_ns / 1'000'000;
    if (i % 1000 == 0) {
      w.add(at_ns, ethernetFrame(ipv4Udp(exporter, 2055, collector, 2055,
                                         v9Template(at_ms, ++v9_seq, kDomain))));
    }
    for (BurstFlow& f : flows) {
      f.Dst = 0x0A000000 | ((next++ % prefixes) << 8) | 7;
      f.Packets = 10;
    }
    Bytes p;
    if (i % 2 == 0) {
      p = v5Burst(at_ms - 100, v5_seq, flows);
      v5_seq += kFlows;
    } else {
      p = v9Burst(at_ms - 100, ++v9_seq, kDomain, flows);
    }
    w.add(at_ns, ethernetFrame(ipv4Udp(exporter, 2055, collector, 2055, p)));
  }
  return w.close() ? 0 : 1;
}
