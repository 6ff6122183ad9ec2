/*
 * Tests the NetFlow v9 and IPFIX decoding engine by feeding hand-built datagrams to it and
 * checking its counters, its per-exporter domains and templates, and the issue deadline BadUntil.
 * Rig owns a FakePlatform and an Engine made from a Config. Its send passes bytes to decode under
 * the one source address kSrc with a millisecond timestamp, and exporter looks up that source's
 * state, so it is used only after a send. The v9, ipfix, withTemplate and v9Data helpers build
 * datagrams of source id kSourceId with the Netflow builder. Most tests are case tables, each case
 * run in a fresh Rig under SCOPED_TRACE.
 */
#include "netflow.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/fake_platform.h"
#include "testing/packet_builders.h"

namespace halvex {
namespace {

// Receive time in milliseconds; kT0Secs is the same instant in whole seconds for header export
// times (1,700,000,000,000 / 1000 = 1,700,000,000).
constexpr int64_t kT0 = 1'700'000'000'000;
constexpr uint32_t kT0Secs = kT0 / 1000;
// Every datagram in these tests comes from this address, so one Exporter entry collects all their
// state.
constexpr const char* kSrc = "198.51.100.1";
constexpr uint32_t kSourceId = 7;
// Template id used by most datagrams here; it is the lowest id the v9 and IPFIX formats allow for
// data templates.
constexpr uint16_t kTpl = 256;

// fake is declared before e on purpose: members are built in declaration order and e's initializer
// calls fake.platform(), so fake must already exist, and e is destroyed first.
struct Rig {
  explicit Rig(const Config& c = Config{}) : e(New(c, fake.platform())) {}
  void send(const Bytes& b, int64_t at = kT0) { e->decode(b, kSrc, at); }
  // Exporters.at needs the entry to exist, so call this only after at least one send has decoded a
  // datagram from kSrc.
  Exporter& exporter() { return *e->Exporters.at(kSrc); }
  const Counters& counts() const { return e->Counts; }
  FakePlatform fake;
  std::unique_ptr<Engine> e;
};

// One 8-byte record in the layout of template kTpl: a 4-byte address, then a 4-byte packet count.
Bytes rec(const char* dst, uint32_t packets) {
  Bytes b;
  appendU32(b, ip(dst));
  appendU32(b, packets);
  return b;
}
// Concatenates records so that several can go in one data flowset body.
Bytes recs(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) appendBytes(b, p);
  return b;
}

// A v9 datagram of source id kSourceId.
Netflow v9(uint32_t seq, uint32_t uptime = 100'000, uint32_t export_secs = kT0Secs) {
  // Uptime is in milliseconds, as the restart cases below read it, and Domain carries the v9
  // source id.
  return Netflow{.Version = 9,
                 .Uptime = uptime,
                 .ExportSecs = export_secs,
                 .Sequence = seq,
                 .Domain = kSourceId};
}
// Uptime is left unset, and HeaderOnlyDatagramIsTrackedInItsDomain expects it stored as 0 for
// IPFIX.
Netflow ipfix(uint32_t seq = 0, uint32_t export_secs = kT0Secs) {
  return Netflow{.Version = 10, .ExportSecs = export_secs, .Sequence = seq, .Domain = kSourceId};
}
// Adds template kTpl with two 4-byte fields, matching rec, and returns the same builder so that
// calls chain. It takes an lvalue, which is why callers first name a Netflow variable.
Netflow& withTemplate(Netflow& n) { return n.templateSet(kTpl, {{12, 4}, {2, 4}}); }
Netflow v9Template(uint32_t seq, uint32_t uptime = 100'000, uint32_t export_secs = kT0Secs) {
  Netflow n = v9(seq, uptime, export_secs);
  return withTemplate(n);
}
// A data-only datagram holding one record. It decodes to a record only if kTpl is already known
// for this source id.
Bytes v9Data(uint32_t seq, uint32_t uptime = 100'000, uint32_t export_secs = kT0Secs) {
  return v9(seq, uptime, export_secs).dataSet(kTpl, rec("192.0.2.1", 1)).build();
}

// Builds the key under which Domains stores a version and id: version in the bits from 32 up, id
// in the low 32 bits, and the kTemplateOnlyKey flag for the v9 template-only stream. For example,
// domainKey(9, 7) = 9 × 2^32 + 7 = 38,654,705,671.
uint64_t domainKey(uint16_t version, uint32_t id, bool template_only = false) {
  return (uint64_t{version} << 32) | id | (template_only ? kTemplateOnlyKey : 0);
}

// ---- One datagram

TEST(Netflow, OneDatagramOutcomes) {
  // Counter expectations are differences across the datagram, except unsupported, which is
  // compared absolutely.
  struct Case {
    const char* name;
    std::vector<Bytes> before;  // sent first, from the same exporter
    Bytes datagram;
    uint64_t decode_errors, unknown_templates, records, unsupported;
    // Whether BadUntil should be set to kT0 + kIssueMS after the datagram.
    bool issue;
  };
  // A v9 header alone is 20 bytes, so dropping its last byte leaves the 19-byte case that must be
  // refused.
  const Bytes v9_header = v9(1).build();
  const Bytes two = recs({rec("192.0.2.1", 1), rec("192.0.2.2", 2)});
  // A named lvalue, because withTemplate cannot bind a temporary.
  Netflow setup = ipfix();
  const Bytes ipfix_template = withTemplate(setup).build();
  const Case kCases[] = {
      {"v9 of 19 bytes", {}, Bytes(v9_header.begin(), v9_header.end() - 1), 1, 0, 0, 0, true},
      {"v9 of exactly 20 bytes", {}, v9_header, 0, 0, 0, 0, false},
      {"ipfix of 100 bytes whose header says 96",
       {},
       [] {
         // Pads a valid 96-byte-or-shorter message to 100 bytes, then writes 96 into the length
         // field at offset 2, so the header disagrees with the datagram size.
         Netflow n = ipfix();
         Bytes b = withTemplate(n).dataSet(kTpl, rec("192.0.2.1", 1)).build();
         b.resize(100, 0);
         putU16(b, 2, 96);
         return b;
       }(),
       1,
       0,
       0,
       0,
       true},
      {"ipfix header alone", {}, ipfix().build(), 0, 0, 0, 0, false},
      {"a template and its data in one datagram",
       {},
       v9Template(1).dataSet(kTpl, two).build(),
       0,
       0,
       2,
       0,
       false},
      {"data for a template of an earlier datagram",
       {v9Template(1).build()},
       v9Data(2),
       0,
       0,
       1,
       0,
       false},
      {"one unknown-template data flowset beside a known one",
       {v9Template(1).build()},
       v9(2).dataSet(300, two).dataSet(kTpl, two).build(),
       1,
       2,
       2,
       0,
       true},
      {"IPv6-only records are unsupported, without an issue",
       {},
       [] {
         // The 36-byte record is two 16-byte fields of filler plus a 4-byte count of 5 at offset
         // 32. The template has no 4-byte address field, so the record counts as unsupported
         // rather than as an error.
         Bytes r(36, 0x20);
         putU32(r, 32, 5);
         return ipfix().templateSet(kTpl, {{27, 16}, {28, 16}, {2, 4}}).dataSet(kTpl, r).build();
       }(),
       0,
       0,
       0,
       1,
       false},
      {"a v9 template with no fields is malformed",
       {},
       v9(1).templateSet(kTpl, {}).build(),
       1,
       0,
       0,
       0,
       true},
      {"ipfix data for a template of another domain",
       {ipfix_template},
       [] {
         // The template was learnt under kSourceId, so data under kSourceId + 1 finds none. One
         // missing template shows as 2 in UnknownTemplates here, as in the withdrawal test.
         Netflow n = ipfix(1);
         n.Domain = kSourceId + 1;
         return n.dataSet(kTpl, rec("192.0.2.1", 1)).build();
       }(),
       1,
       2,
       0,
       0,
       true},
  };
  // The earlier datagrams are sent 1 ms before kT0. They must raise no issue, because BadUntil is
  // compared absolutely.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r;
    for (const Bytes& b : c.before) r.send(b, kT0 - 1);
    // A snapshot taken so that only this datagram's effect is compared.
    const Counters before = r.counts();
    r.send(c.datagram, kT0);
    EXPECT_EQ(r.counts().DecodeErrors - before.DecodeErrors, c.decode_errors);
    EXPECT_EQ(r.counts().UnknownTemplates - before.UnknownTemplates, c.unknown_templates);
    EXPECT_EQ(r.counts().Records - before.Records, c.records);
    EXPECT_EQ(r.counts().Unsupported, c.unsupported);
    EXPECT_EQ(r.e->BadUntil, c.issue ? kT0 + kIssueMS : 0);
  }
}

// Even a datagram with no flowsets records its sequence, uptime and export second in its domain
// and marks the domain initialised. v9 and IPFIX of the same id land under separate keys.
TEST(Netflow, HeaderOnlyDatagramIsTrackedInItsDomain) {
  Rig r;
  r.send(v9(41, 5000, kT0Secs).build());
  const Domain& d = r.exporter().Domains.at(domainKey(9, kSourceId));
  EXPECT_EQ(d.Seq, 41u);
  EXPECT_EQ(d.Uptime, 5000u);
  EXPECT_EQ(d.Export, kT0Secs);
  EXPECT_TRUE(d.Init);
  r.send(ipfix(9).build());
  const Domain& i = r.exporter().Domains.at(domainKey(10, kSourceId));
  EXPECT_EQ(i.Seq, 9u);
  EXPECT_EQ(i.Uptime, 0u);
}

// ---- Sequences, restarts and the store rule

struct Step {
  // version defaults to 9; an IPFIX step sets 10.
  uint32_t seq, uptime;
  uint32_t export_secs;
  uint16_t version = 9;
};

TEST(Netflow, SequencesRestartsAndTheStoreRule) {
  struct Case {
    const char* name;
    std::vector<Step> steps;  // each a header-only datagram, 1 ms apart
    uint64_t reordered, gaps;
    bool issue;              // on the last step
    bool templates_removed;  // the template stored before the steps
    // Sequence held in the domain after the last step, which shows whether a backward datagram
    // replaced it.
    uint32_t stored_seq;
  };
  // For the wrap case, 0xFFFFFFFD followed by 2 is a distance of 5 modulo 2^32, so four numbers
  // (FE, FF, 0, 1) are counted as skipped.
  const uint32_t T = kT0Secs;
  const Case kCases[] = {
      {"2^32 - 1 then 0 is in order", {{0xFFFFFFFF, 1000, T}, {0, 1001, T}}, 0, 0, false, false, 0},
      {"2^32 - 3 then 2 skips four", {{0xFFFFFFFD, 1000, T}, {2, 1001, T}}, 0, 4, true, false, 2},
      {"100 then 105 skips four", {{100, 1000, T}, {105, 1001, T}}, 0, 4, true, false, 105},
      {"the same sequence again is in order",
       {{100, 1000, T}, {100, 1001, T}},
       0,
       0,
       false,
       false,
       100},
      {"100 then 99 in the same second goes backwards",
       {{100, 1000, T}, {99, 1001, T}},
       1,
       0,
       false,
       false,
       100},
      {"and 101 after it is in order",
       {{100, 1000, T}, {99, 1001, T}, {101, 1002, T}},
       1,
       0,
       false,
       false,
       101},
      {"a sequence half the space back is backwards",
       {{0x80000000, 1000, T}, {0, 1001, T + 1}},
       1,
       0,
       false,
       false,
       0},
      {"a later export second stores a backward sequence",
       {{100, 1000, T}, {50, 1001, T + 1}},
       1,
       0,
       false,
       false,
       50},
      {"restart: uptime 5,000,000 then 1,000 a minute later",
       {{100, 5'000'000, T}, {1, 1000, T + 60}},
       1,
       0,
       true,
       true,
       1},
      {"uptime 500 ms behind is no restart",
       {{100, 5'000'000, T}, {101, 4'999'500, T}},
       0,
       0,
       false,
       false,
       101},
      {"uptime 1,001 ms behind in the same second is a restart",
       {{100, 5'000'000, T}, {101, 4'998'999, T}},
       0,
       0,
       true,
       true,
       101},
      {"a much lower uptime with an earlier export time is no restart",
       {{100, 5'000'000, T}, {101, 1000, T - 1}},
       0,
       0,
       false,
       false,
       101},
      {"uptime that wrapped past 2^32 is no restart",
       {{100, 0xFFFFFF00, T}, {101, 100, T + 1}},
       0,
       0,
       false,
       false,
       101},
      {"a restart that is not stored is found again",
       {{100, 5'000'000, T}, {100, 1000, T}, {99, 1000, T}},
       1,
       0,
       true,
       true,
       100},
      {"ipfix is never reordered or gapped",
       {{100, 0, T, 10}, {50, 0, T, 10}, {200, 0, T, 10}},
       0,
       0,
       false,
       false,
       200},
      {"ipfix keeps the record for a late datagram of the same second",
       {{100, 0, T, 10}, {50, 0, T, 10}},
       0,
       0,
       false,
       false,
       100},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // All steps of a case share one version, so the first step's version picks both the template
    // datagram and the domain key checked at the end.
    const uint16_t version = c.steps.front().version;
    Netflow first = version == 9 ? v9(0, 0, 0) : ipfix(0, 0);
    // The template arrives under another key of its own (another export second), so that
    // only RemoveDomain can take it away.
    r.send(withTemplate(first).build(), kT0 - 100);
    // Clearing the domains keeps the setup template but makes the first step start its domain
    // afresh, rather than be compared with the setup datagram's export second 0.
    r.exporter().Domains.clear();
    int64_t at = kT0;
    for (const Step& s : c.steps) {
      Netflow n = s.version == 9 ? v9(s.seq, s.uptime, s.export_secs) : ipfix(s.seq, s.export_secs);
      // Reset before each step so that the issue check reflects only the last step.
      r.e->BadUntil = 0;
      // The pre-increment spaces steps 1 ms apart and leaves at equal to the last step's time,
      // which the BadUntil check uses.
      r.send(n.build(), ++at);
    }
    EXPECT_EQ(r.counts().Reordered, c.reordered);
    EXPECT_EQ(r.counts().SequenceGaps, c.gaps);
    EXPECT_EQ(r.e->BadUntil, c.issue ? at + kIssueMS : 0);
    EXPECT_EQ(r.exporter().Templates.size(), c.templates_removed ? 0u : 1u);
    EXPECT_EQ(r.exporter().Domains.at(domainKey(version, kSourceId)).Seq, c.stored_seq);
    // Header-only datagrams are never malformed, so sequence handling alone must not count decode
    // errors.
    EXPECT_EQ(r.counts().DecodeErrors, 0u);
  }
}

// Data 1000, template-only 1, data 1001, template-only 2, data 1002, template-only 3, all in
// one export second.
TEST(Netflow, TemplateOnlyStreamWithAndWithoutASequenceOfItsOwn) {
  // With a shared sequence, each template-only datagram numbered 1 to 3 falls behind the data
  // stream's 1000s. That gives 3 reordered, and the data sequence is still 1002 because those
  // backward numbers in the same second are not stored.
  struct Case {
    const char* name;
    bool separate;
    uint64_t reordered;
    uint32_t data_seq;
  };
  const Case kCases[] = {
      {"separate", true, 0, 1002},
      {"shared", false, 3, 1002},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.SeparateV9TemplateSequence = c.separate;
    Rig r(cfg);
    int64_t at = kT0;
    for (uint32_t i = 0; i < 3; ++i) {
      // The data and template datagrams alternate, each 1 ms after the last.
      r.send(v9Data(1000 + i), ++at);
      r.send(v9Template(1 + i).build(), ++at);
    }
    EXPECT_EQ(r.counts().Reordered, c.reordered);
    EXPECT_EQ(r.counts().SequenceGaps, 0u);
    EXPECT_EQ(r.exporter().Domains.at(domainKey(9, kSourceId)).Seq, c.data_seq);
    // The template-only key exists only when the config separates the two streams.
    EXPECT_EQ(r.exporter().Domains.contains(domainKey(9, kSourceId, true)), c.separate);
    if (c.separate) {
      EXPECT_EQ(r.exporter().Domains.at(domainKey(9, kSourceId, true)).Seq, 3u);
    }
    // The first data datagram came before any template.
    EXPECT_EQ(r.counts().Records, 2u);
    // Both early data datagrams lack the template, and one missing template counts twice.
    EXPECT_EQ(r.counts().UnknownTemplates, 2u);
  }
}

// A restart noticed on the template-only key also forgets the source id's templates.
TEST(Netflow, RestartOnTheTemplateOnlyKeyRemovesTheSourceIdsTemplates) {
  Config cfg;
  cfg.SeparateV9TemplateSequence = true;
  Rig r(cfg);
  // Learns kTpl at a high uptime, so that a later low uptime with a later export second reads as a
  // restart.
  r.send(v9Template(1, 5'000'000, kT0Secs).build(), kT0);
  r.send(v9Data(10, 5'000'000, kT0Secs), kT0 + 1);
  EXPECT_EQ(r.counts().Records, 1u);
  // Only options template flowsets: template-only, restarted uptime.
  r.send(v9(2, 1000, kT0Secs + 60).optionsTemplateSet(300, {{1, 4}}, {{34, 2}}).build(), kT0 + 2);
  EXPECT_EQ(r.exporter().Templates.size(), 1u);  // 300 was learnt after the purge
  // kTpl was forgotten by the restart on the template-only key, so this data finds no template.
  r.send(v9Data(11, 1100, kT0Secs + 60), kT0 + 3);
  EXPECT_EQ(r.counts().Records, 1u);
  EXPECT_EQ(r.counts().UnknownTemplates, 2u);
  EXPECT_EQ(r.e->BadUntil, kT0 + 3 + kIssueMS);
}

// v9TemplateOnly is a pure check on raw bytes. It is true only when every flowset is a template or
// options template and the flowset lengths cover the datagram exactly.
TEST(Netflow, V9TemplateOnly) {
  struct Case {
    const char* name;
    Bytes datagram;
    bool want;
  };
  // Appends n zero bytes that no flowset length covers.
  auto padded = [](size_t n) {
    Bytes b = v9Template(1).build();
    b.resize(b.size() + n, 0);
    return b;
  };
  const Case kCases[] = {
      {"one template flowset", v9Template(1).build(), true},
      {"template and options template",
       v9Template(1).optionsTemplateSet(300, {{1, 4}}, {{34, 2}}).build(), true},
      {"template then data", v9Template(1).dataSet(kTpl, rec("192.0.2.1", 1)).build(), false},
      {"data alone", v9Data(1), false},
      {"1 trailing byte", padded(1), false},
      {"2 trailing bytes", padded(2), false},
      {"3 trailing bytes", padded(3), false},
      {"flowset length below 4",
       [] {
         // Offset 22 is the first flowset's length: the 20-byte header plus the 2-byte flowset id.
         Bytes b = v9Template(1).build();
         putU16(b, 22, 3);
         return b;
       }(),
       false},
      {"flowset length past the end",
       [] {
         Bytes b = v9Template(1).build();
         putU16(b, 22, 200);
         return b;
       }(),
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(v9TemplateOnly(c.datagram), c.want);
  }
}

// ---- Domains

TEST(Netflow, SixtyFifthDomainIsRefusedWhole) {
  // 32 ids under both versions make 64 distinct domain keys. The test expects that to be the
  // limit, with no issue raised while reaching it.
  Rig r;
  int64_t at = kT0;
  for (uint32_t id = 0; id < 32; ++id) {
    Netflow a = v9(1);
    a.Domain = id;
    r.send(a.build(), ++at);
    Netflow b = ipfix(1);
    b.Domain = id;
    r.send(b.build(), ++at);
  }
  ASSERT_EQ(r.exporter().Domains.size(), 64u);
  ASSERT_EQ(r.e->BadUntil, 0);

  // A new key (id 1000) carrying a template and data. The whole datagram is refused, so neither is
  // used.
  Netflow n = v9Template(1);
  n.Domain = 1000;
  r.send(n.dataSet(kTpl, rec("192.0.2.1", 1)).build(), ++at);
  EXPECT_EQ(r.counts().Capacity, 1u);
  EXPECT_EQ(r.e->BadUntil, at + kIssueMS);
  EXPECT_EQ(r.counts().Records, 0u);
  EXPECT_EQ(r.exporter().Templates.size(), 0u) << "its templates are not learnt";
  EXPECT_EQ(r.exporter().Domains.size(), 64u);

  // A known key goes on as before.
  Netflow known = v9Template(2);
  known.Domain = 5;
  r.send(known.dataSet(kTpl, rec("192.0.2.1", 1)).build(), ++at);
  EXPECT_EQ(r.counts().Records, 1u);
  EXPECT_EQ(r.counts().Capacity, 1u);
  EXPECT_EQ(r.counts().DecodeErrors, 0u);
}

// ---- Options data

TEST(Netflow, SamplingFromOptionsData) {
  struct Case {
    const char* name;
    Bytes datagram;
    uint64_t observed, mismatches;
  };
  // A 4-byte scope value followed by a 2-byte interval of 0x0064, which is 100.
  const Bytes scope_and_interval = {0, 0, 0, 1, 0x00, 0x64};
  const Case kCases[] = {
      {"v9 option field 34 of 00 64",
       v9(1).optionsTemplateSet(300, {{1, 4}}, {{34, 2}}).dataSet(300, scope_and_interval).build(),
       100, 0},
      {"v9 option field 50",
       v9(1)
           .optionsTemplateSet(300, {{1, 4}}, {{50, 2}})
           .dataSet(300, {0, 0, 0, 1, 0x00, 0x32})
           .build(),
       50, 1},
      {"34 among the scope fields is ignored",
       v9(1)
           .optionsTemplateSet(300, {{34, 2}}, {{1, 4}})
           .dataSet(300, {0x00, 0x64, 0, 0, 0, 1})
           .build(),
       0, 0},
      {"ipfix option field 34",
       ipfix()
           .optionsTemplateSet(300, {{149, 4}}, {{34, 4}})
           .dataSet(300, {0, 0, 0, 1, 0, 0, 0, 100})
           .build(),
       100, 0},
      {"ipfix enterprise-specific 34 is ignored",
       ipfix()
           .optionsTemplateSet(300, {{149, 4}}, {{34, 4, 9}})
           .dataSet(300, {0, 0, 0, 1, 0, 0, 0, 100})
           .build(),
       0, 0},
      {"an interval longer than 8 bytes is 0",
       v9(1)
           .optionsTemplateSet(300, {{1, 4}}, {{34, 9}})
           .dataSet(300, recs({{0, 0, 0, 1}, Bytes(9, 1)}))
           .build(),
       0, 0},
      {"interval 0 is ignored",
       v9(1).optionsTemplateSet(300, {{1, 4}}, {{34, 2}}).dataSet(300, {0, 0, 0, 1, 0, 0}).build(),
       0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Sampling is configured as 100, so an observed 50 is a mismatch and raises an issue, while
    // 100 is not.
    Config cfg;
    cfg.Sampling = 100;
    Rig r(cfg);
    r.send(c.datagram);
    EXPECT_EQ(r.counts().ObservedSampling, c.observed);
    EXPECT_EQ(r.counts().SamplingMismatch, c.mismatches);
    EXPECT_EQ(r.counts().DecodeErrors, 0u);
    // Options data feeds sampling only and never counts as flow records.
    EXPECT_EQ(r.counts().Records, 0u);
    EXPECT_EQ(r.e->BadUntil, c.mismatches > 0 ? kT0 + kIssueMS : 0);
  }
}

// ---- Template lifecycle faults

// IPFIX withdrawals delete what they name; later data for a withdrawn id is a missing
// template, counted, and the rest of the withdrawing message is still decoded.
TEST(Netflow, IpfixWithdrawals) {
  // Writes an IPFIX withdrawal: a template id with a field count of 0 in set 2 (templates) or set
  // 3 (options templates). Ids 2 and 3 in those sets withdraw every template of that kind.
  auto withdraw = [](Netflow& n, uint16_t set, uint16_t id) -> Netflow& {
    Bytes body;
    appendU16(body, id);
    appendU16(body, 0);
    return n.set(set, body);
  };
  struct Case {
    const char* name;
    uint16_t set, id;
    uint64_t unknown;  // after data for kTpl and an options record for 300
    uint64_t records;  // from the withdrawing message's own data and the later one
  };
  const Case kCases[] = {
      {"one template", 2, kTpl, 2, 1},
      {"all templates", 2, 2, 2, 1},
      {"all options templates", 3, 3, 2, 2},
      {"another id", 2, 999, 0, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r;
    Netflow setup = ipfix(1);
    // The setup stores kTpl and the options template 300, both under the same domain.
    r.send(withTemplate(setup).optionsTemplateSet(300, {{149, 4}}, {{34, 2}}).build(), kT0);
    ASSERT_EQ(r.exporter().Templates.size(), 2u);
    Netflow n = ipfix(2);
    // After the withdrawal, the same message defines template 400 and sends one record for it, to
    // show that decoding continues past the withdrawal.
    withdraw(n, c.set, c.id).templateSet(400, {{12, 4}, {2, 4}}).dataSet(400, rec("192.0.2.9", 1));
    r.send(n.build(), kT0 + 1);
    EXPECT_EQ(r.counts().DecodeErrors, 0u);
    EXPECT_EQ(r.counts().Records, 1u) << "the rest of the message is decoded";
    r.send(ipfix(3).dataSet(kTpl, rec("192.0.2.1", 1)).dataSet(300, {0, 0, 0, 1, 0, 9}).build(),
           kT0 + 2);
    EXPECT_EQ(r.counts().Records, c.records);
    // One for the raw flowset, one for the message's error.
    EXPECT_EQ(r.counts().UnknownTemplates, c.unknown);
  }
}

// A re-sent template in a layout the store cannot hold must not leave the old layout
// decoding later data: a record for 198.51.100.77 of 7 packets once came out as 0.0.0.7
// with 3,325,256,781 packets.
TEST(Netflow, RefusedReplacementForgetsTheOldLayout) {
  Rig r;
  // This template also creates the exporter entry that exporter() needs below.
  r.send(ipfix(1).templateSet(kTpl, {{12, 4}, {2, 4}}).build(), kT0);
  Exporter& ex = r.exporter();
  // Fill the field capacity to within one field of its end with other domains' templates.
  size_t left = kMaxTemplateFields - ex.Templates.fields() - 1;
  // Fills with templates of at most 16,000 fields each, under domain ids from 100 up so that every
  // one is a new key, until exactly one field of room is left.
  for (uint32_t d = 100; left > 0; ++d) {
    Template t;
    t.Fields.resize(std::min<size_t>(left, 16'000));
    left -= t.Fields.size();
    ASSERT_FALSE(ex.Templates.AddTemplate(10, d, kTpl, std::move(t)));
  }
  // The new layout has two fields more than the old: one too many.
  r.send(ipfix(2).templateSet(kTpl, {{8, 4}, {12, 4}, {4, 1}, {2, 4}}).build(), kT0 + 1);
  EXPECT_EQ(r.counts().DecodeErrors, 1u);
  // A 13-byte record fits the refused 4-field layout (4 + 4 + 1 + 4 bytes). No record may come
  // out, because the old 2-field layout must be gone.
  r.send(ipfix(3).dataSet(kTpl, {198, 51, 100, 1, 198, 51, 100, 77, 6, 0, 0, 0, 7}).build(),
         kT0 + 2);
  EXPECT_EQ(r.counts().Records, 0u);
  EXPECT_EQ(r.counts().UnknownTemplates, 2u);
  // The second decode error is the one for the missing template.
  EXPECT_EQ(r.counts().DecodeErrors, 2u);
}

// A template of 16,000 fields of 0 bytes and one of 1, then a 65 KB datagram of one-byte
// records for it: ~65,000 records of 16,001 fields each if the template were taken. It is
// refused, so the data is one missing template, and no record is read.
TEST(Netflow, TemplateWithAnEmptyFieldIsRefused) {
  // Both formats are run. The template set id is 0 in v9 and 2 in IPFIX, and the body is template
  // id, field count 16,001, then 16,000 fields of type 2 and length 0, and one of type 4 and
  // length 1.
  for (uint16_t version : {uint16_t{9}, uint16_t{10}}) {
    SCOPED_TRACE(version);
    Rig r;
    Bytes body;
    appendU16(body, kTpl);
    appendU16(body, 16'001);
    for (int i = 0; i < 16'000; ++i) {
      appendU16(body, 2);
      appendU16(body, 0);
    }
    appendU16(body, 4);
    appendU16(body, 1);
    Netflow t{.Version = version, .ExportSecs = kT0Secs, .Sequence = 1, .Domain = kSourceId};
    r.send(t.set(version == 10 ? 2 : 0, body).build(), kT0);
    EXPECT_EQ(r.counts().DecodeErrors, 1u);
    EXPECT_EQ(r.exporter().Templates.size(), 0u);

    Netflow d{.Version = version, .ExportSecs = kT0Secs, .Sequence = 2, .Domain = kSourceId};
    // 65,000 bytes for the refused template must be rejected as a missing template without reading
    // any record.
    r.send(d.dataSet(kTpl, Bytes(65'000, 1)).build(), kT0 + 1);
    EXPECT_EQ(r.counts().DecodeErrors, 2u);
    EXPECT_EQ(r.counts().UnknownTemplates, 2u);
    EXPECT_EQ(r.counts().Records, 0u);
  }
}

// A template refused for an empty field also ends the layout it would have replaced.
TEST(Netflow, RefusedEmptyFieldTemplateForgetsTheOldLayout) {
  Rig r;
  r.send(v9Template(1).build(), kT0);
  ASSERT_EQ(r.exporter().Templates.size(), 1u);
  // The replacement for kTpl has a 0-byte field. It is refused, and the earlier kTpl must not
  // survive it.
  r.send(v9(2).templateSet(kTpl, {{12, 4}, {2, 0}}).build(), kT0 + 1);
  EXPECT_EQ(r.counts().DecodeErrors, 1u);
  EXPECT_EQ(r.exporter().Templates.size(), 0u);
}

// ---- Hostile datagrams: each counted, none crashing, hanging or growing memory.

TEST(Netflow, HostileDatagrams) {
  struct Case {
    const char* name;
    Bytes datagram;
    uint64_t decode_errors, unknown_templates, records;
    size_t templates;  // stored afterwards
  };
  // Returns a copy of b with a 16-bit value written at the given offset, to forge length fields.
  auto withLength = [](Bytes b, size_t at, uint16_t v) {
    putU16(b, at, v);
    return b;
  };
  const Bytes tpl9 = v9Template(1).build();  // flowset length at 22
  const Bytes tplx = [] {                    // set length at 18
    Netflow n = ipfix(1);
    return withTemplate(n).build();
  }();
  // Builds a template whose field count says claimed while only given fields follow, each of type
  // 2 with the given length. Header fields other than version and domain keep their builder
  // defaults.
  auto bigTemplate = [](uint16_t version, uint16_t claimed, size_t given, uint16_t length) {
    Bytes body;
    appendU16(body, kTpl);
    appendU16(body, claimed);
    for (size_t i = 0; i < given; ++i) {
      appendU16(body, 2);
      appendU16(body, length);
    }
    Netflow n{.Version = version, .Domain = kSourceId};
    return n.set(version == 10 ? 2 : 0, body);
  };
  // The options case writes 3 at offset 24: 16-byte header, 4-byte set header, 2-byte template id
  // and 2-byte field count. That places the scope count above the template's 2 fields.
  const Case kCases[] = {
      {"v9 truncated header", Bytes(tpl9.begin(), tpl9.begin() + 19), 1, 0, 0, 0},
      {"ipfix length short of the datagram", withLength(tplx, 2, 20), 1, 0, 0, 0},
      {"ipfix length past the datagram", withLength(tplx, 2, 200), 1, 0, 0, 0},
      {"truncated v9 flowset", Bytes(tpl9.begin(), tpl9.end() - 2), 1, 0, 0, 0},
      {"v9 flowset length 0", withLength(tpl9, 22, 0), 1, 0, 0, 0},
      {"v9 flowset length 1", withLength(tpl9, 22, 1), 1, 0, 0, 0},
      {"v9 flowset length 3", withLength(tpl9, 22, 3), 1, 0, 0, 0},
      {"ipfix set length 0", withLength(tplx, 18, 0), 1, 0, 0, 0},
      {"ipfix set length beyond the datagram", withLength(tplx, 18, 999), 1, 0, 0, 0},
      {"v9 template of 0 fields", v9(1).templateSet(kTpl, {}).build(), 1, 0, 0, 0},
      {"ipfix template of 0 fields withdraws", ipfix().templateSet(kTpl, {}).build(), 0, 0, 0, 0},
      {"v9 template claiming 65,535 fields", bigTemplate(9, 65535, 10, 4).build(), 1, 0, 0, 0},
      {"ipfix template claiming 65,535 fields", bigTemplate(10, 65535, 10, 4).build(), 1, 0, 0, 0},
      {"v9 field length 0", bigTemplate(9, 1, 1, 0).build(), 1, 0, 0, 0},
      {"v9 field length 65,535: records never fit",
       bigTemplate(9, 2, 2, 65535).dataSet(kTpl, Bytes(64, 1)).build(), 0, 0, 0, 1},
      {"ipfix variable-length field running past the end",
       bigTemplate(10, 1, 1, 65535).dataSet(kTpl, {200, 1, 2, 3}).build(), 1, 0, 0, 1},
      {"ipfix long variable length running past the end",
       bigTemplate(10, 1, 1, 65535).dataSet(kTpl, {255, 0xFF, 0xF0, 1}).build(), 1, 0, 0, 1},
      {"undefined flowset id 7", v9(1).set(7, {1, 2, 3, 4}).build(), 1, 0, 0, 0},
      {"template id 2 in a v9 template flowset", v9(1).templateSet(2, {{12, 4}}).build(), 1, 0, 0,
       0},
      {"ipfix withdrawal of id 5", ipfix().set(2, {0, 5, 0, 0}).build(), 1, 0, 0, 0},
      {"ipfix options template with scope count above its fields",
       withLength(ipfix().optionsTemplateSet(300, {{149, 4}}, {{34, 2}}).build(), 24, 3), 1, 0, 0,
       0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.send(c.datagram);
    // Every datagram is counted as received, even one refused at the header.
    EXPECT_EQ(r.counts().Datagrams, 1u);
    EXPECT_EQ(r.counts().DecodeErrors, c.decode_errors);
    EXPECT_EQ(r.counts().UnknownTemplates, c.unknown_templates);
    EXPECT_EQ(r.counts().Records, c.records);
    EXPECT_EQ(r.exporter().Templates.size(), c.templates);
    // Only cases with a decode error raise an issue. A template whose records can never fit is
    // stored without one.
    EXPECT_EQ(r.e->BadUntil, c.decode_errors > 0 ? kT0 + kIssueMS : 0);
  }
}

// The 4097th template of an exporter is refused; the templates before it in the same
// datagram stay, and its data reads as missing.
TEST(Netflow, TemplateBeyondTheStoresCapacity) {
  Rig r;
  // A header-only datagram creates the exporter entry so that the store can be filled directly.
  r.send(v9(0).build(), kT0);
  Exporter& x = r.exporter();
  // Fills the store to one below kMaxTemplates with 1-field templates under other v9 source ids.
  for (uint32_t i = 0; x.Templates.size() < kMaxTemplates - 1; ++i) {
    Template t;
    t.Fields.resize(1);
    ASSERT_FALSE(x.Templates.AddTemplate(9, 1000 + i, kTpl, std::move(t)));
  }
  // kTpl takes the last free slot and kTpl + 1 is refused. The datagram's walk stops there, so its
  // data for kTpl is not read.
  r.send(v9(1)
             .templateSet(kTpl, {{12, 4}, {2, 4}})
             .templateSet(kTpl + 1, {{12, 4}, {2, 4}})
             .dataSet(kTpl, rec("192.0.2.1", 1))
             .build(),
         kT0 + 1);
  EXPECT_EQ(r.counts().DecodeErrors, 1u);
  EXPECT_EQ(r.counts().Records, 0u) << "the walk stopped at the refused template";
  EXPECT_EQ(x.Templates.size(), kMaxTemplates);
  // kTpl was kept, so later data for it decodes.
  r.send(v9Data(2), kT0 + 2);
  EXPECT_EQ(r.counts().Records, 1u);
}

}  // namespace
}  // namespace halvex
