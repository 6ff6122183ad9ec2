/*
 * Tests for turning NetFlow v9 and IPFIX data records into Flows. Each test builds a datagram with
 * the packet builders and decodes it with a fresh template store. A Capture sink reads every data
 * record twice: through the template's plan and by walking its fields. The results are then
 * checked against an expected Flow or against each other. num is also checked directly, and a
 * random round trip checks that a plan drops only fields that a later one overwrites.
 */
#include "netflow_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "testing/packet_builders.h"

namespace halvex {
namespace {

constexpr uint32_t kExportSecs = 1'700'000'000;
// With the header's uptime at 10,000 ms, a last-seen uptime of 5,000 lies 5,000 ms before export:
// End = 1,700,000,000,000 − 5,000 = 1,699,999,995,000.
constexpr uint32_t kUptime = 10'000;

// What both ways of reading a record made of it.
struct Read {
  // Filled in record order, index by index, in step with walked, so planned[i] and walked[i] are
  // the same record.
  std::vector<Flow> planned;  // through the template's plan
  std::vector<Flow> walked;   // field by field
};

// Works while the decoder's walk is paused on a flowset, so the template that fs.Tpl points at is
// still the one the record was laid out by. h_ refers to the header in decodeRecords, which
// outlives the sink.
class Capture final : public FlowSetSink {
 public:
  explicit Capture(const NetflowHeader& h) : h_(h) {}
  void flowSet(const FlowSet& fs) override {
    // Template flowsets need no handling here: the decoder stores them itself.
    if (fs.Kind != FlowSetKind::kData) return;
    RecordReader records(fs);
    std::span<const uint8_t> rec;
    while (records.next(&rec)) {
      read.planned.push_back(record(*fs.Tpl, rec, h_.ExportSecs, h_.Uptime, h_.Version));
      // Same bytes, same header values, so any difference between the two vectors comes only from
      // the plan.
      read.walked.push_back(record(records.fields(rec), h_.ExportSecs, h_.Uptime, h_.Version));
    }
  }
  Read read;

 private:
  const NetflowHeader& h_;
};

// Decodes a datagram of one template and its data, as the ingestion path does.
Read decodeRecords(const Bytes& datagram) {
  // A new store for each datagram: the data set can only be read if the same datagram carries its
  // template first.
  Templates store;
  Result<NetflowHeader> h = decodeNetflowHeader(datagram);
  EXPECT_TRUE(h.ok());
  Capture sink(h.value());
  // decodeNetflow returns no error when every flowset decoded. A missing template would show up
  // here as a failure.
  EXPECT_FALSE(decodeNetflow(datagram, store, sink));
  return sink.read;
}

// 256 is the lowest id a data set may carry, so the template and data sets here refer to one
// template.
Bytes datagram(uint16_t version, std::initializer_list<Specifier> fields, const Bytes& rec) {
  Netflow n{.Version = version, .Uptime = kUptime, .ExportSecs = kExportSecs};
  return n.templateSet(256, fields).dataSet(256, rec).build();
}

// Sampling is compared too. The record code never sets it, so both Flows should keep their
// default.
void expectSame(const Flow& got, const Flow& want) {
  EXPECT_EQ(got.Sampling, want.Sampling);
  EXPECT_EQ(got.Octets, want.Octets);
  EXPECT_EQ(got.HasOctets, want.HasOctets);
  EXPECT_EQ(got.Protocol, want.Protocol);
  EXPECT_EQ(got.TCPFlags, want.TCPFlags);
  EXPECT_EQ(got.HasProtocol, want.HasProtocol);
  EXPECT_EQ(got.HasTCPFlags, want.HasTCPFlags);
  EXPECT_EQ(got.Dst, want.Dst);
  EXPECT_EQ(got.Packets, want.Packets);
  EXPECT_EQ(got.Start, want.Start);
  EXPECT_EQ(got.End, want.End);
  EXPECT_EQ(got.Ingress, want.Ingress);
  EXPECT_EQ(got.Direction, want.Direction);
  EXPECT_EQ(got.HasTime, want.HasTime);
}

// Big-endian, right-aligned in n bytes. Past 8 bytes, the leading bytes stay zero: be(1, 9) is
// eight zero bytes and then 01.
Bytes be(uint64_t v, size_t n) {
  Bytes b(n, 0);
  for (size_t i = 0; i < n && i < 8; ++i) b[n - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) appendBytes(b, p);
  return b;
}

TEST(NetflowRecord, Num) {
  EXPECT_EQ(num({}), 0u);
  const Bytes one = {0x2A}, eight = be(0x0102030405060708, 8), nine(9, 0xFF);
  EXPECT_EQ(num(one), 42u);
  EXPECT_EQ(num(eight), 0x0102030405060708u);
  // Nine bytes give 0 whatever their content, not the low 8 bytes.
  EXPECT_EQ(num(nine), 0u);
}

// Each element's length rule, overwrite order and time rule, in both versions where they
// differ. Every case is read both through the template's plan and field by field.
TEST(NetflowRecord, ElementsLengthRulesAndTimes) {
  struct Case {
    const char* name;
    uint16_t version;
    std::vector<Specifier> fields;
    Bytes rec;
    Flow want;
  };
  const Flow none;  // Direction -1, everything else zero or false
  auto with = [&](auto change) {
    Flow f = none;
    change(f);
    return f;
  };
  // Matches the second case's End of 1,699,999,995,000.
  const int64_t v9_end = int64_t{kExportSecs} * 1000 - (kUptime - 5000);
  const Case kCases[] = {
      {"the common IPv4 record",
       9,
       {{12, 4}, {2, 4}, {1, 4}, {4, 1}, {6, 1}, {10, 2}, {22, 4}, {21, 4}},
       cat({be(ip("192.0.2.9"), 4), be(10, 4), be(1500, 4), be(6, 1), be(0x12, 1), be(3, 2),
            be(1000, 4), be(5000, 4)}),
       with([&](Flow& f) {
         f.Dst = ip("192.0.2.9");
         f.Packets = 10;
         f.Octets = 1500;
         f.HasOctets = true;
         f.Protocol = 6;
         f.HasProtocol = true;
         f.TCPFlags = 0x12;
         f.HasTCPFlags = true;
         f.Ingress = 3;
         f.End = v9_end;
         // Duration is last − first = 5,000 − 1,000 = 4,000 ms.
         f.Start = v9_end - 4000;
         f.HasTime = true;
       })},
      {"v9 uptimes as for v5: End 1,699,999,995,000, Start 1,699,999,991,000",
       9,
       {{22, 4}, {21, 4}},
       cat({be(1000, 4), be(5000, 4)}),
       with([](Flow& f) {
         f.End = 1'699'999'995'000;
         f.Start = 1'699'999'991'000;
         f.HasTime = true;
       })},
      {"v9 uptimes wrap in 32 bits",
       9,
       {{22, 4}, {21, 4}},
       cat({be(0xFFFFFF00u, 4), be(0xFFFFFFF0u, 4)}),
       with([&](Flow& f) {
         // last is 0xFFFFFFF0, the header's uptime 10,000: 10,016 ms since, wrapped
         f.End = int64_t{kExportSecs} * 1000 - (int64_t{kUptime} + 0x10);
         // first to last is 0xFFFFFFF0 − 0xFFFFFF00 = 0xF0 = 240 ms; only since_last needed to
         // wrap.
         f.Start = f.End - 0xF0;
         f.HasTime = true;
       })},
      {"ipfix uptimes give no time", 10, {{22, 4}, {21, 4}}, cat({be(1000, 4), be(5000, 4)}), none},
      {"v9 with only the last uptime has no time", 9, {{21, 4}}, be(5000, 4), none},
      {"152 and 153 win over uptimes",
       9,
       {{22, 4}, {21, 4}, {152, 8}, {153, 8}},
       cat({be(1000, 4), be(5000, 4), be(1'699'999'000'000, 8), be(1'699'999'001'000, 8)}),
       with([](Flow& f) {
         f.Start = 1'699'999'000'000;
         f.End = 1'699'999'001'000;
         f.HasTime = true;
       })},
      {"152 without 153 falls back to uptimes",
       9,
       {{22, 4}, {21, 4}, {152, 8}},
       cat({be(1000, 4), be(5000, 4), be(1'699'999'000'000, 8)}),
       with([](Flow& f) {
         // 152 alone sets start_ but end_ stays 0, so the absolute pair is not complete and times
         // come from 21 and 22 as in the uptime case.
         f.End = 1'699'999'995'000;
         f.Start = 1'699'999'991'000;
         f.HasTime = true;
       })},
      {"ipfix seconds x 1000",
       10,
       {{150, 4}, {151, 4}},
       cat({be(1'700'000'000, 4), be(1'700'000'002, 4)}),
       with([](Flow& f) {
         f.Start = 1'700'000'000'000;
         f.End = 1'700'000'002'000;
         f.HasTime = true;
       })},
      {"150 then 152: milliseconds win",
       10,
       {{150, 4}, {152, 8}, {153, 8}},
       cat({be(1'600'000'000, 4), be(1'700'000'000'500, 8), be(1'700'000'001'000, 8)}),
       with([](Flow& f) {
         // 150 and 152 both set the start, so the later 152 overwrites the seconds.
         f.Start = 1'700'000'000'500;
         f.End = 1'700'000'001'000;
         f.HasTime = true;
       })},
      {"152 then 150: seconds win",
       10,
       {{152, 8}, {150, 4}, {153, 8}},
       cat({be(1'700'000'000'500, 8), be(1'600'000'000, 4), be(1'700'000'001'000, 8)}),
       with([](Flow& f) {
         // Here 150 comes last and overwrites: 1,600,000,000 s × 1000.
         f.Start = 1'600'000'000'000;
         f.End = 1'700'000'001'000;
         f.HasTime = true;
       })},
      {"hostile 8-byte seconds wrap in unsigned arithmetic",
       10,
       {{150, 8}, {151, 8}},
       cat({be(0xFFFFFFFFFFFFFFFFu, 8), be(0x4000000000000001u, 8)}),
       with([](Flow& f) {
         // -1000 and a wrapped product: the start is not positive, so no time
         (void)f;
       })},
      {"152 of 2^63 reads as negative",
       10,
       {{152, 8}, {153, 8}},
       cat({be(0x8000000000000000u, 8), be(1'700'000'001'000, 8)}),
       none},
      {"element 4 of two bytes is ignored", 10, {{4, 2}}, be(6, 2), none},
      {"element 1 of nine bytes is ignored", 10, {{1, 9}}, be(1, 9), none},
      {"element 1 of eight bytes", 10, {{1, 8}}, be(0xFFFFFFFFFFFFFFFFu, 8), with([](Flow& f) {
         // Eight bytes is the longest octet count takesLength accepts, and all 64 bits are kept.
         f.Octets = 0xFFFFFFFFFFFFFFFFu;
         f.HasOctets = true;
       })},
      {"element 2 longer than 8 bytes is 0", 10, {{2, 4}, {2, 9}}, cat({be(7, 4), be(1, 9)}), none},
      {"element 6 of 01 12 is 0x12", 10, {{6, 2}}, be(0x0112, 2), with([](Flow& f) {
         // 0x0112 = 274 is within 511, and the cast to uint8_t keeps only 0x12.
         f.TCPFlags = 0x12;
         f.HasTCPFlags = true;
       })},
      {"element 6 of 02 02 is ignored", 10, {{6, 2}}, be(0x0202, 2), none},
      {"element 6 beyond the flag bits keeps an earlier one",
       10,
       {{6, 1}, {6, 2}},
       cat({be(0x02, 1), be(0x0202, 2)}),
       with([](Flow& f) {
         // 0x0202 = 514 exceeds 511, so the 2-byte field sets nothing and the earlier 1-byte 0x02
         // stands.
         f.TCPFlags = 0x02;
         f.HasTCPFlags = true;
       })},
      {"element 6 of three bytes is ignored", 10, {{6, 3}}, be(0x02, 3), none},
      {"element 10 keeps the low 32 bits", 10, {{10, 8}}, be(0x1'0000'0007u, 8), with([](Flow& f) {
         // 0x1'0000'0007 cast to uint32_t loses bit 32 and leaves 7.
         f.Ingress = 7;
       })},
      {"element 12 of 16 bytes (not IPv4) is no destination", 10, {{12, 16}}, Bytes(16, 1), none},
      {"IPv6-only record: 27 and 28",
       10,
       {{27, 16}, {28, 16}, {2, 4}},
       cat({Bytes(16, 0x20), Bytes(16, 0x20), be(5, 4)}),
       with([](Flow& f) { f.Packets = 5; })},
      {"element 61 of one byte 01", 9, {{61, 1}}, be(1, 1), with([](Flow& f) { f.Direction = 1; })},
      {"element 61 longer than 8 bytes is 0", 9, {{61, 9}}, be(1, 9), with([](Flow& f) {
         // Element 61 takes any length. num turns nine bytes into 0, which replaces the default of
         // -1.
         f.Direction = 0;
       })},
      {"element 61 of eight FF bytes is -1", 10, {{61, 8}}, be(0xFFFFFFFFFFFFFFFFu, 8), none},
      {"enterprise-specific 12 and 2 are skipped",
       10,
       {{12, 4, 9}, {2, 4, 9}, {2, 4}},
       cat({be(ip("192.0.2.1"), 4), be(9, 4), be(3, 4)}),
       with([](Flow& f) { f.Packets = 3; })},
      {"a later destination overwrites an earlier one",
       9,
       {{12, 4}, {12, 4}},
       cat({be(ip("192.0.2.1"), 4), be(ip("192.0.2.2"), 4)}),
       with([](Flow& f) { f.Dst = ip("192.0.2.2"); })},
  };
  // The template set is built by hand so that enterprise-specific specifiers can be written.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Netflow n{.Version = c.version, .Uptime = kUptime, .ExportSecs = kExportSecs};
    Bytes fields;
    Bytes body;
    appendU16(body, 256);
    appendU16(body, static_cast<uint16_t>(c.fields.size()));
    for (const Specifier& s : c.fields) {
      if (s.EnterpriseNumber != 0) {
        // In IPFIX, the top bit of the id marks an enterprise field, followed by a 4-byte
        // enterprise number. Only IPFIX cases use it.
        appendU16(body, static_cast<uint16_t>(s.Id | 0x8000));
        appendU16(body, s.Length);
        appendU32(body, s.EnterpriseNumber);
      } else {
        appendU16(body, s.Id);
        appendU16(body, s.Length);
      }
    }
    // Set id 2 is the IPFIX template set and 0 the v9 template flowset.
    n.set(c.version == 10 ? 2 : 0, body).dataSet(256, c.rec);
    Read r = decodeRecords(n.build());
    // Records shorter than the set's padding are followed by a record of padding.
    ASSERT_GE(r.planned.size(), 1u);
    ASSERT_EQ(r.walked.size(), r.planned.size());
    expectSame(r.planned[0], c.want);
    expectSame(r.walked[0], c.want);
  }
}

// A variable-length field (IPFIX) moves everything after it: such a template is read field
// by field, and a record after a long value still finds its destination.
TEST(NetflowRecord, VariableLengthTemplateIsReadFieldByField) {
  // 96 is declared with length 65535, the variable-length marker. rec1's value is 1-byte length 3
  // and "abc"; rec2's is 255, then a 2-byte length of 300.
  Bytes rec1 = cat({be(3, 1), Bytes{'a', 'b', 'c'}, be(ip("192.0.2.7"), 4), be(11, 4)});
  Bytes rec2 = cat({be(255, 1), be(300, 2), Bytes(300, 'x'), be(ip("192.0.2.8"), 4), be(12, 4)});
  // A variable-length template has no fixed plan, so record() falls back to the field walk. Only
  // planned needs checking.
  Read r = decodeRecords(datagram(10, {{96, 65535}, {12, 4}, {2, 4}}, cat({rec1, rec2})));
  ASSERT_EQ(r.planned.size(), 2u);
  EXPECT_EQ(r.planned[0].Dst, ip("192.0.2.7"));
  EXPECT_EQ(r.planned[0].Packets, 11u);
  EXPECT_EQ(r.planned[1].Dst, ip("192.0.2.8"));
  EXPECT_EQ(r.planned[1].Packets, 12u);
}

// The plan leaves out what later fields overwrite; whatever the template, it must read
// exactly what the field walk reads. Random templates of the thirteen elements (and a
// stranger), random lengths and values.
TEST(NetflowRecord, PlanReadsWhatTheFieldWalkReads) {
  // The seed comes from gtest's random_seed and is traced, so a failing round can be rerun with
  // the same value.
  const unsigned seed = static_cast<unsigned>(testing::UnitTest::GetInstance()->random_seed());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // 7 is outside the thirteen elements and must be skipped by both paths.
  const uint16_t ids[] = {1, 2, 4, 6, 10, 12, 21, 22, 61, 150, 151, 152, 153, 7};
  // 1, 2, 4 and 8 use the plan's direct reads; 9 goes through num and reads as 0.
  const uint16_t lengths[] = {1, 2, 4, 8, 9};
  for (int round = 0; round < 300; ++round) {
    const uint16_t version = round % 2 == 0 ? 9 : 10;
    Bytes body;
    appendU16(body, 256);
    const size_t count = 1 + rng() % 12;
    appendU16(body, static_cast<uint16_t>(count));
    size_t record_bytes = 0;
    for (size_t i = 0; i < count; ++i) {
      const uint16_t id = ids[rng() % std::size(ids)];
      const uint16_t len = lengths[rng() % std::size(lengths)];
      // Enterprise fields appear only in IPFIX, because v9 specifiers have no enterprise number.
      const bool enterprise = version == 10 && rng() % 8 == 0;
      appendU16(body, static_cast<uint16_t>(enterprise ? id | 0x8000 : id));
      appendU16(body, len);
      if (enterprise) appendU32(body, 42);
      record_bytes += len;
    }
    Bytes recs;
    // Exactly three records' worth of bytes. Set padding can add a further record, hence the check
    // for at least three below.
    for (size_t i = 0; i < 3 * record_bytes; ++i) {
      // Mostly small bytes, so that flags and times often pass their rules.
      recs.push_back(static_cast<uint8_t>(rng() % 4 == 0 ? rng() : rng() % 3));
    }
    // Random header clocks exercise the 32-bit wrap of the v9 uptime arithmetic.
    Netflow n{.Version = version,
              .Uptime = static_cast<uint32_t>(rng()),
              .ExportSecs = static_cast<uint32_t>(rng())};
    Read r = decodeRecords(n.set(version == 10 ? 2 : 0, body).dataSet(256, recs).build());
    ASSERT_GE(r.planned.size(), 3u);
    ASSERT_EQ(r.walked.size(), r.planned.size());
    // The plan must agree with the walk on every record, including any padding record.
    for (size_t i = 0; i < r.planned.size(); ++i) expectSame(r.planned[i], r.walked[i]);
  }
}

}  // namespace
}  // namespace halvex
