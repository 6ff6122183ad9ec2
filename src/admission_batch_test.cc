// addBatch against add one flow at a time: the same counters, issues, /24s, record facts and
// bucket values, bit for bit, with enough /24s tracked that the batch takes its path of
// looking everything up ahead (small tables skip it).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/accounting.h"

namespace halvex {
namespace {

using namespace testing_accounting;

constexpr uint32_t kTracked =
    14000;  // one-value rings of 640 bytes: past the 8 MiB of cached rings
constexpr int64_t kNow = kT0 + 137;

uint32_t dstOf(uint32_t i) { return ip(10, 0, 0, 0) + (i << 8) + 9; }

Config heavyConfig() {
  Config c = baseConfig();
  c.ThresholdBPS = 1e12;
  c.ProtocolThresholdsBPS["udp"] = 1e12;
  c.ProtocolThresholdsBPS["tcp"] = 1e12;
  c.ProtocolThresholds["syn"] = 1e9;
  c.ProtocolThresholds["ack"] = 1e9;
  c.TCPFlagsSemantics = "flow_union_lower_bound";
  c.PrefixThresholdsBPS["10.0.0.0/24"] = 1e12;
  return c;
}

// A datagram's worth of flows that takes every turn add can take: new /24s past the room
// left (so that a capacity drop falls inside a batch), a /24 created by one flow and written
// again by a later one, flows refused at each check, and admitted ones of all kinds.
std::vector<Flow> mixedFlows(uint32_t first_new) {
  std::vector<Flow> v;
  for (uint32_t k = 0; k < 12; ++k) {
    v.push_back(flowTo(dstOf(first_new + k), kNow - 10 * k, 3));  // new /24s
    v.push_back(flowTo(dstOf(k * 97), kNow - 400, 2));            // tracked /24s
  }
  v.push_back(flowTo(dstOf(first_new), kNow, 5));  // the first new /24 again
  Flow f = flowTo(dstOf(5), kNow, 1);
  f.Direction = 1;
  v.push_back(f);                                  // egress
  v.push_back(flowTo(ip(192, 0, 2, 1), kNow, 1));  // not allowed
  f = flowTo(dstOf(6), kNow, 1);
  f.HasTime = false;
  v.push_back(f);
  v.push_back(flowTo(dstOf(7), kNow + 1501, 1));  // clock
  v.push_back(flowTo(dstOf(8), kNow - 4001, 1));  // stale
  f = flowTo(dstOf(9), kNow, 1);
  f.Start = f.End - 4001;
  v.push_back(f);                           // long
  v.push_back(flowTo(dstOf(10), kNow, 0));  // no packets
  f = flowTo(dstOf(11), kNow, 2);
  f.HasOctets = false;
  v.push_back(f);
  f = flowTo(dstOf(12), kNow, 2);
  f.HasProtocol = false;
  v.push_back(f);
  f = flowTo(dstOf(13), kNow, 4);
  f.Protocol = 6;
  f.TCPFlags = 0x12;
  f.HasTCPFlags = true;
  v.push_back(f);  // ambiguous TCP
  f.HasTCPFlags = false;
  v.push_back(f);
  f = flowTo(dstOf(0), kNow, 2);
  f.HasProtocol = false;
  v.push_back(f);  // the exclusive /24 needs no protocol
  f = flowTo(dstOf(14), kNow, 1);
  f.Sampling = 2'000'000'000'000'000;
  v.push_back(f);  // too large
  f = flowTo(dstOf(first_new + 40), kNow, 1);
  f.Sampling = 2'000'000'000'000'000;
  v.push_back(f);  // too large and new beyond the room: Unsupported only
  return v;
}

void expectSame(const Engine& one, const Engine& batch, uint32_t keys) {
  EXPECT_EQ(std::memcmp(&one.Counts, &batch.Counts, sizeof(Counters)), 0);
  EXPECT_EQ(one.Counts.Capacity, batch.Counts.Capacity);
  EXPECT_EQ(one.Counts.Accepted, batch.Counts.Accepted);
  EXPECT_EQ(one.BadUntil, batch.BadUntil);
  ASSERT_EQ(one.Prefixes.size(), batch.Prefixes.size());
  ASSERT_EQ(one.Prefixes.limit(), batch.Prefixes.limit());
  for (uint32_t i = 0; i < keys; ++i) {
    const uint32_t a = one.Prefixes.find(dstOf(i) & kMask24);
    const uint32_t b = batch.Prefixes.find(dstOf(i) & kMask24);
    ASSERT_EQ(a, b) << i;  // the same record: /24s were made in the same order
    if (a == PrefixTable::kNone) continue;
    EXPECT_EQ(one.Prefixes.meta(a).Seen, batch.Prefixes.meta(b).Seen);
    for (int64_t e = kNow / 250 - 25; e <= kNow / 250 + 8; ++e) {
      const double* x = one.Prefixes.read(a, e);
      const double* y = batch.Prefixes.read(b, e);
      ASSERT_EQ(x == nullptr, y == nullptr) << i << " epoch " << e;
      if (x == nullptr) continue;
      EXPECT_EQ(std::memcmp(x, y, sizeof(double) * one.Prefixes.channels()), 0) << i;
    }
  }
}

TEST(AddBatch, IsAddOneFlowAtATime) {
  struct Case {
    const char* name;
    Config config;
    size_t part;  // flows per addBatch call
  };
  const Case kCases[] = {
      {"simplest, one datagram per call", baseConfig(), 30},
      {"simplest, calls longer than a batch", baseConfig(), 50},
      {"simplest, uneven calls", baseConfig(), 7},
      {"heaviest, one datagram per call", heavyConfig(), 30},
      {"heaviest, calls longer than a batch", heavyConfig(), 77},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config config = c.config;
    config.MaxPrefixes = kTracked + 5;  // room for five of the twelve new /24s
    FakePlatform fake_one, fake_batch;
    auto one = engineAllowing(config, fake_one, {});
    auto batch = engineAllowing(config, fake_batch, {});
    for (Engine* e : {one.get(), batch.get()}) {
      for (uint32_t i = 0; i < kTracked + 100; ++i) e->Exact24.insert(dstOf(i) & kMask24);
      for (uint32_t i = 0; i < kTracked; ++i) e->add(kNow - 1000, flowTo(dstOf(i), kNow - 1000, 1));
    }
    std::vector<Flow> flows = mixedFlows(kTracked);
    for (int round = 0; round < 3; ++round) {
      for (const Flow& f : flows) one->add(kNow + round, f);
      for (size_t from = 0; from < flows.size(); from += c.part) {
        const size_t n = std::min(c.part, flows.size() - from);
        batch->addBatch(kNow + round, std::span<const Flow>(flows).subspan(from, n));
      }
    }
    EXPECT_GT(one->Counts.Capacity, 0u);
    EXPECT_GT(one->Counts.Unsupported, 0u);
    expectSame(*one, *batch, kTracked + 50);
  }
}

TEST(AddBatch, EmptyBatchChangesNothing) {
  FakePlatform fake;
  auto e = engineAllowing(baseConfig(), fake, {dstOf(0)});
  e->addBatch(kNow, {});
  EXPECT_EQ(e->Counts.Records, 0u);
  EXPECT_EQ(e->Prefixes.size(), 0u);
}

}  // namespace
}  // namespace halvex
