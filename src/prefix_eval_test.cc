/*
 * Tests the per-/24 walk and the evaluations it drives: idle expiry, the busiest /24, total,
 * exclusive and per-category packet-rate and bit-rate thresholds. It also tests the canonical
 * exclusive-key parser and the alert order. Each test builds a Config from baseConfig and an
 * Engine from engineAllowing with a FakePlatform, feeds flows made by second(), takes one snapshot
 * with tick and checks the Status. Flow times sit relative to kT0 so each second fills whole
 * buckets. A Threshold of 0 switches off packet-rate alerts where a test looks only at peaks.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "bandwidth.h"
#include "engine.h"
#include "protocol.h"
#include "protocol_bandwidth.h"
#include "status_writer.h"
#include "testing/accounting.h"
#include "testing/fake_platform.h"

namespace halvex {
namespace {

using namespace testing_accounting;

// Three addresses in different /24s. Each test allows the ones it uses, and kX is exclusive only
// where PrefixThresholdsBPS names its /24.
const uint32_t kA = ip(192, 0, 2, 9);
const uint32_t kB = ip(198, 51, 100, 7);
const uint32_t kX = ip(203, 0, 113, 5);  // exclusive in the configurations below
const int64_t kNow = kT0 + 100;          // tick in epoch kE0; kT0 ends the newest full second

// A flow over the second [end - 1000, end): with `end` on an epoch boundary it fills four
// buckets with exactly a quarter each.
Flow second(uint32_t dst, int64_t end, uint64_t packets, uint64_t octets, uint8_t protocol = 17) {
  // Octets and protocol are set after flowTo, so only the packet count comes from the helper; the
  // default protocol 17 makes the flow UDP.
  Flow f = flowTo(dst, end, packets);
  f.Octets = octets;
  f.Protocol = protocol;
  return f;
}

Status tick(Engine& e, int64_t now) { return e.snapshot(now); }

// BandwidthPeaks follows record order; sorting by key lets expectations list /24s without
// depending on slots.
std::vector<std::pair<uint32_t, BandwidthPeak>> sortedPeaks(const Status& st) {
  auto v = st.BandwidthPeaks;
  std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  return v;
}

TEST(Walk, IdlePrefixExpiresAfterMoreThanFifteenSeconds) {
  Config c = baseConfig();
  c.Threshold = 0;
  c.ThresholdBPS = 1e9;
  FakePlatform fake;
  auto e = engineAllowing(c, fake, {kA, kB});
  e->add(kNow, second(kA, kNow, 10, 1000));
  // kB arrives 1 ms after kA, so the two /24s straddle the 15 s cut by one ms.
  e->add(kNow + 1, second(kB, kNow, 10, 1000));

  Status st = tick(*e, kNow + 15'000);  // kA idle exactly 15 s: still evaluated
  EXPECT_EQ(e->Prefixes.size(), 2u);
  // Peaks are {0, 0} because the only traffic is 15 s old, outside every window the search reads.
  // Each /24 still gets an entry because ThresholdBPS is above 0.
  EXPECT_EQ(sortedPeaks(st), (std::vector<std::pair<uint32_t, BandwidthPeak>>{
                                 {kA & kMask24, {0, 0}}, {kB & kMask24, {0, 0}}}));

  st = tick(*e, kNow + 15'001);  // kA gone; kB, one ms younger, stays
  EXPECT_EQ(e->Prefixes.size(), 1u);
  EXPECT_EQ(sortedPeaks(st),
            (std::vector<std::pair<uint32_t, BandwidthPeak>>{{kB & kMask24, {0, 0}}}));
}

TEST(Walk, ErasingDuringTheWalkVisitsEveryOtherPrefixOnce) {
  Config c = baseConfig();
  c.Threshold = 0;
  c.ThresholdBPS = 1e9;
  c.MaxPrefixes = 64;
  FakePlatform fake;
  auto e = engineAllowing(c, fake, {});
  for (uint32_t i = 0; i < 40; ++i) {
    const uint32_t dst = ip(10, 0, i, 1);
    // The forty /24s are allowed by hand rather than through engineAllowing, and MaxPrefixes is
    // set to 64 so all of them can be tracked.
    e->Exact24.insert(dst & kMask24);
    e->Nets.push_back({dst & kMask24, 24});
    // Every third /24 is refreshed late enough to survive the tick below.
    const int64_t at = i % 3 == 0 ? kNow + 5'000 : kNow;
    e->add(at, second(dst, at, 1, 100));
  }
  // At kNow + 15,001 the fourteen refreshed /24s (i = 0, 3, ..., 39) have been idle 10,001 ms and
  // stay. The other 26 have been idle 15,001 ms and are erased by the same walk that reports the
  // survivors.
  Status st = tick(*e, kNow + 15'001);
  std::vector<uint32_t> keys;
  for (const auto& [key, peak] : st.BandwidthPeaks) keys.push_back(key);
  std::vector<uint32_t> want;
  for (uint32_t i = 0; i < 40; i += 3) want.push_back(ip(10, 0, i, 0));
  EXPECT_EQ(keys, want);  // record order: the order the /24s were first seen
  EXPECT_EQ(e->Prefixes.size(), want.size());
}

TEST(Walk, TotalPacketRateAlertsStrictlyAbove) {
  struct Case {
    const char* name;
    uint64_t packets;
    bool alert;
  };
  // With the packet threshold of 1000 seen in the alert below, 1000 packets in one second are
  // exactly 1000 pps and do not alert; 1001 do, since the walk compares strictly.
  const Case kCases[] = {{"equal to threshold_pps", 1000, false}, {"one above", 1001, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    auto e = engineAllowing(baseConfig(), fake, {kA});
    // The flow is added at kNow, but its second ends at kT0, which is the WindowEnd expected
    // below.
    e->add(kNow, second(kA, kT0, c.packets, 0));
    Status st = tick(*e, kNow);
    EXPECT_EQ(st.PeakPPS, static_cast<double>(c.packets));
    EXPECT_EQ(st.PeakPrefix, "192.0.2.0/24");
    if (!c.alert) {
      EXPECT_TRUE(st.Alerts.empty());
      continue;
    }
    ASSERT_EQ(st.Alerts.size(), 1u);
    EXPECT_EQ(st.Alerts[0], (Alert{.Category = "total",
                                   .Threshold = 1000,
                                   .Prefix = kA & kMask24,
                                   .PPS = 1001,
                                   .WindowEnd = kT0}));
  }
}

TEST(Walk, EqualWindowsReportTheNewerEnd) {
  FakePlatform fake;
  auto e = engineAllowing(baseConfig(), fake, {kA});
  // Two seconds of 1500 packets each, 2 s apart, give equal best windows. The search visits the
  // newest window first and replaces it only on a strictly greater sum, so the window ending at
  // kT0 is kept.
  e->add(kNow, second(kA, kT0 - 2000, 1500, 0));
  e->add(kNow, second(kA, kT0, 1500, 0));
  Status st = tick(*e, kNow);
  ASSERT_EQ(st.Alerts.size(), 1u);
  EXPECT_EQ(st.Alerts[0].PPS, 1500);
  EXPECT_EQ(st.Alerts[0].WindowEnd, kT0);
}

TEST(Walk, BusiestPrefix) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint64_t>> traffic;  // dst, packets in one second
    double peak;
    const char* prefix;
  };
  const Case kCases[] = {
      {"no traffic", {}, 0, ""},
      {"idle tracked /24 is never the busiest", {{kA, 0}}, 0, ""},
      {"higher peak wins", {{kA, 300}, {kB, 700}}, 700, "198.51.100.0/24"},
      {"first is not displaced by a lower one", {{kB, 700}, {kA, 300}}, 700, "198.51.100.0/24"},
      {"an exclusive /24 can be the busiest", {{kA, 300}, {kX, 5000}}, 5000, "203.0.113.0/24"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config config = baseConfig();
    config.Threshold = 0;  // no alerts needed here; peaks are reported without thresholds
    // Set in every case, though kX has traffic only in the last one. An exclusive /24 competes for
    // the busiest before the exclusive branch ends its turn in the walk.
    config.PrefixThresholdsBPS["203.0.113.0/24"] = 1e12;
    FakePlatform fake;
    auto e = engineAllowing(config, fake, {kA, kB, kX});
    for (auto [dst, packets] : c.traffic) {
      // An idle /24: tracked, but its only traffic lies outside every examined window.
      const int64_t end = packets == 0 ? kT0 - 8000 : kT0;
      // One packet keeps the idle /24 admitted, as the Accepted check below confirms.
      e->add(end + 100, second(dst, end, packets == 0 ? 1 : packets, 100));
    }
    ASSERT_EQ(e->Counts.Accepted, c.traffic.size());
    Status st = tick(*e, kNow);
    EXPECT_EQ(e->Prefixes.size(), c.traffic.size());
    // A /24 at 0 pps never becomes the busiest, because the walk updates only on a rate strictly
    // above the current PeakPPS, so PeakPrefix stays empty. The same strict comparison keeps kB at
    // 700 ahead of a later kA at 300.
    EXPECT_EQ(st.PeakPPS, c.peak);
    EXPECT_EQ(st.PeakPrefix, c.prefix);
    EXPECT_TRUE(st.Alerts.empty());
  }
}

TEST(Walk, EqualBusiestPeaksNameEitherPrefix) {
  FakePlatform fake;
  auto e = engineAllowing(baseConfig(), fake, {kA, kB});
  e->add(kNow, second(kA, kT0, 400, 0));
  e->add(kNow, second(kB, kT0, 400, 0));
  // Both /24s reach 400; accepting either name keeps the test independent of record order.
  Status st = tick(*e, kNow);
  EXPECT_EQ(st.PeakPPS, 400);
  EXPECT_TRUE(st.PeakPrefix == "192.0.2.0/24" || st.PeakPrefix == "198.51.100.0/24")
      << st.PeakPrefix;
}

TEST(Bandwidth, BitRateThresholdsAlertAtOrAbove) {
  // 1,250,000 octets in one second are 10,000,000 bits per second.
  struct Case {
    const char* name;
    bool exclusive;
    double threshold;
    bool alert;
  };
  const Case kCases[] = {
      {"exclusive, equal", true, 10'000'000, true},
      {"exclusive, one above", true, 10'000'001, false},
      {"total, equal", false, 10'000'000, true},
      {"total, one above", false, 10'000'001, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config config = baseConfig();
    config.Threshold = 0;
    if (c.exclusive) {
      // A PrefixThresholdsBPS entry makes kA's /24 exclusive and judged against it alone;
      // otherwise the total bit-rate threshold applies.
      config.PrefixThresholdsBPS["192.0.2.0/24"] = c.threshold;
    } else {
      config.ThresholdBPS = c.threshold;
    }
    FakePlatform fake;
    auto e = engineAllowing(config, fake, {kA});
    e->add(kNow, second(kA, kT0, 10, 1'250'000));
    Status st = tick(*e, kNow);
    // The peak is reported whether or not an alert is raised.
    EXPECT_EQ(sortedPeaks(st), (std::vector<std::pair<uint32_t, BandwidthPeak>>{
                                   {kA & kMask24, {10'000'000, kT0}}}));
    // A rate equal to the bit-rate threshold alerts and one below it does not, unlike the packet
    // rates, which must be strictly above.
    if (!c.alert) {
      EXPECT_TRUE(st.Alerts.empty());
      continue;
    }
    ASSERT_EQ(st.Alerts.size(), 1u);
    EXPECT_EQ(st.Alerts[0], (Alert{.BPS = 10'000'000,
                                   .ThresholdBPS = c.threshold,
                                   .Category = c.exclusive ? "bandwidth" : "total",
                                   .Prefix = kA & kMask24,
                                   .WindowEnd = kT0}));
  }
}

TEST(Bandwidth, ExclusivePrefixIsJudgedByItsOwnThresholdAlone) {
  Config config = baseConfig();
  config.Threshold = 0;
  // Every other threshold is 1, so any evaluation besides the exclusive one would raise an alert;
  // an empty Alerts shows none ran.
  config.ThresholdBPS = 1;
  config.ProtocolThresholdsBPS["udp"] = 1;
  config.ProtocolThresholds["syn"] = 1;
  config.ProtocolThresholds["tcp"] = 1;
  config.TCPFlagsSemantics = "flow_union_lower_bound";
  config.PrefixThresholdsBPS["203.0.113.0/24"] = 1e12;
  config.PrefixThresholdsBPS["10.9.9.0/24"] = 1e12;  // never seen: no entry
  FakePlatform fake;
  auto e = engineAllowing(config, fake, {kX});
  Flow f = second(kX, kT0, 5000, 1'000'000, 6);
  f.TCPFlags = kSYN;
  f.HasTCPFlags = true;
  e->add(kNow, f);
  Status st = tick(*e, kNow);
  EXPECT_TRUE(st.Alerts.empty());
  // 1,000,000 octets in a second are 8,000,000 bps, under the exclusive 1e12, so the peak is
  // recorded without an alert.
  EXPECT_EQ(sortedPeaks(st), (std::vector<std::pair<uint32_t, BandwidthPeak>>{
                                 {kX & kMask24, {8'000'000, kT0}}}));
  for (int k = 0; k < kCategories; ++k) {
    EXPECT_FALSE(st.ProtocolPeaks[k].has_value()) << kCategoryNames[k];
    EXPECT_FALSE(st.ProtocolBandwidthPeaks[k].has_value()) << kCategoryNames[k];
  }
  // PeakPPS is still taken from the exclusive /24, since the busiest check comes before the
  // exclusive branch.
  EXPECT_EQ(st.PeakPPS, 5000);
}

TEST(Bandwidth, IdleExclusivePrefixReportsZeroAndNoAlert) {
  Config config = baseConfig();
  config.PrefixThresholdsBPS["192.0.2.0/24"] = 1e6;
  FakePlatform fake;
  auto e = engineAllowing(config, fake, {kA});
  // Added 9 s before the tick, the /24 is still tracked (under the 15 s idle limit). Its second
  // lies outside the windows examined at kNow, so its peak is {0, 0}.
  e->add(kNow - 9000, second(kA, kNow - 9000, 10, 1'000'000));
  Status st = tick(*e, kNow);
  EXPECT_EQ(sortedPeaks(st),
            (std::vector<std::pair<uint32_t, BandwidthPeak>>{{kA & kMask24, {0, 0}}}));
  EXPECT_TRUE(st.Alerts.empty());
}

TEST(ExclusiveKey, OnlyTheCanonicalTextNamesAPrefix) {
  struct Case {
    const char* text;
    std::optional<uint32_t> key;
  };
  // Only the exact text of a /24 network address with /24 is accepted. Host bits, another length,
  // leading zeros, trailing space, an octet above 255, three octets, IPv6 form and empty text are
  // all refused.
  const Case kCases[] = {
      {"192.0.2.0/24", ip(192, 0, 2, 0)},
      {"0.0.0.0/24", 0},
      {"255.255.255.0/24", ip(255, 255, 255, 0)},
      {"192.0.2.1/24", std::nullopt},
      {"192.0.2.0/23", std::nullopt},
      {"192.000.2.0/24", std::nullopt},
      {"192.0.2.0/24 ", std::nullopt},
      {"256.0.2.0/24", std::nullopt},
      {"192.0.2/24", std::nullopt},
      {"::ffff:192.0.2.0/120", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(exclusiveKey(c.text), c.key);
  }
}

TEST(ProtocolBandwidth, CategoryPeakIsTheHighestOverAllPrefixes) {
  for (bool higher_first : {false, true}) {
    SCOPED_TRACE(higher_first ? "higher first" : "higher second");
    Config config = baseConfig();
    config.Threshold = 0;
    config.ProtocolThresholdsBPS["udp"] = 8'000'000;
    config.ProtocolThresholdsBPS["gre"] = 1e12;
    FakePlatform fake;
    auto e = engineAllowing(config, fake, {kA, kB});
    // 625,000 octets per second: 5,000,000 bps; 1,000,000: 8,000,000 bps, a second earlier.
    Flow low = second(kA, kT0, 10, 625'000);
    Flow high = second(kB, kT0 - 1000, 10, 1'000'000);
    // TCP traffic: carries octets but tcp has no bit-rate threshold.
    Flow tcp = second(kA, kT0, 10, 9'000'000, 6);
    // Swapping destinations moves the 8,000,000 bps second to kA, so the winner is found whichever
    // /24 the walk reaches first.
    if (higher_first) std::swap(low.Dst, high.Dst);
    e->add(kNow, low);
    e->add(kNow, high);
    e->add(kNow, tcp);
    Status st = tick(*e, kNow);
    ASSERT_TRUE(st.ProtocolBandwidthPeaks[kUdp].has_value());
    // The udp peak is the higher of the two /24s' best windows and carries the end of the older
    // second.
    EXPECT_EQ(*st.ProtocolBandwidthPeaks[kUdp], (BandwidthPeak{8'000'000, kT0 - 1000}));
    EXPECT_FALSE(st.ProtocolBandwidthPeaks[kGre].has_value());  // 0 on every /24
    EXPECT_FALSE(st.ProtocolBandwidthPeaks[kTcp].has_value());  // not evaluated
    // Only one alert: udp at 8,000,000 bps equals its threshold and alerts, while the other /24's
    // 5,000,000 does not.
    ASSERT_EQ(st.Alerts.size(), 1u);
    EXPECT_EQ(st.Alerts[0], (Alert{.BPS = 8'000'000,
                                   .ThresholdBPS = 8'000'000,
                                   .Category = "udp",
                                   .Prefix = high.Dst & kMask24,
                                   .WindowEnd = kT0 - 1000}));
  }
}

TEST(ProtocolBandwidth, ByteWindowSelectsOctetsOrOneCategory) {
  Config config = baseConfig();
  config.Threshold = 0;
  config.ThresholdBPS = 1e12;
  config.ProtocolThresholdsBPS["icmp"] = 1e12;
  FakePlatform fake;
  auto e = engineAllowing(config, fake, {kA});
  e->add(kNow, second(kA, kT0, 10, 1000, 1));        // icmp
  e->add(kNow, second(kA, kT0 - 1500, 10, 3000, 17));  // udp, an older second
  const uint32_t slot = e->Prefixes.find(kA & kMask24);
  // -1 selects the all-octets channel. The udp second's 3000 octets are 24,000 bits per second,
  // above icmp's 8000. The best window spanning parts of both reaches only 6000 + 2000 = 8000.
  EXPECT_EQ(byteWindow(e->Plan, e->Prefixes, slot, kNow, 4000, -1),
            (Window{24'000, kT0 - 1500}));
  EXPECT_EQ(byteWindow(e->Plan, e->Prefixes, slot, kNow, 4000, kIcmp), (Window{8000, kT0}));
  // udp has no bit-rate threshold here, so makePlan gives it no octets channel and the lookup
  // yields an empty Window.
  EXPECT_EQ(byteWindow(e->Plan, e->Prefixes, slot, kNow, 4000, kUdp), Window{});  // not stored
}

TEST(ProtocolRates, FlagRatesAlertStrictlyAbove) {
  struct Case {
    const char* name;
    uint64_t multiplier;  // one SYN record spread over a second: syn pps = multiplier
    bool alert;
  };
  // 100 syn pps equals the threshold and does not alert, while 101 does: flag rates compare
  // strictly, like the total packet rate.
  const Case kCases[] = {{"equal to the syn threshold", 100, false}, {"one above", 101, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config config = baseConfig();
    config.Threshold = 0;
    config.ProtocolThresholds["syn"] = 100;
    config.TCPFlagsSemantics = "flow_union_lower_bound";
    FakePlatform fake;
    auto e = engineAllowing(config, fake, {kA});
    Flow f = second(kA, kT0, 1, 60, 6);
    f.TCPFlags = kSYN;
    f.HasTCPFlags = true;
    f.Sampling = c.multiplier;
    e->add(kNow, f);
    Status st = tick(*e, kNow);
    const double rate = static_cast<double>(c.multiplier);
    ASSERT_TRUE(st.ProtocolPeaks[kSyn].has_value());
    EXPECT_EQ(*st.ProtocolPeaks[kSyn], (ProtocolPeak{kA & kMask24, rate, kT0}));
    // tcp carries the same traffic and has no threshold: a peak, never an alert.
    ASSERT_TRUE(st.ProtocolPeaks[kTcp].has_value());
    EXPECT_EQ(st.ProtocolPeaks[kTcp]->PPS, rate);
    EXPECT_FALSE(st.ProtocolPeaks[kUdp].has_value());
    EXPECT_FALSE(st.ProtocolPeaks[kAck].has_value());
    if (!c.alert) {
      EXPECT_TRUE(st.Alerts.empty());
      continue;
    }
    ASSERT_EQ(st.Alerts.size(), 1u);
    EXPECT_EQ(st.Alerts[0], (Alert{.Category = "syn",
                                   .Threshold = 100,
                                   .Prefix = kA & kMask24,
                                   .PPS = rate,
                                   .WindowEnd = kT0}));
  }
}

TEST(ProtocolRates, EachCategoryKeepsItsOwnWindowAndPeakPrefix) {
  Config config = baseConfig();
  config.Threshold = 0;
  config.ProtocolThresholds["syn"] = 1;
  config.ProtocolThresholds["udp"] = 1;
  config.TCPFlagsSemantics = "flow_union_lower_bound";
  FakePlatform fake;
  auto e = engineAllowing(config, fake, {kA, kB});
  Flow syn = second(kA, kT0 - 3000, 1, 60, 6);
  syn.TCPFlags = kSYN;
  syn.HasTCPFlags = true;
  // Sampling scales the single SYN record: 3000 pps on kA, then 5000 pps on kB, both in the second
  // ending at kT0 - 3000.
  syn.Sampling = 3000;
  e->add(kNow, syn);
  syn.Dst = kB;
  syn.Sampling = 5000;
  e->add(kNow, syn);
  e->add(kNow, second(kA, kT0, 40, 100, 17));
  Status st = tick(*e, kNow);
  // Each category's peak names its own /24 and window: kB wins syn three seconds back, and kA wins
  // udp with 40 pps at kT0.
  EXPECT_EQ(*st.ProtocolPeaks[kSyn], (ProtocolPeak{kB & kMask24, 5000, kT0 - 3000}));
  EXPECT_EQ(*st.ProtocolPeaks[kUdp], (ProtocolPeak{kA & kMask24, 40, kT0}));
  // All three rates exceed threshold 1. kA's syn and udp alerts come before kB's syn, and within
  // kA syn precedes udp.
  ASSERT_EQ(st.Alerts.size(), 3u);
  EXPECT_EQ(st.Alerts[0].Category, "syn");
  EXPECT_EQ(st.Alerts[0].WindowEnd, kT0 - 3000);
  EXPECT_EQ(st.Alerts[1].Category, "udp");
  EXPECT_EQ(st.Alerts[1].WindowEnd, kT0);
  EXPECT_EQ(st.Alerts[2].Prefix, kB & kMask24);
}

TEST(OrderAlerts, EveryCategoryOfSeveralPrefixes) {
  std::vector<Alert> alerts;
  const std::string_view kOrder[] = {"ack", "bandwidth", "gre",    "icmp", "ipip",  "other",
                                     "rst", "syn",       "synack", "tcp",  "total", "udp"};
  // Keys are pushed in numeric order with categories reversed, so the sort must reorder both.
  for (uint32_t key : {ip(9, 0, 0, 0), ip(10, 0, 0, 0), ip(100, 0, 0, 0), ip(10, 0, 1, 0)}) {
    for (auto it = std::rbegin(kOrder); it != std::rend(kOrder); ++it) {
      alerts.push_back(Alert{.Category = *it, .Prefix = key});
    }
  }
  orderAlerts(&alerts);
  std::vector<std::pair<std::string, std::string_view>> got;
  for (const Alert& a : alerts) got.emplace_back(address(a.Prefix), a.Category);
  std::vector<std::pair<std::string, std::string_view>> want;
  for (const char* p : {"10.0.0.0/24", "10.0.1.0/24", "100.0.0.0/24", "9.0.0.0/24"}) {
    for (std::string_view c : kOrder) want.emplace_back(p, c);
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace halvex
