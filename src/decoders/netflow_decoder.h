// The NetFlow v5, NetFlow v9 (RFC 3954) and IPFIX (RFC 7011) wire decoder.
//
// Pure: it reads straight from the datagram it is given, checks every length before it
// reads, allocates nothing per record and keeps nothing. Everything it hands out points
// into the datagram and is valid only while the caller holds the datagram (within decode).
// The only state it touches is the template store passed in for v9/IPFIX: AddTemplate for
// every template record, GetTemplate for every data flowset, RemoveTemplate(s) for IPFIX
// withdrawals and for a template it refuses; templates are copied out of the datagram into
// the store's own form, with their flow extraction worked out (flow_plan.h). Called on the
// main loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "flow.h"
#include "decoders/byte_reader.h"
#include "error.h"
#include "templates.h"

namespace halvex {

// RFC 3954 §5.1 and the v5 layout that exporters share.
inline constexpr size_t kV5Header = 2 + 2 + 4 + 4 + 4 + 4 + 1 + 1 + 2;  // 24
inline constexpr size_t kV5Record =
    4 + 4 + 4 + 2 + 2 + 4 + 4 + 4 + 4 + 2 + 2 + 1 + 1 + 1 + 1 + 2 + 2 + 1 + 1 + 2;  // 48
inline constexpr size_t kV9Header = 2 + 2 + 4 + 4 + 4 + 4;                          // 20
inline constexpr size_t kIpfixHeader = 2 + 2 + 4 + 4 + 4;                           // 16
inline constexpr size_t kFlowSetHeader = 2 + 2;

// The decoder's own error for a data flowset whose template the store does not hold.
// Recognised by isTemplateNotFound through any wrapping the message gets.
inline constexpr std::string_view kTemplateNotFound = "template not found";
Error templateNotFound(uint16_t version, uint32_t domain, uint16_t id);
bool isTemplateNotFound(const Error& e);

// ---- NetFlow v5

struct V5Header {
  uint16_t Version = 0;
  uint16_t Count = 0;
  uint32_t Uptime = 0;      // ms since the exporter started
  uint32_t ExportSecs = 0;  // unix seconds
  uint32_t ExportNsecs = 0;
  uint32_t Sequence = 0;
  uint8_t EngineType = 0;
  uint8_t EngineId = 0;
  uint16_t Sampling = 0;  // mode in the top 2 bits, interval in the low 14
};

struct V5Record {
  uint32_t Src = 0;
  uint32_t Dst = 0;  // first octet most significant
  uint32_t NextHop = 0;
  uint16_t Input = 0;
  uint16_t Output = 0;
  uint32_t Packets = 0;
  uint32_t Octets = 0;
  uint32_t First = 0;  // uptime at the first packet, ms
  uint32_t Last = 0;   // uptime at the last packet, ms
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  uint8_t TCPFlags = 0;
  uint8_t Protocol = 0;
  uint8_t Tos = 0;
  uint16_t SrcAs = 0;
  uint16_t DstAs = 0;
  uint8_t SrcMask = 0;
  uint8_t DstMask = 0;
};

struct V5Packet {
  V5Header Header;
  std::span<const uint8_t> Records;  // Header.Count * kV5Record bytes of the datagram
  V5Record record(size_t i) const;   // REQUIRES: i < Header.Count
};

// Reads the header and checks that version is 5 and that the datagram holds the 24-byte
// header and Count records; bytes past them are not looked at.
Result<V5Packet> decodeV5(std::span<const uint8_t> datagram);

// The normalised flow of one v5 record: every field present, no direction, no stated
// sampling (the header's interval is the exporter's, not the record's). End and Start come
// from the record's uptimes placed on the header's export time.
Flow v5Flow(const V5Header& h, const V5Record& r);

// ---- NetFlow v9 and IPFIX

struct NetflowHeader {
  uint16_t Version = 0;  // 9 or 10
  uint16_t Count = 0;    // v9: record count (advisory); IPFIX: message length
  uint32_t Uptime = 0;   // v9 only; 0 for IPFIX
  uint32_t ExportSecs = 0;
  uint32_t Sequence = 0;
  uint32_t Domain = 0;  // v9 source id or IPFIX observation domain id
};

// Reads the v9 (20 bytes) or IPFIX (16 bytes) header. IPFIX also needs the header's
// length to equal the datagram's.
Result<NetflowHeader> decodeNetflowHeader(std::span<const uint8_t> datagram);

enum class FlowSetKind { kTemplate, kOptionsTemplate, kData, kOptionsData, kRaw };

// One flowset as the walk meets it. Bytes is its content after the 4-byte set header.
// Tpl is set for kData and kOptionsData: the template its records follow, valid until the
// next call on the store.
struct FlowSet {
  FlowSetKind Kind = FlowSetKind::kRaw;
  uint16_t Version = 0;
  uint16_t Id = 0;
  std::span<const uint8_t> Bytes;
  const Template* Tpl = nullptr;
};

// One field of a data record: its specifier and its value as it stands in the datagram.
struct Field {
  bool Enterprise = false;
  uint16_t Id = 0;
  uint32_t EnterpriseNumber = 0;
  bool Scope = false;  // a scope field of an options data record
  std::span<const uint8_t> Value;
};

// Walks the fields of one data record in template order.
class FieldReader {
 public:
  FieldReader(const Template& t, std::span<const uint8_t> record, bool ipfix)
      : t_(&t), rest_(record), ipfix_(ipfix) {}
  // The next field, or false after the last one.
  bool next(Field* out);

 private:
  const Template* t_;
  ByteReader rest_;
  size_t i_ = 0;
  bool ipfix_;
};

// Walks the records of a kData or kOptionsData flowset. The decoder has checked every
// record before it handed the flowset out, so next() fails only at the end. Trailing bytes
// too short for a record are padding.
class RecordReader {
 public:
  explicit RecordReader(const FlowSet& fs)
      : t_(fs.Tpl), rest_(fs.Bytes), ipfix_(fs.Version == 10) {}
  // The next record's bytes, or false after the last one.
  bool next(std::span<const uint8_t>* record);
  // The fields of a record that next() gave.
  FieldReader fields(std::span<const uint8_t> record) const { return {*t_, record, ipfix_}; }

 private:
  const Template* t_;
  ByteReader rest_;
  bool ipfix_;
};

// Receives the flowsets of one datagram in datagram order, each while the walk is paused on
// it. A sink reads records and hands flows on; it does not call the store, whose next call
// may move the template that FlowSet::Tpl points at.
class FlowSetSink {
 public:
  virtual ~FlowSetSink() = default;
  virtual void flowSet(const FlowSet& fs) = 0;
};

// Decodes a whole v9 or IPFIX datagram: every template record goes to store.AddTemplate,
// every flowset with id 256 or more is looked up with store.GetTemplate, and each flowset
// goes to `sink` in order once it is fully checked. An IPFIX template record of no fields
// withdraws its template (template id 2 or 3: every template or options template of the
// domain) and the walk goes on; a v9 template of no fields, or a template with a field of
// 0 bytes, is malformed and also deletes the template of that id, so data for it reads as
// missing rather than in an abandoned layout. A data flowset whose template is
// missing is handed out as kRaw and the walk goes on; the result then carries the
// template-not-found error. Any other failure (malformed header or flowset, an id the
// version does not define, a record that does not fit, a refusal by AddTemplate) stops the
// walk and is the result alone; the flowsets before it have been handed out.
[[nodiscard]] MaybeError decodeNetflow(std::span<const uint8_t> datagram, Templates& store,
                                       FlowSetSink& sink);

}  // namespace halvex
