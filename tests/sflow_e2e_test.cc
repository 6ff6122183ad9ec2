// End-to-end sFlow v5: datagrams built like an agent's, sent from 127.0.0.1 to the real
// collector on 127.0.0.1 and checked in its real status file. A sample stands for one
// packet in `rate`, seen over the second before its datagram arrived.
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
#include <vector>

#include "e2e_harness.h"
#include "testing/sflow_builder.h"

namespace halvex {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr double kThresholdPPS = kLoopbackThresholdPPS;
constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1
constexpr uint32_t kRate = 3000;
constexpr char kInvalid[] = "telemetry_incomplete_or_invalid";

// A UDP socket bound to 127.0.0.1 that sends to 127.0.0.1.
// An ingress sample on interface 3 of a TCP SYN toward `dst`, as an Ethernet header of
// 128 bytes with one VLAN tag.
SflowFlowSample synTo(uint32_t dst, uint32_t sequence) {
  Bytes frame =
      ethernet(Ipv4Packet{.Dst = dst, .Protocol = 6, .TotalLength = 1500, .TCPFlags = 0x02}.build(),
               {0x8100});
  frame.resize(128, 0);
  return SflowFlowSample{.Sequence = sequence, .SourceIndex = 3, .SamplingRate = kRate, .Input = 3}
      .record(sampledHeaderRecord(kHeaderEthernet, frame, 1518));
}

// Two samples toward 198.51.100.0/24 (2 x 3000 packets in one second, above the 5000
// threshold), one toward 192.0.2.0/24, one toward a network that is not allowed, and a
// counter sample.
TEST(SflowE2E, AgentSamplesReachPeaksAndAlerts) {
  LoopbackCollector run(json{{"sampling_multiplier", 1}});
  ASSERT_TRUE(run.started()) << run.stderrText();
  Sender agent;
  ASSERT_TRUE(agent.bound());
  const Bytes d = Sflow{.Agent = kLoopback, .Sequence = 1, .Uptime = 3'600'000}
                      .flow(synTo(0xC6336407, 1))  // 198.51.100.7
                      .flow(synTo(0xC0000201, 2))  // 192.0.2.1
                      .flow(synTo(0xC6336409, 3))  // 198.51.100.9
                      .flow(synTo(0xCB007101, 4))  // 203.0.113.1: not allowed
                      .counters(3)
                      .build();
  ASSERT_TRUE(agent.send(run.port(), d));

  std::optional<json> doc = run.await(
      [](const json& s) { return counter(s, "records") >= 4 && !s.at("alerts").empty(); });
  ASSERT_TRUE(doc);
  EXPECT_EQ(counter(*doc, "datagrams"), 1u);
  EXPECT_EQ(counter(*doc, "decode_errors"), 0u);
  EXPECT_EQ(counter(*doc, "records"), 4u);
  EXPECT_EQ(counter(*doc, "accepted_records"), 3u);
  EXPECT_EQ(counter(*doc, "filtered_records"), 1u);
  EXPECT_EQ(counter(*doc, "last_exported_sampling_interval"), kRate);
  EXPECT_EQ(counter(*doc, "sampling_mismatch"), 0u);
  EXPECT_EQ((*doc)["prefixes_tracked"], 2);
  EXPECT_EQ((*doc)["peak_prefix"], "198.51.100.0/24");
  // 6000 packets over the second before arrival; the best window of four whole buckets
  // holds at least seven eighths of them.
  const double peak = (*doc)["peak_pps"].get<double>();
  EXPECT_GE(peak, 6000.0 * 7 / 8);
  EXPECT_LE(peak, 6000.0);
  const json& alerts = (*doc)["alerts"];
  ASSERT_EQ(alerts.size(), 1u) << doc->dump();
  EXPECT_EQ(alerts[0]["category"], "total");
  EXPECT_EQ(alerts[0]["prefix"], "198.51.100.0/24");
  EXPECT_EQ(alerts[0]["pps"].get<double>(), peak);
  EXPECT_EQ((*doc)["ready"], true) << doc->dump();
}

// An agent that names another address than the one it sends from is refused whole.
TEST(SflowE2E, AgentAddressOtherThanTheSenderIsRefused) {
  LoopbackCollector run(json{{"sampling_multiplier", 1}});
  ASSERT_TRUE(run.started()) << run.stderrText();
  Sender agent;
  ASSERT_TRUE(agent.bound());
  const Bytes d = Sflow{.Agent = 0x7F000002, .Sequence = 1}  // 127.0.0.2
                      .flow(synTo(0xC6336407, 1))
                      .build();
  ASSERT_TRUE(agent.send(run.port(), d));
  std::optional<json> doc = run.await([](const json& s) { return counter(s, "datagrams") >= 1; });
  ASSERT_TRUE(doc);
  EXPECT_EQ(counter(*doc, "decode_errors"), 1u);
  EXPECT_EQ(counter(*doc, "records"), 0u);
  EXPECT_EQ((*doc)["ready"], false);
  EXPECT_EQ((*doc)["not_ready"], json::array({kInvalid})) << doc->dump();
}

}  // namespace
}  // namespace halvex
