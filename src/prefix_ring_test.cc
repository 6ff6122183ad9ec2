/*
 * Checks the per-/24 ring store and the accounting plan: epoch and slot rounding, window counts,
 * how the configuration picks channels, stale buckets being wiped, the reach and tie rule of the
 * peak search, agreement of the all-channel search with a plain per-value reference at every
 * vector width, record reuse and walk order, and records spread over several slabs. Each test
 * builds its own PrefixTable with init, then insert, before any write, read or peaks. kE0 is the
 * epoch of kT0 + 125, as the first test's last case checks.
 */
#include "prefix_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "testing/accounting.h"

namespace halvex {
namespace {

using testing_accounting::kE0;
using testing_accounting::kT0;

// The negative cases trace floorDiv: -1000 / 250 is exactly -4, slot floorMod(-4, 40) = 36; -1001
// truncates to -4 with a remainder, so it floors to -5, slot 35; -1 floors to -1, slot 39.
TEST(PrefixRing, EpochsAndSlotsRoundTowardMinusInfinity) {
  struct Case {
    const char* name;
    int64_t ms;
    int64_t epoch;
    int slot;
  };
  const Case kCases[] = {
      {"zero", 0, 0, 0},
      {"last ms of epoch 0", 249, 0, 0},
      {"first ms of epoch 1", 250, 1, 1},
      {"epoch 40 wraps to slot 0", 40 * 250, 40, 0},
      {"one ms before 1970", -1, -1, 39},
      {"clamped start of a flow ending at 0", -1000, -4, 36},
      {"-999 ms", -999, -4, 36},
      {"-1001 ms", -1001, -5, 35},
      {"a real time", kT0 + 125, kE0, static_cast<int>(kE0 % 40)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(epochOf(c.ms), c.epoch);
    EXPECT_EQ(ringSlot(epochOf(c.ms)), c.slot);
  }
}

// n is ceil(max_age / 250) + 1: 1000 gives 4 + 1 = 5, 1001 gives 5 + 1 = 6, and 3751 already
// reaches 16 + 1 = 17, the same as 4000.
TEST(PrefixRing, WindowCountFollowsTheMaximumAge) {
  struct Case {
    int64_t max_age_ms;
    int n;
  };
  const Case kCases[] = {{1000, 5}, {1001, 6}, {1250, 6}, {2500, 11}, {3751, 17}, {4000, 17}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.max_age_ms);
    EXPECT_EQ(windowCount(c.max_age_ms), c.n);
  }
}

// Packets take channel 0 and octets channel 1. Category octets follow in category index order, not
// in the order the tables are written: gre is set before udp, yet udp gets 2. Category packets
// take ten channels from the next free one, so "category packet rates" needs 1 + 10 = 11 channels
// starting at 1, and "heaviest" needs 1 + 1 + 6 + 10 = 18, which is kMaxChannels.
TEST(PrefixRing, PlanStoresOnlyWhatTheConfigurationCanRead) {
  struct Case {
    const char* name;
    void (*configure)(Config&);
    int channels;
    int octets;
    int protocol_packets;
    std::vector<std::pair<int, int>> protocol_octets;  // category, channel
  };
  const Case kCases[] = {
      {"packet rate only", [](Config& c) { c.Threshold = 1000; }, 1, -1, -1, {}},
      {"total bit rate", [](Config& c) { c.ThresholdBPS = 1e9; }, 2, 1, -1, {}},
      {"exclusive /24 only",
       [](Config& c) { c.PrefixThresholdsBPS["192.0.2.0/24"] = 1e6; },
       2,
       1,
       -1,
       {}},
      {"category bit rates",
       [](Config& c) {
         c.ProtocolThresholdsBPS["gre"] = 1e6;
         c.ProtocolThresholdsBPS["udp"] = 1e6;
       },
       4,
       1,
       -1,
       {{kUdp, 2}, {kGre, 3}}},
      {"category packet rates",
       [](Config& c) {
         c.ProtocolThresholds["syn"] = 10;
         c.TCPFlagsSemantics = "flow_union_lower_bound";
       },
       11,
       -1,
       1,
       {}},
      {"heaviest",
       [](Config& c) {
         c.ThresholdBPS = 1e9;
         for (const char* k : {"udp", "tcp", "icmp", "gre", "ipip", "other"}) {
           c.ProtocolThresholdsBPS[k] = 1e6;
         }
         for (const char* k : {"syn", "ack", "synack", "rst"}) c.ProtocolThresholds[k] = 10;
         c.PrefixThresholdsBPS["192.0.2.0/24"] = 1e6;
       },
       18,
       1,
       8,
       {{kUdp, 2}, {kTcp, 3}, {kIcmp, 4}, {kGre, 5}, {kIpip, 6}, {kOther, 7}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config config;
    c.configure(config);
    AccountingPlan p = makePlan(config);
    EXPECT_EQ(p.Channels, c.channels);
    EXPECT_EQ(p.OctetsChannel, c.octets);
    EXPECT_EQ(p.ProtocolPacketsChannel, c.protocol_packets);
    std::array<int, kCategories> want;
    want.fill(-1);
    for (auto [k, ch] : c.protocol_octets) want[k] = ch;
    EXPECT_EQ(p.ProtocolOctetsChannel, want);
  }
}

// Exclusive is keyed by the numeric /24 key of each configured text, not by the text itself.
TEST(PrefixRing, PlanKeysExclusiveTableByExactText) {
  Config c;
  c.PrefixThresholdsBPS["192.0.2.0/24"] = 5e6;
  c.PrefixThresholdsBPS["10.0.0.0/24"] = 7e6;
  AccountingPlan p = makePlan(c);
  ASSERT_EQ(p.Exclusive.size(), 2u);
  EXPECT_EQ(p.Exclusive.at(testing_accounting::ip(192, 0, 2, 0)), 5e6);
  EXPECT_EQ(p.Exclusive.at(testing_accounting::ip(10, 0, 0, 0)), 7e6);
}

TEST(PrefixRing, FreshRecordReadsAsNoTrafficOnEveryChannel) {
  PrefixTable t;
  t.init(3, 1000);
  const uint32_t slot = t.insert(0x0A000000, false, 0);
  // Epoch 0 lives in slot 0 of the ring: a fresh record holds nothing for it either.
  EXPECT_EQ(t.read(slot, 0), nullptr);
  EXPECT_EQ(t.read(slot, kE0), nullptr);
  Window w[3];
  // A record that has never been written has no window summing above 0, so every channel reads as
  // {0, 0}.
  t.peaks(slot, kT0, 17, 0, 3, w);
  for (const Window& x : w) EXPECT_EQ(x, Window{});
}

TEST(PrefixRing, WritingAStaleBucketWipesAllItsValues) {
  PrefixTable t;
  t.init(3, 1000);
  const uint32_t slot = t.insert(0x0A000000, false, 0);
  double* b = t.write(slot, kE0);
  b[0] = 5;
  b[1] = 6;
  b[2] = 7;
  t.write(slot, kE0)[0] += 1;  // the same epoch again adds to what is there
  EXPECT_EQ(t.read(slot, kE0)[0], 6);
  EXPECT_EQ(t.read(slot, kE0)[2], 7);

  // kE0 + 40 falls in the same ring slot as kE0, so write returns the same pointer, zeroes all
  // three values under the new stamp, and kE0 then reads as stale.
  double* again = t.write(slot, kE0 + 40);  // same ring slot, a newer epoch
  EXPECT_EQ(again, b);
  EXPECT_EQ(again[0], 0);
  EXPECT_EQ(again[1], 0);
  EXPECT_EQ(again[2], 0);
  EXPECT_EQ(t.read(slot, kE0), nullptr);
  EXPECT_NE(t.read(slot, kE0 + 40), nullptr);
}

TEST(PrefixRing, NegativeEpochsAreWrittenButNeverRead) {
  PrefixTable t;
  t.init(1, 1000);
  const uint32_t slot = t.insert(1 << 8, false, 0);
  // Epoch -4 lands in slot 36 and is stamped, but read refuses any negative epoch.
  t.write(slot, -4)[0] = 9;
  EXPECT_EQ(t.read(slot, -4), nullptr);
  Window w;
  t.peaks(slot, 100, 17, 0, 1, &w);  // epoch 0: windows reach back to epoch -20
  EXPECT_EQ(w, Window{});
}

// One value of 10 in a single epoch, and where a search finds it.
TEST(PrefixRing, SearchCoversExactlyTheLookBack) {
  struct Case {
    const char* name;
    int64_t max_age_ms;
    int64_t age_epochs;  // traffic in epoch e - age_epochs; negative: in the future
    Window want;
  };
  const int64_t e = kE0;
  // With 1000 ms, n = 5: windows end at e through e - 5, and each covers four buckets, so the
  // oldest bucket reached is e - 8. Only the window ending at e - 5 holds it, giving EndMS (e - 5)
  // * 250 + 250. An epoch after e is in no window.
  const Case kCases[] = {
      {"1000 ms sees e-8", 1000, 8, {10, (e - 5) * 250 + 250}},
      {"1000 ms misses e-9", 1000, 9, {}},
      {"4000 ms sees e-20", 4000, 20, {10, (e - 17) * 250 + 250}},
      {"4000 ms misses e-21", 4000, 21, {}},
      {"current epoch, newest window", 4000, 0, {10, e * 250 + 250}},
      {"a later epoch is not counted", 4000, -1, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PrefixTable t;
    t.init(1, 1000);
    const uint32_t slot = t.insert(1 << 8, false, 0);
    t.write(slot, e - c.age_epochs)[0] = 10;
    Window w;
    t.peaks(slot, kT0 + 100, windowCount(c.max_age_ms), 0, 1, &w);
    EXPECT_EQ(w, c.want);
  }
}

TEST(PrefixRing, TiesKeepTheNewerWindowAndEachChannelItsOwn) {
  PrefixTable t;
  t.init(2, 1000);
  const uint32_t slot = t.insert(1 << 8, false, 0);
  const int64_t e = kE0;
  // Channel 0: 4 in e-2 and 4 in e-12: two separate windows sum to 4 each.
  t.write(slot, e - 2)[0] = 4;
  t.write(slot, e - 12)[0] = 4;
  // Channel 1: 3 in e-2, 5 in e-12: the older window wins.
  t.write(slot, e - 2)[1] = 3;
  t.write(slot, e - 12)[1] = 5;
  Window w[2];
  // Channel 0: the windows ending at e through e - 3 hold e - 2 and sum to 4, and later windows
  // holding e - 12 only tie, so the newest, ending at e, wins. Channel 1: the window ending at e -
  // 9 covers e - 9..e - 12 and sums to 5 > 3. No window spans both writes, since they are ten
  // buckets apart.
  t.peaks(slot, kT0, 17, 0, 2, w);
  EXPECT_EQ(w[0], (Window{4, e * 250 + 250}));        // newest window holding e-2
  EXPECT_EQ(w[1], (Window{5, (e - 9) * 250 + 250}));  // newest window holding e-12
  // A search of one channel alone agrees with the pass over both.
  Window one;
  t.peaks(slot, kT0, 17, 1, 1, &one);
  EXPECT_EQ(one, w[1]);
}

// The search written plainly, one value at a time: the reference for the pass that
// forms all channels at once.
Window literalPeak(const PrefixTable& t, uint32_t slot, int64_t now, int64_t max_age_ms,
                   int channel) {
  // i runs 0..n, giving the newest window plus n more. Each sum starts at 0 and adds the newest
  // bucket first, the order peaks uses, which the bit-for-bit comparison below depends on.
  // Truncating division matches epochOf only for a non-negative now, and every caller here passes
  // one.
  const int64_t n = (max_age_ms + 249) / 250 + 1;
  const int64_t e = now / 250;
  Window best;
  for (int64_t i = 0; i <= n; ++i) {
    double sum = 0;
    for (int64_t j = 0; j <= 3; ++j) {
      const int64_t b = e - i - j;
      if (b < 0) continue;
      if (const double* v = t.read(slot, b)) sum += v[channel];
    }
    // Strictly greater, so a tie keeps the newer window, as in peaks.
    if (sum > best.Value) best = {sum, (e - i) * 250 + 250};
  }
  return best;
}

TEST(PrefixRing, OnePassGivesBitIdenticalResultsToOneSearchPerValue) {
  const unsigned seed = ::testing::UnitTest::GetInstance()->random_seed();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> value(0, 1e6);
  for (int lanes : {8, 4, 2}) {
    const int width = limitSearchLanesForTesting(lanes);
    SCOPED_TRACE(::testing::Message() << "vectors of " << width);
    for (int channels : {1, 2, 3, 4, 7, 8, 13, 18}) {
      SCOPED_TRACE(::testing::Message() << channels << " channels");
      for (int round = 0; round < 30; ++round) {
        PrefixTable t;
        t.init(channels, 1000);
        const uint32_t slot = t.insert(1 << 8, false, 0);
        const int64_t now = kT0 + static_cast<int64_t>(rng() % 250);
        const int64_t e = epochOf(now);
        for (int k = 0; k < 30; ++k) {
          // Epochs fall in e - 36..e + 2, 39 distinct values that occupy 39 distinct ring slots,
          // so no write wipes another. Some lie after e or beyond the look-back and must count for
          // nothing.
          const int64_t epoch = e - 36 + static_cast<int64_t>(rng() % 39);
          double* b = t.write(slot, epoch);
          // Fractions that do not add up exactly, and some equal values for ties.
          for (int c = 0; c < channels; ++c) b[c] += (rng() % 4 == 0) ? 0.1 : value(rng) / 3;
        }
        for (int64_t age : {1000, 1250, 2500, 4000}) {
          Window all[kMaxChannels];
          t.peaks(slot, now, windowCount(age), 0, channels, all);
          for (int c = 0; c < channels; ++c) {
            const Window want = literalPeak(t, slot, now, age, c);
            // memcmp demands identical bits rather than ==, so any difference in summation order
            // would show.
            EXPECT_EQ(std::memcmp(&all[c].Value, &want.Value, sizeof(double)), 0)
                << "channel " << c;
            EXPECT_EQ(all[c].EndMS, want.EndMS) << "channel " << c;
          }
        }
      }
    }
  }
  // Puts the search width back to 8 for the tests that run after this one.
  limitSearchLanesForTesting(8);
}

TEST(PrefixRing, ErasedRecordsAreReusedAndWalkOrderIsRecordOrder) {
  PrefixTable t;
  t.init(1, 1000);
  const uint32_t a = t.insert(1 << 8, false, 0);
  const uint32_t b = t.insert(2 << 8, false, 0);
  const uint32_t c = t.insert(3 << 8, true, 5e6);
  EXPECT_EQ(t.size(), 3u);
  t.write(b, kE0)[0] = 42;
  t.erase(b);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.find(2 << 8), PrefixTable::kNone);
  EXPECT_FALSE(t.meta(b).Live);
  const uint32_t d = t.insert(4 << 8, false, 0);
  // The freed number comes back to the next insert, with its buckets reading as stale.
  EXPECT_EQ(d, b);                     // the freed record is taken again
  EXPECT_EQ(t.read(d, kE0), nullptr);  // and holds nothing of its past owner
  EXPECT_EQ(t.find(4 << 8), d);
  EXPECT_EQ(t.meta(c).Key, 3u << 8);
  EXPECT_TRUE(t.meta(c).Exclusive);
  EXPECT_EQ(t.meta(c).ExclusiveBPS, 5e6);
  std::vector<uint32_t> keys;
  for (uint32_t s = 0; s < t.limit(); ++s) {
    if (t.meta(s).Live) keys.push_back(t.meta(s).Key);
  }
  // The walk follows record numbers 0, 1, 2, which now hold keys 1, 4, 3 << 8, not the order of
  // insertion.
  EXPECT_EQ(keys, (std::vector<uint32_t>{1 << 8, 4 << 8, 3 << 8}));
  (void)a;
}

TEST(PrefixRing, ManyRecordsSpanSeveralSlabs) {
  for (int64_t max_records : {3, 1'000'000}) {
    SCOPED_TRACE(max_records);
    PrefixTable t;
    // A max_records of 3 keeps slabs small, while 1'000'000 fills them. In both cases 3 *
    // slabRecords() + 2 records spread over four slabs, which exercises recordOf's slab split.
    // Channel 17 is the last value of each bucket, so an overlap between records would change it.
    t.init(18, max_records);
    const uint32_t count = 3 * t.slabRecords() + 2;
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t slot = t.insert(k << 8, false, 0);
      t.write(slot, kE0)[17] = k;
    }
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t slot = t.find(k << 8);
      ASSERT_NE(slot, PrefixTable::kNone);
      EXPECT_EQ(t.read(slot, kE0)[17], k);
    }
  }
}

}  // namespace
}  // namespace halvex
