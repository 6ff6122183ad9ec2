// End-to-end NetFlow v9 and IPFIX: an exporter built from the packet builders sends its
// templates and data from 127.0.0.1 to the real collector, and its flows reach the peaks and
// alerts of the real status file. The records carry current times: v9 through uptimes
// placed on the header's export time, IPFIX through absolute milliseconds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "e2e_harness.h"
#include "testing/packet_builders.h"

namespace halvex {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr double kThresholdPPS = kLoopbackThresholdPPS;
constexpr uint32_t kUptime = 3'600'000;
constexpr uint16_t kTpl = 256;
constexpr uint16_t kOptionsTpl = 257;

int64_t wallMS() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Two flows of 300 packets to 198.51.100.0/24 and one of 100 to 192.0.2.0/24, each lasting
// the second that ends at `end_ms`, plus one to a network that is not allowed. With
// multiplier 10 the busiest /24 makes 6000 pps over four whole buckets: above 5000.
struct Traffic {
  const char* dst;
  uint32_t packets;
};
constexpr Traffic kTraffic[] = {
    {"198.51.100.7", 300}, {"192.0.2.1", 100}, {"198.51.100.9", 300}, {"203.0.113.1", 100000}};

void expectPeakAndAlert(const json& doc, int64_t end_ms) {
  EXPECT_EQ(counter(doc, "accepted_records"), 3u);
  EXPECT_EQ(counter(doc, "filtered_records"), 1u);
  EXPECT_EQ(counter(doc, "decode_errors"), 0u);
  EXPECT_EQ(counter(doc, "unknown_templates"), 0u);
  EXPECT_EQ(counter(doc, "missing_timestamps"), 0u);
  EXPECT_EQ(counter(doc, "last_exported_sampling_interval"), 10u);
  EXPECT_EQ(counter(doc, "sampling_mismatch"), 0u);
  EXPECT_EQ(doc["prefixes_tracked"], 2);
  EXPECT_EQ(doc["peak_pps"], 6000);
  EXPECT_EQ(doc["peak_prefix"], "198.51.100.0/24");
  const json alert = {{"category", "total"},
                      {"threshold_pps", kThresholdPPS},
                      {"prefix", "198.51.100.0/24"},
                      {"pps", 6000},
                      {"window_end_ms", end_ms}};
  EXPECT_EQ(doc["alerts"], json::array({alert})) << doc.dump();
  EXPECT_EQ(doc["ready"], true) << doc.dump();
}

// A v9 exporter as routers send it: templates and options (sampling interval 10) in a
// datagram of their own, then data with uptime-relative times.
TEST(V9IpfixE2E, NetflowV9ExporterReachesPeaksAndAlerts) {
  LoopbackCollector run;  // sampling multiplier 10, 5000 pps
  ASSERT_TRUE(run.started()) << run.stderrText();
  Sender s;
  const uint32_t secs = static_cast<uint32_t>(wallMS() / 1000);
  Netflow templates{
      .Version = 9, .Uptime = kUptime, .ExportSecs = secs, .Sequence = 1, .Domain = 3};
  templates
      .templateSet(kTpl,
                   {{8, 4}, {12, 4}, {2, 4}, {1, 4}, {4, 1}, {6, 1}, {10, 2}, {22, 4}, {21, 4}})
      .optionsTemplateSet(kOptionsTpl, {{1, 4}}, {{34, 4}});
  Bytes options_record = {0, 0, 0, 3, 0, 0, 0, 10};
  templates.dataSet(kOptionsTpl, options_record);
  ASSERT_TRUE(s.send(run.port(), templates.build()));

  Netflow data{.Version = 9, .Uptime = kUptime, .ExportSecs = secs, .Sequence = 2, .Domain = 3};
  Bytes records;
  for (const Traffic& t : kTraffic) {
    appendU32(records, ip("203.0.113.200"));
    appendU32(records, ip(t.dst));
    appendU32(records, t.packets);
    appendU32(records, t.packets * 100);
    appendU8(records, 17);
    appendU8(records, 0);
    appendU16(records, 3);
    appendU32(records, kUptime - 1000);
    appendU32(records, kUptime);
  }
  ASSERT_TRUE(s.send(run.port(), data.dataSet(kTpl, records).build()));

  std::optional<json> doc =
      run.await([](const json& d) { return counter(d, "accepted_records") >= 3; });
  ASSERT_TRUE(doc) << run.stderrText();
  EXPECT_EQ(counter(*doc, "datagrams"), 2u);
  EXPECT_EQ(counter(*doc, "records"), 4u);
  expectPeakAndAlert(*doc, int64_t{secs} * 1000);
}

// An IPFIX exporter: template, options template with its sampling record and data in one
// message, times as absolute milliseconds (elements 152 and 153).
TEST(V9IpfixE2E, IpfixExporterReachesPeaksAndAlerts) {
  LoopbackCollector run;  // sampling multiplier 10, 5000 pps
  ASSERT_TRUE(run.started()) << run.stderrText();
  Sender s;
  const uint32_t secs = static_cast<uint32_t>(wallMS() / 1000);
  const uint64_t end_ms = uint64_t{secs} * 1000;
  Netflow m{.Version = 10, .ExportSecs = secs, .Sequence = 0, .Domain = 42};
  m.templateSet(kTpl, {{12, 4}, {2, 8}, {1, 8}, {4, 1}, {61, 1}, {152, 8}, {153, 8}})
      .optionsTemplateSet(kOptionsTpl, {{149, 4}}, {{305, 2}, {34, 4}});
  m.dataSet(kOptionsTpl, {0, 0, 0, 42, 0, 1, 0, 0, 0, 10});
  Bytes records;
  for (const Traffic& t : kTraffic) {
    appendU32(records, ip(t.dst));
    appendU32(records, 0);
    appendU32(records, t.packets);
    appendU32(records, 0);
    appendU32(records, t.packets * 100);
    appendU8(records, 17);
    appendU8(records, 0);  // direction: ingress
    appendU32(records, static_cast<uint32_t>((end_ms - 1000) >> 32));
    appendU32(records, static_cast<uint32_t>(end_ms - 1000));
    appendU32(records, static_cast<uint32_t>(end_ms >> 32));
    appendU32(records, static_cast<uint32_t>(end_ms));
  }
  m.dataSet(kTpl, records);
  ASSERT_TRUE(s.send(run.port(), m.build()));

  std::optional<json> doc =
      run.await([](const json& d) { return counter(d, "accepted_records") >= 3; });
  ASSERT_TRUE(doc) << run.stderrText();
  EXPECT_EQ(counter(*doc, "datagrams"), 1u);
  EXPECT_EQ(counter(*doc, "records"), 4u);
  expectPeakAndAlert(*doc, static_cast<int64_t>(end_ms));
}

// An IPFIX exporter that times its flows by uptime (elements 21 and 22) gives no usable
// time: its records are counted as missing timestamps and the telemetry is not ready.
TEST(V9IpfixE2E, IpfixUptimeTimesAreMissingTimestamps) {
  LoopbackCollector run;  // sampling multiplier 10, 5000 pps
  ASSERT_TRUE(run.started()) << run.stderrText();
  Sender s;
  Netflow m{.Version = 10, .ExportSecs = static_cast<uint32_t>(wallMS() / 1000), .Domain = 1};
  Bytes records;
  appendU32(records, ip("198.51.100.7"));
  appendU32(records, 5);
  appendU32(records, kUptime - 1000);
  appendU32(records, kUptime);
  m.templateSet(kTpl, {{12, 4}, {2, 4}, {22, 4}, {21, 4}}).dataSet(kTpl, records);
  ASSERT_TRUE(s.send(run.port(), m.build()));
  std::optional<json> doc = run.await([](const json& d) { return counter(d, "records") >= 1; });
  ASSERT_TRUE(doc) << run.stderrText();
  EXPECT_EQ(counter(*doc, "missing_timestamps"), 1u);
  EXPECT_EQ(counter(*doc, "accepted_records"), 0u);
  EXPECT_EQ((*doc)["ready"], false);
}

}  // namespace
}  // namespace halvex
