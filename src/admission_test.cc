/*
 * Checks Engine::add, the admission path, against fixed flows. Each test builds a fresh
 * FakePlatform and an engine through engineAllowing, which is given the destinations it may
 * accept, then adds hand-shaped flows at a known arrival time and inspects Counts, BadUntil, the
 * prefix table and single buckets. The table-driven tests put every refusal and every boundary
 * that still passes next to each other, so that moving a check or a limit breaks a named case. The
 * remaining tests pin the pure helpers the adds rely on: protocolCounts, protocolOctets and
 * flagThresholdsEnabled.
 */
#include <gtest/gtest.h>

#include "engine.h"
#include "protocol.h"
#include "protocol_bandwidth.h"
#include "testing/accounting.h"
#include "testing/fake_platform.h"

namespace halvex {
namespace {

using namespace testing_accounting;

const uint32_t kDst = ip(192, 0, 2, 9);
const uint32_t kExclusiveDst = ip(203, 0, 113, 5);
// Arrival time used by most tests; flows built by flowTo end at or before it, so the clock and age
// checks start from a known offset.
const int64_t kNow = kT0 + 100;

// A bit-rate threshold makes octets required for every flow, as the "octets absent with
// threshold_bps" case shows.
void withBitRate(Config& c) {
  c.Threshold = 0;
  c.ThresholdBPS = 1e9;
}
void withExclusive(Config& c) { c.PrefixThresholdsBPS["203.0.113.0/24"] = 1e6; }
void withCategories(Config& c) {
  c.ProtocolThresholdsBPS["udp"] = 1e6;
  c.ProtocolThresholds["tcp"] = 1000;
  c.TCPFlagsSemantics = "flow_union_lower_bound";
}
// A positive syn threshold turns on flag thresholds, so a TCP flow without flags toward a
// non-exclusive /24 is refused with MissingTCPFlags.
void withSyn(Config& c) {
  c.ProtocolThresholds["syn"] = 100;
  c.TCPFlagsSemantics = "flow_union_lower_bound";
}
// TCP with its flags marked absent; TCPFlags keeps whatever flowTo set, and it is never read.
void asTCP(Flow& f) {
  f.Protocol = 6;
  f.HasTCPFlags = false;
}

// Every case must move Records and at most one other counter, must set BadUntil only when the
// refusal is an issue, and must leave the prefix table empty, because every refusal comes before
// any /24 is created.
TEST(Admission, EachRefusalHasItsCounterAndIssueAndLeavesNoTrace) {
  struct Case {
    const char* name;
    void (*configure)(Config&);
    void (*damage)(Flow&);
    // A pointer to member lets one table name the counter each case expects; it is applied to a
    // zeroed Counters at the check below.
    uint64_t Counters::*counter;  // nullptr: none moves but Records
    bool issue;
  };
  // Order matters: "egress without times" is only Filtered because direction is tested before
  // times, "stale and long" is Stale because age is tested before duration, and "octets and
  // protocol absent" is MissingOctets because octets are tested first. For "most negative start":
  // End >= Start passes the clock check, and End - INT64_MIN taken unsigned is far above
  // MaxDurationMS, so the flow is Long.
  const Case kCases[] = {
      {"egress", nullptr, [](Flow& f) { f.Direction = 1; }, &Counters::Filtered, false},
      {"input interface not listed", [](Config& c) { c.Ingress = {3, 7}; },
       [](Flow& f) { f.Ingress = 5; }, &Counters::Filtered, false},
      {"destination not allowed", nullptr, [](Flow& f) { f.Dst = ip(198, 51, 100, 1); },
       &Counters::Filtered, false},
      {"egress without times is only filtered", nullptr,
       [](Flow& f) {
         f.Direction = 1;
         f.HasTime = false;
       },
       &Counters::Filtered, false},
      {"no times", nullptr, [](Flow& f) { f.HasTime = false; }, &Counters::MissingTime, true},
      {"ends 1501 ms after arrival", nullptr,
       [](Flow& f) {
         // End - 1500 is kNow + 1, which is later than kNow, so the flow counts as BadClock; the
         // passing case below uses exactly +1500.
         f.End = kNow + 1501;
         f.Start = f.End - 1000;
       },
       &Counters::BadClock, true},
      {"negative end", nullptr,
       [](Flow& f) {
         // The End < 0 test catches this before End - 1500 is ever computed.
         f.End = -1;
         f.Start = -2;
       },
       &Counters::BadClock, true},
      {"start after end", nullptr, [](Flow& f) { f.Start = f.End + 1; }, &Counters::BadClock,
       true},
      {"most negative start is only long", nullptr, [](Flow& f) { f.Start = INT64_MIN; },
       &Counters::Long, true},
      {"ended 4001 ms before arrival", nullptr,
       [](Flow& f) {
         f.End = kNow - 4001;
         f.Start = f.End - 1000;
       },
       &Counters::Stale, true},
      {"stale and long is stale", nullptr,
       [](Flow& f) {
         f.End = kNow - 4001;
         f.Start = f.End - 5000;
       },
       &Counters::Stale, true},
      {"lasted 4001 ms", nullptr, [](Flow& f) { f.Start = f.End - 4001; }, &Counters::Long,
       true},
      {"no packets", nullptr, [](Flow& f) { f.Packets = 0; }, nullptr, false},
      {"octets absent with threshold_bps", withBitRate, [](Flow& f) { f.HasOctets = false; },
       &Counters::MissingOctets, true},
      {"octets absent with a category bit rate", withCategories,
       [](Flow& f) { f.HasOctets = false; }, &Counters::MissingOctets, true},
      {"octets absent toward an exclusive /24", withExclusive,
       [](Flow& f) {
         f.Dst = kExclusiveDst;
         f.HasOctets = false;
       },
       &Counters::MissingOctets, true},
      {"octets and protocol absent is missing octets", withCategories,
       [](Flow& f) {
         f.HasOctets = false;
         f.HasProtocol = false;
       },
       &Counters::MissingOctets, true},
      {"protocol absent with category thresholds", withCategories,
       [](Flow& f) { f.HasProtocol = false; }, &Counters::MissingProtocol, true},
      {"TCP flags absent with a syn threshold", withSyn, asTCP, &Counters::MissingTCPFlags,
       true},
      {"packets x multiplier above 1e15", nullptr,
       [](Flow& f) {
         f.Packets = 1'000'000'000'000'001;
         f.Octets = 0;
       },
       &Counters::Unsupported, true},
      {"sampled packets above 1e15", nullptr,
       [](Flow& f) {
         // 1e6 × (1e9 + 1) = 1e15 + 1e6, above kMaxPackets; the flow's own interval is used as the
         // multiplier.
         f.Sampling = 1'000'000;
         f.Packets = 1'000'000'001;
       },
       &Counters::Unsupported, true},
      {"needed octets x multiplier above 1e17", withBitRate,
       [](Flow& f) {
         f.Sampling = 1'000;
         // 1000 × (1e14 + 1) = 1e17 + 1000. That sum still exceeds 1e17 in double, where
         // neighbouring values near 1e17 are 16 apart.
         f.Octets = 100'000'000'000'001;
       },
       &Counters::Unsupported, true},
      {"sampled counts that would wrap in integers", nullptr,
       [](Flow& f) {
         // In double the product is about 1.8e19, far above 1e15, so it is refused rather than
         // wrapping to zero.
         f.Sampling = uint64_t{1} << 32;
         f.Packets = uint64_t{1} << 32;  // 2^64 in integers is 0
       },
       &Counters::Unsupported, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config config = baseConfig();
    config.PrefixThresholdsBPS["203.0.113.0/24"] = 1e6;  // tracked nowhere unless chosen
    if (c.configure) c.configure(config);
    FakePlatform fake;
    auto e = engineAllowing(config, fake, {kDst, kExclusiveDst});
    Flow f = flowTo(kDst, kNow - 50, 10);
    c.damage(f);
    e->add(kNow, f);

    Counters want;
    want.Records = 1;
    if (c.counter) want.*(c.counter) = 1;
    // Comparing the whole struct also catches a counter that a refusal moved by mistake.
    EXPECT_EQ(std::memcmp(&e->Counts, &want, sizeof(Counters)), 0);
    // An issue leaves BadUntil at ten seconds past the arrival; a plain filter or a zero-packet
    // flow leaves it at 0.
    EXPECT_EQ(e->BadUntil, c.issue ? kNow + 10'000 : 0);
    EXPECT_EQ(e->Prefixes.size(), 0u);
  }
}

// Each case sits exactly on a limit that the refusal table crosses by one, or drops a field that
// nothing configured needs. Each one must be admitted, create its /24 and stamp Seen with the
// arrival time.
TEST(Admission, EdgesThatPass) {
  struct Case {
    const char* name;
    void (*configure)(Config&);
    void (*shape)(Flow&);
  };
  const Case kCases[] = {
      {"direction absent", nullptr, [](Flow& f) { f.Direction = -1; }},
      {"ingress", nullptr, [](Flow& f) { f.Direction = 0; }},
      {"input interface listed", [](Config& c) { c.Ingress = {3, 7}; },
       [](Flow& f) { f.Ingress = 7; }},
      {"ends 1500 ms after arrival", nullptr,
       [](Flow& f) {
         // End - 1500 equals kNow and so passes; add then clamps the end to kNow and widens the
         // start to kNow - 1000.
         f.End = kNow + 1500;
         f.Start = f.End;
       }},
      {"ended 4000 ms before arrival", nullptr,
       [](Flow& f) {
         f.End = kNow - 4000;
         f.Start = f.End - 1000;
       }},
      {"lasted 4000 ms", nullptr, [](Flow& f) { f.Start = f.End - 4000; }},
      {"packet rate only: no octets, no protocol", nullptr,
       [](Flow& f) {
         f.HasOctets = false;
         f.HasProtocol = false;
       }},
      {"exclusive /24 without protocol", withCategories,
       [](Flow& f) {
         // An exclusive /24 needs octets but skips the protocol and TCP-flag checks.
         f.Dst = kExclusiveDst;
         f.HasProtocol = false;
       }},
      {"TCP without flags, only udp and tcp thresholds", withCategories, asTCP},
      {"TCP without flags toward an exclusive /24", withSyn,
       [](Flow& f) {
         asTCP(f);
         f.Dst = kExclusiveDst;
       }},
      {"packets x multiplier exactly 1e15", nullptr,
       [](Flow& f) { f.Packets = 1'000'000'000'000'000; }},
      {"needed octets x multiplier exactly 1e17", withBitRate,
       [](Flow& f) {
         f.Sampling = 1'000;
         f.Octets = 100'000'000'000'000;
       }},
      {"octets above 1e17 when no one needs them", nullptr,
       [](Flow& f) { f.Octets = 200'000'000'000'000'000; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config config = baseConfig();
    config.PrefixThresholdsBPS["203.0.113.0/24"] = 1e6;
    if (c.configure) c.configure(config);
    FakePlatform fake;
    auto e = engineAllowing(config, fake, {kDst, kExclusiveDst});
    Flow f = flowTo(kDst, kNow - 50, 10);
    c.shape(f);
    e->add(kNow, f);
    EXPECT_EQ(e->Counts.Records, 1u);
    EXPECT_EQ(e->Counts.Accepted, 1u);
    EXPECT_EQ(e->BadUntil, 0);
    EXPECT_EQ(e->Prefixes.size(), 1u);
    const uint32_t slot = e->Prefixes.find(f.Dst & kMask24);
    ASSERT_NE(slot, PrefixTable::kNone);
    EXPECT_EQ(e->Prefixes.meta(slot).Seen, kNow);
  }
}

// Worked example: the flow ends at 10,125 with zero length and is widened to 9,125..10,125. With
// 250 ms buckets the epochs are 36 (9,000..9,250, overlap 125), 37 to 39 (full, 250 each) and 40
// (10,000..10,250, overlap 125). That gives the fractions 0.125, 0.25, 0.25, 0.25, 0.125 and
// leaves epochs 35 and 41 unwritten.
TEST(Admission, ShortFlowIsWidenedToASecondAndSpreadByOverlap) {
  Config config = baseConfig();
  config.ThresholdBPS = 1e9;
  config.Threshold = 0;
  config.ProtocolThresholdsBPS["udp"] = 1e6;
  config.ProtocolThresholds["ack"] = 10;
  config.TCPFlagsSemantics = "flow_union_lower_bound";
  FakePlatform fake;
  auto e = engineAllowing(config, fake, {kDst});
  Flow f = flowTo(kDst, 10'125, 8);
  f.Start = 10'125;
  f.Octets = 800;
  e->add(10'200, f);
  ASSERT_EQ(e->Counts.Accepted, 1u);

  const AccountingPlan& p = e->Plan;
  const int udp_octets = p.ProtocolOctetsChannel[kUdp];
  const int udp_packets = p.ProtocolPacketsChannel + kUdp;
  const double kFractions[] = {0.125, 0.25, 0.25, 0.25, 0.125};
  // The flow from flowTo lands in the udp category, so every other packet category stays 0, even
  // ack, which has a threshold.
  for (int64_t epoch = 35; epoch <= 41; ++epoch) {
    SCOPED_TRACE(epoch);
    const double* b = bucket(*e, kDst, epoch);
    if (epoch < 36 || epoch > 40) {
      EXPECT_EQ(b, nullptr);
      continue;
    }
    ASSERT_NE(b, nullptr);
    const double frac = kFractions[epoch - 36];
    EXPECT_EQ(b[0], 8 * frac);
    EXPECT_EQ(b[p.OctetsChannel], 800 * frac);
    EXPECT_EQ(b[udp_octets], 800 * frac);
    EXPECT_EQ(b[udp_packets], 8 * frac);
    for (int k = 0; k < kCategories; ++k) {
      if (k != kUdp) {
        EXPECT_EQ(b[p.ProtocolPacketsChannel + k], 0) << kCategoryNames[k];
      }
    }
  }
}

// The expected values repeat add's exact order of operations (frac × w, but (m × count) × frac for
// categories), so a change that only reorders the multiplication shows up here.
TEST(Admission, BucketValuesAreExactlyTheSpreadArithmetic) {
  // A 3,001 ms flow spreads thirds that are not exact in binary: every bucket must hold
  // f*w, f*a, (m*oct)*f and (m*count)*f with f = overlap / D, and no other rounding.
  Config config = baseConfig();
  config.Threshold = 0;
  config.ThresholdBPS = 1e9;
  config.ProtocolThresholdsBPS["tcp"] = 1e6;
  config.ProtocolThresholds["syn"] = 10;
  config.TCPFlagsSemantics = "flow_union_lower_bound";
  config.Sampling = 7;
  FakePlatform fake;
  auto e = engineAllowing(config, fake, {kDst});
  // End is 13 ms before arrival and the span is 3,001 ms, so the overlaps fall at uneven offsets
  // inside the buckets.
  Flow f = flowTo(kDst, kNow - 13, 3);
  f.Start = f.End - 3001;
  f.Protocol = 6;
  f.TCPFlags = kSYN;
  f.HasTCPFlags = true;
  f.Octets = 1234567;
  e->add(kNow, f);
  // The first add writes 0 + x = x, and the second makes it x + x, which is what the expectations
  // below compute.
  e->add(kNow, f);  // twice: the second adds onto the first
  ASSERT_EQ(e->Counts.Accepted, 2u);

  const AccountingPlan& p = e->Plan;
  const double m = 7, w = m * 3, a = m * 1234567;
  const double D = 3001;
  double total = 0;
  for (int64_t i = epochOf(f.Start); i <= epochOf(f.End - 1); ++i) {
    SCOPED_TRACE(i);
    const int64_t overlap = std::min(f.End, i * 250 + 250) - std::max(f.Start, i * 250);
    const double frac = overlap / D;
    const double* b = bucket(*e, kDst, i);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[0], frac * w + frac * w);
    EXPECT_EQ(b[p.OctetsChannel], frac * a + frac * a);
    EXPECT_EQ(b[p.ProtocolOctetsChannel[kTcp]], (m * 1234567) * frac + (m * 1234567) * frac);
    EXPECT_EQ(b[p.ProtocolPacketsChannel + kTcp], (m * 3) * frac + (m * 3) * frac);
    EXPECT_EQ(b[p.ProtocolPacketsChannel + kSyn], (m * 1) * frac + (m * 1) * frac);
    total += b[p.ProtocolPacketsChannel + kSyn];
  }
  // protocolCounts gives a SYN-only record a syn lower bound of 1; with multiplier 7 and two
  // records, the fractions sum to 14 up to rounding.
  EXPECT_NEAR(total, 14, 1e-12);  // one SYN per record, sampled up by 7
  EXPECT_EQ(e->Counts.AmbiguousTCPRecords, 2u);
  // Three packets per record are more than one, so each record is ambiguous; the packet count is
  // the exported 3, not 3 × 7.
  EXPECT_EQ(e->Counts.AmbiguousTCPPackets, 6u);
}

// The flow's stated interval is used first, then config.Sampling, then 1: 100 × 10, 1000 × 10 and
// 1 × 10.
TEST(Admission, MultiplierPrefersTheStatedInterval) {
  struct Case {
    const char* name;
    uint64_t stated;
    uint64_t configured;
    double packets;
  };
  const Case kCases[] = {
      {"stated 100 wins over configured 1000", 100, 1000, 1000},
      {"configured when none stated", 0, 1000, 10000},
      {"1 when neither", 0, 0, 10},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config config = baseConfig();
    config.Sampling = c.configured;
    FakePlatform fake;
    auto e = engineAllowing(config, fake, {kDst});
    Flow f = flowTo(kDst, kT0, 10);  // one second on epoch boundaries: four buckets
    f.Sampling = c.stated;
    e->add(kT0, f);
    double sum = 0;
    // The one-second flow fills the four epochs just before kE0, and their first channels add up
    // to the whole packet weight.
    for (int64_t i = kE0 - 4; i < kE0; ++i) sum += bucket(*e, kDst, i)[0];
    EXPECT_EQ(sum, c.packets);
  }
}

TEST(Admission, AmbiguousTCPIsCountedAndAdmitted) {
  struct Case {
    const char* name;
    uint8_t protocol;
    uint64_t packets;
    uint64_t records, sampled;
  };
  const Case kCases[] = {
      {"5-packet TCP", 6, 5, 1, 5},
      {"1-packet TCP", 6, 1, 0, 0},
      {"5-packet UDP", 17, 5, 0, 0},
  };
  // Only TCP with more than one packet counts; a one-packet TCP flow and a UDP flow leave both
  // counters at 0 and are still accepted.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    Config config = baseConfig();
    config.Sampling = 10;  // the exported count is what is added, not the sampled-up one
    auto e = engineAllowing(config, fake, {kDst});
    Flow f = flowTo(kDst, kNow, c.packets);
    f.Protocol = c.protocol;
    e->add(kNow, f);
    EXPECT_EQ(e->Counts.AmbiguousTCPRecords, c.records);
    EXPECT_EQ(e->Counts.AmbiguousTCPPackets, c.sampled);
    EXPECT_EQ(e->Counts.Accepted, 1u);
  }
}

// The ambiguity count is taken before the multiplier check, so it stays even though the flow is
// then refused as Unsupported.
TEST(Admission, AmbiguousTCPCountsStayWhenTheFlowIsRefusedLater) {
  FakePlatform fake;
  auto e = engineAllowing(baseConfig(), fake, {kDst});
  Flow f = flowTo(kDst, kNow, 2'000'000'000'000'000);
  f.Protocol = 6;
  e->add(kNow, f);
  EXPECT_EQ(e->Counts.AmbiguousTCPRecords, 1u);
  EXPECT_EQ(e->Counts.AmbiguousTCPPackets, 2'000'000'000'000'000u);
  EXPECT_EQ(e->Counts.Unsupported, 1u);
  EXPECT_EQ(e->Prefixes.size(), 0u);
}

// MaxPrefixes 2 limits only the creation of new /24s: the third /24 is refused and raises an
// issue, while the tracked /24 a is still accepted (Accepted goes 3, then 4, then 5).
TEST(Admission, CapacityRefusesNewPrefixesOnly) {
  Config config = baseConfig();
  config.MaxPrefixes = 2;
  FakePlatform fake;
  const uint32_t a = ip(10, 0, 1, 1), b = ip(10, 0, 2, 1), c = ip(10, 0, 3, 1);
  auto e = engineAllowing(config, fake, {a, b, c});
  e->add(kNow, flowTo(a, kNow, 1));
  e->add(kNow, flowTo(b, kNow, 1));
  EXPECT_EQ(e->BadUntil, 0);
  e->add(kNow, flowTo(c, kNow, 1));
  EXPECT_EQ(e->Counts.Capacity, 1u);
  EXPECT_EQ(e->BadUntil, kNow + 10'000);
  EXPECT_EQ(e->Prefixes.size(), 2u);
  e->add(kNow + 1, flowTo(a, kNow, 1));  // a tracked /24 is still admitted
  EXPECT_EQ(e->Counts.Accepted, 3u);

  // Once the others have expired there is room again; the refused /24 was not remembered.
  e->add(kNow + 16'000, flowTo(a, kNow + 16'000, 1));
  // After the snapshot at +16 s only a, seen again at that time, remains, which leaves room for c.
  e->snapshot(kNow + 16'000);
  EXPECT_EQ(e->Prefixes.size(), 1u);
  e->add(kNow + 16'000, flowTo(c, kNow + 16'000, 1));
  EXPECT_EQ(e->Counts.Accepted, 5u);
  EXPECT_EQ(e->Counts.Capacity, 1u);
}

// The multiplier check comes before the prefix lookup, so a flow that is both too large and new to
// a full table counts only as Unsupported.
TEST(Admission, UnsupportedBeatsCapacity) {
  Config config = baseConfig();
  config.MaxPrefixes = 1;
  FakePlatform fake;
  const uint32_t a = ip(10, 0, 1, 1), b = ip(10, 0, 2, 1);
  auto e = engineAllowing(config, fake, {a, b});
  e->add(kNow, flowTo(a, kNow, 1));
  e->add(kNow, flowTo(b, kNow, 2'000'000'000'000'000));
  EXPECT_EQ(e->Counts.Unsupported, 1u);
  EXPECT_EQ(e->Counts.Capacity, 0u);
}

// Unwritten epochs are recorded as -1, so the two snapshots also agree on which buckets exist, not
// only on the values inside them.
TEST(Admission, RefusedFlowLeavesTrackedBucketsUntouched) {
  Config config = baseConfig();
  config.Threshold = 0;
  config.ThresholdBPS = 1e9;
  FakePlatform fake;
  auto e = engineAllowing(config, fake, {kDst});
  e->add(kNow, flowTo(kDst, kNow, 10));
  const uint32_t slot = e->Prefixes.find(kDst & kMask24);
  std::vector<double> before;
  for (int64_t i = kE0 - 8; i <= kE0; ++i) {
    const double* b = e->Prefixes.read(slot, i);
    for (int c = 0; c < e->Plan.Channels; ++c) before.push_back(b ? b[c] : -1);
  }
  Flow no_octets = flowTo(kDst, kNow + 500, 10);
  no_octets.HasOctets = false;
  e->add(kNow + 500, no_octets);
  Flow huge = flowTo(kDst, kNow + 500, 10);
  huge.Octets = 200'000'000'000'000'000;
  // With ThresholdBPS set, octets are needed, so 2e17 × 1 is above kMaxOctets and the flow is
  // refused.
  e->add(kNow + 500, huge);
  EXPECT_EQ(e->Counts.MissingOctets, 1u);
  EXPECT_EQ(e->Counts.Unsupported, 1u);
  std::vector<double> after;
  for (int64_t i = kE0 - 8; i <= kE0; ++i) {
    const double* b = e->Prefixes.read(slot, i);
    for (int c = 0; c < e->Plan.Channels; ++c) after.push_back(b ? b[c] : -1);
  }
  EXPECT_EQ(before, after);
  // Seen is stamped only after every check has passed, so both refused flows leave it at the first
  // add's time.
  EXPECT_EQ(e->Prefixes.meta(slot).Seen, kNow);
}

TEST(Admission, FlowEndingAtZeroWritesNegativeEpochsSafely) {
  FakePlatform fake;
  auto e = engineAllowing(baseConfig(), fake, {kDst});
  Flow f = flowTo(kDst, 0, 4);
  f.Start = 0;
  e->add(100, f);  // widened to -1000..0: epochs -4..-1, read by no search
  EXPECT_EQ(e->Counts.Accepted, 1u);
  Status st = e->snapshot(100);
  EXPECT_EQ(st.PeakPPS, 0);
}

// The table pins the flag lower bounds as the code gives them. SYN ACK yields synack 1 only for a
// one-packet flow, and with two packets only ack 1. SYN RST yields syn 1 and rst 1, FIN alone adds
// no flag category, and flags on UDP, or a flow with zero packets, add nothing beyond the protocol
// column.
TEST(ProtocolCounts, CategoriesAndFlagLowerBounds) {
  struct Case {
    const char* name;
    bool has_protocol;
    uint8_t protocol;
    bool has_flags;
    uint8_t flags;
    uint64_t packets;
    std::array<double, kCategories> want;  // udp tcp syn ack synack rst icmp gre ipip other
  };
  const Case kCases[] = {
      {"no protocol", false, 17, false, 0, 5, {}},
      {"udp", true, 17, false, 0, 5, {5, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"icmp", true, 1, false, 0, 5, {0, 0, 0, 0, 0, 0, 5, 0, 0, 0}},
      {"gre", true, 47, false, 0, 5, {0, 0, 0, 0, 0, 0, 0, 5, 0, 0}},
      {"ipip", true, 4, false, 0, 5, {0, 0, 0, 0, 0, 0, 0, 0, 5, 0}},
      {"protocol 0 is other", true, 0, false, 0, 5, {0, 0, 0, 0, 0, 0, 0, 0, 0, 5}},
      {"sctp is other", true, 132, false, 0, 5, {0, 0, 0, 0, 0, 0, 0, 0, 0, 5}},
      {"tcp without flags", true, 6, false, 0x02, 5, {0, 5, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"SYN alone", true, 6, true, 0x02, 5, {0, 5, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"SYN ACK, one packet", true, 6, true, 0x12, 1, {0, 1, 0, 1, 1, 0, 0, 0, 0, 0}},
      {"SYN ACK, two packets", true, 6, true, 0x12, 2, {0, 2, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"SYN RST", true, 6, true, 0x06, 3, {0, 3, 1, 0, 0, 1, 0, 0, 0, 0}},
      {"FIN alone", true, 6, true, 0x01, 3, {0, 3, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"ACK PSH", true, 6, true, 0x18, 9, {0, 9, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"flags with no packets", true, 6, true, 0x02, 0, {}},
      {"flags on udp mean nothing", true, 17, true, 0x02, 2, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Flow f;
    f.HasProtocol = c.has_protocol;
    f.Protocol = c.protocol;
    f.HasTCPFlags = c.has_flags;
    f.TCPFlags = c.flags;
    f.Packets = c.packets;
    EXPECT_EQ(protocolCounts(f), c.want);
  }
}

// Octets go to the protocol category alone (tcp here, never syn), and only when both octets and
// protocol are present.
TEST(ProtocolOctets, OnlyTheProtocolCategoryAndOnlyWithBoth) {
  Flow f;
  f.Octets = 1500;
  f.HasOctets = true;
  f.Protocol = 6;
  f.HasProtocol = true;
  f.TCPFlags = 0x02;
  f.HasTCPFlags = true;
  std::array<double, kCategories> want{};
  want[kTcp] = 1500;
  EXPECT_EQ(protocolOctets(f), want);
  f.HasOctets = false;
  EXPECT_EQ(protocolOctets(f), (std::array<double, kCategories>{}));
  f.HasOctets = true;
  f.HasProtocol = false;
  EXPECT_EQ(protocolOctets(f), (std::array<double, kCategories>{}));
}

// Flag thresholds are enabled by any flag category with a positive value; udp, tcp, or synack at 0
// leave them off. The free function and the engine's plan must agree.
TEST(FlagThresholds, EnabledByAnyPositiveFlagCategory) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, double>> pps;
    bool want;
  };
  const Case kCases[] = {
      {"none", {}, false},
      {"udp and tcp only", {{"udp", 10}, {"tcp", 10}}, false},
      {"syn", {{"syn", 10}}, true},
      {"rst", {{"rst", 1}}, true},
      {"synack at 0 alone", {{"synack", 0}}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config config = baseConfig();
    for (const auto& [k, v] : c.pps) config.ProtocolThresholds[k] = v;
    EXPECT_EQ(flagThresholdsEnabled(config), c.want);
    FakePlatform fake;
    // New builds its own plan from the config, so this checks the engine's cached answer and not
    // only the free function.
    EXPECT_EQ(New(config, fake.platform())->flagThresholdsEnabled(), c.want);
  }
}

}  // namespace
}  // namespace halvex
