// End-to-end NetFlow v5: real datagrams from 127.0.0.x to the real collector on 127.0.0.1,
// checked in its real status file. The datagrams carry current times (export seconds from
// the wall clock, each record's Last at the header's uptime), so their flows are admitted.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "testing/packet_builders.h"

namespace halvex {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr uint32_t kMultiplier = kLoopbackMultiplier;
constexpr double kThresholdPPS = kLoopbackThresholdPPS;
constexpr uint32_t kUptime = 3'600'000;  // the exporter has been up for an hour
constexpr char kInvalid[] = "telemetry_incomplete_or_invalid";

int64_t wallMS() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A datagram whose records all ended at the last whole second of the wall clock and
// lasted exactly one second, so each is admitted and spread over four whole buckets; the
// end in ms is `EndMS`.
struct Fresh {
  V5 v5;
  int64_t EndMS = 0;
};
Fresh fresh(uint32_t sequence = 0) {
  Fresh f;
  f.v5.Uptime = kUptime;
  f.v5.ExportSecs = static_cast<uint32_t>(wallMS() / 1000);
  f.v5.Sequence = sequence;
  f.EndMS = int64_t{f.v5.ExportSecs} * 1000;
  return f;
}
V5Flow flowTo(const char* dst, uint32_t packets) {
  return {.Dst = ip(dst),
          .Packets = packets,
          .Octets = packets * 100,
          .First = kUptime - 1000,
          .Last = kUptime,
          .Protocol = 17};
}

// A UDP socket bound to `from` (any 127.0.0.x) that sends to 127.0.0.1.
// The kernel's view of the UDP socket bound to 127.0.0.1:`port`: bytes waiting in its
// receive queue and datagrams dropped from it, from /proc/net/udp.
struct SocketQueue {
  uint64_t Queued = 0;
  uint64_t Drops = 0;
};
std::optional<SocketQueue> kernelQueue(int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream in("/proc/net/udp");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string slot, addr, remote, state, queues, timer, retransmits, uid, timeout, inode, ref,
        pointer;
    uint64_t drops = 0;
    if (!(f >> slot >> addr >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode >> ref >> pointer >> drops) ||
        addr != local) {
      continue;
    }
    // tx_queue:rx_queue, both in hex
    return SocketQueue{.Queued = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16),
                       .Drops = drops};
  }
  return std::nullopt;
}

// True once every thread of `pid` is in the stopped state.
bool allThreadsStopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (d == nullptr) return false;
  bool stopped = true;
  int seen = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ++seen;
    std::string stat = slurp(tasks + "/" + e->d_name + "/stat");
    size_t paren = stat.rfind(')');
    // "pid (comm) S ...": the state letter follows the command name
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'T') {
      stopped = false;
    }
  }
  closedir(d);
  return stopped && seen > 0;
}

// Waits for a ready document after one fresh datagram from 127.0.0.1.
std::optional<json> awaitReady(LoopbackCollector& run, const Sender& local) {
  Fresh f = fresh(1);
  f.v5.flow(flowTo("192.0.2.10", 1));
  EXPECT_TRUE(local.send(run.port(), f.v5.build()));
  return run.await([](const json& d) { return d.at("ready") == true; });
}

TEST(NetflowE2E, CountsRecordsOfListedExportersOnly) {
  LoopbackCollector run;
  ASSERT_TRUE(run.started()) << run.stderrText();
  Sender stranger("127.0.0.2");
  Sender local;
  ASSERT_TRUE(stranger.bound());

  // Sent first, so read first: once the listed exporter's datagram is counted, the others
  // have been read and dropped.
  for (uint32_t seq = 0; seq < 3; ++seq) {
    Fresh f = fresh(seq);
    f.v5.flow(flowTo("192.0.2.1", 7)).flow(flowTo("198.51.100.1", 7));
    ASSERT_TRUE(stranger.send(run.port(), f.v5.build()));
  }
  Fresh f = fresh();
  f.v5.flow(flowTo("192.0.2.1", 5))
      .flow(flowTo("198.51.100.1", 5))
      .flow(flowTo("203.0.113.1", 5));  // not an allowed network
  ASSERT_TRUE(local.send(run.port(), f.v5.build()));

  std::optional<json> doc = run.await([](const json& d) { return counter(d, "records") >= 3; });
  ASSERT_TRUE(doc);
  EXPECT_EQ(counter(*doc, "datagrams"), 1u);
  EXPECT_EQ(counter(*doc, "records"), 3u);
  EXPECT_EQ(counter(*doc, "accepted_records"), 2u);
  EXPECT_EQ(counter(*doc, "filtered_records"), 1u);
  EXPECT_EQ(counter(*doc, "decode_errors"), 0u);
  EXPECT_EQ(counter(*doc, "duplicate_datagrams"), 0u);
  EXPECT_EQ((*doc)["prefixes_tracked"], 2);
  EXPECT_GE((*doc)["last_packet_ms"].get<int64_t>(), f.EndMS);
  EXPECT_EQ((*doc)["ready"], true) << doc->dump();
}

// The same bytes again within 10 s are dropped as a repeat: no flows, no telemetry issue.
TEST(NetflowE2E, RepeatedDatagramIsADuplicate) {
  LoopbackCollector run;
  ASSERT_TRUE(run.started()) << run.stderrText();
  Sender local;
  Fresh f = fresh(1);
  f.v5.flow(flowTo("192.0.2.1", 5)).flow(flowTo("198.51.100.1", 5));
  const Bytes first = f.v5.build();
  ASSERT_TRUE(local.send(run.port(), first));
  ASSERT_TRUE(run.await([](const json& d) { return counter(d, "accepted_records") == 2; }));

  ASSERT_TRUE(local.send(run.port(), first));
  f.v5.Sequence = 2;  // one field changed: new bytes, decoded again
  ASSERT_TRUE(local.send(run.port(), f.v5.build()));
  std::optional<json> doc = run.await([](const json& d) { return counter(d, "datagrams") >= 3; });
  ASSERT_TRUE(doc);
  EXPECT_EQ(counter(*doc, "datagrams"), 3u);
  EXPECT_EQ(counter(*doc, "duplicate_datagrams"), 1u);
  EXPECT_EQ(counter(*doc, "records"), 4u);
  EXPECT_EQ(counter(*doc, "accepted_records"), 4u);
  EXPECT_EQ((*doc)["ready"], true) << doc->dump();
}

// Each row is a valid datagram with one thing broken, sent to a collector that was ready.
TEST(NetflowE2E, MalformedDatagramIsADecodeErrorAndMakesTheTelemetryInvalid) {
  struct Case {
    const char* name;
    void (*damage)(Bytes&);
  };
  const Case kCases[] = {
      {"shorter than 16 bytes", [](Bytes& b) { b.resize(15); }},
      {"one byte past 24 + 48n", [](Bytes& b) { b.push_back(0); }},
      {"count says 2, one record", [](Bytes& b) { putU16(b, 2, 2); }},
      {"unknown version 7", [](Bytes& b) { putU16(b, 0, 7); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LoopbackCollector run;
    ASSERT_TRUE(run.started()) << run.stderrText();
    Sender local;
    ASSERT_TRUE(awaitReady(run, local));

    Fresh f = fresh(2);
    f.v5.flow(flowTo("192.0.2.1", 5));
    Bytes b = f.v5.build();
    c.damage(b);
    ASSERT_TRUE(local.send(run.port(), b));
    std::optional<json> doc =
        run.await([](const json& d) { return counter(d, "decode_errors") >= 1; });
    ASSERT_TRUE(doc);
    EXPECT_EQ(counter(*doc, "decode_errors"), 1u);
    EXPECT_EQ(counter(*doc, "datagrams"), 2u);
    EXPECT_EQ(counter(*doc, "records"), 1u);  // the first datagram's only
    EXPECT_EQ((*doc)["ready"], false);
    EXPECT_EQ((*doc)["not_ready"], json::array({kInvalid}));
  }
}

// The interval stated in the header (its low 14 bits) is reported, the last one winning;
// one that differs from the configured multiplier is counted and makes the telemetry
// invalid, and its records are still accounted.
TEST(NetflowE2E, ReportsTheStatedSamplingIntervalAndCountsAMismatch) {
  LoopbackCollector run;  // sampling_multiplier 10
  ASSERT_TRUE(run.started()) << run.stderrText();
  Sender local;
  struct Step {
    const char* name;
    uint16_t sampling;
    uint64_t observed;
    uint64_t mismatches;
  };
  // In this order: the issue of a mismatch lasts 10 s, so it comes last.
  const Step kSteps[] = {
      {"interval 10 in random mode", 0x400A, 10, 0},
      {"mode bits only: nothing stated", 0x4000, 10, 0},
      {"interval 50 in another mode", 0x8032, 50, 1},
  };
  uint64_t sent = 0;
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    Fresh f = fresh(static_cast<uint32_t>(sent));
    f.v5.Sampling = s.sampling;
    f.v5.flow(flowTo("192.0.2.1", 5));
    ASSERT_TRUE(local.send(run.port(), f.v5.build()));
    ++sent;
    std::optional<json> doc =
        run.await([sent](const json& d) { return counter(d, "datagrams") >= sent; });
    ASSERT_TRUE(doc);
    EXPECT_EQ(counter(*doc, "datagrams"), sent);
    EXPECT_EQ(counter(*doc, "last_exported_sampling_interval"), s.observed);
    EXPECT_EQ(counter(*doc, "sampling_mismatch"), s.mismatches);
    EXPECT_EQ(counter(*doc, "accepted_records"), sent);
    EXPECT_EQ(hasReason(*doc, kInvalid), s.mismatches > 0) << doc->dump();
  }
}

// With multiplier 10, two flows of 300 packets to 198.51.100.0/24, each lasting one second
// over four whole buckets, make exactly 6000 packets in the window that ends with them:
// above the 5000 threshold. 192.0.2.0/24 gets 1000 and raises nothing.
TEST(NetflowE2E, BusiestPrefixAboveThresholdRaisesATotalAlert) {
  LoopbackCollector run;
  ASSERT_TRUE(run.started()) << run.stderrText();
  Sender local;
  Fresh f = fresh();
  f.v5.flow(flowTo("198.51.100.7", 300))
      .flow(flowTo("192.0.2.1", 100))
      .flow(flowTo("198.51.100.9", 300))
      .flow(flowTo("203.0.113.1", 100000));  // not allowed: never counted
  ASSERT_TRUE(local.send(run.port(), f.v5.build()));

  std::optional<json> doc =
      run.await([](const json& d) { return counter(d, "accepted_records") >= 3; });
  ASSERT_TRUE(doc);
  EXPECT_EQ(counter(*doc, "accepted_records"), 3u);
  EXPECT_EQ(counter(*doc, "filtered_records"), 1u);
  EXPECT_EQ((*doc)["prefixes_tracked"], 2);
  EXPECT_EQ((*doc)["peak_pps"], 6000);
  EXPECT_EQ((*doc)["peak_prefix"], "198.51.100.0/24");
  const json alert = {{"category", "total"},
                      {"threshold_pps", kThresholdPPS},
                      {"prefix", "198.51.100.0/24"},
                      {"pps", 6000},
                      {"window_end_ms", f.EndMS}};
  EXPECT_EQ((*doc)["alerts"], json::array({alert})) << doc->dump();
}

// A collector that hears its exporter at least every 3 s, with every setting in order and
// nothing wrong in the telemetry, is ready and stays ready.
TEST(NetflowE2E, ReadyWhileTrafficKeepsArriving) {
  LoopbackCollector run;
  ASSERT_TRUE(run.started()) << run.stderrText();
  std::optional<json> before = readStatus(run.status());
  ASSERT_TRUE(before);
  EXPECT_EQ((*before)["not_ready"], json::array({"exporter_silent"}));

  Sender local;
  uint32_t seq = 0;
  auto sendOne = [&] {
    Fresh f = fresh(++seq);
    f.v5.flow(flowTo("192.0.2.1", 5));
    return local.send(run.port(), f.v5.build());
  };
  std::vector<json> ready_docs;
  bool became_ready = false;
  const auto start = HarnessClock::now();
  // Up to 4 s: become ready, then hold for six more documents while traffic goes on.
  while (HarnessClock::now() - start < milliseconds(4000) && ready_docs.size() < 6) {
    ASSERT_TRUE(sendOne());
    std::optional<json> doc = readStatus(run.status());
    ASSERT_TRUE(doc);
    if ((*doc)["ready"] == true) became_ready = true;
    if (became_ready &&
        (ready_docs.empty() || ready_docs.back()["generated_ms"] != (*doc)["generated_ms"])) {
      ready_docs.push_back(*doc);
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_GE(ready_docs.size(), 6u) << run.stderrText();
  for (const json& d : ready_docs) {
    EXPECT_EQ(d["ready"], true) << d.dump();
    EXPECT_EQ(d["not_ready"], json::array()) << d.dump();
    EXPECT_LE(d["generated_ms"].get<int64_t>() - d["last_packet_ms"].get<int64_t>(), 3000);
    EXPECT_EQ(counter(d, "decode_errors"), 0u);
  }
}

// Datagrams that the kernel drops from the collector's full socket are reported with the
// kernel's own count, and make the telemetry invalid.
TEST(NetflowE2E, KernelDropsAreReportedAndMakeTheTelemetryInvalid) {
  LoopbackCollector run;
  ASSERT_TRUE(run.started()) << run.stderrText();
  Sender local;
  ASSERT_TRUE(awaitReady(run, local));

  const pid_t pid = run.collector().pid();
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  const auto stop_start = HarnessClock::now();
  while (!allThreadsStopped(pid) && HarnessClock::now() - stop_start < milliseconds(2000)) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(allThreadsStopped(pid));

  // 30 records: 1464 bytes, all alike, so the collector later drops them as repeats. The
  // socket's buffer is at most twice net.core.rmem_max; the flood stops as soon as the
  // kernel reports a drop, after 200,000 datagrams or after 3 s.
  Fresh big = fresh(7);
  for (int i = 0; i < 30; ++i) big.v5.flow(flowTo("203.0.113.1", 1));
  const Bytes flood = big.v5.build();
  ASSERT_EQ(flood.size(), 1464u);
  Sender flooder;
  const auto flood_start = HarnessClock::now();
  uint64_t kernel_drops = 0;
  uint64_t sent = 0;
  for (int i = 0; i < 200'000 && kernel_drops == 0; ++i) {
    sent += flooder.send(run.port(), flood, MSG_DONTWAIT);  // a full send buffer only slows us
    if (i % 512 == 511) {
      std::optional<SocketQueue> q = kernelQueue(run.port());
      ASSERT_TRUE(q);
      kernel_drops = q->Drops;
      if (HarnessClock::now() - flood_start > milliseconds(3000)) break;
    }
  }
  ASSERT_GT(kernel_drops, 0u) << "the flood did not overflow the socket";
  ASSERT_EQ(kill(pid, SIGCONT), 0);

  // The kernel hands the drop count out with each datagram, as it stood when that
  // datagram was queued; the queued flood predates the drops. So once the queue is
  // drained, one more datagram brings the final count. It comes from 127.0.0.2: a source
  // that is not an exporter is not counted as a datagram, but its drop count is taken.
  std::optional<SocketQueue> q;
  const auto drain_start = HarnessClock::now();
  while ((q = kernelQueue(run.port())) && q->Queued > 0 &&
         HarnessClock::now() - drain_start < milliseconds(5000)) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(q);
  ASSERT_EQ(q->Queued, 0u) << "the collector did not drain its socket";
  const uint64_t drops = q->Drops;
  Sender stranger("127.0.0.2");
  Fresh probe = fresh(8);
  probe.v5.flow(flowTo("192.0.2.1", 1));
  ASSERT_TRUE(stranger.send(run.port(), probe.v5.build()));

  // Every datagram sent is accounted for: counted by the collector (the first one and the
  // flood that was queued), lost from its own queue, or dropped by the kernel.
  const uint64_t received = 1 + sent - drops;
  std::optional<json> doc = run.await([drops, received](const json& d) {
    return d.at("socket_drops") == drops &&
           counter(d, "datagrams") + d.at("queue_drops").get<uint64_t>() == received;
  });
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["ready"], false);
  EXPECT_TRUE(hasReason(*doc, kInvalid)) << doc->dump();

  // A datagram from the exporter, read after the stranger's: once it is counted, the
  // stranger's has been dealt with too, and it left no count.
  const uint64_t records = counter(*doc, "records");
  ASSERT_TRUE(local.send(run.port(), probe.v5.build()));
  doc = run.await([records](const json& d) { return counter(d, "records") > records; });
  ASSERT_TRUE(doc);
  EXPECT_EQ(counter(*doc, "datagrams") + (*doc)["queue_drops"].get<uint64_t>(), received + 1);
  EXPECT_EQ((*doc)["socket_drops"], drops);
}

}  // namespace
}  // namespace halvex
