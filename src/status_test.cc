/*
 * Tests Engine::snapshot on a FakePlatform. It covers which readiness reasons the document lists
 * and in what order, and how a change in either drop counter keeps the engine not ready for ten
 * seconds. It also checks that counters and times are copied by value, which configured threshold
 * tables are echoed under which schema, and how the evaluation time is measured. Each test builds
 * its own engine through newEngine and sets LastPacket, BadUntil or the drop counters directly
 * before calling snapshot.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "engine.h"
#include "testing/fake_platform.h"

namespace halvex {
namespace {

// A wall-clock base in ms; every test time is an offset from it, so now - LastPacket stays small.
constexpr int64_t kT0 = 1'700'000'000'000;

// Meets every readiness condition that the configuration decides.
Config readyConfig() {
  Config c;
  c.Threshold = 1000;
  // Sampling 0 would add sampling_multiplier_unknown and an unconfirmed direction would add
  // ingress_only_not_confirmed, so both are set to pass.
  c.Sampling = 1;
  c.DirectionConfirmed = true;
  return c;
}

// With networks set, one /8 goes into Nets, which clears allowed_networks_missing; without it
// snapshot lists that reason every time.
std::unique_ptr<Engine> newEngine(const Config& c, FakePlatform& fake, bool networks) {
  auto e = New(c, fake.platform());
  if (networks) e->Nets.push_back(IPv4Prefix{0x0A000000u, 8});
  return e;
}

TEST(Snapshot, ReadinessReasonsInTheirFixedOrder) {
  using R = std::vector<std::string_view>;
  constexpr int64_t kNow = kT0 + 60'000;
  struct Case {
    const char* name;
    uint64_t sampling;
    bool confirmed;
    bool networks;
    int64_t last_packet;
    std::optional<int64_t> bad_until;  // nullopt: no issue ever marked
    R want;
  };
  // Expected reasons follow the order snapshot pushes them. The exporter check is strict: 3000 ms
  // since the last datagram is not silent, while 3001 is. A last_packet of 0 is 60 s plus kT0 in
  // the past, so it is silent. The issue ends at now == BadUntil because the test is now <
  // BadUntil.
  const Case kCases[] = {
      {"fresh process, nothing configured", 0, false, false, 0, std::nullopt,
       R{kReasonSamplingUnknown, kReasonIngressNotConfirmed, kReasonNetworksMissing,
         kReasonExporterSilent}},
      {"all met", 1, true, true, kNow - 10, std::nullopt, R{}},
      {"3000 ms since the last datagram is not silent", 1, true, true, kNow - 3000, std::nullopt,
       R{}},
      {"3001 ms is", 1, true, true, kNow - 3001, std::nullopt, R{kReasonExporterSilent}},
      {"issue still running", 1, true, true, kNow, kNow + 1, R{kReasonIncomplete}},
      {"issue over at BadUntil", 1, true, true, kNow, kNow, R{}},
      {"every reason", 0, false, false, kNow - 5000, kNow + 5000,
       R{kReasonSamplingUnknown, kReasonIngressNotConfirmed, kReasonNetworksMissing,
         kReasonExporterSilent, kReasonIncomplete}},
      {"only the sampling multiplier", 0, true, true, kNow, std::nullopt,
       R{kReasonSamplingUnknown}},
      {"only ingress not confirmed", 1, false, true, kNow, std::nullopt,
       R{kReasonIngressNotConfirmed}},
      {"only networks", 1, true, false, kNow, std::nullopt, R{kReasonNetworksMissing}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    Config cfg = readyConfig();
    cfg.Sampling = c.sampling;
    cfg.DirectionConfirmed = c.confirmed;
    auto e = newEngine(cfg, fake, c.networks);
    e->LastPacket = c.last_packet;
    // nullopt leaves BadUntil as the engine was built with it.
    if (c.bad_until) e->BadUntil = *c.bad_until;
    Status st = e->snapshot(kNow);
    EXPECT_EQ(st.Reasons, c.want);
    // Ready is exactly Reasons.empty(), because snapshot settles it before walking the prefixes.
    EXPECT_EQ(st.Ready, c.want.empty());
  }
}

TEST(Snapshot, ChangedDropCountersMarkAnIssueForTenSeconds) {
  FakePlatform fake;
  auto e = newEngine(readyConfig(), fake, true);
  int64_t now = kT0 + 1000;
  e->LastPacket = now;
  // Both drop counters are still 0 here, and the snapshot being ready shows that this zero sum
  // matches LastDrops as built, so no issue is marked.
  EXPECT_TRUE(e->snapshot(now).Ready);

  // The sum q + k goes from 0 to 2 and differs from LastDrops, so snapshot calls issue(now) and
  // stores 2; the test expects issue to set BadUntil to now + 10000.
  e->QueueDrops += 2;
  Status st = e->snapshot(now);
  EXPECT_EQ(st.QueueDrops, 2u);
  EXPECT_EQ(e->LastDrops, 2u);
  EXPECT_EQ(e->BadUntil, now + 10'000);
  EXPECT_EQ(st.Reasons, std::vector<std::string_view>{kReasonIncomplete});

  // Unchanged counters mark nothing more: the issue runs out 10 s after the change.
  e->LastPacket = now + 9999;
  // At now + 9999 the sum still equals LastDrops, so no new issue is marked, and 9999 < 10000
  // keeps telemetry_incomplete_or_invalid listed. LastPacket moves with now so exporter_silent
  // stays out.
  EXPECT_FALSE(e->snapshot(now + 9999).Ready);
  EXPECT_EQ(e->BadUntil, now + 10'000);
  e->LastPacket = now + 10'000;
  // At now + 10000, now < BadUntil is false, so the reason drops out and the engine is ready
  // again.
  EXPECT_TRUE(e->snapshot(now + 10'000).Ready);

  // The kernel's counter counts as much as the queue's.
  now += 20'000;
  e->LastPacket = now;
  // After moving 20 s on and refreshing LastPacket, only this kernel drop can decide readiness.
  e->KernelDrops += 1;
  st = e->snapshot(now);
  EXPECT_EQ(st.KernelDrops, 1u);
  // LastDrops holds the sum, not either counter: 2 queue drops plus 1 kernel drop gives 3.
  EXPECT_EQ(e->LastDrops, 3u);
  EXPECT_EQ(e->BadUntil, now + 10'000);
  EXPECT_FALSE(st.Ready);
}

TEST(Snapshot, CopiesCountersAndTimes) {
  FakePlatform fake;
  auto e = newEngine(readyConfig(), fake, true);
  e->Counts.Datagrams = 5;
  e->Counts.SequenceGaps = 7;
  // Using the largest uint64_t shows the value is copied unchanged even at the top of its range.
  e->Counts.ObservedSampling = std::numeric_limits<uint64_t>::max();
  e->LastPacket = kT0 + 400;
  Status st = e->snapshot(kT0 + 500);
  EXPECT_EQ(st.Counts.Datagrams, 5u);
  EXPECT_EQ(st.Counts.SequenceGaps, 7u);
  EXPECT_EQ(st.Counts.ObservedSampling, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(st.Schema, 1);
  EXPECT_EQ(st.Generated, kT0 + 500);
  // Started comes from the platform's wall clock at New, not from the time passed to snapshot.
  EXPECT_EQ(st.Started, fake.wall_ms);
  EXPECT_EQ(st.LastPacket, kT0 + 400);
  EXPECT_TRUE(st.Alerts.empty());
  EXPECT_EQ(st.PeakPPS, 0);
  EXPECT_EQ(st.PeakPrefix, "");
  EXPECT_EQ(st.PrefixCount, 0);
  // A later change to the engine does not reach a document already made.
  e->Counts.Datagrams = 6;
  // Status holds Counters by value, so the engine's later change is not seen here.
  EXPECT_EQ(st.Counts.Datagrams, 5u);
}

TEST(Snapshot, EchoesTheConfigurationBySchema) {
  struct Case {
    const char* name;
    Config config;
    int64_t bandwidth_schema;
    int64_t protocol_schema;
    bool prefix_table;    // PrefixThresholdsBPS echoed
    bool protocol_table;  // ProtocolThresholds echoed
    std::string semantics;
  };
  Config pps = readyConfig();
  pps.TCPFlagsSemantics = "flow_union_lower_bound";  // ignored without category thresholds
  // Only ThresholdBPS > 0 is set here, which is enough to raise BandwidthSchema to 1 and echo the
  // prefix table even though that table is empty.
  Config total_bps;
  total_bps.ThresholdBPS = 1e9;
  Config exclusive;
  exclusive.PrefixThresholdsBPS = {{"192.0.2.0/24", 5e8}};
  Config categories;
  categories.ProtocolThresholds = {{"syn", 5000}};
  categories.ProtocolThresholdsBPS = {{"udp", 1e9}};
  categories.TCPFlagsSemantics = "flow_union_lower_bound";
  // Category bit-rate thresholds alone do not raise BandwidthSchema, because only a prefix table
  // or a total bit rate does. The categories case therefore expects 0 and no prefix table.
  const Case kCases[] = {
      {"packet rate only", pps, 0, 0, false, false, ""},
      {"total bit rate", total_bps, 1, 0, true, false, ""},
      {"exclusive /24 bit rate", exclusive, 1, 0, true, false, ""},
      {"category thresholds", categories, 0, 1, false, true, "flow_union_lower_bound"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    auto e = newEngine(c.config, fake, true);
    Status st = e->snapshot(kT0);
    EXPECT_EQ(st.RateSchema, 2);
    EXPECT_EQ(st.TotalThreshold, c.config.Threshold);
    EXPECT_EQ(st.TotalThresholdBPS, c.config.ThresholdBPS);
    // ProtocolThresholdsBPS is echoed in every case, even when the configured table is empty, so
    // it is never null.
    ASSERT_NE(st.ProtocolThresholdsBPS, nullptr);
    EXPECT_EQ(*st.ProtocolThresholdsBPS, c.config.ProtocolThresholdsBPS);
    EXPECT_EQ(st.BandwidthSchema, c.bandwidth_schema);
    EXPECT_EQ(st.ProtocolSchema, c.protocol_schema);
    if (c.prefix_table) {
      ASSERT_NE(st.PrefixThresholdsBPS, nullptr);
      EXPECT_EQ(*st.PrefixThresholdsBPS, c.config.PrefixThresholdsBPS);
    } else {
      EXPECT_EQ(st.PrefixThresholdsBPS, nullptr);
    }
    if (c.protocol_table) {
      ASSERT_NE(st.ProtocolThresholds, nullptr);
      EXPECT_EQ(*st.ProtocolThresholds, c.config.ProtocolThresholds);
    } else {
      EXPECT_EQ(st.ProtocolThresholds, nullptr);
    }
    // TCPFlagsSemantics is copied only when category packet-rate thresholds exist, so the
    // packet-rate case expects "" even though it set the text.
    EXPECT_EQ(st.TCPFlagsSemantics, c.semantics);
    EXPECT_TRUE(st.BandwidthPeaks.empty());
  }
}

TEST(Snapshot, EvaluationTimeIsWholeMicrosecondsOfTheMonotonicClock) {
  FakePlatform fake;
  Platform p = fake.platform();
  int calls = 0;
  // The first read starts the measurement, the second ends it 2,999,999 ns later.
  p.MonotonicNS = [&calls] { return calls++ == 0 ? int64_t{5'000'000'000} : 5'002'999'999; };
  auto e = New(readyConfig(), p);
  // New may read the monotonic clock itself, so the counter is reset here to make snapshot's own
  // two reads the first and second.
  calls = 0;
  // (5,002,999,999 - 5,000,000,000) / 1000 is 2,999,999 / 1000, which integer division truncates
  // to 2999.
  EXPECT_EQ(e->snapshot(kT0).TickUS, 2999);
}

}  // namespace
}  // namespace halvex
