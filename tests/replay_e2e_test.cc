// halvex-replay against the live collector: the real collector on 127.0.0.1 receives NetFlow
// v5, NetFlow v9 and sFlow datagrams that raise alerts, while every document it writes is
// collected; a capture of the same datagrams at the same arrival times is then replayed with the
// collector's own configuration, and the replay's documents must be the collector's.
//
// "The same times". The collector stamps a datagram with its wall clock at receipt; a
// document's last_packet_ms gives that ms exactly when the datagram is the only one since
// the previous document, so the test sends one datagram per tick interval and waits for the
// document that shows it. The collector's ticks sit on a 250 ms monotonic grid that starts
// a few ms after started_ms (the Engine is made first), and each tick's generated_ms is the
// wall clock read when the tick is taken, a ms or two after its grid point. The replay is
// given the collector's started_ms (-start-ms) and the grid's origin as the documents show
// it (-tick-origin-ms: the least generated_ms - 250 k). A replayed document is then the
// collector's byte for byte, with two exceptions that are the tick's own reading of the
// clock and its cost: evaluation_us (always masked: it is the snapshot's real cost in
// either process) and, for a tick the collector took a ms or more after its grid point,
// generated_ms. Such a tick is compared with generated_ms masked, after checking that the
// two times fall in the same 250 ms bucket epoch (the peak windows end there) and on the
// same side of every ms threshold the document shows (exporter_silent). To keep both far
// from any boundary, the collector is started at a chosen phase of the wall clock (its
// grid then sits near the middle of an epoch) and datagrams are sent midway between ticks.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "testing/flow_datagrams.h"
#include "testing/pcap_writer.h"
#include "testing/sflow_builder.h"

namespace halvex {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr int64_t kTick = 250;
constexpr int64_t kMaxAgeMS = 2000;

int64_t nowMS() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t floorMod(int64_t a, int64_t m) { return ((a % m) + m) % m; }

// Sleeps until the wall clock is `phase` to `phase` + 9 ms past a multiple of 250 after
// `base` (a window, so a sleep that overshoots on a busy machine still lands in it).
void awaitPhase(int64_t base, int64_t phase) {
  while (floorMod(nowMS() - base - phase, kTick) >= 10) {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
}

// Every distinct document the collector writes, by generated_ms, as the exact bytes read.
class DocumentLog {
 public:
  explicit DocumentLog(std::string path) : path_(std::move(path)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const std::string text = slurp(path_);
        if (!text.empty() && json::accept(text)) {
          const json doc = json::parse(text);
          std::lock_guard<std::mutex> lock(mu_);
          docs_.emplace(doc["generated_ms"].get<int64_t>(), text);
        }
        std::this_thread::sleep_for(milliseconds(2));
      }
    });
  }
  ~DocumentLog() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::map<int64_t, std::string> docs() {
    std::lock_guard<std::mutex> lock(mu_);
    return docs_;
  }

 private:
  std::string path_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<int64_t, std::string> docs_;
  std::thread thread_;
};

// The document with the value of `key` (a number) replaced by 0.
std::string mask(std::string doc, const std::string& key) {
  const std::string k = "\"" + key + "\":";
  size_t at = doc.find(k);
  if (at == std::string::npos) return doc;
  at += k.size();
  size_t end = at;
  while (end < doc.size() &&
         (std::isdigit(static_cast<unsigned char>(doc[end])) || doc[end] == '-'))
    ++end;
  return doc.replace(at, end - at, "0");
}

struct Arrival {
  int64_t AtMS;
  Bytes Payload;
};

TEST(ReplayE2E, ReplayGivesTheCollectorsDocuments) {
  // The collector's grid then starts some 100-130 ms into an epoch.
  awaitPhase(0, 95);
  LoopbackCollector run(json{{"max_export_age_ms", kMaxAgeMS}});
  ASSERT_TRUE(run.started()) << run.stderrText();
  DocumentLog log(run.status());
  std::optional<json> first = readStatus(run.status());
  ASSERT_TRUE(first);
  const int64_t started = (*first)["started_ms"].get<int64_t>();
  const int64_t grid = (*first)["generated_ms"].get<int64_t>();

  Sender s;
  std::vector<Arrival> sent;
  uint32_t v5_seq = 0, v9_seq = 0, sflow_seq = 0, sample_seq = 0;
  constexpr uint32_t kDomain = 5;
  for (int i = 0; i < 14; ++i) {
    awaitPhase(grid, kTick / 2);
    const int64_t now = nowMS();
    Bytes p;
    if (i == 0) {
      p = v9Template(now, ++v9_seq, kDomain);
    } else {
      // Rising then falling bursts toward 198.51.100.0/24 (x10 sampling, over 5000 pps at
      // the top), a SYN flow toward 192.0.2.0/24 and one toward a network not allowed.
      const uint32_t packets = 250u * static_cast<uint32_t>(i < 8 ? i : 15 - i);
      const std::vector<BurstFlow> flows = {
          {ip("198.51.100.9"), packets}, {ip("192.0.2.40"), 120, 6, 0x02}, {ip("203.0.113.1"), 50}};
      if (i == 4 || i == 10) {
        // sFlow from the same address: samples carry no times of their own.
        Sflow d{.Agent = 0x7F000001, .Sequence = ++sflow_seq, .Uptime = 3'600'000};
        for (const BurstFlow& f : flows) {
          d.flow(SflowFlowSample{.Sequence = ++sample_seq, .SamplingRate = 400}.record(
              sampledIPv4Record({.Length = 500,
                                 .Protocol = f.Protocol,
                                 .Src = ip("192.0.2.200"),
                                 .Dst = f.Dst,
                                 .TCPFlags = f.TCPFlags})));
        }
        p = d.build();
      } else if (i % 2 == 1) {
        p = v5Burst(now - 150, v5_seq, flows);
        v5_seq += static_cast<uint32_t>(flows.size());
      } else {
        p = v9Burst(now - 150, ++v9_seq, kDomain, flows);
      }
    }
    ASSERT_TRUE(s.send(run.port(), p));
    const uint64_t n = sent.size() + 1;
    std::optional<json> doc =
        run.await([n](const json& d) { return counter(d, "datagrams") == n; }, milliseconds(2000));
    ASSERT_TRUE(doc);
    sent.push_back({(*doc)["last_packet_ms"].get<int64_t>(), p});
  }
  // Until the replay's last tick has passed in the collector too.
  const int64_t replay_end = sent.back().AtMS + kMaxAgeMS + 3000;
  ASSERT_TRUE(
      run.await([replay_end](const json& d) { return d["generated_ms"] > replay_end + 300; },
                milliseconds(kMaxAgeMS + 5000)));
  log.stop();
  const std::map<int64_t, std::string> live = log.docs();

  TempDir dir;
  {
    PcapWriter w(dir / "c.pcap", kLinkEthernet);
    for (const Arrival& a : sent) {
      w.add(a.AtMS * 1'000'000 + 400'000,
            ethernetFrame(ipv4Udp(ip("127.0.0.1"), 40000, ip("127.0.0.1"),
                                  static_cast<uint16_t>(run.port()), a.Payload)));
    }
    ASSERT_TRUE(w.close());
  }
  // The grid's origin: the collector's least-late tick shows it.
  int64_t origin = INT64_MAX;
  for (const auto& [g, text] : live) {
    const int64_t k = static_cast<int64_t>(std::llround(static_cast<double>(g - started) / kTick));
    origin = std::min(origin, g - kTick * k);
  }
  ASSERT_GE(origin, started);
  ASSERT_LT(origin - started, 100);

  const std::string config = run.status().substr(0, run.status().rfind('/')) + "/collector.json";
  const std::string cmd = std::string(HALVEX_REPLAY) + " -config " + config +
                          " --start-ms=" + std::to_string(started) + " --tick-origin-ms " +
                          std::to_string(origin) + " --status " + (dir / "docs") + " " +
                          (dir / "c.pcap") + " >" + (dir / "out") + " 2>" + (dir / "err");
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << slurp(dir / "err");
  const std::string out = slurp(dir / "out");

  size_t exact = 0, jittered = 0, with_alerts = 0;
  for (const auto& [g, text] : live) {
    const int64_t k = static_cast<int64_t>(std::llround(static_cast<double>(g - origin) / kTick));
    const int64_t t = origin + kTick * k;
    if (t > replay_end) continue;  // past the replay's last tick
    SCOPED_TRACE("generated_ms " + std::to_string(g));
    const std::string replayed = slurp(dir / ("docs/" + std::to_string(t) + ".json"));
    ASSERT_FALSE(replayed.empty()) << "no replayed document at " << t;
    if (g == t) {
      EXPECT_EQ(mask(replayed, "evaluation_us"), mask(text, "evaluation_us"));
      ++exact;
    } else {
      const json doc = json::parse(text);
      const int64_t last_packet = doc["last_packet_ms"].get<int64_t>();
      ASSERT_EQ(g / kTick, t / kTick) << "a tick late into the next bucket epoch";
      ASSERT_EQ(g - last_packet > 3000, t - last_packet > 3000);
      EXPECT_EQ(mask(mask(replayed, "evaluation_us"), "generated_ms"),
                mask(mask(text, "evaluation_us"), "generated_ms"));
      ++jittered;
    }
    if (text.find("\"alerts\":[]") == std::string::npos) ++with_alerts;
  }
  EXPECT_GE(exact + jittered, 20u) << "too few documents compared";
  EXPECT_GE(exact, 1u);
  EXPECT_GE(with_alerts, 3u) << "the traffic should have raised alerts";
  std::printf("compared %zu documents (%zu with generated_ms masked), %zu with alerts\n",
              exact + jittered, jittered, with_alerts);

  // The timeline: 198.51.100.0/24 over its total packet rate, once, ended.
  EXPECT_NE(out.find("prefix=198.51.100.0/24 category=total peak_pps="), std::string::npos) << out;
  EXPECT_EQ(out.find("end=open"), std::string::npos) << out;
  EXPECT_NE(out.find("summary frames=14 used=14 skipped=0"), std::string::npos) << out;
  EXPECT_NE(out.find("summary datagrams=14 records=39 accepted=26 decode_errors=0 duplicates=0 "
                     "unknown_templates=0 filtered=13"),
            std::string::npos)
      << out;
}

// What an operator sees from the binary when it cannot replay: the exit status and one
// message (with the usage after a wrong command line).
TEST(ReplayE2E, ExitStatusAndMessages) {
  TempDir dir;
  spit(dir / "c.json", R"({"listen": [":2055"], "exporters": ["192.0.2.1"],
    "threshold_pps": 1000, "max_prefixes": 10, "max_export_age_ms": 1000,
    "max_flow_duration_ms": 1000})");
  spit(dir / "bad.json", R"({"listen": [":2055"], "exporters": ["192.0.2.1"]})");
  spit(dir / "not.pcap", "not a capture");
  {
    PcapWriter w(dir / "empty.pcap", kLinkEthernet);
    ASSERT_TRUE(w.close());
    PcapWriter other(dir / "other.pcap", kLinkEthernet);
    other.add(1'765'202'400'000'000'000,
              ethernetFrame(ipv4Udp(ip("192.0.2.1"), 9, ip("192.0.2.2"), 9999, Bytes{1})));
    ASSERT_TRUE(other.close());
  }
  struct Case {
    const char* name;
    std::string args;
    int status;
    std::string err_first_line;
  };
  const Case kCases[] = {
      {"help", "--help", 0, ""},
      {"no config", dir / "empty.pcap", 2, "halvex-replay: -config is required"},
      {"unknown option", "-config c -check x", 2,
       "halvex-replay: flag provided but not defined: -check"},
      {"refused configuration", "-config " + (dir / "bad.json") + " " + (dir / "empty.pcap"), 1,
       "halvex-replay: at least one positive threshold is required"},
      {"not a capture", "-config " + (dir / "c.json") + " " + (dir / "not.pcap"), 1,
       "halvex-replay: open " + (dir / "not.pcap") + ": unknown file format"},
      {"nothing toward the port", "-config " + (dir / "c.json") + " " + (dir / "other.pcap"), 0,
       "halvex-replay: " + (dir / "other.pcap") +
           ": no datagram replayed: see the skipped_ counts for the ports, exporters and time "
           "window"},
      {"empty capture", "-config " + (dir / "c.json") + " " + (dir / "empty.pcap"), 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string cmd =
        std::string(HALVEX_REPLAY) + " " + c.args + " >" + (dir / "out") + " 2>" + (dir / "err");
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), c.status);
    const std::vector<std::string> err = lines(slurp(dir / "err"));
    if (c.err_first_line.empty()) {
      EXPECT_TRUE(err.empty()) << slurp(dir / "err");
    } else {
      ASSERT_FALSE(err.empty());
      EXPECT_EQ(err[0], c.err_first_line);
      EXPECT_EQ(err.size() > 1, c.status == 2) << "the usage follows a command-line complaint only";
    }
  }
  EXPECT_NE(slurp(dir / "out").find("summary frames=0 used=0 skipped=0 "), std::string::npos);
}

}  // namespace
}  // namespace halvex
