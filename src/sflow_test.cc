/*
 * Exercises the sFlow path end to end through Engine::decode on a fake platform. Each test builds
 * datagrams with the sflow_builder helpers, sends them at chosen millisecond times from a chosen
 * source text, and checks the Engine's counters, its BadUntil mark and the agent's Exporter with
 * its Domains table. Every case gets a fresh Rig, so no state crosses cases. Within one Rig the
 * order and timing of sends matter, because duplicate detection, sequence tracking and the
 * 512-entry table all depend on what came before. sampledIPv4 is also tested on its own as a pure
 * function.
 */
#include "sflow.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine.h"
#include "testing/fake_platform.h"
#include "testing/sflow_builder.h"

namespace halvex {
namespace {

// Base arrival time in milliseconds; the tests expect every issue to move BadUntil to that issue's
// arrival plus 10,000.
constexpr int64_t kT0 = 1'700'000'000'000;
// The source text must equal the agent address carried in kAgent, or the datagram is refused after
// decoding; kKey is the Exporter key the Engine builds from "sflow:" and this text.
constexpr const char* kSrc = "198.51.100.1";
constexpr uint32_t kAgent = 0xC6336401;  // 198.51.100.1
constexpr const char* kKey = "sflow:198.51.100.1";
constexpr uint32_t kAllowed = 0xC0000209;  // 192.0.2.9
constexpr uint32_t kOther = 0xCB007101;    // 203.0.113.1, not allowed

// Flows to 192.0.2.0/24 are admitted; the configured multiplier is 0, so a flow counts
// by its sample's rate.
Config sflowConfig() {
  Config c;
  c.Networks = {"192.0.2.0/24"};
  c.Threshold = 1e9;
  c.Sampling = 0;
  c.MaxPrefixes = 100;
  c.MaxAgeMS = 4000;
  c.MaxDurationMS = 4000;
  return c;
}

// Members are built in declaration order, so `fake` must stay declared before `e`: e's initializer
// calls fake.platform(), and e is also destroyed before fake.
struct Rig {
  explicit Rig(const Config& c = sflowConfig()) : e(New(c, fake.platform())) {}
  // Goes through the Engine's common decode entry; the sFlow path is picked from the datagram's
  // bytes, not by the caller.
  void send(const Bytes& b, int64_t at, std::string_view source = kSrc) {
    e->decode(b, source, at);
  }
  // nullptr when the Engine made no Exporter for kKey, as after a framing failure.
  const Exporter* exporter() const {
    auto it = e->Exporters.find(kKey);
    return it == e->Exporters.end() ? nullptr : it->second.get();
  }
  // The shared count of sub-agent and sample-source entries that kSFlowMaxTracked caps; 0 when
  // there is no Exporter at all.
  size_t entries() const { return exporter() ? exporter()->Domains.size() : 0; }
  FakePlatform fake;
  std::unique_ptr<Engine> e;
};

// Defaults give a 100-byte UDP packet without flags from kAgent; out-of-range protocol or flags
// values such as 256 are passed through so tests can watch the record be skipped.
Bytes ipv4To(uint32_t dst, uint32_t length = 100, uint32_t protocol = 17, uint32_t flags = 0) {
  return sampledIPv4Record(
      {.Length = length, .Protocol = protocol, .Src = kAgent, .Dst = dst, .TCPFlags = flags});
}

// An ingress flow sample on interface 7 whose one record is admitted.
SflowFlowSample ingress(uint32_t index = 7) {
  // SourceIndex equals Input and the source type stays at its default, which
  // IngressSamplesAndSamplingRates shows is what lets a sample reach add; rate 100 lies inside the
  // accepted range.
  return SflowFlowSample{.SourceIndex = index, .SamplingRate = 100, .Input = index}.record(
      ipv4To(kAllowed));
}

// A datagram from the agent at kSrc.
Sflow agent(uint32_t sequence = 1, uint32_t uptime = 60'000, uint32_t sub_agent = 0) {
  // Defaults are sequence 1, uptime 60,000 and sub-agent 0, so two default datagrams within ten
  // seconds are byte-identical and hit the duplicate ring.
  return Sflow{.Agent = kAgent, .SubAgent = sub_agent, .Sequence = sequence, .Uptime = uptime};
}

// One sample holding one sampled IPv4 record; other tests patch this datagram at fixed offsets, so
// its layout must not change.
Bytes oneSample() { return agent().flow(ingress()).build(); }

// Each row goes to a fresh Rig once. A datagram with no samples leaves one entry, the sub-agent;
// one ingress sample adds its source for two. Framing failures leave no Exporter; failures found
// after decoding leave an Exporter with an empty table.
TEST(SFlow, OneDatagramOutcomes) {
  struct Case {
    const char* name;
    Bytes datagram;
    const char* source;
    uint64_t decode_errors;
    bool exporter;
    uint64_t accepted, filtered;
    size_t entries;
  };
  const Bytes one = oneSample();
  // Copies `one` before damaging it, so every row starts from the same bytes.
  auto broken = [&](void (*damage)(Bytes&)) {
    Bytes b = one;
    damage(b);
    return b;
  };
  const Case kCases[] = {
      {"27 bytes", Bytes(one.begin(), one.begin() + 27), kSrc, 1, false, 0, 0, 0},
      {"agent address type 2",
       [] {
         // The IPv6 agent address type is refused at framing, so no Exporter appears.
         Sflow s = agent();
         s.AgentType = kSFlowAgentIPv6;
         return s.flow(ingress()).build();
       }(),
       kSrc, 1, false, 0, 0, 0},
      {"1001 samples declared", broken([](Bytes& b) { putU32(b, 24, 1001); }), kSrc, 1, false, 0, 0,
       0},
      {"a spare byte after the last sample", broken([](Bytes& b) { b.push_back(0); }), kSrc, 1,
       false, 0, 0, 0},
      {"sample length one past the end", broken([](Bytes& b) { putU32(b, 32, 73); }), kSrc, 1,
       false, 0, 0, 0},
      {"sample length 0xFFFFFFFF", broken([](Bytes& b) { putU32(b, 32, 0xFFFFFFFF); }), kSrc, 1,
       false, 0, 0, 0},
      {"28 bytes, no samples", agent().build(), kSrc, 0, true, 0, 0, 1},
      {"one ingress flow sample", one, kSrc, 0, true, 1, 0, 2},
      {"a flow sample of length 0", agent().sample(kFlowSample, {}).build(), kSrc, 1, true, 0, 0,
       0},
      {"a vendor-specific sample",
       agent().flow(ingress()).sample((4413u << 12) | 1, Bytes(8, 0)).build(), kSrc, 1, true, 0, 0,
       0},
      {"agent address is not the sender", one, "198.51.100.2", 1, true, 0, 0, 0},
      {"source text not an address", one, "2001:db8::1", 1, true, 0, 0, 0},
      {"counter and discarded-packet samples only",
       agent().counters(7).sample(kDiscardedPacketSample, Bytes(32, 0)).build(), kSrc, 0, true, 0,
       0, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.send(c.datagram, kT0 + 5, c.source);
    const Engine& e = *r.e;
    EXPECT_EQ(e.Counts.Datagrams, 1u);
    EXPECT_EQ(e.LastPacket, kT0 + 5);
    EXPECT_EQ(e.Counts.DecodeErrors, c.decode_errors);
    EXPECT_EQ(e.Counts.Accepted, c.accepted);
    EXPECT_EQ(e.Counts.Filtered, c.filtered);
    // Any decode error marks the Engine bad for 10,000 ms from arrival; a clean datagram leaves
    // BadUntil at 0.
    EXPECT_EQ(e.BadUntil, c.decode_errors > 0 ? kT0 + 5 + 10'000 : 0);
    // Built from the row's source text, so the not-the-sender rows look for the Exporter under the
    // sender, not under the agent address.
    const std::string key = std::string("sflow:") + c.source;
    EXPECT_EQ(e.Exporters.contains(key), c.exporter);
    if (c.exporter) {
      EXPECT_EQ(e.Exporters.at(key)->Domains.size(), c.entries);
    }
    // The NetFlow side never sees these.
    EXPECT_FALSE(e.Exporters.contains(c.source));
  }
}

// A spare trailing byte fails framing and creates nothing; a well-framed datagram whose agent is
// not the sender is decoded first, so its Exporter exists under the sender's key. Both count as
// decode errors.
TEST(SFlow, FramingFailuresCreateNoExporterOtherFailuresDo) {
  Rig r;
  Bytes b = oneSample();
  b.push_back(0);
  r.send(b, kT0);
  EXPECT_TRUE(r.e->Exporters.empty());
  r.send(oneSample(), kT0, "198.51.100.2");  // decoded, then refused: the sender is not the agent
  EXPECT_EQ(r.e->Exporters.size(), 1u);
  EXPECT_TRUE(r.e->Exporters.contains("sflow:198.51.100.2"));
  EXPECT_EQ(r.e->Counts.DecodeErrors, 2u);
}

// The duplicate window closes at 10,000 ms: at 9,999 the repeat is a duplicate, at 10,000 it
// reaches sequence tracking, where a repeated sequence counts as a gap and as reordered and sets
// BadUntil to kT0 + 20,000. A refused datagram sent twice yields one error and one duplicate, so
// repeats are caught before the sender check. A framing failure is never a duplicate: two errors,
// BadUntil from the second at kT0 + 10,001.
TEST(SFlow, RepeatsWithinTenSecondsAreDuplicates) {
  struct Send {
    Bytes datagram;
    int64_t at;
    const char* source = kSrc;
  };
  struct Case {
    const char* name;
    std::vector<Send> sends;
    uint64_t duplicates, decode_errors, gaps, reordered, accepted;
    int64_t bad_until;
  };
  const Bytes one = oneSample();
  const Case kCases[] = {
      {"the same datagram 9,999 ms later", {{one, kT0}, {one, kT0 + 9'999}}, 1, 0, 0, 0, 1, 0},
      {"the same datagram 10,000 ms later: a repeated sequence number",
       {{one, kT0}, {one, kT0 + 10'000}},
       0,
       0,
       1,
       1,
       1,
       kT0 + 20'000},
      {"a refused datagram twice: one error, one duplicate",
       {{one, kT0, "198.51.100.2"}, {one, kT0 + 1, "198.51.100.2"}},
       1,
       1,
       0,
       0,
       0,
       kT0 + 10'000},
      {"a framing failure twice is never a duplicate",
       {{Bytes(one.begin(), one.begin() + 27), kT0},
        {Bytes(one.begin(), one.begin() + 27), kT0 + 1}},
       0,
       2,
       0,
       0,
       0,
       kT0 + 10'001},
  };
  // Each case gets a fresh Rig; its sends run in listed order.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r;
    for (const Send& s : c.sends) r.send(s.datagram, s.at, s.source);
    EXPECT_EQ(r.e->Counts.Datagrams, c.sends.size());
    EXPECT_EQ(r.e->Counts.Duplicates, c.duplicates);
    EXPECT_EQ(r.e->Counts.DecodeErrors, c.decode_errors);
    EXPECT_EQ(r.e->Counts.SequenceGaps, c.gaps);
    EXPECT_EQ(r.e->Counts.Reordered, c.reordered);
    EXPECT_EQ(r.e->Counts.Accepted, c.accepted);
    EXPECT_EQ(r.e->BadUntil, c.bad_until);
  }
}

// Traces: after 10, 11, 12, a 14 is one gap and still used; a following 13 counts as both a gap
// and reordered and is dropped, leaving 14 in the entry so 15 follows cleanly. 0xFFFFFFFF to 0
// wraps in order. A falling uptime is a restart whose sequence is not compared; an equal uptime is
// not, so 500 then 3 is dropped. Sub-agents keep separate sequences.
TEST(SFlow, SequenceNumbersAndRestarts) {
  struct Step {
    uint32_t sequence;
    uint32_t uptime;
    uint32_t sub_agent = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    uint64_t gaps, reordered, accepted;
    int last_issue;  // index of the last step that marks an issue, -1 for none
  };
  const Case kCases[] = {
      {"10, 11, 12 in order", {{10, 1000}, {11, 2000}, {12, 3000}}, 0, 0, 3, -1},
      {"10, 11, 12, then 14: one gap, samples used",
       {{10, 1000}, {11, 2000}, {12, 3000}, {14, 4000}},
       1,
       0,
       4,
       3},
      {"then 13: gap and backwards, dropped",
       {{10, 1000}, {11, 2000}, {12, 3000}, {14, 4000}, {13, 5000}},
       2,
       1,
       4,
       4},
      {"the entry kept 14: 15 follows it",
       {{12, 3000}, {14, 4000}, {13, 5000}, {15, 6000}},
       2,
       1,
       3,
       2},
      {"2^32 - 1 then 0 is in order", {{0xFFFFFFFF, 1000}, {0, 2000}}, 0, 0, 2, -1},
      {"a gap of a million counts once", {{1, 1000}, {1'000'002, 2000}}, 1, 0, 2, 1},
      {"uptime falls: a restart, samples used, sequence not compared",
       {{500, 9'000'000}, {3, 1000}, {4, 2000}},
       0,
       0,
       3,
       1},
      {"equal uptime is no restart", {{500, 1000}, {3, 1000}}, 1, 1, 1, 1},
      {"two sub-agents keep separate sequences",
       {{10, 1000, 0}, {20, 1000, 1}, {11, 2000, 0}, {21, 2000, 1}},
       0,
       0,
       4,
       -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r;
    int64_t bad_until = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // Steps are 100 ms apart; their bytes differ by sequence or sub-agent, so none is a
      // duplicate.
      const int64_t at = kT0 + static_cast<int64_t>(i) * 100;
      r.send(agent(s.sequence, s.uptime, s.sub_agent).flow(ingress()).build(), at);
      // Arrival times only increase, so the last issue's arrival plus 10,000 is the expected
      // BadUntil.
      if (static_cast<int>(i) == c.last_issue) bad_until = at + 10'000;
    }
    EXPECT_EQ(r.e->Counts.SequenceGaps, c.gaps);
    EXPECT_EQ(r.e->Counts.Reordered, c.reordered);
    EXPECT_EQ(r.e->Counts.Accepted, c.accepted);
    EXPECT_EQ(r.e->Counts.Duplicates, 0u);
    EXPECT_EQ(r.e->BadUntil, bad_until);
  }
}

// Datagram 13 after 14 is dropped, so the sub-agent entry keeps sequence 14 and uptime 4000 from
// the last accepted datagram.
TEST(SFlow, AgentEntryHoldsTheLastAcceptedDatagram) {
  Rig r;
  r.send(agent(14, 4000, 2).flow(ingress(9)).build(), kT0);
  r.send(agent(13, 5000, 2).build(), kT0 + 1);  // dropped: the entry keeps 14
  const auto& d = r.exporter()->Domains;
  // A sub-agent's key is its number in the high 32 bits with the low half zero.
  const Domain& a = d.at(uint64_t{2} << 32);
  EXPECT_EQ(a.Seq, 14u);
  EXPECT_EQ(a.Uptime, 4000u);
  EXPECT_EQ(a.Export, 0u);
  EXPECT_TRUE(a.Init);
  // A sample source's key adds kSFlowSourceBit and the source index in the low half, here
  // 0x80000009; its Seq holds the drops counter.
  const Domain& s = d.at((uint64_t{2} << 32) | 0x80000009u);
  EXPECT_EQ(s.Seq, 0u);  // the drops counter
  EXPECT_TRUE(s.Init);
  EXPECT_EQ(d.size(), 2u);
}

// Sub-agent 0 with source 7 makes two entries and sub-agents 1 to 510 add 510, filling all 512. A
// new sub-agent is refused whole: Capacity rises and none of its samples count. A known sub-agent
// keeps working: only its new source 8 is dropped while source 7 is accepted, and sequence 2 after
// 1 is no gap.
TEST(SFlow, SubAgentsAndSourcesShareATableOf512) {
  Rig r;
  int64_t at = kT0;
  // Sub-agent 0 with source 7, then sub-agents 1 to 510: 512 entries.
  r.send(agent(1, 1000, 0).flow(ingress(7)).build(), at);
  for (uint32_t sub = 1; sub <= 510; ++sub) r.send(agent(1, 1000, sub).build(), ++at);
  ASSERT_EQ(r.entries(), 512u);
  ASSERT_EQ(r.e->Counts.Capacity, 0u);
  ASSERT_EQ(r.e->BadUntil, 0);

  // A new sub-agent is refused whole.
  r.send(agent(1, 1000, 511).flow(ingress(7)).build(), ++at);
  EXPECT_EQ(r.e->Counts.Capacity, 1u);
  EXPECT_EQ(r.e->BadUntil, at + 10'000);
  EXPECT_EQ(r.e->Counts.Accepted, 1u);
  EXPECT_EQ(r.entries(), 512u);

  // A known sub-agent with a new source: only that sample is dropped.
  r.send(agent(2, 2000, 0).flow(ingress(8)).flow(ingress(7)).build(), ++at);
  EXPECT_EQ(r.e->Counts.Capacity, 2u);
  EXPECT_EQ(r.e->BadUntil, at + 10'000);
  EXPECT_EQ(r.e->Counts.Accepted, 2u);
  EXPECT_EQ(r.entries(), 512u);
  EXPECT_EQ(r.e->Counts.SequenceGaps, 0u);

  // Another agent has a table of its own.
  Sflow other = agent(1, 1000, 600);
  // The agent address must match the sender text passed below, or the datagram would be refused as
  // in the not-the-sender case.
  other.Agent = 0xC6336402;
  r.send(other.flow(ingress(7)).build(), ++at, "198.51.100.2");
  EXPECT_EQ(r.e->Counts.Capacity, 2u);
  EXPECT_EQ(r.e->Counts.Accepted, 3u);
}

// The first datagram leaves source 7 with drops 5. The same counter is no issue; a rise to 6 is
// still used but marks one. Expanded samples, and an index with bit 31 set, map to the same entry.
// Samples with input format 1, or expanded format 2, are skipped outright: not accepted, not
// filtered, no entry for source 8, and their drops never compared.
TEST(SFlow, DropsCounterAndSingleInterface) {
  struct Case {
    const char* name;
    SflowFlowSample second;
    bool issue;
    uint64_t accepted;  // of the two datagrams
    size_t entries;
  };
  // Starts from ingress() and applies one change, so each row differs from the first datagram in
  // only what it names.
  auto with = [](void (*change)(SflowFlowSample&)) {
    SflowFlowSample s = ingress();
    change(s);
    return s;
  };
  const Case kCases[] = {
      {"same drops counter", with([](SflowFlowSample& s) { s.Drops = 5; }), false, 2, 2},
      {"drops rose from 5 to 6: used, with an issue", with([](SflowFlowSample& s) { s.Drops = 6; }),
       true, 2, 2},
      {"an expanded sample shares the entry", with([](SflowFlowSample& s) {
         s.Expanded = true;
         s.Drops = 5;
       }),
       false, 2, 2},
      {"source index differing in bit 31 shares the entry", with([](SflowFlowSample& s) {
         s.Expanded = true;
         s.SourceIndex = s.Input = 0x80000007;
         s.Drops = 6;
       }),
       true, 2, 2},
      {"input format 1 (discarded): ignored, entry untouched", with([](SflowFlowSample& s) {
         s.InputFormat = 1;
         s.Drops = 99;
         s.SourceIndex = 8;
       }),
       false, 1, 2},
      {"expanded input format 2 (several interfaces): ignored", with([](SflowFlowSample& s) {
         s.Expanded = true;
         s.InputFormat = 2;
         s.SourceIndex = 8;
       }),
       false, 1, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r;
    SflowFlowSample first = ingress();
    first.Drops = 5;
    r.send(agent(1).flow(first).build(), kT0);
    // Sequence 2 follows 1, so only the drops counter can raise an issue here.
    r.send(agent(2).flow(c.second).build(), kT0 + 1);
    EXPECT_EQ(r.e->BadUntil, c.issue ? kT0 + 1 + 10'000 : 0);
    EXPECT_EQ(r.e->Counts.Accepted, c.accepted);
    EXPECT_EQ(r.entries(), c.entries);
    // Skipped samples are not counted as filtered either.
    EXPECT_EQ(r.e->Counts.Filtered, 0u);
  }
}

// A sample reaches add only with source type 0, a non-zero index and input equal to it; otherwise
// it is filtered. Rates 0 and above kSFlowMaxSamplingRate count a mismatch and mark an issue, with
// no rate observed. When both fail, only the filter counts, so the interface check comes first.
TEST(SFlow, IngressSamplesAndSamplingRates) {
  struct Case {
    const char* name;
    uint32_t source_type, source_index, input, rate;
    uint64_t filtered, mismatch, observed, accepted;
  };
  const Case kCases[] = {
      {"type 0, index 7, input 7", 0, 7, 7, 100, 0, 0, 100, 1},
      {"input 8: another interface's sample", 0, 7, 8, 100, 1, 0, 0, 0},
      {"source type 1 (a VLAN)", 1, 7, 7, 100, 1, 0, 0, 0},
      {"index 0 and input 0", 0, 0, 0, 100, 1, 0, 0, 0},
      {"not ingress and rate 0: only filtered", 0, 7, 8, 0, 1, 0, 0, 0},
      {"rate 0", 0, 7, 7, 0, 0, 1, 0, 0},
      {"rate 1", 0, 7, 7, 1, 0, 0, 1, 1},
      {"rate 10,000,000", 0, 7, 7, 10'000'000, 0, 0, 10'000'000, 1},
      {"rate 10,000,001", 0, 7, 7, 10'000'001, 0, 1, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each row runs in both sample encodings, each with a fresh Rig.
    for (bool expanded : {false, true}) {
      SCOPED_TRACE(expanded ? "expanded" : "compact");
      Rig r;
      r.send(agent()
                 .flow(SflowFlowSample{.Expanded = expanded,
                                       .SourceType = c.source_type,
                                       .SourceIndex = c.source_index,
                                       .SamplingRate = c.rate,
                                       .Input = c.input}
                           .record(ipv4To(kAllowed)))
                 .build(),
             kT0);
      EXPECT_EQ(r.e->Counts.Filtered, c.filtered);
      EXPECT_EQ(r.e->Counts.SamplingMismatch, c.mismatch);
      EXPECT_EQ(r.e->Counts.ObservedSampling, c.observed);
      EXPECT_EQ(r.e->Counts.Accepted, c.accepted);
      EXPECT_EQ(r.e->BadUntil, c.mismatch > 0 ? kT0 + 10'000 : 0);
    }
  }
}

// The configured multiplier 1000 differs from the sample's rate 100, yet nothing is counted as a
// mismatch: sFlow flows are scaled by their own rate.
TEST(SFlow, RateIsNotHeldAgainstTheMultiplier) {
  Config cfg = sflowConfig();
  cfg.Sampling = 1000;
  Rig r(cfg);
  r.send(oneSample(), kT0);  // rate 100
  EXPECT_EQ(r.e->Counts.ObservedSampling, 100u);
  EXPECT_EQ(r.e->Counts.SamplingMismatch, 0u);
  EXPECT_EQ(r.e->BadUntil, 0);
}

// A TCP packet of 60 bytes with SYN toward `dst`, as a sampled header behind plain
// Ethernet, cut to `cut` bytes when given.
Bytes tcpHeader(uint32_t dst, size_t cut = 0) {
  Bytes frame = ethernet(Ipv4Packet{.Dst = dst, .Protocol = 6, .TotalLength = 60}.build());
  if (cut != 0) frame.resize(cut);
  return sampledHeaderRecord(kHeaderEthernet, frame);
}

// Records are tried in order and the first usable one gives the flow: an IPv6 header is passed
// over, a sampled IPv4 record shorter than 20 bytes or with protocol or flags above 255 is
// skipped, and only header protocols 1 and 11 are read. A sample with no usable record is
// filtered.
TEST(SFlow, TheFirstUsableRecordGivesTheFlow) {
  struct Case {
    const char* name;
    std::vector<Bytes> records;
    uint64_t accepted, filtered;  // accepted: the record toward 192.0.2.0/24 won
  };
  // An IPv6 EtherType behind plain Ethernet, which sampledIPv4 refuses.
  const Bytes ipv6 = sampledHeaderRecord(kHeaderEthernet, ethernet(Bytes(40, 0x60), {}, 0x86DD));
  const Case kCases[] = {
      {"an IPv6 header, then a sampled IPv4 record", {ipv6, ipv4To(kAllowed)}, 1, 0},
      {"two usable records: the first wins", {ipv4To(kAllowed), ipv4To(kOther)}, 1, 0},
      {"two usable records, the other way round", {ipv4To(kOther), ipv4To(kAllowed)}, 0, 1},
      {"header first, then a record", {tcpHeader(kOther), ipv4To(kAllowed)}, 0, 1},
      {"only an extended switch record: no usable record", {sflowRecord(1001, Bytes(16, 0))}, 0, 1},
      {"no records at all", {}, 0, 1},
      {"an IPv4 record of length 19 is skipped", {ipv4To(kOther, 19), ipv4To(kAllowed)}, 1, 0},
      {"length 20 is usable", {ipv4To(kAllowed, 20)}, 1, 0},
      {"protocol 256 is skipped", {ipv4To(kOther, 100, 256), ipv4To(kAllowed)}, 1, 0},
      {"TCP flags 256 are skipped", {ipv4To(kOther, 100, 6, 256), ipv4To(kAllowed)}, 1, 0},
      {"an IPv4 header record",
       {sampledHeaderRecord(kHeaderIPv4, Ipv4Packet{.Dst = kAllowed}.build())},
       1,
       0},
      {"header protocol 12 (IPv6)",
       {sampledHeaderRecord(kHeaderIPv6, Ipv4Packet{.Dst = kAllowed}.build())},
       0,
       1},
      {"header protocol 0", {sampledHeaderRecord(0, Ipv4Packet{.Dst = kAllowed}.build())}, 0, 1},
      {"header protocol 2 (Token Bus)",
       {sampledHeaderRecord(2, ethernet(Ipv4Packet{.Dst = kAllowed}.build()))},
       0,
       1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r;
    SflowFlowSample s{.SourceIndex = 7, .SamplingRate = 100, .Input = 7};
    for (const Bytes& rec : c.records) s.record(rec);
    r.send(agent().flow(s).build(), kT0);
    EXPECT_EQ(r.e->Counts.Accepted, c.accepted);
    EXPECT_EQ(r.e->Counts.Filtered, c.filtered);
    // The rate is observed in every row, including filtered ones, so it is noted before a record
    // is chosen.
    EXPECT_EQ(r.e->Counts.ObservedSampling, 100u);
    EXPECT_EQ(r.e->BadUntil, 0);
  }
}

// The flow reaches add() sampled up by the sample's rate, over the second before arrival.
TEST(SFlow, FlowIsOneSampledPacketOverTheLastSecond) {
  Rig r;
  // On an epoch boundary: the second before arrival is exactly the four buckets before it.
  const int64_t at = kT0;
  // Buckets are 250 ms; kT0 divides evenly by 250, so arrival sits exactly on the start of bucket
  // `epoch`.
  const int64_t epoch = at / 250;
  r.send(agent().flow(ingress()).build(), at);
  ASSERT_EQ(r.e->Counts.Accepted, 1u);
  // The flow is stored under its /24 prefix.
  const uint32_t slot = r.e->Prefixes.find(kAllowed & kMask24);
  ASSERT_NE(slot, PrefixTable::kNone);
  for (int64_t e = epoch - 5; e <= epoch; ++e) {
    SCOPED_TRACE(e - epoch);
    // An unwritten bucket may read as nullptr; it is taken as 0.
    const double* b = r.e->Prefixes.read(slot, e);
    // One packet times rate 100 spread over four buckets gives 25 in each of epoch-4 to epoch-1,
    // and nothing in epoch-5 or epoch itself.
    const double expected = e >= epoch - 4 && e < epoch ? 25.0 : 0.0;  // rate 100 / 4
    EXPECT_DOUBLE_EQ(b != nullptr ? b[0] : 0.0, expected);
  }
}

// A sampled header record exactly as long as `header`, without padding, as an agent that
// does not pad would send it: the record's length decides the header bytes.
Bytes unpaddedHeaderRecord(const Bytes& header) {
  Bytes body;
  // Header protocol Ethernet, frame length 1518, 4 bytes stripped, then the header length, all
  // ahead of the header bytes.
  for (uint32_t w : {kHeaderEthernet, 1518u, 4u, static_cast<uint32_t>(header.size())}) {
    appendU32(body, w);
  }
  appendBytes(body, header);
  return sflowRecord(kSampledHeader, body);
}

// With a "syn" packet-rate threshold a TCP flow without flags is refused as such: the
// counter shows whether the flags byte was found.
TEST(SFlow, TcpFlagsAtTheEdgeOfTheSampledHeader) {
  struct Case {
    const char* name;
    Bytes record;
    uint64_t missing_flags;
  };
  Bytes syn = ethernet(Ipv4Packet{.Dst = kAllowed, .TotalLength = 60}.build());
  Bytes later =
      ethernet(Ipv4Packet{.Dst = kAllowed, .TotalLength = 60, .FragmentOffset = 185}.build());
  syn.resize(48);
  later.resize(47);
  const Case kCases[] = {
      {"47 header bytes: no flags byte", unpaddedHeaderRecord(Bytes(syn.begin(), syn.end() - 1)),
       1},
      {"48 header bytes: flags byte read", unpaddedHeaderRecord(syn), 0},
      {"47 bytes padded to 48: the padding is header bytes", tcpHeader(kAllowed, 47), 0},
      {"a later fragment has flags 0", unpaddedHeaderRecord(later), 0},
      {"a sampled IPv4 record always has flags", ipv4To(kAllowed, 60, 6, 0x02), 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config cfg = sflowConfig();
    // A "syn" packet-rate threshold with this semantics makes a TCP flow lacking flags refused and
    // counted as MissingTCPFlags, so exactly one of Accepted and MissingTCPFlags is 1.
    cfg.ProtocolThresholds = {{"syn", 10}};
    cfg.TCPFlagsSemantics = "flow_union_lower_bound";
    Rig r(cfg);
    r.send(agent().flow(SflowFlowSample{.SourceIndex = 7, .Input = 7}.record(c.record)).build(),
           kT0);
    EXPECT_EQ(r.e->Counts.Records, 1u);
    EXPECT_EQ(r.e->Counts.MissingTCPFlags, c.missing_flags);
    EXPECT_EQ(r.e->Counts.Accepted, 1 - c.missing_flags);
  }
}

// Up to two VLAN tags are stepped over and a third is refused. Fewer than 14 Ethernet bytes, a tag
// cut at 17 of its 18 bytes, or fewer than 20 IPv4 bytes are refused; exactly 20 bytes of TCP
// gives flags 0 with HasTCPFlags false.
TEST(SFlow, SampledIPv4) {
  struct Case {
    const char* name;
    uint32_t protocol;
    Bytes header;
    bool usable;
    uint8_t ip_protocol = 0, flags = 0;
    bool has_flags = true;
    uint64_t octets = 0;
  };
  const Ipv4Packet syn{.Dst = kAllowed, .Protocol = 6, .TotalLength = 60, .TCPFlags = 0x02};
  // Both helpers take the bytes by value, so each row patches its own copy.
  auto cut = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  auto patched = [](Bytes b, size_t at, uint8_t v) {
    b.at(at) = v;
    return b;
  };
  // More traces: a version other than 4, header length nibble 4 (16 bytes), a header length past
  // the bytes, or a total length below the header length are refused. Octets come from the
  // total-length field even past the sampled bytes (9000). Options move the flags to after 24
  // bytes. Non-TCP packets and later fragments have flags 0 with HasTCPFlags true.
  const Case kCases[] = {
      {"raw IPv4", kHeaderIPv4, syn.build(), true, 6, 0x02, true, 60},
      {"Ethernet", kHeaderEthernet, ethernet(syn.build()), true, 6, 0x02, true, 60},
      {"one 802.1Q tag", kHeaderEthernet, ethernet(syn.build(), {0x8100}), true, 6, 0x02, true, 60},
      {"802.1ad then 802.1Q", kHeaderEthernet, ethernet(syn.build(), {0x88A8, 0x8100}), true, 6,
       0x02, true, 60},
      {"a third tag", kHeaderEthernet, ethernet(syn.build(), {0x88A8, 0x8100, 0x8100}), false},
      {"EtherType 0x86DD (IPv6)", kHeaderEthernet, ethernet(Bytes(40, 0x60), {}, 0x86DD), false},
      {"13 header bytes", kHeaderEthernet, cut(ethernet(syn.build()), 13), false},
      {"a tag cut short", kHeaderEthernet, cut(ethernet(syn.build(), {0x8100}), 17), false},
      {"IPv4 of 19 bytes", kHeaderIPv4, cut(syn.build(), 19), false},
      {"IPv4 of 20 bytes: TCP without its flags", kHeaderIPv4, cut(syn.build(), 20), true, 6, 0,
       false, 60},
      {"version 6 in an IPv4 EtherType", kHeaderEthernet, patched(ethernet(syn.build()), 14, 0x65),
       false},
      {"header length nibble 4 (16 bytes)", kHeaderIPv4, patched(syn.build(), 0, 0x44), false},
      {"header length past the bytes", kHeaderIPv4, patched(cut(syn.build(), 23), 0, 0x46), false},
      {"total length below the header length", kHeaderIPv4, patched(syn.build(), 3, 19), false},
      {"total length equal to the header length", kHeaderIPv4,
       patched(patched(syn.build(), 2, 0), 3, 20), true, 6, 0x02, true, 20},
      {"total length past the sampled bytes is fine", kHeaderIPv4,
       Ipv4Packet{.Protocol = 17, .TotalLength = 9000}.build(), true, 17, 0, true, 9000},
      {"UDP: flags 0", kHeaderEthernet, ethernet(Ipv4Packet{.Protocol = 17}.build()), true, 17, 0,
       true, 1500},
      {"ICMP: flags 0", kHeaderIPv4, Ipv4Packet{.Protocol = 1}.build(), true, 1, 0, true, 1500},
      {"IPv4 with options: flags after 24 bytes", kHeaderIPv4,
       Ipv4Packet{.Protocol = 6, .TCPFlags = 0x14, .IHL = 6}.build(), true, 6, 0x14, true, 1500},
      {"later TCP fragment: flags 0", kHeaderIPv4,
       cut(Ipv4Packet{.Protocol = 6, .TCPFlags = 0x02, .FragmentOffset = 1}.build(), 20), true, 6,
       0, true, 1500},
      {"header protocol 12", kHeaderIPv6, syn.build(), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Flow f;
    // Field checks follow only for usable rows, since `out` is not to be used when the result is
    // false.
    ASSERT_EQ(sampledIPv4(c.protocol, c.header, &f), c.usable);
    if (!c.usable) continue;
    EXPECT_EQ(f.Dst, kAllowed);
    EXPECT_EQ(f.Protocol, c.ip_protocol);
    EXPECT_TRUE(f.HasProtocol);
    EXPECT_EQ(f.TCPFlags, c.flags);
    EXPECT_EQ(f.HasTCPFlags, c.has_flags);
    EXPECT_EQ(f.Octets, c.octets);
    EXPECT_TRUE(f.HasOctets);
    EXPECT_EQ(f.Packets, 1u);
  }
}

// Hostile datagrams: each counted as it should be; none crashes, reads out of bounds (the
// sanitizer build runs this) or leaves state behind beyond the 512-entry table.
TEST(SFlow, HostileDatagrams) {
  struct Case {
    const char* name;
    Bytes datagram;
    uint64_t decode_errors, accepted, filtered;
  };
  const Bytes one = oneSample();
  // Offsets in `one`: sample length at 32, record count at 64, record length at 72, the
  // sampled IPv4 record's body from 76.
  auto broken = [&](size_t at, uint32_t v) {
    Bytes b = one;
    putU32(b, at, v);
    return b;
  };
  const Bytes header_sample =
      agent()
          .flow(SflowFlowSample{.SourceIndex = 7, .Input = 7}.record(tcpHeader(kAllowed)))
          .build();
  auto header_broken = [&](size_t at, uint32_t v) {
    Bytes b = header_sample;
    putU32(b, at, v);
    return b;
  };
  const Case kCases[] = {
      {"sample length 0", broken(32, 0), 1, 0, 0},
      {"sample length past the end", broken(32, 1000), 1, 0, 0},
      {"sample length short of the records", broken(32, 64), 1, 0, 0},
      {"record count 2, one record", broken(64, 2), 0, 1, 0},
      {"record count 1000, one record", broken(64, 1000), 0, 1, 0},
      {"record count 1001", broken(64, 1001), 1, 0, 0},
      {"record count 0 with a record present", broken(64, 0), 0, 0, 1},
      {"record count 0xFFFFFFFF", broken(64, 0xFFFFFFFF), 1, 0, 0},
      {"record length past the sample", broken(72, 33), 0, 0, 1},
      {"record length 0xFFFFFFFF", broken(72, 0xFFFFFFFF), 0, 0, 1},
      {"record length 0: a sampled IPv4 record too short", broken(72, 0), 1, 0, 0},
      {"header length word past the record", header_broken(88, 0xFFFFFFFF), 0, 1, 0},
      {"header length word 0", header_broken(88, 0), 0, 1, 0},
      {"header protocol 0", header_broken(76, 0), 0, 0, 1},
      {"header protocol 12", header_broken(76, 12), 0, 0, 1},
      {"header protocol 0xFFFFFFFF", header_broken(76, 0xFFFFFFFF), 0, 0, 1},
      {"sample format 0xFFFFFFFF", broken(28, 0xFFFFFFFF), 1, 0, 0},
      {"agent address of another host", broken(8, 0x7F000001), 1, 0, 0},
      {"agent type 0xFFFFFFFF", broken(4, 0xFFFFFFFF), 1, 0, 0},
      {"65,535 bytes of 0xFF after the version",
       [] {
         Bytes b(65'535, 0xFF);
         putU32(b, 0, 5);
         return b;
       }(),
       1, 0, 0},
      {"65,535 bytes, one sample filling it",
       [] {
         Bytes b(65'535, 0);
         putU32(b, 0, 5);
         putU32(b, 4, 1);
         putU32(b, 8, kAgent);
         putU32(b, 24, 1);
         putU32(b, 28, kFlowSample);
         // A 36-byte datagram and sample header comes before the body, so 65,499 ends the sample
         // at the last byte; the all-zero body has source index 0 and is filtered rather than an
         // error.
         putU32(b, 32, 65'535 - 36);
         return b;
       }(),
       0, 0, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.send(c.datagram, kT0);
    EXPECT_EQ(r.e->Counts.Datagrams, 1u);
    EXPECT_EQ(r.e->Counts.DecodeErrors, c.decode_errors);
    EXPECT_EQ(r.e->Counts.Accepted, c.accepted);
    EXPECT_EQ(r.e->Counts.Filtered, c.filtered);
    EXPECT_EQ(r.e->BadUntil, c.decode_errors > 0 ? kT0 + 10'000 : 0);
  }
}

// Random damage to valid datagrams, from many sub-agents and sources: every datagram is
// counted, the tables stay within 512 entries, and nothing is read out of bounds.
TEST(SFlow, RandomDamageIsCountedNeverTrusted) {
  const unsigned seed = static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed());
  std::printf("random seed %u (rerun with --gtest_random_seed=%u)\n", seed, seed);
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  Rig r;
  constexpr int kDatagrams = 3000;
  for (int i = 0; i < kDatagrams; ++i) {
    // Sub-agents up to 699 and sources up to 300 exceed the 512-entry table, which is why Capacity
    // must rise.
    Sflow s = agent(static_cast<uint32_t>(i), 1000 + static_cast<uint32_t>(i), rng() % 700);
    const int samples = static_cast<int>(rng() % 4);
    for (int k = 0; k < samples; ++k) {
      SflowFlowSample f = ingress(rng() % 300 + 1);
      f.Expanded = rng() % 2 == 0;
      // A cut of 0 keeps the whole frame; others cut through the Ethernet, IPv4 or TCP headers.
      f.record(tcpHeader(kAllowed, rng() % 70));
      s.flow(f);
    }
    Bytes b = s.build();
    const int flips = static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; ++k) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    // About one datagram in ten is truncated to any length from 0 to its full size.
    if (rng() % 10 == 0) b.resize(rng() % (b.size() + 1));
    // Sends are 11,000 ms apart, beyond the ten-second duplicate window, so no datagram may count
    // as a duplicate.
    r.send(b, kT0 + i * 11'000);
  }
  EXPECT_EQ(r.e->Counts.Datagrams, static_cast<uint64_t>(kDatagrams));
  EXPECT_EQ(r.e->Counts.Duplicates, 0u);
  for (const auto& [key, x] : r.e->Exporters) EXPECT_LE(x->Domains.size(), 512u) << key;
  EXPECT_GT(r.e->Counts.Capacity, 0u);
  EXPECT_GT(r.e->Counts.Accepted, 0u);
}

}  // namespace
}  // namespace halvex
