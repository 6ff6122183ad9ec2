#include "testing/flow_datagrams.h"

namespace halvex {
namespace {

constexpr uint32_t kUptime = 3'600'000;  // the exporter has been up for an hour
constexpr uint32_t kDurationMS = 1000;

// Seconds of the header and the uptime at which flows ending at `end_ms` ended: the
// header's export time is the next whole second, the flow ended (that - end_ms) before.
uint32_t exportSecs(int64_t end_ms) { return static_cast<uint32_t>((end_ms + 999) / 1000); }
uint32_t lastUptime(int64_t end_ms) {
  return kUptime - static_cast<uint32_t>(int64_t{exportSecs(end_ms)} * 1000 - end_ms);
}

}  // namespace

Bytes v5Burst(int64_t end_ms, uint32_t sequence, const std::vector<BurstFlow>& flows) {
  V5 v5;
  v5.Uptime = kUptime;
  v5.ExportSecs = exportSecs(end_ms);
  v5.Sequence = sequence;
  const uint32_t last = lastUptime(end_ms);
  for (const BurstFlow& f : flows) {
    v5.flow({.Dst = f.Dst,
             .Packets = f.Packets,
             .Octets = f.Packets * 100,
             .First = last - kDurationMS,
             .Last = last,
             .TCPFlags = f.TCPFlags,
             .Protocol = f.Protocol});
  }
  return v5.build();
}

Bytes v9Template(int64_t now_ms, uint32_t sequence, uint32_t domain) {
  Netflow t{.Version = 9,
            .Uptime = kUptime,
            .ExportSecs = static_cast<uint32_t>(now_ms / 1000),
            .Sequence = sequence,
            .Domain = domain};
  // dst addr, packets, octets, protocol, tcp flags, input interface, first, last
  t.templateSet(kBurstTemplate,
                {{12, 4}, {2, 4}, {1, 4}, {4, 1}, {6, 1}, {10, 2}, {22, 4}, {21, 4}});
  return t.build();
}

Bytes v9Burst(int64_t end_ms, uint32_t sequence, uint32_t domain,
              const std::vector<BurstFlow>& flows) {
  Netflow d{.Version = 9,
            .Uptime = kUptime,
            .ExportSecs = exportSecs(end_ms),
            .Sequence = sequence,
            .Domain = domain};
  const uint32_t last = lastUptime(end_ms);
  Bytes records;
  for (const BurstFlow& f : flows) {
    appendU32(records, f.Dst);
    appendU32(records, f.Packets);
    appendU32(records, f.Packets * 100);
    appendU8(records, f.Protocol);
    appendU8(records, f.TCPFlags);
    appendU16(records, 3);
    appendU32(records, last - kDurationMS);
    appendU32(records, last);
  }
  return d.dataSet(kBurstTemplate, records).build();
}

}  // namespace halvex
