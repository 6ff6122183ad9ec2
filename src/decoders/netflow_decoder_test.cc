/*
 * Tests the NetFlow v5, v9 and IPFIX decoder against hand-written datagrams and against datagrams
 * made by the packet builders. Each protocol has an anchor datagram written byte by byte, a test
 * that decodes it field by field, and a test that the builder writes the same bytes, so the
 * builder-made cases later rest on a layout already checked by hand. The v9 and IPFIX tests give
 * decodeNetflow a fresh Templates store and a Collect sink. They then check what the sink copied
 * out (kinds in order, records, fields), the returned error, and what the store holds afterwards.
 */
#include "decoders/netflow_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/packet_builders.h"

namespace halvex {
namespace {

// ---- NetFlow v5

// One header and one record, written out by hand from the 48-byte v5 layout.
const uint8_t kV5Anchor[] = {
    0x00, 0x05,              // version 5
    0x00, 0x01,              // count 1
    0x00, 0x00, 0x27, 0x10,  // sysUptime 10,000 ms
    0x65, 0x53, 0xF1, 0x00,  // unix_secs 1,700,000,000
    0x00, 0x00, 0x00, 0x07,  // unix_nsecs 7
    0x00, 0x00, 0x01, 0x00,  // flow_sequence 256
    0x01,                    // engine_type 1
    0x02,                    // engine_id 2
    0x40, 0x64,              // sampling: mode 01, interval 100
    // record
    0xC6, 0x33, 0x64, 0x01,  // srcaddr 198.51.100.1
    0xC0, 0x00, 0x02, 0x09,  // dstaddr 192.0.2.9
    0x0A, 0x00, 0x00, 0x01,  // nexthop 10.0.0.1
    0x00, 0x03,              // input 3
    0x00, 0x04,              // output 4
    0x00, 0x00, 0x00, 0x0A,  // dPkts 10
    0x00, 0x00, 0x05, 0xDC,  // dOctets 1500
    0x00, 0x00, 0x03, 0xE8,  // First 1,000
    0x00, 0x00, 0x13, 0x88,  // Last 5,000
    0x30, 0x39,              // srcport 12345
    0x00, 0x35,              // dstport 53
    0x00,                    // pad1
    0x12,                    // tcp_flags SYN|ACK
    0x06,                    // prot 6
    0x20,                    // tos
    0xFD, 0xE8,              // src_as 65000
    0xFD, 0xE9,              // dst_as 65001
    0x18,                    // src_mask 24
    0x19,                    // dst_mask 25
    0x00, 0x00,              // pad2
};

// Builds the same datagram as kV5Anchor; Sampling 0x4064 carries mode 01 in its top two bits and
// interval 0x64 = 100 in its low 14.
V5 anchorBuilder() {
  return V5{.Uptime = 10'000,
            .ExportSecs = 1'700'000'000,
            .ExportNsecs = 7,
            .Sequence = 256,
            .EngineType = 1,
            .EngineId = 2,
            .Sampling = 0x4064}
      .flow({.Src = ip("198.51.100.1"),
             .Dst = ip("192.0.2.9"),
             .NextHop = ip("10.0.0.1"),
             .Input = 3,
             .Output = 4,
             .Packets = 10,
             .Octets = 1500,
             .First = 1000,
             .Last = 5000,
             .SrcPort = 12345,
             .DstPort = 53,
             .TCPFlags = 0x12,
             .Protocol = 6,
             .Tos = 0x20,
             .SrcAs = 65000,
             .DstAs = 65001,
             .SrcMask = 24,
             .DstMask = 25});
}

TEST(NetflowV5, AnchorDecodesFieldByField) {
  // Pins the anchor at 24 + 48 = 72 bytes, so the byte table cannot drift from the layout
  // constants.
  static_assert(sizeof(kV5Anchor) == kV5Header + kV5Record);
  Result<V5Packet> r = decodeV5(kV5Anchor);
  ASSERT_TRUE(r.ok()) << r.error().message;
  const V5Header& h = r.value().Header;
  EXPECT_EQ(h.Version, 5);
  EXPECT_EQ(h.Count, 1);
  EXPECT_EQ(h.Uptime, 10'000u);
  EXPECT_EQ(h.ExportSecs, 1'700'000'000u);
  EXPECT_EQ(h.ExportNsecs, 7u);
  EXPECT_EQ(h.Sequence, 256u);
  EXPECT_EQ(h.EngineType, 1);
  EXPECT_EQ(h.EngineId, 2);
  EXPECT_EQ(h.Sampling, 0x4064);
  const V5Record x = r.value().record(0);
  EXPECT_EQ(x.Src, 0xC6336401u);
  EXPECT_EQ(x.Dst, 0xC0000209u);
  EXPECT_EQ(x.NextHop, 0x0A000001u);
  EXPECT_EQ(x.Input, 3);
  EXPECT_EQ(x.Output, 4);
  EXPECT_EQ(x.Packets, 10u);
  EXPECT_EQ(x.Octets, 1500u);
  EXPECT_EQ(x.First, 1000u);
  EXPECT_EQ(x.Last, 5000u);
  EXPECT_EQ(x.SrcPort, 12345);
  EXPECT_EQ(x.DstPort, 53);
  EXPECT_EQ(x.TCPFlags, 0x12);
  EXPECT_EQ(x.Protocol, 6);
  EXPECT_EQ(x.Tos, 0x20);
  EXPECT_EQ(x.SrcAs, 65000);
  EXPECT_EQ(x.DstAs, 65001);
  EXPECT_EQ(x.SrcMask, 24);
  EXPECT_EQ(x.DstMask, 25);
}

TEST(NetflowV5, BuilderWritesTheAnchorBytes) {
  // A mismatch here would mean the builder-made cases below exercise a layout other than the one
  // decoded above.
  EXPECT_EQ(anchorBuilder().build(), Bytes(std::begin(kV5Anchor), std::end(kV5Anchor)));
}

TEST(NetflowV5, RefusesWhatItCannotRead) {
  struct Case {
    const char* name;
    void (*damage)(Bytes&);
    const char* message;
  };
  // Count 2 needs 24 + 2 × 48 = 120 bytes, and count 65535 needs 24 + 65535 × 48 = 3,145,704,
  // against the anchor's 72; the 23-byte case is refused on length alone.
  const Case kCases[] = {
      {"header cut at 23 bytes", [](Bytes& b) { b.resize(23); },
       "netflow v5: 23 bytes, header needs 24"},
      {"version 7", [](Bytes& b) { putU16(b, 0, 7); }, "netflow v5: version 7"},
      {"count 2, one record", [](Bytes& b) { putU16(b, 2, 2); },
       "netflow v5: 2 records need 120 bytes, datagram has 72"},
      {"count 65535", [](Bytes& b) { putU16(b, 2, 65535); },
       "netflow v5: 65535 records need 3145704 bytes, datagram has 72"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh copy of the anchor; putU16 at offset 0 rewrites the version and at
    // offset 2 the record count.
    Bytes b = anchorBuilder().build();
    c.damage(b);
    Result<V5Packet> r = decodeV5(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(NetflowV5, FlowTakesEveryFieldAndPlacesTimesOnTheExportClock) {
  Result<V5Packet> r = decodeV5(kV5Anchor);
  ASSERT_TRUE(r.ok());
  // End = 1,700,000,000,000 ms − (10,000 − 5,000) = 1,699,999,995,000 and Start =
  // 1,700,000,000,000 − (10,000 − 1,000) = 1,699,999,991,000: each time is the export time in ms
  // minus how long before the header's uptime the packet was seen.
  const Flow f = v5Flow(r.value().Header, r.value().record(0));
  EXPECT_EQ(f.Dst, ip("192.0.2.9"));
  EXPECT_EQ(f.Packets, 10u);
  EXPECT_EQ(f.Octets, 1500u);
  EXPECT_TRUE(f.HasOctets);
  EXPECT_EQ(f.Protocol, 6);
  EXPECT_TRUE(f.HasProtocol);
  EXPECT_EQ(f.TCPFlags, 0x12);
  EXPECT_TRUE(f.HasTCPFlags);
  EXPECT_EQ(f.Ingress, 3u);
  // v5 states no direction, which the flow carries as -1.
  EXPECT_EQ(f.Direction, -1);
  EXPECT_EQ(f.Sampling, 0u);  // the header's interval goes to sampling(), not the flow
  EXPECT_TRUE(f.HasTime);
  EXPECT_EQ(f.End, 1'699'999'995'000);
  EXPECT_EQ(f.Start, 1'699'999'991'000);
}

TEST(NetflowV5, UptimeDifferencesWrapIn32Bits) {
  struct Case {
    const char* name;
    uint32_t uptime, export_secs, first, last;
    int64_t start, end;
  };
  // 2^32, the modulus of the 32-bit uptime counter.
  constexpr int64_t kWrap = int64_t{1} << 32;
  // Each row traces uptime − first and uptime − last modulo 2^32. With uptime 500 and first
  // 0xFFFFFC18 the difference is 500 + 1,000 = 1,500 ms, so start is 1,699,999,998,500. A last of
  // 10,001 above an uptime of 10,000 wraps to 2^32 − 1 ms before export, not 1 ms after it. Export
  // seconds are taken unsigned (0xFFFFFFFF × 1000 stays positive), and the result is signed
  // 64-bit, so export time 0 gives a start of −10,000.
  const Case kCases[] = {
      {"plain", 10'000, 1'700'000'000, 1'000, 5'000, 1'699'999'991'000, 1'699'999'995'000},
      {"uptime rolled over after the record", 500, 1'700'000'000, 0xFFFFFC18u, 0xFFFFFF00u,
       1'699'999'998'500, 1'699'999'999'244},
      {"first before the roll-over, last after", 2'000, 1'700'000'000, 0xFFFFFF9Cu, 100,
       1'699'999'997'900, 1'699'999'998'100},
      {"last after the header's uptime", 10'000, 1'700'000'000, 10'000, 10'001,
       1'700'000'000'001 - kWrap - 1, 1'700'000'000'001 - kWrap},
      {"export seconds beyond 2^31 stay positive", 0, 0xFFFFFFFFu, 0, 0, 4'294'967'295'000,
       4'294'967'295'000},
      {"export seconds 0 give a negative start", 10'000, 0, 0, 10'000, -10'000, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only the four timing fields are set; every other field keeps its zero default, since only
    // Start and End are checked.
    const Flow f = v5Flow(V5Header{.Uptime = c.uptime, .ExportSecs = c.export_secs},
                          V5Record{.First = c.first, .Last = c.last});
    EXPECT_EQ(f.Start, c.start);
    EXPECT_EQ(f.End, c.end);
  }
}

// ---- NetFlow v9 and IPFIX

struct Seen {
  FlowSetKind kind;
  uint16_t id;
  // One vector of fields per record, in record order; empty for any kind other than kData and
  // kOptionsData.
  std::vector<std::vector<Field>> records;
};

// Copies out what the walk hands over, as a consumer of the decoder would read it.
class Collect : public FlowSetSink {
 public:
  // Copies everything out during the call, because the FlowSet and its Tpl are valid only while
  // the walk is paused on it. The copied Field values still point into the datagram, which each
  // test keeps alive until it has read them.
  void flowSet(const FlowSet& fs) override {
    Seen s{fs.Kind, fs.Id, {}};
    // Only the data kinds carry a template. A kRaw set has a null Tpl, which RecordReader::fields
    // would dereference, so raw sets are recorded by kind and id alone.
    if (fs.Kind == FlowSetKind::kData || fs.Kind == FlowSetKind::kOptionsData) {
      RecordReader records(fs);
      std::span<const uint8_t> rec;
      while (records.next(&rec)) {
        std::vector<Field> fields;
        FieldReader r = records.fields(rec);
        Field f;
        while (r.next(&f)) fields.push_back(f);
        s.records.push_back(fields);
      }
    }
    sets.push_back(s);
  }
  std::vector<Seen> sets;
};

// Folds the value bytes big-endian, so {0xAA, 0xBB, 0xCC} gives 0xAABBCC. A value longer than 8
// bytes would lose its leading bytes; no field in these tests is that long.
uint64_t value(const Field& f) {
  uint64_t v = 0;
  for (uint8_t b : f.Value) v = (v << 8) | b;
  return v;
}

// RFC 3954 §5: a header, one template flowset (template 256: IPV4_DST_ADDR 4 bytes,
// IN_PKTS 4 bytes) and one data flowset of that template with two records.
const uint8_t kV9Anchor[] = {
    0x00, 0x09,              // version 9
    0x00, 0x02,              // count: 2 flowsets
    0x00, 0x00, 0x27, 0x10,  // sysUptime 10,000
    0x65, 0x53, 0xF1, 0x00,  // unix secs 1,700,000,000
    0x00, 0x00, 0x00, 0x2A,  // package sequence 42
    0x00, 0x00, 0x00, 0x07,  // source id 7
    // template flowset
    0x00, 0x00,              // flowset id 0
    0x00, 0x10,              // length 16
    0x01, 0x00,              // template id 256
    0x00, 0x02,              // field count 2
    0x00, 0x0C, 0x00, 0x04,  // IPV4_DST_ADDR (12), 4 bytes
    0x00, 0x02, 0x00, 0x04,  // IN_PKTS (2), 4 bytes
    // data flowset
    0x01, 0x00,              // flowset id 256
    0x00, 0x14,              // length 20
    0xC0, 0x00, 0x02, 0x09,  // 192.0.2.9
    0x00, 0x00, 0x00, 0x0A,  // 10 packets
    0xC0, 0x00, 0x02, 0x0A,  // 192.0.2.10
    0x00, 0x00, 0x00, 0x0B,  // 11 packets
};

// Builds the same bytes as kV9Anchor: template 256 of (element 12, 4 bytes) and (element 2, 4
// bytes), then a data flowset of two 8-byte records.
Netflow v9AnchorBuilder() {
  Bytes records;
  appendU32(records, ip("192.0.2.9"));
  appendU32(records, 10);
  appendU32(records, ip("192.0.2.10"));
  appendU32(records, 11);
  Netflow n = V9();
  n.Uptime = 10'000;
  n.ExportSecs = 1'700'000'000;
  n.Sequence = 42;
  n.Domain = 7;
  return n.templateSet(256, {{12, 4}, {2, 4}}).dataSet(256, records);
}

TEST(NetflowV9, AnchorDecodesFieldByField) {
  // The header is read on its own first; Count is 2 here, the header's advisory count.
  Result<NetflowHeader> h = decodeNetflowHeader(kV9Anchor);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h.value().Version, 9);
  EXPECT_EQ(h.value().Count, 2);
  EXPECT_EQ(h.value().Uptime, 10'000u);
  EXPECT_EQ(h.value().ExportSecs, 1'700'000'000u);
  EXPECT_EQ(h.value().Sequence, 42u);
  EXPECT_EQ(h.value().Domain, 7u);

  Templates store;
  Collect sink;
  // An empty MaybeError means the whole datagram decoded without error.
  EXPECT_FALSE(decodeNetflow(kV9Anchor, store, sink));
  ASSERT_EQ(sink.sets.size(), 2u);
  EXPECT_EQ(sink.sets[0].kind, FlowSetKind::kTemplate);
  EXPECT_EQ(sink.sets[1].kind, FlowSetKind::kData);
  EXPECT_EQ(sink.sets[1].id, 256);
  ASSERT_EQ(sink.sets[1].records.size(), 2u);
  const std::vector<Field>& r = sink.sets[1].records[1];
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Id, 12);
  EXPECT_EQ(value(r[0]), ip("192.0.2.10"));
  EXPECT_EQ(r[1].Id, 2);
  EXPECT_EQ(value(r[1]), 11u);
  EXPECT_FALSE(r[0].Enterprise);

  // Templates are keyed by version, domain (source id 7 from the header) and template id;
  // MinRecordBytes 8 is the two 4-byte fields.
  Result<const Template*> t = store.GetTemplate(9, 7, 256);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.value()->Fields.size(), 2u);
  EXPECT_EQ(t.value()->MinRecordBytes, 8u);
}

TEST(NetflowV9, BuilderWritesTheAnchorBytes) {
  EXPECT_EQ(v9AnchorBuilder().build(), Bytes(std::begin(kV9Anchor), std::end(kV9Anchor)));
}

// RFC 7011 §3: a header, a template set (template 300: destinationIPv4Address, an
// enterprise element of variable length) and a data set with one record whose variable
// field holds 3 bytes, padded to 4.
const uint8_t kIpfixAnchor[] = {
    0x00, 0x0A,              // version 10
    0x00, 0x30,              // length 48
    0x65, 0x53, 0xF1, 0x00,  // export time 1,700,000,000
    0x00, 0x00, 0x00, 0x05,  // sequence 5
    0x00, 0x00, 0x00, 0x63,  // observation domain 99
    // template set
    0x00, 0x02,              // set id 2
    0x00, 0x14,              // length 20
    0x01, 0x2C,              // template id 300
    0x00, 0x02,              // field count 2
    0x00, 0x0C, 0x00, 0x04,  // destinationIPv4Address (12), 4 bytes
    0x80, 0x01, 0xFF, 0xFF,  // enterprise bit | element 1, variable length
    0x00, 0x00, 0x7A, 0x69,  // enterprise number 31337
    // data set
    0x01, 0x2C,              // set id 300
    0x00, 0x0C,              // length 12
    0xC0, 0x00, 0x02, 0x09,  // 192.0.2.9
    0x03, 0xAA, 0xBB, 0xCC,  // variable length 3, then the value
};

TEST(Ipfix, AnchorDecodesFieldByField) {
  Templates store;
  Collect sink;
  // Message length 48 = 16 header + 20 template set + 12 data set. The template set's 20 bytes are
  // 4 of set header, 4 of template header, 4 for the first field and 8 for the enterprise field
  // with its number.
  ASSERT_FALSE(decodeNetflow(kIpfixAnchor, store, sink));
  ASSERT_EQ(sink.sets.size(), 2u);
  ASSERT_EQ(sink.sets[1].records.size(), 1u);
  const std::vector<Field>& r = sink.sets[1].records[0];
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(value(r[0]), ip("192.0.2.9"));
  EXPECT_TRUE(r[1].Enterprise);
  EXPECT_EQ(r[1].Id, 1);
  EXPECT_EQ(r[1].EnterpriseNumber, 31337u);
  // The variable field's value is the 3 bytes after its length byte; the padding is not part of
  // it.
  EXPECT_EQ(value(r[1]), 0xAABBCCu);
  Result<const Template*> t = store.GetTemplate(10, 99, 300);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t.value()->Variable);
  // 4 bytes for the fixed address plus 1 for the shortest variable field, which is its length byte
  // alone.
  EXPECT_EQ(t.value()->MinRecordBytes, 5u);
}

TEST(Ipfix, BuilderWritesTheAnchorBytes) {
  Bytes rec;
  appendU32(rec, ip("192.0.2.9"));
  appendBytes(rec, {0x03, 0xAA, 0xBB, 0xCC});
  Netflow n = Ipfix();
  n.ExportSecs = 1'700'000'000;
  n.Sequence = 5;
  n.Domain = 99;
  // Field specs read {element, length} or {element, length, enterprise number}; length 65535 marks
  // the variable-length field.
  n.templateSet(300, {{12, 4}, {1, 65535, 31337}}).dataSet(300, rec);
  EXPECT_EQ(n.build(), Bytes(std::begin(kIpfixAnchor), std::end(kIpfixAnchor)));
}

// One 8-byte record for a template of (element 12, 4 bytes), (element 2, 4 bytes).
Bytes dstAndPackets(const char* dst, uint32_t packets) {
  Bytes b;
  appendU32(b, ip(dst));
  appendU32(b, packets);
  return b;
}

// Each row is one datagram and what the walk must make of it: the kinds handed out in
// order, the error, and how many records each data flowset held.
TEST(NetflowWalk, FlowSetsErrorsAndTheStore) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::string kinds;  // T template, O options template, D data, P options data, R raw
    std::string error;  // "" for none
    size_t records;     // across all data flowsets
  };
  auto v9 = [] {
    Netflow n = V9();
    // Domain 1 is the domain the expected error messages name.
    n.Domain = 1;
    return n;
  };
  auto ipfix = [] {
    Netflow n = Ipfix();
    n.Domain = 1;
    return n;
  };
  // Two records, 16 bytes, for template 256.
  const Bytes two = [] {
    Bytes b = dstAndPackets("192.0.2.1", 1);
    appendBytes(b, dstAndPackets("192.0.2.2", 2));
    return b;
  }();
  // In the variable-length row the record has 4 address bytes, a length byte of 16 and only 1 byte
  // left, so the data set fails after its template set was handed out. In the last row, 3 bytes
  // fall under the 8-byte minimum record and are read as padding, giving a kData with no records.
  const Case kCases[] = {
      {"template then its data", v9().templateSet(256, {{12, 4}, {2, 4}}).dataSet(256, two).build(),
       "TD", "", 2},
      {"data before its template is raw, later data decodes",
       v9().dataSet(256, two).templateSet(256, {{12, 4}, {2, 4}}).dataSet(256, two).build(), "RTD",
       "netflow v9: template not found (version 9, domain 1, id 256)", 2},
      {"two raw flowsets keep the first not-found",
       v9().dataSet(300, two).dataSet(301, two).build(), "RR",
       "netflow v9: template not found (version 9, domain 1, id 300)", 0},
      {"a later failure replaces the not-found", v9().dataSet(300, two).set(5, {}).build(), "R",
       "netflow v9: flowset 1: id 5 is not defined", 0},
      {"v9 flowset id 2 is not defined", v9().set(2, {}).build(), "",
       "netflow v9: flowset 0: id 2 is not defined", 0},
      {"ipfix set id 0 is not defined", ipfix().set(0, {}).build(), "",
       "ipfix: flowset 0: id 0 is not defined", 0},
      {"flowset length below 4",
       [&] {
         Bytes b = v9().templateSet(256, {{12, 4}}).build();
         // Offset 22 is the flowset length after the 20-byte v9 header. The template flowset is 12
         // bytes (4 set header, 4 template header, one 4-byte field), so 3 falls below the set
         // header and 13 runs one byte past the 12 left.
         putU16(b, 22, 3);
         return b;
       }(),
       "", "netflow v9: flowset 0 (id 0): length 3 with 12 bytes left", 0},
      {"flowset length past the datagram",
       [&] {
         Bytes b = v9().templateSet(256, {{12, 4}}).build();
         putU16(b, 22, 13);
         return b;
       }(),
       "", "netflow v9: flowset 0 (id 0): length 13 with 12 bytes left", 0},
      {"template id below 256", v9().templateSet(255, {{12, 4}}).build(), "",
       "netflow v9: flowset 0: template id 255 is below 256", 0},
      {"template field count past the flowset",
       [&] {
         Bytes b = v9().templateSet(256, {{12, 4}}).build();
         // Offset 26 is the field count of template 256 (20 header + 4 set header + 2 template
         // id); 2 fields need 8 bytes, but the flowset holds only 4 after the template header.
         putU16(b, 26, 2);
         return b;
       }(),
       "", "netflow v9: flowset 0: template 256: 2 fields need 8 bytes, 4 left", 0},
      {"trailing bytes shorter than a flowset header are padding",
       [&] {
         Bytes b = v9().templateSet(256, {{12, 4}}).build();
         // Two bytes are fewer than a 4-byte flowset header, so the walk ends after the template
         // with no error.
         b.push_back(0);
         b.push_back(0);
         return b;
       }(),
       "T", "", 0},
      {"v9 options template and options data",
       v9().optionsTemplateSet(260, {{1, 4}}, {{34, 2}})
           .dataSet(260, {0, 0, 0, 1, 0x00, 0x64})
           .build(),
       "OP", "", 1},
      {"ipfix options template with scope count 0",
       [&] {
         Bytes b = ipfix().optionsTemplateSet(260, {{149, 4}}, {{34, 2}}).build();
         // Offset 24 is the IPFIX options template's scope count (16 header + 4 set header + 2
         // template id); 0 scope fields out of 2 is refused.
         putU16(b, 24, 0);
         return b;
       }(),
       "", "ipfix: flowset 0: options template 260: scope count 0 of 2 fields", 0},
      {"variable-length record running past its set",
       ipfix()
           .templateSet(256, {{12, 4}, {1, 65535}})
           .dataSet(256, {0xC0, 0, 2, 1, 16, 0xAA})  // says 16 bytes, 3 are left
           .build(),
       "T", "ipfix: flowset 1 (template 256): a record runs past the end of the flowset", 0},
      {"ipfix long variable length",
       [&] {
         // The data set holds 4 + 260 = 264 bytes, a multiple of 4.
         Bytes rec = {0xFF, 0x01, 0x01};  // 255, then 257 bytes: no padding needed
         rec.resize(3 + 257, 0xEE);
         return ipfix().templateSet(256, {{1, 65535}}).dataSet(256, rec).build();
       }(),
       "TD", "", 1},
      {"v9 template of zero fields is malformed",
       v9().templateSet(256, {}).dataSet(256, two).build(), "",
       "netflow v9: flowset 0: template 256 has no fields", 0},
      {"a field of 0 bytes is refused", v9().templateSet(256, {{12, 4}, {2, 0}}).build(), "",
       "netflow v9: flowset 0: template 256: field 1 (element 2) has length 0", 0},
      {"ipfix template of zero fields withdraws, the set goes on",
       ipfix().templateSet(256, {}).templateSet(257, {{12, 4}, {2, 4}}).dataSet(257, two).build(),
       "TTD", "", 2},
      {"ipfix options withdrawal of 4 bytes", ipfix().set(3, {0x01, 0x00, 0, 0}).build(), "O", "",
       0},
      {"data shorter than one record is padding",
       v9().templateSet(256, {{12, 4}, {2, 4}}).dataSet(256, {1, 2, 3}).build(), "TD", "", 0},
  };
  // A fresh store and sink per row, so no template from one row reaches the next.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Templates store;
    Collect sink;
    MaybeError e = decodeNetflow(c.datagram, store, sink);
    EXPECT_EQ(e ? e->message : "", c.error);
    std::string kinds;
    size_t records = 0;
    for (const Seen& s : sink.sets) {
      // Indexes "TODPR" by the FlowSetKind value, so the string must keep the enum's order:
      // kTemplate, kOptionsTemplate, kData, kOptionsData, kRaw.
      kinds += "TODPR"[static_cast<int>(s.kind)];
      records += s.records.size();
    }
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(records, c.records);
  }
}

TEST(NetflowWalk, TemplateNotFoundIsRecognisedThroughWrapping) {
  Templates store;
  Collect sink;
  // With an empty store the data flowset is raw, and its four bytes are never read as a record.
  MaybeError e = decodeNetflow(V9().dataSet(256, {1, 2, 3, 4}).build(), store, sink);
  ASSERT_TRUE(e);
  EXPECT_TRUE(isTemplateNotFound(*e));
  // A message naming a different failure is not taken for not-found.
  EXPECT_FALSE(isTemplateNotFound(Error{"netflow v9: flowset 0: id 5 is not defined"}));
}

TEST(NetflowWalk, OptionsRecordsMarkTheirScopeFields) {
  Templates store;
  Collect sink;
  // Options template 260 has one scope field (element 1, 4 bytes) and one option field (element
  // 34, 2 bytes); the 6-byte record holds scope value 9 and option 0x0064 = 100.
  Bytes b = V9().optionsTemplateSet(260, {{1, 4}}, {{34, 2}})
                .dataSet(260, {0, 0, 0, 9, 0x00, 0x64})
                .build();
  ASSERT_FALSE(decodeNetflow(b, store, sink));
  ASSERT_EQ(sink.sets.size(), 2u);
  ASSERT_EQ(sink.sets[1].records.size(), 1u);
  const std::vector<Field>& r = sink.sets[1].records[0];
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r[0].Scope);
  EXPECT_EQ(value(r[0]), 9u);
  EXPECT_FALSE(r[1].Scope);
  EXPECT_EQ(r[1].Id, 34);
  EXPECT_EQ(value(r[1]), 100u);
}

TEST(NetflowWalk, RefusedTemplateStopsTheWalkButKeepsEarlierOnes) {
  Templates store;
  // Room for exactly two more templates.
  for (uint32_t i = 0; i < kMaxTemplates - 2; ++i) {
    // The filler templates sit in domains 1000 and up, so none clashes with domain 1 below; an
    // empty MaybeError is success.
    ASSERT_FALSE(store.AddTemplate(9, 1000 + i, 256, Template{}));
  }
  Collect sink;
  Netflow n = V9();
  n.Domain = 1;
  Bytes b = n.templateSet(256, {{12, 4}})
                .templateSet(257, {{12, 4}})
                .templateSet(258, {{12, 4}})
                .dataSet(256, {1, 2, 3, 4})
                .build();
  MaybeError e = decodeNetflow(b, store, sink);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "netflow v9: flowset 2: template 258: template capacity");
  // Only the first two template flowsets were handed out; the third was refused, and the data
  // flowset after it was never reached.
  EXPECT_EQ(sink.sets.size(), 2u);
  EXPECT_TRUE(store.GetTemplate(9, 1, 257).ok());
  // Template 256, added before the refusal, keeps its one field.
  EXPECT_EQ(store.GetTemplate(9, 1, 256).value()->Fields.size(), 1u);
}

// Withdrawals of all templates repeated in one message delete what was added between them
// (without walking the store again), and only templates of their own kind.
TEST(NetflowWalk, RepeatedWithdrawalsOfAllTemplatesInOneMessage) {
  Templates store;
  Collect sink;
  Netflow n = Ipfix();
  n.Domain = 1;
  // The body of a set of id 2: one template record of id 2 with 0 fields, which withdraws every
  // template of the domain but no options template.
  const Bytes withdraw_all = {0, 2, 0, 0};
  n.templateSet(256, {{12, 4}})
      .optionsTemplateSet(300, {{149, 4}}, {{34, 2}})
      .set(2, withdraw_all)
      .templateSet(257, {{12, 4}})
      .set(2, withdraw_all)
      .templateSet(258, {{12, 4}})
      .optionsTemplateSet(301, {{149, 4}}, {{34, 2}});
  // Seventy templates, ids 400 to 469, added between the second and third withdrawals.
  for (int i = 0; i < 70; ++i) n.templateSet(static_cast<uint16_t>(400 + i), {{12, 4}});
  n.set(2, withdraw_all).templateSet(259, {{12, 4}});
  ASSERT_FALSE(decodeNetflow(n.build(), store, sink));
  // The first withdrawal removes 256, the second 257, and the third 258 along with 400 to 469.
  // That leaves 259, added after the third, plus options templates 300 and 301, which template
  // withdrawals leave alone: 3 in all.
  EXPECT_FALSE(store.GetTemplate(10, 1, 256).ok());
  EXPECT_FALSE(store.GetTemplate(10, 1, 257).ok());
  EXPECT_FALSE(store.GetTemplate(10, 1, 258).ok());
  EXPECT_FALSE(store.GetTemplate(10, 1, 469).ok());
  EXPECT_TRUE(store.GetTemplate(10, 1, 259).ok());
  EXPECT_TRUE(store.GetTemplate(10, 1, 300).ok());
  EXPECT_TRUE(store.GetTemplate(10, 1, 301).ok());
  EXPECT_EQ(store.size(), 3u);
}

TEST(NetflowWalk, HeaderChecks) {
  struct Case {
    const char* name;
    Bytes datagram;
    const char* error;
  };
  // Growing a header-only IPFIX message to 20 bytes leaves its length field at 16, which no longer
  // matches the datagram.
  Bytes ipfix_long = Ipfix().build();
  ipfix_long.resize(20);
  Bytes v9_short = V9().build();
  // One byte short of each header.
  v9_short.pop_back();
  Bytes ipfix_short = Ipfix().build();
  ipfix_short.pop_back();
  const Case kCases[] = {
      {"v9 of 19 bytes", v9_short, "netflow v9: 19 bytes, header needs 20"},
      {"ipfix of 15 bytes", ipfix_short, "ipfix: 15 bytes, header needs 16"},
      {"ipfix longer than its length", ipfix_long,
       "ipfix: header length 16, datagram has 20 bytes"},
      {"version 5", V5{}.build(), "netflow: version 5 is neither 9 nor 10"},
      {"empty", Bytes{}, "netflow: 0 bytes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Templates store;
    Collect sink;
    MaybeError e = decodeNetflow(c.datagram, store, sink);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, c.error);
    // A header failure hands out no flowset.
    EXPECT_TRUE(sink.sets.empty());
  }
  Templates store;
  Collect sink;
  // A header with no flowsets is a whole datagram; the same store and sink serve both checks,
  // since neither call adds anything to them.
  EXPECT_FALSE(decodeNetflow(V9().build(), store, sink)) << "a 20-byte v9 header alone";
  EXPECT_FALSE(decodeNetflow(Ipfix().build(), store, sink)) << "a 16-byte IPFIX header alone";
}

}  // namespace
}  // namespace halvex
