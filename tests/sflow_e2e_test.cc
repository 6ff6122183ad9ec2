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

constexpr double kThresholdPPS = 5000;
constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1
constexpr uint32_t kRate = 3000;
constexpr char kInvalid[] = "telemetry_incomplete_or_invalid";

// A UDP socket bound to 127.0.0.1 that sends to 127.0.0.1.
class Sender {
 public:
  Sender() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Sender() { close(fd_); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  bool bound() const { return bound_; }
  bool send(int port, const Bytes& b) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kLoopback);
    to.sin_port = htons(static_cast<uint16_t>(port));
    return sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(b.size());
  }

 private:
  int fd_;
  bool bound_ = false;
};

uint64_t counter(const json& doc, const char* key) {
  return doc.at("counters").at(key).get<uint64_t>();
}

// One collector on 127.0.0.1 with a free port, hearing only 127.0.0.1.
class SflowRun {
 public:
  SflowRun() {
    for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
      port_ = freePort();
      const json config = {
          {"listen", {"127.0.0.1:" + std::to_string(port_)}},
          {"exporters", {"127.0.0.1"}},
          {"allowed_networks", {"192.0.2.0/24", "198.51.100.0/24"}},
          {"threshold_pps", kThresholdPPS},
          {"sampling_multiplier", 1},
          {"ingress_only_confirmed", true},
          {"max_export_age_ms", 4000},
          {"max_flow_duration_ms", 4000},
          {"max_prefixes", 1000},
          {"status_path", status()},
      };
      spit(dir_ / "collector.json", config.dump());
      collector_.emplace(dir_.path(), std::vector<std::string>{"-config", dir_ / "collector.json"});
      started_ = pollStatus(
                     status(), [](const json&) { return true; }, milliseconds(3000))
                     .has_value();
      if (!started_) collector_.reset();
    }
  }

  bool started() const { return started_; }
  int port() const { return port_; }
  std::string status() const { return dir_ / "status.json"; }
  std::string stderrText() const { return collector_ ? collector_->stderrText() : ""; }

  std::optional<json> await(const std::function<bool(const json&)>& done) {
    json last;
    std::optional<json> doc = pollStatus(status(), done, milliseconds(5000), &last);
    if (!doc) ADD_FAILURE() << "no such status document; last: " << last.dump();
    return doc;
  }

 private:
  TempDir dir_;
  int port_ = 0;
  bool started_ = false;
  std::optional<Collector> collector_;
};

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
  SflowRun run;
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
  SflowRun run;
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
