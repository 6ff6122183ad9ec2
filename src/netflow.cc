#include "netflow.h"

#include "decoders/byte_reader.h"
#include "decoders/netflow_decoder.h"
#include "netflow_record.h"

namespace halvex {
namespace {

constexpr uint16_t kV9Version = 9;
constexpr int kVersionShift = 32;
// An uptime that went back by this much or less is jitter between an exporter's
// processes, not a restart.
constexpr uint32_t kRestartSlackMS = 1000;
// RFC 7011 §7 / RFC 3954 §8: samplingInterval and samplerRandomInterval.
constexpr uint16_t kSamplingInterval = 34;
constexpr uint16_t kSamplerRandomInterval = 50;
constexpr uint16_t kV9Template = 0;
constexpr uint16_t kV9OptionsTemplate = 1;

// Deals with each flowset while the decoder's walk is paused on it.
class Ingest final : public FlowSetSink {
 public:
  Ingest(Engine& e, const NetflowHeader& h, int64_t at) : e_(e), h_(h), at_(at) {}

  void flowSet(const FlowSet& fs) override {
    switch (fs.Kind) {
      case FlowSetKind::kRaw:
        // Its template is missing or lapsed: its records are lost.
        e_.Counts.UnknownTemplates++;
        e_.issue(at_);
        return;
      case FlowSetKind::kData:
        return data(fs);
      case FlowSetKind::kOptionsData:
        return optionsData(fs);
      case FlowSetKind::kTemplate:
      case FlowSetKind::kOptionsTemplate:
        return;  // the decoder has stored them
    }
  }

 private:
  void data(const FlowSet& fs) {
    RecordReader records(fs);
    FlowBatch flows(e_, at_);
    std::span<const uint8_t> rec;
    while (records.next(&rec)) {
      const Flow f = record(*fs.Tpl, rec, h_.ExportSecs, h_.Uptime, h_.Version);
      if (f.Dst == 0) {
        // No IPv4 destination (an IPv6 flow, say): nothing this collector can account.
        e_.Counts.Unsupported++;
        continue;
      }
      flows.push(f);
    }
  }

  // Only option fields state a sampling interval; scope fields say what it applies to.
  void optionsData(const FlowSet& fs) {
    RecordReader records(fs);
    std::span<const uint8_t> rec;
    while (records.next(&rec)) {
      FieldReader fields = records.fields(rec);
      Field f;
      while (fields.next(&f)) {
        if (f.Scope || f.Enterprise) continue;
        if (f.Id == kSamplingInterval || f.Id == kSamplerRandomInterval) {
          e_.sampling(num(f.Value), at_);
        }
      }
    }
  }

  Engine& e_;
  const NetflowHeader& h_;
  int64_t at_;
};

// Signed distance from `from` to `to` on a 32-bit counter that wraps: taken in unsigned
// arithmetic, then read as two's complement, so 2^32 - 1 followed by 0 is one step forward.
int32_t distance(uint32_t from, uint32_t to) { return static_cast<int32_t>(to - from); }

}  // namespace

bool v9TemplateOnly(std::span<const uint8_t> data) {
  ByteReader r(data.subspan(kV9Header));
  while (!r.empty()) {
    uint16_t id = 0, length = 0;
    if (!r.u16(&id) || !r.u16(&length)) return false;
    if (id != kV9Template && id != kV9OptionsTemplate) return false;
    if (length < kFlowSetHeader || !r.skip(length - kFlowSetHeader)) return false;
  }
  return true;
}

void decodeV9Ipfix(Engine& e, Exporter& x, std::span<const uint8_t> data, uint16_t version,
                   int64_t at) {
  Result<NetflowHeader> parsed = decodeNetflowHeader(data);
  if (!parsed.ok()) return e.decodeError(at);
  const NetflowHeader& h = parsed.value();
  const bool v9 = version == kV9Version;

  uint64_t key = h.Domain | (uint64_t{version} << kVersionShift);
  if (v9 && e.C.SeparateV9TemplateSequence && data.size() >= kV9Header + kFlowSetHeader &&
      v9TemplateOnly(data)) {
    key |= kTemplateOnlyKey;
  }

  auto it = x.Domains.find(key);
  const bool known = it != x.Domains.end();
  if (!known && x.Domains.size() >= kMaxDomains) {
    // Not even its templates are learnt: the table is full and stays so.
    e.Counts.Capacity++;
    e.issue(at);
    return;
  }

  int32_t d = 0;
  if (known) {
    Domain& dom = it->second;
    d = distance(dom.Seq, h.Sequence);
    if (v9) {
      // The uptime went back by more than jitter while the export clock did not: the
      // exporter started again, and the templates it sent before may now mean other things.
      // Both keys of a source id share its templates.
      if (distance(dom.Uptime, h.Uptime) < 0 && h.ExportSecs >= dom.Export &&
          dom.Uptime - h.Uptime > kRestartSlackMS) {
        x.Templates.RemoveDomain(kV9Version, h.Domain);
        e.issue(at);
      }
      if (d < 0) {
        e.Counts.Reordered++;
      } else if (d > 1) {
        e.Counts.SequenceGaps += static_cast<uint64_t>(d) - 1;
        e.issue(at);
      }
    }
  }
  // A late or repeated datagram of the same export second does not move the record back.
  const Domain now{.Seq = h.Sequence, .Uptime = h.Uptime, .Export = h.ExportSecs, .Init = true};
  if (!known) {
    x.Domains.emplace(key, now);
  } else if (h.ExportSecs > it->second.Export || d > 0) {
    it->second = now;
  }

  Ingest sink(e, h, at);
  if (MaybeError err = decodeNetflow(data, x.Templates, sink)) {
    e.decodeError(at);
    if (isTemplateNotFound(*err)) e.Counts.UnknownTemplates++;
  }
}

}  // namespace halvex
