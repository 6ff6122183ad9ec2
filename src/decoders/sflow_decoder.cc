#include "decoders/sflow_decoder.h"

#include <string>
#include <utility>

namespace halvex {
namespace {

constexpr uint32_t kInterfaceFormatShift = 30;  // compact interface word: format, value
constexpr uint32_t kInterfaceValue = 0x3FFFFFFF;
constexpr uint32_t kSourceTypeShift = 24;  // compact source id word: type, index
constexpr uint32_t kSourceIndex = 0x00FFFFFF;

std::string num(uint64_t v) { return std::to_string(v); }

Error failure(const std::string& what) { return Error{"sflow: " + what}; }

void setWhy(Error* why, Error e) {
  if (why != nullptr) *why = std::move(e);
}

// Splits the next format-and-length entry (a sample or a record) off `rest`. False when
// the list ends here: fewer than 8 bytes left, or a length past what is left. The length
// is a 32-bit word and the sizes are 64-bit, so nothing here can wrap.
bool nextEntry(ByteReader* rest, uint32_t* format, ByteReader* body) {
  if (rest->size() < kSFlowEntryHeader) return false;
  ByteReader r = *rest;
  uint32_t length = 0;
  (void)r.u32(format);
  (void)r.u32(&length);
  if (!r.take(length, body)) return false;
  *rest = r;
  return true;
}

}  // namespace

SFlowStep SFlowRecordReader::next(SFlowRecord* out, Error* why) {
  ByteReader body;
  if (left_ == 0 || !nextEntry(&rest_, &out->Format, &body)) {
    left_ = 0;
    return SFlowStep::kEnd;
  }
  --left_;
  out->Body = body.rest();
  switch (out->Format) {
    case kSampledHeader: {
      if (body.size() < kSampledHeaderFixed) {
        setWhy(why, Error{"sampled header record of " + num(body.size()) + " bytes"});
        return SFlowStep::kError;
      }
      SFlowRecord::Header& h = out->SampledHeader;
      uint32_t header_length = 0;
      (void)body.u32(&h.Protocol);
      (void)body.u32(&h.FrameLength);
      (void)body.u32(&h.Stripped);
      (void)body.u32(&header_length);
      // The header bytes are what the record holds, not what its length word claims: an
      // agent that pads or miscounts cannot lead a read past the record.
      h.Bytes = body.rest();
      return SFlowStep::kItem;
    }
    case kSampledIPv4: {
      if (body.size() < kSampledIPv4Fixed) {
        setWhy(why, Error{"sampled IPv4 record of " + num(body.size()) + " bytes"});
        return SFlowStep::kError;
      }
      SFlowRecord::IPv4& v = out->SampledIPv4;
      (void)body.u32(&v.Length);
      (void)body.u32(&v.Protocol);
      (void)body.u32(&v.Src);
      (void)body.u32(&v.Dst);
      (void)body.u32(&v.SrcPort);
      (void)body.u32(&v.DstPort);
      (void)body.u32(&v.TCPFlags);
      (void)body.u32(&v.Tos);
      return SFlowStep::kItem;
    }
    default:
      return SFlowStep::kItem;  // carried unread
  }
}

SFlowStep SFlowSampleReader::next(SFlowSample* out, Error* why) {
  ByteReader body;
  uint32_t format = 0;
  if (left_ == 0 || !nextEntry(&rest_, &format, &body)) {
    left_ = 0;
    return SFlowStep::kEnd;
  }
  --left_;
  *out = SFlowSample{};
  out->Format = format;
  size_t fixed = 0;
  switch (format) {
    case kFlowSample:
      fixed = kFlowSampleFixed;
      break;
    case kExpandedFlowSample:
      fixed = kExpandedFlowSampleFixed;
      break;
    case kCounterSample:
      fixed = kCounterSampleFixed;
      break;
    case kExpandedCounterSample:
      fixed = kExpandedCounterSampleFixed;
      break;
    case kDiscardedPacketSample:
      fixed = kDiscardedPacketFixed;
      break;
    default:
      // The whole word: a vendor's own sample format is not one this collector can judge.
      setWhy(why, Error{"sample format " + num(format) + " is not 1-5"});
      return SFlowStep::kError;
  }
  if (body.size() < fixed) {
    setWhy(why, Error{"sample of format " + num(format) + " has " + num(body.size()) +
                      " bytes, fewer than its " + num(fixed) + " fixed ones"});
    return SFlowStep::kError;
  }
  uint32_t count = 0;
  switch (format) {
    case kFlowSample: {
      uint32_t source = 0, input = 0, output = 0;
      (void)body.u32(&out->Sequence);
      (void)body.u32(&source);
      (void)body.u32(&out->SamplingRate);
      (void)body.u32(&out->SamplePool);
      (void)body.u32(&out->Drops);
      (void)body.u32(&input);
      (void)body.u32(&output);
      (void)body.u32(&count);
      out->SourceType = source >> kSourceTypeShift;
      out->SourceIndex = source & kSourceIndex;
      out->InputFormat = input >> kInterfaceFormatShift;
      out->Input = input & kInterfaceValue;
      break;
    }
    case kExpandedFlowSample: {
      uint32_t output_format = 0, output = 0;
      (void)body.u32(&out->Sequence);
      (void)body.u32(&out->SourceType);
      (void)body.u32(&out->SourceIndex);
      (void)body.u32(&out->SamplingRate);
      (void)body.u32(&out->SamplePool);
      (void)body.u32(&out->Drops);
      (void)body.u32(&out->InputFormat);
      (void)body.u32(&out->Input);
      (void)body.u32(&output_format);
      (void)body.u32(&output);
      (void)body.u32(&count);
      break;
    }
    default:
      // Counter and discarded-packet samples: only their record count is judged; their
      // records are never read.
      (void)body.skip(fixed - 4);
      (void)body.u32(&count);
      break;
  }
  // The same bound for every kind, expanded flow samples included: no agent puts a
  // thousand records in one sample, and the bound keeps a hostile count cheap to refuse.
  if (count > kSFlowMaxListed) {
    setWhy(why, Error{"sample of format " + num(format) + " declares " + num(count) + " records"});
    return SFlowStep::kError;
  }
  out->RecordCount = count;
  out->RecordBytes = body.rest();
  return SFlowStep::kItem;
}

uint32_t SFlowDatagram::agentIPv4() const {
  return (uint32_t{Agent[0]} << 24) | (uint32_t{Agent[1]} << 16) | (uint32_t{Agent[2]} << 8) |
         Agent[3];
}

Result<SFlowDatagram> decodeSFlowDatagram(std::span<const uint8_t> datagram) {
  ByteReader r(datagram);
  SFlowDatagram d;
  if (!r.u32(&d.Version)) return failure("datagram of " + num(datagram.size()) + " bytes");
  if (d.Version != 5) return failure("version " + num(d.Version) + " is not 5");
  if (!r.u32(&d.AgentType)) return failure("header cut short");
  size_t address = 0;
  if (d.AgentType == kSFlowAgentIPv4) {
    address = 4;
  } else if (d.AgentType == kSFlowAgentIPv6) {
    address = 16;
  } else {
    return failure("agent address type " + num(d.AgentType) + " is not 1 or 2");
  }
  if (!r.bytes(address, &d.Agent) || !r.u32(&d.SubAgent) || !r.u32(&d.Sequence) ||
      !r.u32(&d.Uptime) || !r.u32(&d.SampleCount)) {
    return failure("header cut short");
  }
  if (d.SampleCount > kSFlowMaxListed) {
    return failure("datagram declares " + num(d.SampleCount) + " samples");
  }
  d.SampleBytes = r.rest();

  // Everything the readers will hand out is checked now, so that a caller acting on the
  // samples one by one never meets a failure halfway through.
  SFlowSampleReader samples = d.samples();
  SFlowSample s;
  Error why;
  for (size_t i = 0;; ++i) {
    const SFlowStep step = samples.next(&s, &why);
    if (step == SFlowStep::kEnd) break;
    if (step == SFlowStep::kError) return failure("sample " + num(i) + ": " + why.message);
    if (s.Format != kFlowSample && s.Format != kExpandedFlowSample) continue;
    SFlowRecordReader records = s.records();
    SFlowRecord rec;
    for (size_t j = 0;; ++j) {
      const SFlowStep rs = records.next(&rec, &why);
      if (rs == SFlowStep::kEnd) break;
      if (rs == SFlowStep::kError) {
        return failure("sample " + num(i) + ", record " + num(j) + ": " + why.message);
      }
    }
  }
  return d;
}

}  // namespace halvex
