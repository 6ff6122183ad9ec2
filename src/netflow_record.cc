#include "netflow_record.h"

#include <array>
#include <optional>

namespace halvex {
namespace {

constexpr size_t kMaxNumBytes = 8;
constexpr uint64_t kMaxTCPFlags = 511;  // RFC 7012: 9 flag bits, or 12 in a 2-byte field
constexpr int64_t kMillisPerSecond = 1000;

std::optional<FlowElement> elementOf(uint16_t id) {
  switch (id) {
    case 1:
      return FlowElement::kOctets;
    case 2:
      return FlowElement::kPackets;
    case 4:
      return FlowElement::kProtocol;
    case 6:
      return FlowElement::kTCPFlags;
    case 10:
      return FlowElement::kIngress;
    case 12:
      return FlowElement::kDst;
    case 21:
      return FlowElement::kLast;
    case 22:
      return FlowElement::kFirst;
    case 61:
      return FlowElement::kDirection;
    case 150:
      return FlowElement::kStartSecs;
    case 151:
      return FlowElement::kEndSecs;
    case 152:
      return FlowElement::kStartMillis;
    case 153:
      return FlowElement::kEndMillis;
    default:
      return std::nullopt;
  }
}

// Whether a field of this length can set anything at all; a length that cannot is ignored
// whatever its value.
bool takesLength(FlowElement e, size_t n) {
  switch (e) {
    case FlowElement::kOctets:
      return n >= 1 && n <= kMaxNumBytes;
    case FlowElement::kProtocol:
      return n == 1;
    case FlowElement::kTCPFlags:
      return n == 1 || n == 2;
    case FlowElement::kDst:
      return n == 4;
    default:
      return true;
  }
}

// Fields that set the same thing: the later one overwrites the earlier.
enum Target {
  kOctets,
  kPackets,
  kProtocol,
  kTCPFlags,
  kIngress,
  kDst,
  kLast,
  kFirst,
  kDirection,
  kStart,
  kEnd,
  kTargets
};

Target targetOf(FlowElement e) {
  switch (e) {
    case FlowElement::kOctets:
      return kOctets;
    case FlowElement::kPackets:
      return kPackets;
    case FlowElement::kProtocol:
      return kProtocol;
    case FlowElement::kTCPFlags:
      return kTCPFlags;
    case FlowElement::kIngress:
      return kIngress;
    case FlowElement::kDst:
      return kDst;
    case FlowElement::kLast:
      return kLast;
    case FlowElement::kFirst:
      return kFirst;
    case FlowElement::kDirection:
      return kDirection;
    case FlowElement::kStartSecs:
    case FlowElement::kStartMillis:
      return kStart;
    case FlowElement::kEndSecs:
    case FlowElement::kEndMillis:
      return kEnd;
  }
  return kOctets;
}

// Seconds become ms in unsigned 64-bit arithmetic, which wraps, and the result is then read
// as signed: a hostile 8-byte value gives some time (which admission judges), never
// undefined behaviour.
int64_t secondsToMillis(uint64_t v) {
  return static_cast<int64_t>(v * static_cast<uint64_t>(kMillisPerSecond));
}

// Gathers the fields of one record, in record order, into a Flow. Used only by the two
// record() functions below; a plan's steps and the finish run inline in the per-record loop.
class FlowBuilder {
 public:
  // A field as the decoder hands it out: skipped when enterprise-specific, not one of the
  // thirteen elements, or of a length its element does not take.
  void field(const Field& f);
  // A step of a plan: a field known to be `e`, of a length that `e` takes.
  void planned(FlowElement e, const uint8_t* value, uint16_t length);
  // The Flow, once every field is in. `export_secs` and `uptime` are the datagram header's
  // (uptime 0 for IPFIX); `version` is 9 or 10.
  Flow finish(uint32_t export_secs, uint32_t uptime, uint16_t version);

 private:
  void set(FlowElement e, uint64_t v);

  Flow f_;
  int64_t start_ = 0, end_ = 0;    // ms since the Unix epoch, from 150-153
  uint32_t first_ = 0, last_ = 0;  // uptimes in ms, from 22 and 21
  bool has_first_ = false, has_last_ = false;
};

void FlowBuilder::field(const Field& f) {
  if (f.Enterprise) return;
  const std::optional<FlowElement> e = elementOf(f.Id);
  if (!e || !takesLength(*e, f.Value.size())) return;
  set(*e, num(f.Value));
}

[[gnu::always_inline]] inline void FlowBuilder::planned(FlowElement e, const uint8_t* value,
                                                        uint16_t length) {
  uint64_t v = 0;
  // The common lengths are read whole; the others (and anything over 8 bytes) as num does.
  switch (length) {
    case 1:
      v = value[0];
      break;
    case 2:
      v = (uint64_t{value[0]} << 8) | value[1];
      break;
    case 4:
      v = (uint64_t{value[0]} << 24) | (uint64_t{value[1]} << 16) | (uint64_t{value[2]} << 8) |
          value[3];
      break;
    case 8:
      for (int i = 0; i < 8; ++i) v = (v << 8) | value[i];
      break;
    default:
      v = num({value, length});
  }
  set(e, v);
}

[[gnu::always_inline]] inline void FlowBuilder::set(FlowElement e, uint64_t v) {
  switch (e) {
    case FlowElement::kOctets:
      f_.Octets = v;
      f_.HasOctets = true;
      return;
    case FlowElement::kPackets:
      f_.Packets = v;
      return;
    case FlowElement::kProtocol:
      f_.Protocol = static_cast<uint8_t>(v);
      f_.HasProtocol = true;
      return;
    case FlowElement::kTCPFlags:
      // A 2-byte field carries the header-length bits above the flags; a value beyond the
      // defined flag bits is not a flags field we understand.
      if (v > kMaxTCPFlags) return;
      f_.TCPFlags = static_cast<uint8_t>(v);
      f_.HasTCPFlags = true;
      return;
    case FlowElement::kIngress:
      f_.Ingress = static_cast<uint32_t>(v);
      return;
    case FlowElement::kDst:
      f_.Dst = static_cast<uint32_t>(v);
      return;
    case FlowElement::kLast:
      last_ = static_cast<uint32_t>(v);
      has_last_ = true;
      return;
    case FlowElement::kFirst:
      first_ = static_cast<uint32_t>(v);
      has_first_ = true;
      return;
    case FlowElement::kDirection:
      f_.Direction = static_cast<int64_t>(v);  // reinterpreted, two's complement
      return;
    case FlowElement::kStartSecs:
      start_ = secondsToMillis(v);
      return;
    case FlowElement::kEndSecs:
      end_ = secondsToMillis(v);
      return;
    case FlowElement::kStartMillis:
      start_ = static_cast<int64_t>(v);
      return;
    case FlowElement::kEndMillis:
      end_ = static_cast<int64_t>(v);
      return;
  }
}

[[gnu::always_inline]] inline Flow FlowBuilder::finish(uint32_t export_secs, uint32_t uptime,
                                                       uint16_t version) {
  if (start_ > 0 && end_ > 0) {
    f_.Start = start_;
    f_.End = end_;
    f_.HasTime = true;
  } else if (version == 9 && has_first_ && has_last_) {
    // As for NetFlow v5: both distances are taken in 32 bits and wrap, so an uptime that
    // rolled over between the record and the header still gives the right distance; the
    // product and the subtractions are signed 64-bit and cannot overflow.
    const uint32_t since_last = uptime - last_;
    const uint32_t duration = last_ - first_;
    f_.End = int64_t{export_secs} * kMillisPerSecond - int64_t{since_last};
    f_.Start = f_.End - int64_t{duration};
    f_.HasTime = true;
  } else {
    f_.Start = 0;
    f_.End = 0;
    f_.HasTime = false;
  }
  return f_;
}

}  // namespace

uint64_t num(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxNumBytes) return 0;
  uint64_t v = 0;
  for (uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

Flow record(FieldReader fields, uint32_t export_secs, uint32_t uptime, uint16_t version) {
  FlowBuilder b;
  Field f;
  while (fields.next(&f)) b.field(f);
  return b.finish(export_secs, uptime, version);
}

Flow record(const Template& t, std::span<const uint8_t> rec, uint32_t export_secs, uint32_t uptime,
            uint16_t version) {
  if (!t.Plan.Fixed) {
    return record(FieldReader(t, rec, version == 10), export_secs, uptime, version);
  }
  FlowBuilder b;
  // A record of a fixed-size template is exactly MinRecordBytes long, and every step lies
  // within that (compileFlowPlan); the plan holds only lengths its element takes.
  const uint8_t* base = rec.data();
  for (const FlowStep& s : t.Plan.Steps) b.planned(s.Element, base + s.Offset, s.Length);
  return b.finish(export_secs, uptime, version);
}

FlowPlan compileFlowPlan(const Template& t) {
  FlowPlan plan;
  if (t.Variable) return plan;
  plan.Fixed = true;
  uint64_t offset = 0;
  for (const TemplateField& f : t.Fields) {
    const uint64_t at = offset;
    offset += f.Length;
    if (f.Enterprise) continue;
    std::optional<FlowElement> e = elementOf(f.Id);
    if (!e || !takesLength(*e, f.Length)) continue;
    plan.Steps.push_back({static_cast<uint32_t>(at), f.Length, *e});
  }
  // Only the last step of each target can matter, except 2-byte TCP flags, which a value
  // beyond the flag bits leaves unset; they stay in front of the last one that always sets.
  std::array<bool, kTargets> settled{};
  size_t keep = plan.Steps.size();
  for (size_t i = plan.Steps.size(); i-- > 0;) {
    const FlowStep s = plan.Steps[i];
    const Target target = targetOf(s.Element);
    if (settled[target]) continue;
    if (!(s.Element == FlowElement::kTCPFlags && s.Length == 2)) settled[target] = true;
    plan.Steps[--keep] = s;
  }
  plan.Steps.erase(plan.Steps.begin(), plan.Steps.begin() + static_cast<ptrdiff_t>(keep));
  return plan;
}

}  // namespace halvex
