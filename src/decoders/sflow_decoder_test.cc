/*
 * Tests the sFlow v5 decoder against two datagrams laid out by hand and against datagrams made by
 * the test builder. The two anchor tests first require the builder's bytes to equal the hand-laid
 * ones, so the tests after them can build their input instead of spelling it out; they then decode
 * and walk every sample and record field by field. The failure cases patch single words of a valid
 * datagram with putU32, or build samples and records that are too short, and compare the exact
 * error text, sample and record index included. The walk helper counts what the readers hand out,
 * to show that a list cut short ends quietly instead of failing.
 */
#include "decoders/sflow_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/sflow_builder.h"

namespace halvex {
namespace {

// Anchor: a datagram laid out by hand from the sFlow v5 structures, word by word. Agent
// 192.0.2.1, sub-agent 3, sequence 9, uptime 60,000; one flow sample (format 1, sequence
// 4, source id type 0 index 7, rate 512, pool 1024, drops 2, input 7, output 9) with one
// sampled IPv4 record (length 60, TCP, 198.51.100.1 -> 192.0.2.9, ports 40000 -> 80, flags
// 0x12, ToS 0).
const Bytes kFlowSampleIPv4 = {
    0x00, 0x00, 0x00, 0x05,  // version 5
    0x00, 0x00, 0x00, 0x01,  // agent address type: IPv4
    0xC0, 0x00, 0x02, 0x01,  // agent 192.0.2.1
    0x00, 0x00, 0x00, 0x03,  // sub-agent id
    0x00, 0x00, 0x00, 0x09,  // sequence number
    0x00, 0x00, 0xEA, 0x60,  // uptime 60,000 ms
    0x00, 0x00, 0x00, 0x01,  // one sample
    0x00, 0x00, 0x00, 0x01,  // sample format: flow sample
    0x00, 0x00, 0x00, 0x48,  // sample length 72 = 32 fixed + 40 of record
    0x00, 0x00, 0x00, 0x04,  // sample sequence
    0x00, 0x00, 0x00, 0x07,  // source id: type 0 (top 8 bits), index 7
    0x00, 0x00, 0x02, 0x00,  // sampling rate 512
    0x00, 0x00, 0x04, 0x00,  // sample pool 1024
    0x00, 0x00, 0x00, 0x02,  // drops
    0x00, 0x00, 0x00, 0x07,  // input: format 0 (top 2 bits), ifIndex 7
    0x00, 0x00, 0x00, 0x09,  // output ifIndex 9
    0x00, 0x00, 0x00, 0x01,  // one flow record
    0x00, 0x00, 0x00, 0x03,  // record format: sampled IPv4
    0x00, 0x00, 0x00, 0x20,  // record length 32
    0x00, 0x00, 0x00, 0x3C,  // IP length 60
    0x00, 0x00, 0x00, 0x06,  // protocol TCP
    0xC6, 0x33, 0x64, 0x01,  // source 198.51.100.1
    0xC0, 0x00, 0x02, 0x09,  // destination 192.0.2.9
    0x00, 0x00, 0x9C, 0x40,  // source port 40000
    0x00, 0x00, 0x00, 0x50,  // destination port 80
    0x00, 0x00, 0x00, 0x12,  // TCP flags SYN+ACK
    0x00, 0x00, 0x00, 0x00,  // ToS
};

// Anchor: an expanded flow sample (format 3: source type and index, input and output as
// format and value, each its own word) with a sampled header record (format 1) of a
// 6-byte header, padded to 8.
const Bytes kExpandedSampleHeader = {
    0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01,  // version 5, IPv4 agent
    0x7F, 0x00, 0x00, 0x01,                          // agent 127.0.0.1
    0x00, 0x00, 0x00, 0x00,                          // sub-agent 0
    0x00, 0x00, 0x00, 0x01,                          // sequence 1
    0x00, 0x00, 0xEA, 0x60,                          // uptime 60,000
    0x00, 0x00, 0x00, 0x01,                          // one sample
    0x00, 0x00, 0x00, 0x03,                          // expanded flow sample
    0x00, 0x00, 0x00, 0x4C,                          // length 76 = 44 fixed + 32 of record
    0x00, 0x00, 0x00, 0x01,                          // sample sequence
    0x00, 0x00, 0x00, 0x00,                          // source id type 0
    0x01, 0x00, 0x00, 0x05,  // source id index 0x01000005 (a full 32-bit word)
    0x00, 0x00, 0x00, 0x64,  // sampling rate 100
    0x00, 0x00, 0x00, 0x00,  // sample pool
    0x00, 0x00, 0x00, 0x00,  // drops
    0x00, 0x00, 0x00, 0x00,  // input format 0
    0x01, 0x00, 0x00, 0x05,  // input value
    0x00, 0x00, 0x00, 0x00,  // output format
    0x00, 0x00, 0x00, 0x09,  // output value
    0x00, 0x00, 0x00, 0x01,  // one record
    0x00, 0x00, 0x00, 0x01,  // sampled header
    0x00, 0x00, 0x00, 0x18,  // record length 24 = 16 fixed + 6 header bytes + 2 padding
    0x00, 0x00, 0x00, 0x01,  // header protocol: Ethernet
    0x00, 0x00, 0x00, 0x0A,  // frame length 10
    0x00, 0x00, 0x00, 0x04,  // stripped 4
    0x00, 0x00, 0x00, 0x06,  // header length 6
    0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x00,  // header bytes and padding
};

// The byte comparison comes before any decoding, so a mismatch points at the builder and not the
// decoder; the tests that use only the builder rely on this match.
TEST(SFlowDecoder, BuilderMatchesTheFlowSampleAnchor) {
  // Output 9 is laid down in the bytes, but SFlowSample has no field for it, so it is checked only
  // by the byte comparison below.
  const Bytes built = Sflow{.Agent = 0xC0000201, .SubAgent = 3, .Sequence = 9, .Uptime = 60'000}
                          .flow(SflowFlowSample{.Sequence = 4,
                                                .SourceIndex = 7,
                                                .SamplingRate = 512,
                                                .SamplePool = 1024,
                                                .Drops = 2,
                                                .Input = 7,
                                                .Output = 9}
                                    .record(sampledIPv4Record({.Length = 60,
                                                               .Protocol = 6,
                                                               .Src = 0xC6336401,
                                                               .Dst = 0xC0000209,
                                                               .SrcPort = 40000,
                                                               .DstPort = 80,
                                                               .TCPFlags = 0x12})))
                          .build();
  EXPECT_EQ(built, kFlowSampleIPv4);

  Result<SFlowDatagram> r = decodeSFlowDatagram(kFlowSampleIPv4);
  ASSERT_TRUE(r.ok()) << r.error().message;
  const SFlowDatagram& d = r.value();
  EXPECT_EQ(d.Version, 5u);
  EXPECT_EQ(d.AgentType, 1u);
  // agentIPv4() requires AgentType 1, which the line above has just checked.
  EXPECT_EQ(d.agentIPv4(), 0xC0000201u);
  EXPECT_EQ(d.SubAgent, 3u);
  EXPECT_EQ(d.Sequence, 9u);
  EXPECT_EQ(d.Uptime, 60'000u);
  EXPECT_EQ(d.SampleCount, 1u);
  SFlowSampleReader samples = d.samples();
  SFlowSample s;
  ASSERT_EQ(samples.next(&s), SFlowStep::kItem);
  EXPECT_EQ(s.Format, kFlowSample);
  EXPECT_EQ(s.Sequence, 4u);
  // Source id word 0x00000007 splits into its top 8 bits (type 0) and its low 24 bits (index 7).
  EXPECT_EQ(s.SourceType, 0u);
  EXPECT_EQ(s.SourceIndex, 7u);
  EXPECT_EQ(s.SamplingRate, 512u);
  EXPECT_EQ(s.SamplePool, 1024u);
  EXPECT_EQ(s.Drops, 2u);
  // Input word 0x00000007: the top two bits give format 0 and the low 30 bits give ifIndex 7.
  EXPECT_EQ(s.InputFormat, 0u);
  EXPECT_EQ(s.Input, 7u);
  EXPECT_EQ(s.RecordCount, 1u);
  SFlowRecordReader records = s.records();
  SFlowRecord rec;
  ASSERT_EQ(records.next(&rec), SFlowStep::kItem);
  EXPECT_EQ(rec.Format, kSampledIPv4);
  EXPECT_EQ(rec.SampledIPv4.Length, 60u);
  EXPECT_EQ(rec.SampledIPv4.Protocol, 6u);
  EXPECT_EQ(rec.SampledIPv4.Src, 0xC6336401u);
  EXPECT_EQ(rec.SampledIPv4.Dst, 0xC0000209u);
  EXPECT_EQ(rec.SampledIPv4.SrcPort, 40000u);
  EXPECT_EQ(rec.SampledIPv4.DstPort, 80u);
  EXPECT_EQ(rec.SampledIPv4.TCPFlags, 0x12u);
  EXPECT_EQ(rec.SampledIPv4.Tos, 0u);
  // kEnd once the one declared record has been handed out, and once the one declared sample has
  // been handed out.
  EXPECT_EQ(records.next(&rec), SFlowStep::kEnd);
  EXPECT_EQ(samples.next(&s), SFlowStep::kEnd);
}

TEST(SFlowDecoder, BuilderMatchesTheExpandedSampleAnchor) {
  const Bytes built =
      Sflow{}
          .flow(SflowFlowSample{.Expanded = true, .SourceIndex = 0x01000005, .Input = 0x01000005}
                    .record(
                        sampledHeaderRecord(kHeaderEthernet, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF})))
          .build();
  EXPECT_EQ(built, kExpandedSampleHeader);

  Result<SFlowDatagram> r = decodeSFlowDatagram(kExpandedSampleHeader);
  ASSERT_TRUE(r.ok()) << r.error().message;
  SFlowSampleReader samples = r.value().samples();
  SFlowSample s;
  ASSERT_EQ(samples.next(&s), SFlowStep::kItem);
  EXPECT_EQ(s.Format, kExpandedFlowSample);
  // In an expanded sample the index is a whole word. Its top byte 0x01 stays in the index; a
  // compact flow sample would read that byte as the source type.
  EXPECT_EQ(s.SourceType, 0u);
  EXPECT_EQ(s.SourceIndex, 0x01000005u);
  EXPECT_EQ(s.SamplingRate, 100u);
  EXPECT_EQ(s.InputFormat, 0u);
  EXPECT_EQ(s.Input, 0x01000005u);
  SFlowRecordReader records = s.records();
  SFlowRecord rec;
  ASSERT_EQ(records.next(&rec), SFlowStep::kItem);
  EXPECT_EQ(rec.Format, kSampledHeader);
  EXPECT_EQ(rec.SampledHeader.Protocol, kHeaderEthernet);
  EXPECT_EQ(rec.SampledHeader.FrameLength, 10u);
  EXPECT_EQ(rec.SampledHeader.Stripped, 4u);
  // Every byte after the four leading words, padding included.
  EXPECT_EQ(Bytes(rec.SampledHeader.Bytes.begin(), rec.SampledHeader.Bytes.end()),
            (Bytes{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x00}));
}

// The compact words round-trip. The source id word 0x02ABCDEF splits into type 2 and index
// 0xABCDEF. An input word with top bits 01 and every one of the low 30 bits set splits into format
// 1 and value 0x3FFFFFFF.
TEST(SFlowDecoder, CompactWordsSplitIntoTypeAndIndexFormatAndValue) {
  const Bytes b =
      Sflow{}
          .flow(SflowFlowSample{
              .SourceType = 2, .SourceIndex = 0x00ABCDEF, .InputFormat = 1, .Input = 0x3FFFFFFF})
          .build();
  Result<SFlowDatagram> r = decodeSFlowDatagram(b);
  ASSERT_TRUE(r.ok());
  SFlowSampleReader samples = r.value().samples();
  SFlowSample s;
  ASSERT_EQ(samples.next(&s), SFlowStep::kItem);
  EXPECT_EQ(s.SourceType, 2u);
  EXPECT_EQ(s.SourceIndex, 0x00ABCDEFu);
  EXPECT_EQ(s.InputFormat, 1u);
  EXPECT_EQ(s.Input, 0x3FFFFFFFu);
}

TEST(SFlowDecoder, IPv6AgentIsDecoded) {
  // With an IPv6 agent the address is 16 bytes, so every field after it sits 12 bytes later than
  // in the 28-byte IPv4 header. The counter sample added by counters(3) carries only its Format
  // when read.
  const Bytes b = Sflow{.AgentType = kSFlowAgentIPv6, .SubAgent = 4}.counters(3).build();
  Result<SFlowDatagram> r = decodeSFlowDatagram(b);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value().AgentType, 2u);
  EXPECT_EQ(r.value().Agent.size(), 16u);
  EXPECT_EQ(r.value().SubAgent, 4u);
  EXPECT_EQ(r.value().SampleCount, 1u);
}

// A sample body with the given fixed size of zeros and a record count at its end.
Bytes fixedWithCount(size_t fixed, uint32_t count) {
  // The zeros stand in for every fixed field. The record count is the last fixed word, so it is
  // written at fixed - 4, for example at byte 28 of a 32-byte flow sample body.
  Bytes b(fixed, 0);
  putU32(b, fixed - 4, count);
  return b;
}

// The record goes into one default flow sample of a default datagram, so a failure in it is
// reported as sample 0, record 0.
Bytes withFlowRecord(const Bytes& record) {
  return Sflow{}.flow(SflowFlowSample{}.record(record)).build();
}

TEST(SFlowDecoder, Failures) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::string message;
  };
  // In this IPv4-agent datagram the version is at byte 0, the agent address type at byte 4 and the
  // sample count at byte 24; the cases below patch those words.
  const Bytes valid = Sflow{}.flow(SflowFlowSample{}).build();
  // The vendor case carries format word (4413 << 12) | 1 = 18,075,649. It is rejected even though
  // its low 12 bits are 1, because the whole word is compared against 1-5. It is reported as
  // sample 1 because counters(1) put a valid sample 0 before it.
  const Case kCases[] = {
      {"version 4",
       [&] {
         Bytes b = valid;
         putU32(b, 0, 4);
         return b;
       }(),
       "sflow: version 4 is not 5"},
      {"three bytes", {0, 0, 0}, "sflow: datagram of 3 bytes"},
      {"agent address type 0",
       [&] {
         Bytes b = valid;
         putU32(b, 4, 0);
         return b;
       }(),
       "sflow: agent address type 0 is not 1 or 2"},
      {"header cut at 27 bytes", Bytes(valid.begin(), valid.begin() + 27),
       "sflow: header cut short"},
      {"IPv6 agent cut in its address", Bytes{0, 0, 0, 5, 0, 0, 0, 2, 0x20, 0x01},
       "sflow: header cut short"},
      {"1001 samples declared",
       [&] {
         Bytes b = valid;
         putU32(b, 24, 1001);
         return b;
       }(),
       "sflow: datagram declares 1001 samples"},
      {"sample format 0", Sflow{}.sample(0, {}).build(),
       "sflow: sample 0: sample format 0 is not 1-5"},
      {"sample format 6", Sflow{}.sample(6, {}).build(),
       "sflow: sample 0: sample format 6 is not 1-5"},
      {"vendor sample: enterprise 4413, format 1",
       Sflow{}.counters(1).sample((4413u << 12) | 1, Bytes(32, 0)).build(),
       "sflow: sample 1: sample format 18075649 is not 1-5"},
      {"flow sample of 31 bytes", Sflow{}.sample(1, Bytes(31, 0)).build(),
       "sflow: sample 0: sample of format 1 has 31 bytes, fewer than its 32 fixed ones"},
      {"expanded flow sample of 43 bytes", Sflow{}.sample(3, Bytes(43, 0)).build(),
       "sflow: sample 0: sample of format 3 has 43 bytes, fewer than its 44 fixed ones"},
      {"counter sample of 11 bytes", Sflow{}.sample(2, Bytes(11, 0)).build(),
       "sflow: sample 0: sample of format 2 has 11 bytes, fewer than its 12 fixed ones"},
      {"expanded counter sample of 15 bytes", Sflow{}.sample(4, Bytes(15, 0)).build(),
       "sflow: sample 0: sample of format 4 has 15 bytes, fewer than its 16 fixed ones"},
      {"discarded-packet sample of 31 bytes", Sflow{}.sample(5, Bytes(31, 0)).build(),
       "sflow: sample 0: sample of format 5 has 31 bytes, fewer than its 32 fixed ones"},
      {"flow sample declares 1001 records", Sflow{}.sample(1, fixedWithCount(32, 1001)).build(),
       "sflow: sample 0: sample of format 1 declares 1001 records"},
      {"expanded flow sample declares 1001 records",
       Sflow{}.sample(3, fixedWithCount(44, 1001)).build(),
       "sflow: sample 0: sample of format 3 declares 1001 records"},
      {"counter sample declares 1001 records", Sflow{}.sample(2, fixedWithCount(12, 1001)).build(),
       "sflow: sample 0: sample of format 2 declares 1001 records"},
      {"expanded counter sample declares 1001 records",
       Sflow{}.sample(4, fixedWithCount(16, 1001)).build(),
       "sflow: sample 0: sample of format 4 declares 1001 records"},
      {"discarded-packet sample declares 1001 records",
       Sflow{}.sample(5, fixedWithCount(32, 1001)).build(),
       "sflow: sample 0: sample of format 5 declares 1001 records"},
      {"sampled header record of 15 bytes", withFlowRecord(sflowRecord(1, Bytes(15, 0))),
       "sflow: sample 0, record 0: sampled header record of 15 bytes"},
      {"sampled IPv4 record of 31 bytes", withFlowRecord(sflowRecord(3, Bytes(31, 0))),
       "sflow: sample 0, record 0: sampled IPv4 record of 31 bytes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<SFlowDatagram> r = decodeSFlowDatagram(c.datagram);
    // ASSERT stops the whole test at the first case that decodes; SCOPED_TRACE names that case in
    // the report.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
  }
}

// The number of samples, and of records in the first flow sample, that the readers hand
// out; -1 when decoding fails.
struct Walked {
  // The -1 defaults let `return {}` mark a failed decode, which {0, 0} could not show.
  int samples = -1;
  int records = -1;
  bool operator==(const Walked&) const = default;
};
Walked walk(const Bytes& b) {
  Result<SFlowDatagram> r = decodeSFlowDatagram(b);
  if (!r.ok()) return {};
  Walked w{0, 0};
  SFlowSampleReader samples = r.value().samples();
  SFlowSample s;
  bool first = true;
  // The loop ends on kEnd and kError alike. Every sample is counted, but records are counted only
  // for the first sample of format 1 or 3; later flow samples are skipped.
  while (samples.next(&s) == SFlowStep::kItem) {
    ++w.samples;
    if (!first || (s.Format != kFlowSample && s.Format != kExpandedFlowSample)) continue;
    first = false;
    SFlowRecordReader records = s.records();
    SFlowRecord rec;
    while (records.next(&rec) == SFlowStep::kItem) ++w.records;
  }
  return w;
}

TEST(SFlowDecoder, ListsThatRunOutEndWithoutFailure) {
  struct Case {
    const char* name;
    Bytes datagram;
    Walked walked;
  };
  // The second record has format 1001, which the decoder does not read. It is carried as 8 opaque
  // bytes, so a reader that skipped by length rather than by kind would still count it.
  const Bytes two_records =
      Sflow{}
          .flow(SflowFlowSample{}
                    .record(sampledIPv4Record({.Length = 40, .Protocol = 17}))
                    .record(sflowRecord(1001, Bytes(8, 0))))  // extended switch: carried
          .build();
  // Offset of the flow sample's record count: 28-byte header, 8 bytes of sample format and length,
  // then 28 bytes into the 32 fixed ones = 64.
  const size_t record_count = 28 + 8 + 28;
  // Offset of the second record's length word: 28 + 8 + 32 fixed, then the first record's 8-byte
  // entry header and 32 bytes, then 4 past the second record's format word = 104.
  const size_t second_length = 28 + 8 + 32 + (8 + 32) + 4;
  // Each patched list must end early and still decode: none of these cases may yield -1. The mixed
  // case passes a discarded-packet sample that declares exactly 1000 records, because only more
  // than 1000 fails and records of non-flow samples are never read. Its only flow sample is the
  // fourth, so that is the one walk counts.
  const Case kCases[] = {
      {"two records, the second of a kind not read", two_records, {1, 2}},
      {"record count 3, two records present",
       [&] {
         Bytes b = two_records;
         putU32(b, record_count, 3);
         return b;
       }(),
       {1, 2}},
      {"record count 1 of two present",
       [&] {
         Bytes b = two_records;
         putU32(b, record_count, 1);
         return b;
       }(),
       {1, 1}},
      {"second record's length past the sample",
       [&] {
         Bytes b = two_records;
         // 9 bytes are claimed where only the second record's 8 remain, so that record is absent
         // and one record is handed out.
         putU32(b, second_length, 9);
         return b;
       }(),
       {1, 1}},
      {"second record's length 0xFFFFFFFF",
       [&] {
         Bytes b = two_records;
         // The largest length must end the list too, without wrapping around in the bounds
         // arithmetic.
         putU32(b, second_length, 0xFFFFFFFF);
         return b;
       }(),
       {1, 1}},
      {"samples declared 2, one present",
       [&] {
         Bytes b = two_records;
         putU32(b, 24, 2);
         return b;
       }(),
       {1, 2}},
      {"sample length past the datagram",
       [&] {
         Bytes b = two_records;
         // The first sample's length word sits at 32. Setting it to the datagram's full size
         // overruns the bytes after it, so no sample is handed out, yet decoding still succeeds
         // with {0, 0}.
         putU32(b, 32, static_cast<uint32_t>(b.size()));
         return b;
       }(),
       {0, 0}},
      {"a sample's format and length cut to 7 bytes",
       [&] {
         Bytes b = two_records;
         // The second declared sample has only 7 trailing bytes, fewer than its 8-byte format and
         // length, so the list stops after the first.
         putU32(b, 24, 2);
         b.resize(b.size() + 7, 0);
         return b;
       }(),
       {1, 2}},
      {"counter, discarded-packet and flow samples",
       Sflow{}
           .counters(7)
           .sample(kDiscardedPacketSample, fixedWithCount(32, 1000))
           .sample(kExpandedCounterSample, fixedWithCount(16, 0))
           .flow(SflowFlowSample{.Expanded = true}.record(sampledIPv4Record({.Length = 40})))
           .build(),
       {4, 1}},
      {"1000 samples",
       [] {
         Sflow s;
         // 1000 samples is the most a datagram may declare and is accepted; these flow samples
         // have no records.
         for (int i = 0; i < 1000; ++i) s.flow(SflowFlowSample{});
         return s.build();
       }(),
       {1000, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk(c.datagram), c.walked);
  }
}

TEST(SFlowDecoder, HeaderBytesAreTheRecordsNotTheLengthWord) {
  for (uint32_t claimed : {0u, 3u, 6u, 100u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(claimed);
    Bytes b = kExpandedSampleHeader;
    // The record ends with 8 bytes of header and padding, so the header-length word sits at size -
    // 8 - 4.
    putU32(b, b.size() - 12, claimed);  // the header-length word
    Result<SFlowDatagram> r = decodeSFlowDatagram(b);
    ASSERT_TRUE(r.ok());
    SFlowSampleReader samples = r.value().samples();
    SFlowSample s;
    ASSERT_EQ(samples.next(&s), SFlowStep::kItem);
    SFlowRecordReader records = s.records();
    SFlowRecord rec;
    ASSERT_EQ(records.next(&rec), SFlowStep::kItem);
    // Whatever the claimed length, including 0 and 0xFFFFFFFF, Bytes is every byte after the four
    // leading words: 6 header bytes and 2 of padding.
    EXPECT_EQ(rec.SampledHeader.Bytes.size(), 8u);
  }
}

}  // namespace
}  // namespace halvex
