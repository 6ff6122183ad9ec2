/*
 * Feeds hand-built datagrams to Engine::decode through a Rig and checks what the counters,
 * LastPacket, BadUntil and the exporter table hold afterwards. Each case builds its own Rig, so
 * every count starts at zero and no duplicate ring carries over between cases. The tables cover
 * how a datagram's size and version decide between error and decode, the per-exporter duplicate
 * ring with its 10 s window and shared slots, and the v5 sampling field. Malformed fixtures
 * follow, then random bytes held to bounds that validV5 works out apart from decode.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "decoders/netflow_decoder.h"
#include "engine.h"
#include "hash.h"
#include "testing/fake_platform.h"
#include "testing/packet_builders.h"

namespace halvex {
namespace {

// Arrival time in ms since the Unix epoch, a whole number of seconds, so twoFlows' ExportSecs of
// at / 1000 loses nothing.
constexpr int64_t kT0 = 1'700'000'000'000;
constexpr const char* kSrc = "198.51.100.1";

// An engine on a fake platform (fixed seed, clocks moved by hand).
struct Rig {
  // The engine gets the fake's platform, so its seed and monotonic clock are the fake's. `fake` is
  // declared before `e`, which makes it built before New reads it and destroyed after the engine.
  explicit Rig(const Config& c = Config{}) : e(New(c, fake.platform())) {}
  void send(const Bytes& b, int64_t at, std::string_view source = kSrc) {
    e->decode(b, source, at);
  }
  FakePlatform fake;
  std::unique_ptr<Engine> e;
};

// A valid v5 datagram of two one-second flows to 192.0.2.0/24 that end at `at`'s second.
V5 twoFlows(int64_t at = kT0) {
  // An uptime of 100,000 ms, with both flows running from 99,000 to 100,000 ms of uptime, gives
  // one-second flows that end at the export instant. The datagram is the 24-byte header plus two
  // 48-byte records, 120 bytes.
  return V5{.Uptime = 100'000, .ExportSecs = static_cast<uint32_t>(at / 1000)}
      .flow({.Dst = ip("192.0.2.9"),
             .Packets = 10,
             .Octets = 1000,
             .First = 99'000,
             .Last = 100'000,
             .Protocol = 17})
      .flow({.Dst = ip("192.0.2.10"),
             .Packets = 20,
             .Octets = 2000,
             .First = 99'000,
             .Last = 100'000,
             .Protocol = 17});
}

// Every byte but the two version bytes is the filler 0x11, so only the version and the size decide
// the outcome.
Bytes withVersion(uint16_t version, size_t size) {
  Bytes b(size, 0x11);
  putU16(b, 0, version);
  return b;
}

// Each datagram goes alone to a fresh engine at kT0 + 5. Whatever the outcome, the datagram is
// counted, LastPacket moves and kSrc gets its exporter, even for 3 bytes.
TEST(EngineDecode, OneDatagramOutcomes) {
  struct Case {
    const char* name;
    Bytes datagram;
    uint64_t decode_errors;
    uint64_t records;
    uint64_t observed_sampling;
  };
  // 0x4064 keeps the mode bits 0x4000 apart from the interval in the low 14 bits, 0x64 = 100,
  // which the case expects as observed sampling even with no records.
  const Bytes v5_header_only = V5{.Sampling = 0x4064}.build();
  const Bytes v5_two = twoFlows().build();
  // A v5 datagram decodes only at exactly 24 + 48 × count bytes. 23 bytes is short of the header
  // and 121 is one past two records. Counts of 3 (168 bytes) or 1 (72 bytes) disagree with the 120
  // present, so none of these yields a single record.
  const Case kCases[] = {
      {"3 bytes from a new source", {1, 2, 3}, 1, 0, 0},
      {"zero bytes", {}, 1, 0, 0},
      {"15 bytes", Bytes(15, 0), 1, 0, 0},
      {"unknown version 7", withVersion(7, 40), 1, 0, 0},
      {"version 0", withVersion(0, 16), 1, 0, 0},
      {"netflow v9 header alone", V9().build(), 0, 0, 0},
      {"ipfix header alone", Ipfix().build(), 0, 0, 0},
      {"v5 header of 24 bytes, count 0", v5_header_only, 0, 0, 100},
      {"v5 with two records", v5_two, 0, 2, 0},
      {"v5 of 23 bytes", Bytes(v5_header_only.begin(), v5_header_only.end() - 1), 1, 0, 0},
      {"v5 one byte past 24 + 48n",
       [&] {
         Bytes b = v5_two;
         b.push_back(0);
         return b;
       }(),
       1, 0, 0},
      {"v5 count says 3, two records",
       [&] {
         Bytes b = v5_two;
         putU16(b, 2, 3);
         return b;
       }(),
       1, 0, 0},
      {"v5 count says 1, two records",
       [&] {
         Bytes b = v5_two;
         putU16(b, 2, 1);
         return b;
       }(),
       1, 0, 0},
      {"v5 sampling mode bits only", V5{.Sampling = 0x4000}.build(), 0, 0, 0},
      {"v5 sampling interval in the low 14 bits", V5{.Sampling = 0xFFFF}.build(), 0, 0, 0x3FFF},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.send(c.datagram, kT0 + 5);
    const Engine& e = *r.e;
    EXPECT_EQ(e.Counts.Datagrams, 1u);
    EXPECT_EQ(e.LastPacket, kT0 + 5);
    EXPECT_EQ(e.Counts.DecodeErrors, c.decode_errors);
    EXPECT_EQ(e.Counts.Records, c.records);
    EXPECT_EQ(e.Counts.Duplicates, 0u);
    EXPECT_EQ(e.Counts.ObservedSampling, c.observed_sampling);
    EXPECT_EQ(e.Counts.SamplingMismatch, 0u);
    // A decode error marks an issue at the arrival time, holding readiness back until kT0 + 5 +
    // 10,000; a clean datagram leaves BadUntil at 0.
    EXPECT_EQ(e.BadUntil, c.decode_errors > 0 ? kT0 + 5 + 10'000 : 0);
    EXPECT_EQ(e.Exporters.size(), 1u);
    EXPECT_TRUE(e.Exporters.contains(kSrc));
  }
}

TEST(EngineDecode, SFlowDatagramsLeaveTheNetflowExportersAlone) {
  Rig r;
  // The first four bytes 00 00 00 05 send the datagram down the sFlow path; the rest is zeros up
  // to 64 bytes.
  Bytes b = {0, 0, 0, 5, 0, 0, 0, 1};
  b.resize(64, 0);
  r.send(b, kT0);
  r.send(b, kT0 + 1);  // badly framed: never hashed, so never a duplicate
  EXPECT_EQ(r.e->Counts.Datagrams, 2u);
  EXPECT_EQ(r.e->LastPacket, kT0 + 1);
  EXPECT_EQ(r.e->Counts.Duplicates, 0u);
  // No sample fills the 36 bytes after the header: undecodable, with an issue.
  EXPECT_EQ(r.e->Counts.DecodeErrors, 2u);
  EXPECT_EQ(r.e->BadUntil, kT0 + 1 + 10'000);
  // Unlike the NetFlow cases above, where even 3 bytes made an exporter, the sFlow path adds
  // nothing to Exporters.
  EXPECT_TRUE(r.e->Exporters.empty());
}

TEST(EngineDecode, RepeatsWithinTenSecondsAreDuplicates) {
  struct Send {
    Bytes datagram;
    int64_t at;
    const char* source = kSrc;
  };
  struct Case {
    const char* name;
    std::vector<Send> sends;
    uint64_t duplicates, decode_errors, records;
    int64_t bad_until;
  };
  const Bytes v5 = twoFlows().build();
  // The 24-byte header plus two 48-byte records.
  ASSERT_EQ(v5.size(), 120u);
  const Bytes short15(15, 0x22);
  const Bytes bad = withVersion(7, 40);
  // 9,999 ms is inside the window and 10,000 is not, since repeated() takes age < kDuplicateMS.
  // The malformed 40-byte datagram is hashed, so its repeat is a duplicate with no second error
  // and no new issue. The 15-byte one is never hashed and errs twice.
  const Case kCases[] = {
      {"the same v5 datagram 9,999 ms later", {{v5, kT0}, {v5, kT0 + 9'999}}, 1, 0, 2, 0},
      {"the same v5 datagram 10,000 ms later", {{v5, kT0}, {v5, kT0 + 10'000}}, 0, 0, 4, 0},
      {"a 15-byte datagram twice is never a duplicate",
       {{short15, kT0}, {short15, kT0 + 1}},
       0,
       2,
       0,
       kT0 + 1 + 10'000},
      {"a malformed datagram twice: one error, one duplicate",
       {{bad, kT0}, {bad, kT0 + 1}},
       1,
       1,
       0,
       kT0 + 10'000},
      {"identical bytes from two exporters",
       {{v5, kT0}, {v5, kT0 + 1, "198.51.100.2"}},
       0,
       0,
       4,
       0},
      {"a repeat that arrived earlier than the slot's datagram",
       {{v5, kT0}, {v5, kT0 - 50'000}},
       1,
       0,
       2,
       0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // Sends land on one engine in listed order, each with its own time and source. A second source
    // has a ring of its own, so identical bytes from it decode again. A send 50,000 ms before the
    // slot's gives an age of −50,000, under 10,000, so it is still a repeat.
    for (const Send& s : c.sends) r.send(s.datagram, s.at, s.source);
    EXPECT_EQ(r.e->Counts.Datagrams, c.sends.size());
    EXPECT_EQ(r.e->LastPacket, c.sends.back().at);
    EXPECT_EQ(r.e->Counts.Duplicates, c.duplicates);
    EXPECT_EQ(r.e->Counts.DecodeErrors, c.decode_errors);
    EXPECT_EQ(r.e->Counts.Records, c.records);
    EXPECT_EQ(r.e->BadUntil, c.bad_until);
  }
}

TEST(EngineDecode, ASlotHoldsOnlyTheLastDatagramHashedIntoIt) {
  Rig r;
  const Bytes first = twoFlows().build();
  // The slot is the hash under the engine's seed masked to its low 12 bits, the same masking
  // repeated() uses.
  const uint64_t slot = hash64(first, r.e->Seed) & (kSeenSlots - 1);
  // Another datagram whose hash lands in the same slot: vary the sequence number.
  Bytes other;
  // Changing only the sequence number changes the bytes and so the hash. With 4,096 slots a match
  // is expected after about that many tries, and the ASSERT below stops the test if a million are
  // not enough.
  for (uint32_t seq = 1; seq < 1'000'000; ++seq) {
    V5 v = twoFlows();
    v.Sequence = seq;
    other = v.build();
    if ((hash64(other, r.e->Seed) & (kSeenSlots - 1)) == slot) break;
  }
  ASSERT_EQ(hash64(other, r.e->Seed) & (kSeenSlots - 1), slot);
  r.send(first, kT0);
  r.send(other, kT0 + 1);
  r.send(first, kT0 + 2);  // its slot now holds `other`: decoded again
  EXPECT_EQ(r.e->Counts.Duplicates, 0u);
  // Three decodes of two records each give 6.
  EXPECT_EQ(r.e->Counts.Records, 6u);
  r.send(first, kT0 + 3);
  EXPECT_EQ(r.e->Counts.Duplicates, 1u);
  // A duplicate leaves its slot alone, so the slot still holds the kT0 + 2 store and not the kT0 +
  // 3 repeat.
  const Seen& s = r.e->Exporters.find(kSrc)->second->Seen[slot];
  EXPECT_EQ(s.Hash, hash64(first, r.e->Seed));
  EXPECT_EQ(s.At, kT0 + 2);
}

TEST(EngineDecode, ExporterStatedSampling) {
  struct Case {
    const char* name;
    uint64_t multiplier;
    uint16_t field;
    uint64_t observed, mismatch;
  };
  // 0x4032 states 50 against a configured 100, which counts as a mismatch and raises an issue.
  // With a multiplier of 0 or 1 the stated value is only recorded, and 0x4000 states nothing at
  // all.
  const Case kCases[] = {
      {"matches the multiplier", 100, 0x4064, 100, 0},
      {"differs from the multiplier", 100, 0x4032, 50, 1},
      {"mode bits only: nothing stated", 100, 0x4000, 0, 0},
      {"multiplier 1: only recorded", 1, 0x0032, 50, 0},
      {"multiplier 0: only recorded", 0, 0x0032, 50, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.Sampling = c.multiplier;
    Rig r(cfg);
    V5 v = twoFlows();
    v.Sampling = c.field;
    r.send(v.build(), kT0);
    EXPECT_EQ(r.e->Counts.ObservedSampling, c.observed);
    EXPECT_EQ(r.e->Counts.SamplingMismatch, c.mismatch);
    EXPECT_EQ(r.e->BadUntil, c.mismatch > 0 ? kT0 + 10'000 : 0);
    EXPECT_EQ(r.e->Counts.Records, 2u);  // the records go on either way
    EXPECT_EQ(r.e->Counts.DecodeErrors, 0u);
  }
}

TEST(EngineDecode, LastStatedIntervalWinsAcrossExporters) {
  Rig r;
  r.send(V5{.Sampling = 10}.build(), kT0, "198.51.100.1");
  r.send(V5{.Sampling = 20}.build(), kT0, "198.51.100.2");
  r.send(V5{.Sampling = 0}.build(), kT0, "198.51.100.3");
  // An interval of 0 states nothing, so the 20 from the second exporter stays. The engine keeps
  // one figure for all exporters, not one each.
  EXPECT_EQ(r.e->Counts.ObservedSampling, 20u);
  EXPECT_EQ(r.e->Exporters.size(), 3u);
}

// Malformed input of every shape is counted, never trusted, and never read out of bounds
// (the sanitizer build runs this too).
TEST(EngineDecode, BadInputFixtures) {
  struct Case {
    const char* name;
    Bytes datagram;
  };
  const Bytes v5 = twoFlows().build();
  std::vector<Case> cases = {
      {"empty", {}},
      {"one byte", {5}},
      {"v5 version only", {0, 5}},
      {"v9 header cut at 16",
       [] {
         Bytes b = V9().build();
         b.resize(16);
         return b;
       }()},
      {"65,535 bytes of zeros", Bytes(65'535, 0)},
      {"65,535 bytes of 0xFF", Bytes(65'535, 0xFF)},
      {"65,535 bytes claiming v5 count 65535",
       [] {
         Bytes b(65'535, 0);
         putU16(b, 0, 5);
         putU16(b, 2, 65'535);
         return b;
       }()},
      {"65,535 bytes claiming v9", withVersion(9, 65'535)},
      {"65,535 bytes claiming ipfix of length 65,535",
       [] {
         Bytes b = withVersion(10, 65'535);
         putU16(b, 2, 65'535);
         return b;
       }()},
  };
  // Cuts of 16, 23, … 114 bytes. Even 72, which is 24 + 48 × 1, fails, because the header still
  // says two records.
  for (size_t cut = 16; cut < v5.size(); cut += 7) {
    cases.push_back({"v5 truncated", Bytes(v5.begin(), v5.begin() + static_cast<long>(cut))});
  }
  // Every count but 2 disagrees with the 120 bytes; 65,535 would need 24 + 48 × 65,535 bytes, far
  // beyond any datagram.
  for (uint16_t count : {0, 1, 3, 255, 65'535}) {
    Bytes b = v5;
    putU16(b, 2, count);
    cases.push_back({"v5 count disagreeing with the length", b});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // Each fixture is one datagram to a fresh engine and must give exactly one decode error, no
    // record and an issue until kT0 + 10,000.
    r.send(c.datagram, kT0);
    EXPECT_EQ(r.e->Counts.Datagrams, 1u);
    EXPECT_EQ(r.e->Counts.DecodeErrors, 1u);
    EXPECT_EQ(r.e->Counts.Records, 0u);
    EXPECT_EQ(r.e->BadUntil, kT0 + 10'000);
  }
}

// What the dispatch rules say of one datagram, worked out independently of decode().
bool validV5(const Bytes& b) {
  // Version 5 sits in bytes 0–1 and the count in bytes 2–3, both read high byte first. For a count
  // of 2 the datagram must be exactly 24 + 96 = 120 bytes.
  if (b.size() < 24 || b[0] != 0 || b[1] != 5) return false;
  const size_t count = (size_t{b[2]} << 8) | b[3];
  return b.size() == 24 + 48 * count;
}

TEST(EngineDecode, RandomBytesAreCountedNeverTrusted) {
  // The seed comes from gtest's --gtest_random_seed and is printed and traced, so a failing run
  // can be repeated byte for byte.
  const unsigned seed = static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed());
  std::printf("random seed %u (rerun with --gtest_random_seed=%u)\n", seed, seed);
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  Rig r;
  uint64_t valid = 0, records = 0, netflow = 0;
  constexpr int kDatagrams = 3000;
  for (int i = 0; i < kDatagrams; ++i) {
    // Sizes run from 0 to 1,599 bytes, each byte random.
    Bytes b(rng() % 1600);
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
    // Bias some toward plausible headers so the deeper checks are reached too.
    if (b.size() >= 4 && i % 3 == 0) {
      putU16(b, 0, static_cast<uint16_t>(std::array<int, 4>{5, 9, 10, 0}[rng() % 4]));
      if (i % 6 == 0 && b.size() >= 24) {
        b.resize(24 + 48 * (rng() % 30));
        putU16(b, 0, 5);
        putU16(b, 2, static_cast<uint16_t>((b.size() - 24) / 48));
      }
    }
    // sFlow has a path of its own; keep to the NetFlow dispatch here.
    if (b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 5) b[3] = 6;
    if (validV5(b)) {
      ++valid;
      records += (b.size() - 24) / 48;
    }
    // A v9 or IPFIX datagram of random flowsets is mostly malformed, but some are not (a
    // header alone, a 65th domain), and some bring a template and data for it.
    if (b.size() >= 2 && b[0] == 0 && (b[1] == 9 || b[1] == 10)) ++netflow;
    // 20,000 ms apart puts every pair outside the 10,000 ms window, so even equal hashes in one
    // slot cannot count as a repeat.
    r.send(b, kT0 + i * 20'000);  // far apart: no duplicates
  }
  EXPECT_EQ(r.e->Counts.Datagrams, static_cast<uint64_t>(kDatagrams));
  EXPECT_EQ(r.e->Counts.Duplicates, 0u);
  // Every valid v5 datagram decodes cleanly, so errors are at most the rest. v9 and IPFIX
  // datagrams may or may not fail, so only the remaining ones must all be errors.
  EXPECT_LE(r.e->Counts.DecodeErrors, kDatagrams - valid);
  EXPECT_GE(r.e->Counts.DecodeErrors, kDatagrams - valid - netflow);
  // v9 and IPFIX datagrams may add records of their own, so the v5 records are only a floor.
  EXPECT_GE(r.e->Counts.Records, records);
  // These make sure that, for this seed, the biased inputs reached both the valid-v5 and the
  // v9/IPFIX branches.
  EXPECT_GT(netflow, 0u);
  EXPECT_GT(valid, 0u);
}

// Admission itself belongs to add(); this checks that v5 flows arrive in a form it admits.
TEST(EngineDecode, V5FlowsAreAdmitted) {
  Config cfg;
  cfg.Networks = {"192.0.2.0/24"};
  cfg.Threshold = 1000;
  cfg.Sampling = 1;
  cfg.MaxPrefixes = 1000;
  cfg.MaxAgeMS = 4000;
  cfg.MaxDurationMS = 4000;
  Rig r(cfg);
  ASSERT_TRUE(r.e->allowed(ip("192.0.2.9")));
  // The flows last one second and end at kT0, 100 ms before they arrive, inside the 4,000 ms
  // limits set here. Their destinations lie in the one allowed /24.
  r.send(twoFlows(kT0).build(), kT0 + 100);
  EXPECT_EQ(r.e->Counts.Records, 2u);
  EXPECT_EQ(r.e->Counts.Accepted, 2u);
  EXPECT_EQ(r.e->BadUntil, 0);
}

}  // namespace
}  // namespace halvex
