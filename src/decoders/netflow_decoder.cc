#include "decoders/netflow_decoder.h"

#include <array>
#include <string>
#include <utility>

#include "netflow_record.h"

namespace halvex {
namespace {

// RFC 3954 §5.2 and RFC 7011 §3.3.2: template ids 0-255 are reserved for set ids.
constexpr uint16_t kMinDataSetId = 256;
// RFC 7011 §7: a field length of 65535 announces a variable-length value.
constexpr uint16_t kVariableLength = 65535;
// RFC 7011 §7: a variable length of 255 or more is written as 255 and a 16-bit length.
constexpr uint8_t kLongLength = 255;
constexpr uint16_t kEnterpriseBit = 0x8000;

// v9 flowset ids (RFC 3954 §5.2, §6.1) and IPFIX set ids (RFC 7011 §3.3.2).
constexpr uint16_t kV9Template = 0;
constexpr uint16_t kV9OptionsTemplate = 1;
constexpr uint16_t kIpfixTemplate = 2;
constexpr uint16_t kIpfixOptionsTemplate = 3;

constexpr size_t kTemplateRecordHeader = 2 + 2;    // id, field count
constexpr size_t kV9OptionsHeader = 2 + 2 + 2;     // id, scope bytes, option bytes
constexpr size_t kIpfixOptionsHeader = 2 + 2 + 2;  // id, field count, scope count
constexpr size_t kFieldSpecifier = 2 + 2;          // type, length

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::string num(uint64_t v) { return std::to_string(v); }

const char* versionName(uint16_t version) { return version == 9 ? "netflow v9" : "ipfix"; }

Error failure(uint16_t version, const std::string& what) {
  return Error{std::string(versionName(version)) + ": " + what};
}

bool allZero(std::span<const uint8_t> b) {
  for (uint8_t x : b) {
    if (x != 0) return false;
  }
  return true;
}

// Reads one value of `f` from `r`: a fixed length, or for IPFIX a variable length
// announced in front of the value.
bool fieldValue(const TemplateField& f, bool ipfix, ByteReader* r, std::span<const uint8_t>* out) {
  size_t n = f.Length;
  if (ipfix && f.Length == kVariableLength) {
    uint8_t short_len = 0;
    if (!r->u8(&short_len)) return false;
    n = short_len;
    if (short_len == kLongLength) {
      uint16_t long_len = 0;
      if (!r->u16(&long_len)) return false;
      n = long_len;
    }
  }
  return r->bytes(n, out);
}

// Splits off one record that follows `t`. Only templates with variable-length fields need
// the walk; the others have a fixed record size.
bool splitRecord(const Template& t, bool ipfix, ByteReader* r, std::span<const uint8_t>* out) {
  if (!t.Variable) return r->bytes(t.MinRecordBytes, out);
  const std::span<const uint8_t> start = r->rest();
  ByteReader walk = *r;
  for (const TemplateField& f : t.Fields) {
    std::span<const uint8_t> v;
    if (!fieldValue(f, ipfix, &walk, &v)) return false;
  }
  const size_t used = start.size() - walk.size();
  *out = start.first(used);
  *r = walk;
  return true;
}

// Whether the bytes left in a data flowset hold another record rather than padding.
bool moreRecords(const Template& t, const ByteReader& r) {
  return t.MinRecordBytes > 0 && r.size() >= t.MinRecordBytes;
}

// Works out what the record walk and flow extraction need to know of a template it has just
// read.
void finish(Template* t, bool ipfix) {
  for (const TemplateField& f : t->Fields) {
    if (ipfix && f.Length == kVariableLength) {
      t->Variable = true;
      t->MinRecordBytes += 1;
    } else {
      t->MinRecordBytes += f.Length;
    }
  }
  t->Plan = compileFlowPlan(*t);
}

// A field of 0 bytes would let a record take fewer bytes than it has fields: a 65 KB datagram
// of one-byte records of a 16,000-field template would then hold 10^9 fields to visit. No
// information element is empty, so such a template is refused.
MaybeError checkLengths(const Template& t, uint16_t tid) {
  for (size_t i = 0; i < t.Fields.size(); ++i) {
    if (t.Fields[i].Length == 0) {
      return Error{"template " + num(tid) + ": field " + num(i) + " (element " +
                   num(t.Fields[i].Id) + ") has length 0"};
    }
  }
  return std::nullopt;
}

// Ids added since the last withdrawal of all templates of one kind, so that the next such
// withdrawal in the same datagram deletes them without walking the whole store again.
constexpr size_t kAddedSinceWithdrawal = 64;
struct Withdrawn {
  bool all = false;  // all templates of the kind were withdrawn earlier in this datagram
  size_t added = 0;  // ids added since; past the array, the store is walked again
  std::array<uint16_t, kAddedSinceWithdrawal> ids{};
};

class Walk {
 public:
  Walk(std::span<const uint8_t> datagram, const NetflowHeader& h, Templates& store,
       FlowSetSink& sink)
      : datagram_(datagram), h_(h), ipfix_(h.Version == 10), store_(store), sink_(sink) {}

  MaybeError run() {
    ByteReader r(datagram_.subspan(ipfix_ ? kIpfixHeader : kV9Header));
    size_t index = 0;
    while (!r.empty()) {
      // RFC 3954 §5.3 lets an exporter pad a datagram; a few bytes too short for a flowset
      // header end the walk.
      if (r.size() < kFlowSetHeader) break;
      uint16_t id = 0, length = 0;
      ByteReader peek = r;
      (void)peek.u16(&id);
      (void)peek.u16(&length);
      // RFC 3954 §5.2 and RFC 7011 §3.3.2: the length counts the 4-byte set header.
      ByteReader set;
      if (length < kFlowSetHeader || !r.take(length, &set)) {
        return failure(h_.Version, "flowset " + num(index) + " (id " + num(id) + "): length " +
                                       num(length) + " with " + num(r.size()) + " bytes left");
      }
      (void)set.skip(kFlowSetHeader);
      if (MaybeError e = flowSet(id, set.rest(), index)) return e;
      ++index;
    }
    return std::move(missing_);
  }

 private:
  MaybeError flowSet(uint16_t id, std::span<const uint8_t> body, size_t index) {
    FlowSet fs;
    fs.Version = h_.Version;
    fs.Id = id;
    fs.Bytes = body;
    if (id >= kMinDataSetId) return dataSet(fs, index);
    if (id == (ipfix_ ? kIpfixTemplate : kV9Template)) {
      fs.Kind = FlowSetKind::kTemplate;
      if (MaybeError e = templates(body, false, index)) return e;
    } else if (id == (ipfix_ ? kIpfixOptionsTemplate : kV9OptionsTemplate)) {
      fs.Kind = FlowSetKind::kOptionsTemplate;
      if (MaybeError e = templates(body, true, index)) return e;
    } else {
      return failure(h_.Version, "flowset " + num(index) + ": id " + num(id) + " is not defined");
    }
    sink_.flowSet(fs);
    return std::nullopt;
  }

  MaybeError dataSet(FlowSet& fs, size_t index) {
    Result<const Template*> t = store_.GetTemplate(h_.Version, h_.Domain, fs.Id);
    if (!t.ok()) {
      if (!isTemplateNotFound(t.error())) return t.error();
      if (!missing_) missing_ = failure(h_.Version, t.error().message);
      fs.Kind = FlowSetKind::kRaw;
      sink_.flowSet(fs);
      return std::nullopt;
    }
    const Template& tpl = *t.value();
    // Every record is checked before the flowset is handed out, so a consumer never sees
    // part of a flowset that turns out to be malformed.
    ByteReader r(fs.Bytes);
    while (moreRecords(tpl, r)) {
      std::span<const uint8_t> rec;
      if (!splitRecord(tpl, ipfix_, &r, &rec)) {
        return failure(h_.Version, "flowset " + num(index) + " (template " + num(fs.Id) +
                                       "): a record runs past the end of the flowset");
      }
    }
    fs.Kind = tpl.Options ? FlowSetKind::kOptionsData : FlowSetKind::kData;
    fs.Tpl = &tpl;
    sink_.flowSet(fs);
    return std::nullopt;
  }

  // Reads the template records of one template or options template flowset into the store.
  MaybeError templates(std::span<const uint8_t> body, bool options, size_t index) {
    ByteReader r(body);
    // An IPFIX withdrawal is a bare 4-byte record header in either kind of set.
    const size_t header = !options || ipfix_ ? kTemplateRecordHeader : kV9OptionsHeader;
    while (r.size() >= header) {
      // Zero bytes that remain after the last record are padding (RFC 3954 §5.2, §6.1;
      // RFC 7011 §3.3.1).
      if (allZero(r.rest())) break;
      if (ipfix_) {
        std::optional<MaybeError> w = withdrawal(&r, options);
        if (w && *w) return failure(h_.Version, "flowset " + num(index) + ": " + (*w)->message);
        if (w) continue;
        if (options && r.size() < kIpfixOptionsHeader) break;
      }
      Template t;
      t.Options = options;
      uint16_t tid = 0;
      MaybeError e =
          ipfix_ ? ipfixTemplate(&r, options, &tid, &t) : v9Template(&r, options, &tid, &t);
      if (!e) e = checkLengths(t, tid);
      if (e) {
        // A template sent again in a layout we refuse replaces nothing: the old layout is
        // abandoned either way, and data for the id reads as a missing template.
        if (tid >= kMinDataSetId) store_.RemoveTemplate(h_.Version, h_.Domain, tid);
        return failure(h_.Version, "flowset " + num(index) + ": " + e->message);
      }
      finish(&t, ipfix_);
      if (MaybeError add = store_.AddTemplate(h_.Version, h_.Domain, tid, std::move(t))) {
        return failure(h_.Version,
                       "flowset " + num(index) + ": template " + num(tid) + ": " + add->message);
      }
      Withdrawn& w = withdrawn_[options];
      if (w.all && w.added++ < w.ids.size()) w.ids[w.added - 1] = tid;
    }
    return std::nullopt;
  }

  // RFC 7011 §8.1: a template record with a field count of 0 withdraws the template of that
  // id; with the set's own id (2 or 3) as template id it withdraws every template of that
  // kind in the domain. Returns nullopt when the next record is not a withdrawal; otherwise
  // the record is consumed and the result is its outcome.
  std::optional<MaybeError> withdrawal(ByteReader* r, bool options) {
    ByteReader peek = *r;
    uint16_t tid = 0, count = 0;
    if (!peek.u16(&tid) || !peek.u16(&count) || count != 0) return std::nullopt;
    *r = peek;
    const uint16_t all = options ? kIpfixOptionsTemplate : kIpfixTemplate;
    if (tid == all) {
      withdrawAll(options);
      return MaybeError{};
    }
    if (MaybeError e = checkId(tid)) return e;
    store_.RemoveTemplate(h_.Version, h_.Domain, tid);
    return MaybeError{};
  }

  // Deletes every template of one kind in the domain. Walking the store costs up to 4096
  // entries, so a repeat within the datagram deletes only what was added since, and the
  // work stays bounded by the datagram's size.
  void withdrawAll(bool options) {
    Withdrawn& w = withdrawn_[options];
    if (w.all && w.added <= w.ids.size()) {
      for (size_t i = 0; i < w.added; ++i) {
        Result<const Template*> t = store_.GetTemplate(h_.Version, h_.Domain, w.ids[i]);
        if (t.ok() && t.value()->Options == options) {
          store_.RemoveTemplate(h_.Version, h_.Domain, w.ids[i]);
        }
      }
    } else {
      store_.RemoveTemplates(h_.Version, h_.Domain, options);
    }
    w.all = true;
    w.added = 0;
  }

  static MaybeError checkId(uint16_t tid) {
    if (tid < kMinDataSetId) return Error{"template id " + num(tid) + " is below 256"};
    return std::nullopt;
  }

  // RFC 3954 §5.2 (template) and §6.1 (options template: scope and option lengths in bytes).
  MaybeError v9Template(ByteReader* r, bool options, uint16_t* tid, Template* t) {
    size_t scope = 0, total = 0;
    if (options) {
      uint16_t scope_bytes = 0, option_bytes = 0;
      (void)r->u16(tid);
      (void)r->u16(&scope_bytes);
      (void)r->u16(&option_bytes);
      if (scope_bytes % kFieldSpecifier != 0 || option_bytes % kFieldSpecifier != 0) {
        return Error{"options template " + num(*tid) + ": scope length " + num(scope_bytes) +
                     " or option length " + num(option_bytes) + " is not a multiple of 4"};
      }
      scope = scope_bytes / kFieldSpecifier;
      total = scope + option_bytes / kFieldSpecifier;
    } else {
      uint16_t count = 0;
      (void)r->u16(tid);
      (void)r->u16(&count);
      total = count;
    }
    if (MaybeError e = checkId(*tid)) return e;
    // RFC 3954 defines no withdrawal: a template without fields describes no record.
    if (total == 0) return Error{"template " + num(*tid) + " has no fields"};
    if (r->size() < total * kFieldSpecifier) {
      return Error{"template " + num(*tid) + ": " + num(total) + " fields need " +
                   num(total * kFieldSpecifier) + " bytes, " + num(r->size()) + " left"};
    }
    t->ScopeFields = static_cast<uint16_t>(scope);
    t->Fields.resize(total);
    for (TemplateField& f : t->Fields) {
      (void)r->u16(&f.Id);
      (void)r->u16(&f.Length);
    }
    return std::nullopt;
  }

  // RFC 7011 §3.4.1 (template record) and §3.4.2.2 (options template record).
  MaybeError ipfixTemplate(ByteReader* r, bool options, uint16_t* tid, Template* t) {
    uint16_t count = 0, scope = 0;
    (void)r->u16(tid);
    (void)r->u16(&count);
    if (options) {
      (void)r->u16(&scope);
      // RFC 7011 §3.4.2.2: the scope field count must not be zero.
      if (scope == 0 || scope > count) {
        return Error{"options template " + num(*tid) + ": scope count " + num(scope) + " of " +
                     num(count) + " fields"};
      }
    }
    if (MaybeError e = checkId(*tid)) return e;
    // Each specifier is at least 4 bytes; refuse a count the set cannot hold before sizing.
    if (r->size() / kFieldSpecifier < count) {
      return Error{"template " + num(*tid) + ": " + num(count) + " fields in " + num(r->size()) +
                   " bytes"};
    }
    t->ScopeFields = scope;
    t->Fields.resize(count);
    for (TemplateField& f : t->Fields) {
      uint16_t id = 0;
      if (!r->u16(&id) || !r->u16(&f.Length)) {
        return Error{"template " + num(*tid) + ": field specifiers run past the set"};
      }
      f.Enterprise = (id & kEnterpriseBit) != 0;
      f.Id = static_cast<uint16_t>(id & ~kEnterpriseBit);
      if (f.Enterprise && !r->u32(&f.EnterpriseNumber)) {
        return Error{"template " + num(*tid) + ": field specifiers run past the set"};
      }
    }
    return std::nullopt;
  }

  std::span<const uint8_t> datagram_;
  const NetflowHeader& h_;
  bool ipfix_;
  Templates& store_;
  FlowSetSink& sink_;
  MaybeError missing_;      // the first template-not-found of the walk
  Withdrawn withdrawn_[2];  // [options]
};

}  // namespace

Error templateNotFound(uint16_t version, uint32_t domain, uint16_t id) {
  return Error{std::string(kTemplateNotFound) + " (version " + num(version) + ", domain " +
               num(domain) + ", id " + num(id) + ")"};
}

bool isTemplateNotFound(const Error& e) {
  return e.message.find(kTemplateNotFound) != std::string::npos;
}

V5Record V5Packet::record(size_t i) const {
  const uint8_t* p = Records.data() + i * kV5Record;
  V5Record r;
  r.Src = be32(p);
  r.Dst = be32(p + 4);
  r.NextHop = be32(p + 8);
  r.Input = be16(p + 12);
  r.Output = be16(p + 14);
  r.Packets = be32(p + 16);
  r.Octets = be32(p + 20);
  r.First = be32(p + 24);
  r.Last = be32(p + 28);
  r.SrcPort = be16(p + 32);
  r.DstPort = be16(p + 34);
  // byte 36 is padding
  r.TCPFlags = p[37];
  r.Protocol = p[38];
  r.Tos = p[39];
  r.SrcAs = be16(p + 40);
  r.DstAs = be16(p + 42);
  r.SrcMask = p[44];
  r.DstMask = p[45];
  // bytes 46-47 are padding
  return r;
}

Flow v5Flow(const V5Header& h, const V5Record& r) {
  Flow f;
  f.Dst = r.Dst;
  f.Packets = r.Packets;
  f.Octets = r.Octets;
  f.HasOctets = true;
  f.Protocol = r.Protocol;
  f.HasProtocol = true;
  f.TCPFlags = r.TCPFlags;
  f.HasTCPFlags = true;
  f.Ingress = r.Input;
  f.Direction = -1;
  f.Sampling = 0;
  // Both distances are taken in 32 bits and wrap, so an uptime counter that rolled over
  // between the record and the header still gives the right distance; the product and the
  // subtractions are signed 64-bit. A Last after the header's uptime wraps to an End about
  // 49.7 days early, which admission then finds stale.
  const uint32_t since_last = h.Uptime - r.Last;
  const uint32_t duration = r.Last - r.First;
  f.End = int64_t{h.ExportSecs} * 1000 - int64_t{since_last};
  f.Start = f.End - int64_t{duration};
  f.HasTime = true;
  return f;
}

Result<V5Packet> decodeV5(std::span<const uint8_t> datagram) {
  V5Packet v;
  ByteReader r(datagram);
  V5Header& h = v.Header;
  if (!r.u16(&h.Version) || !r.u16(&h.Count) || !r.u32(&h.Uptime) || !r.u32(&h.ExportSecs) ||
      !r.u32(&h.ExportNsecs) || !r.u32(&h.Sequence) || !r.u8(&h.EngineType) || !r.u8(&h.EngineId) ||
      !r.u16(&h.Sampling)) {
    return Error{"netflow v5: " + num(datagram.size()) + " bytes, header needs 24"};
  }
  if (h.Version != 5) return Error{"netflow v5: version " + num(h.Version)};
  const size_t need = size_t{h.Count} * kV5Record;
  if (!r.bytes(need, &v.Records)) {
    return Error{"netflow v5: " + num(h.Count) + " records need " + num(kV5Header + need) +
                 " bytes, datagram has " + num(datagram.size())};
  }
  return v;
}

Result<NetflowHeader> decodeNetflowHeader(std::span<const uint8_t> datagram) {
  NetflowHeader h;
  ByteReader r(datagram);
  if (!r.u16(&h.Version)) return Error{"netflow: " + num(datagram.size()) + " bytes"};
  if (h.Version == 9) {
    // RFC 3954 §5.1
    if (!r.u16(&h.Count) || !r.u32(&h.Uptime) || !r.u32(&h.ExportSecs) || !r.u32(&h.Sequence) ||
        !r.u32(&h.Domain)) {
      return Error{"netflow v9: " + num(datagram.size()) + " bytes, header needs 20"};
    }
    return h;
  }
  if (h.Version == 10) {
    // RFC 7011 §3.1: the message length counts the whole message, header included.
    if (!r.u16(&h.Count) || !r.u32(&h.ExportSecs) || !r.u32(&h.Sequence) || !r.u32(&h.Domain)) {
      return Error{"ipfix: " + num(datagram.size()) + " bytes, header needs 16"};
    }
    if (h.Count != datagram.size()) {
      return Error{"ipfix: header length " + num(h.Count) + ", datagram has " +
                   num(datagram.size()) + " bytes"};
    }
    return h;
  }
  return Error{"netflow: version " + num(h.Version) + " is neither 9 nor 10"};
}

bool RecordReader::next(std::span<const uint8_t>* record) {
  if (t_ == nullptr || !moreRecords(*t_, rest_)) return false;
  return splitRecord(*t_, ipfix_, &rest_, record);
}

bool FieldReader::next(Field* out) {
  if (i_ >= t_->Fields.size()) return false;
  const TemplateField& f = t_->Fields[i_];
  if (!fieldValue(f, ipfix_, &rest_, &out->Value)) return false;
  out->Enterprise = f.Enterprise;
  out->Id = f.Id;
  out->EnterpriseNumber = f.EnterpriseNumber;
  out->Scope = i_ < t_->ScopeFields;
  ++i_;
  return true;
}

MaybeError decodeNetflow(std::span<const uint8_t> datagram, Templates& store, FlowSetSink& sink) {
  Result<NetflowHeader> h = decodeNetflowHeader(datagram);
  if (!h.ok()) return h.error();
  return Walk(datagram, h.value(), store, sink).run();
}

}  // namespace halvex
