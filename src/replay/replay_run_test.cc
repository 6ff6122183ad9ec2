// The replay of a small capture against the same datagrams fed by hand to an Engine with
// the daemon's tick steps: the documents must be the same, byte for byte, except
// evaluation_us (the replay measures the snapshot's real cost).
#include "replay/replay_run.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "main_loop.h"
#include "platform.h"
#include "status_writer.h"
#include "testing/fake_platform.h"
#include "testing/flow_datagrams.h"
#include "testing/pcap_writer.h"

namespace halvex {
namespace {

constexpr int64_t kT0 = 1'765'000'000'000;  // an epoch boundary
constexpr uint16_t kPort = 2055;

struct Sent {
  int64_t AtNS;
  uint32_t Src;
  Bytes Payload;
};

Config replayConfig() {
  Result<Config> c = decodeConfig(R"({
    "listen": [":2055"], "exporters": ["192.0.2.1"], "threshold_pps": 5000,
    "sampling_multiplier": 10, "ingress_only_confirmed": true,
    "allowed_networks": ["198.51.100.0/24", "203.0.113.0/24"], "max_prefixes": 100,
    "max_export_age_ms": 2000, "max_flow_duration_ms": 4000, "status_path": "s.json"})");
  EXPECT_TRUE(c.ok());
  return c.value();
}

class TempDirectory {
 public:
  TempDirectory() {
    char tmpl[] = "/tmp/replay_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDirectory() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Documents with evaluation_us set to 0, as they are written.
std::string encodeMasked(Status st) {
  st.TickUS = 0;
  Result<std::string> text = encodeStatus(st);
  EXPECT_TRUE(text.ok());
  return text.ok() ? text.value() : "";
}

std::string maskCost(std::string doc) {
  const std::string key = "\"evaluation_us\":";
  size_t at = doc.find(key);
  if (at == std::string::npos) return doc;
  at += key.size();
  size_t end = at;
  while (end < doc.size() && doc[end] >= '0' && doc[end] <= '9') ++end;
  return doc.replace(at, end - at, "0");
}

std::string slurpFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

// `networks_file`: the allowed networks come from a file (re-read on the ticks' schedule)
// instead of the configuration.
void expectHandDrivenDocuments(bool networks_file) {
  TempDirectory dir;
  Config c = replayConfig();
  const std::string networks = R"(["198.51.100.0/24", "203.0.113.0/24"])";
  if (networks_file) {
    c.Networks.clear();
    c.AllowedPath = dir / "allowed.json";
    std::FILE* f = std::fopen(c.AllowedPath.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(networks.c_str(), f);
    std::fclose(f);
  }
  // v9 template, then v5 and v9 bursts toward two /24s, one from a source that is not an
  // exporter, a datagram exactly at a tick (it goes before the tick) and a quiet gap.
  const uint32_t exporter = ip("192.0.2.1");
  std::vector<Sent> sent;
  auto at = [](int64_t ms, int64_t us) { return ms * 1'000'000 + us * 1000; };
  sent.push_back({at(kT0 + 10, 5), exporter, v9Template(kT0, 1, 7)});
  uint32_t v5_seq = 0, v9_seq = 1;
  for (int i = 0; i < 12; ++i) {
    const int64_t ms = kT0 + 40 + i * 150;
    const std::vector<BurstFlow> flows = {{ip("198.51.100.9"), 900u + 100u * i},
                                          {ip("203.0.113.4"), 200, 6, 0x02}};
    if (i % 2 == 0) {
      sent.push_back({at(ms, 999), exporter, v5Burst(ms - 200, v5_seq, flows)});
      v5_seq += 2;
    } else {
      sent.push_back({at(ms, 0), exporter, v9Burst(ms - 200, ++v9_seq, 7, flows)});
    }
  }
  sent.push_back(
      {at(kT0 + 2000, 0), exporter, v5Burst(kT0 + 1900, v5_seq, {{ip("198.51.100.1"), 5000}})});
  sent.push_back(
      {at(kT0 + 2100, 0), ip("192.0.2.99"), v5Burst(kT0 + 2000, 0, {{ip("198.51.100.1"), 5000}})});
  sent.push_back(
      {at(kT0 + 9000, 0), exporter, v5Burst(kT0 + 8900, v5_seq + 1, {{ip("203.0.113.1"), 9000}})});

  {
    PcapWriter w(dir / "c.pcap", kLinkEthernet);
    for (const Sent& s : sent) {
      w.add(s.AtNS, ethernetFrame(ipv4Udp(s.Src, 50000, ip("192.0.2.250"), kPort, s.Payload)));
    }
    ASSERT_TRUE(w.close());
  }

  ReplayOptions o;
  o.CapturePath = dir / "c.pcap";
  o.StatusDir = dir / "docs";
  Result<ReplayStats> r = runReplay(c, o);
  ASSERT_TRUE(r.ok()) << r.error().message;

  // By hand: the engine started at the first datagram, ticks every 250 ms after it, each
  // datagram decoded after the ticks before its ms.
  FakePlatform fake;
  const int64_t start = kT0 + 10;
  fake.wall_ms = start;
  if (networks_file) fake.files[c.AllowedPath] = networks;
  fake.monotonic_ns = sent[0].AtNS;
  std::unique_ptr<Engine> e = New(c, fake.platform());
  ReloadSchedule reload;
  std::vector<std::string> want;
  int64_t next_tick = start + 250;
  auto tickTo = [&](int64_t limit_ms, bool inclusive) {
    while (next_tick < limit_ms || (inclusive && next_tick == limit_ms)) {
      fake.monotonic_ns = next_tick * 1'000'000;
      want.push_back(encodeMasked(tickEngine(e.get(), &reload, next_tick)));
      next_tick += 250;
    }
  };
  int64_t last = 0;
  for (const Sent& s : sent) {
    if (s.Src != exporter) continue;
    const int64_t ms = s.AtNS / 1'000'000;
    tickTo(ms, false);
    fake.monotonic_ns = s.AtNS;
    e->decode(s.Payload, "192.0.2.1", ms);
    last = ms;
  }
  tickTo(last + c.MaxAgeMS + kTailMS, true);

  std::map<std::string, std::string> files;  // sorted by name: in time order
  for (const auto& entry : std::filesystem::directory_iterator(dir / "docs")) {
    files[entry.path().filename().string()] = slurpFile(entry.path().string());
  }
  ASSERT_EQ(files.size(), want.size());
  size_t i = 0;
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(maskCost(text), want[i]);
    ++i;
  }

  const ReplayStats& s = r.value();
  EXPECT_EQ(s.Frames, sent.size());
  EXPECT_EQ(s.Used, sent.size() - 1);
  EXPECT_EQ(s.Skipped[static_cast<size_t>(Skip::kExporter)], 1u);
  EXPECT_EQ(s.Ticks, want.size());
  EXPECT_EQ(s.Documents, want.size());
  EXPECT_EQ(s.Counts.Datagrams, sent.size() - 1);
  EXPECT_EQ(s.Counts.DecodeErrors, 0u);
  EXPECT_EQ(s.Counts.UnknownTemplates, 0u);
  EXPECT_EQ(s.Counts.Accepted, e->Counts.Accepted);
  ASSERT_FALSE(s.Spans.empty());
  // The first alert: 198.51.100.0/24 over 5000 pps.
  EXPECT_EQ(address(s.Spans[0].Prefix), "198.51.100.0/24");
  EXPECT_EQ(s.Spans[0].Category, "total");
  EXPECT_FALSE(s.Spans[0].Open);
  for (const AlertSpan& span : s.Spans) EXPECT_GT(span.PeakRate, 5000);
}

TEST(ReplayRun, GivesTheDocumentsOfTheEngineDrivenByHand) {
  {
    SCOPED_TRACE("allowed networks in the configuration");
    expectHandDrivenDocuments(false);
  }
  {
    SCOPED_TRACE("allowed networks from a file");
    expectHandDrivenDocuments(true);
  }
}

// The same capture replayed without documents leaves out idle ticks yet finds the same
// alerts.
TEST(ReplayRun, IdleTicksLeftOutChangeNoAlert) {
  const Config c = replayConfig();
  const uint32_t exporter = ip("192.0.2.1");
  TempDirectory dir;
  {
    PcapWriter w(dir / "c.pcap", kLinkEthernet);
    for (int64_t ms : {kT0, kT0 + 600'000}) {
      for (int i = 0; i < 4; ++i) {
        const Bytes p = v5Burst(ms + i * 200 - 100, static_cast<uint32_t>(ms / 1000 + i),
                                {{ip("198.51.100.9"), 4000}});
        w.add((ms + i * 200) * 1'000'000, ethernetFrame(ipv4Udp(exporter, 1, 2, kPort, p)));
      }
    }
    ASSERT_TRUE(w.close());
  }
  ReplayOptions o;
  o.CapturePath = dir / "c.pcap";
  Result<ReplayStats> quick = runReplay(c, o);
  o.StatusDir = dir / "docs";
  Result<ReplayStats> full = runReplay(c, o);
  ASSERT_TRUE(quick.ok() && full.ok());
  EXPECT_GT(quick.value().IdleTicksSkipped, 2000u);
  EXPECT_EQ(full.value().IdleTicksSkipped, 0u);
  EXPECT_EQ(quick.value().Ticks + quick.value().IdleTicksSkipped, full.value().Ticks);
  ASSERT_EQ(quick.value().Spans.size(), 2u);
  ASSERT_EQ(full.value().Spans.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(formatSpan(quick.value().Spans[i]), formatSpan(full.value().Spans[i]));
  }
}

}  // namespace
}  // namespace halvex
