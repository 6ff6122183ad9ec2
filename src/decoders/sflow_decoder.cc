#include "decoders/sflow_decoder.h"

#include <string>
#include <utility>

namespace halvex {
namespace {

constexpr uint32_t kInterfaceFormatShift = 30;  // compact interface word: format, value
constexpr uint32_t kInterfaceValue = 0x3FFFFFFF;
constexpr uint32_t kSourceTypeShift = 24;  // compact source id word: type, index
constexpr uint32_t kSourceIndex = 0x00FFFFFF;

// Word i of a block whose size has been checked to hold it.
uint32_t word(const uint8_t* p, size_t i) {
  p += 4 * i;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::string num(uint64_t v) { return std::to_string(v); }

Error failure(const std::string& what) { return Error{"sflow: " + what}; }

void setWhy(Error* why, Error e) {
  if (why != nullptr) *why = std::move(e);
}

// Splits the next format-and-length entry (a sample or a record) off `rest`. False when
// the list ends here: fewer than 8 bytes left, or a length past what is left. The length
// is a 32-bit word and the sizes are 64-bit, so the comparison cannot wrap.
bool nextEntry(std::span<const uint8_t>* rest, uint32_t* format, std::span<const uint8_t>* body) {
  if (rest->size() < kSFlowEntryHeader) return false;
  const uint64_t length = word(rest->data(), 1);
  if (length > rest->size() - kSFlowEntryHeader) return false;
  *format = word(rest->data(), 0);
  *body = rest->subspan(kSFlowEntryHeader, length);
  *rest = rest->subspan(kSFlowEntryHeader + length);
  return true;
}

// The fixed fields of a sample format, up to and including its record count; 0 for a
// format outside 1-5.
size_t sampleFixed(uint32_t format) {
  switch (format) {
    case kFlowSample:
      return kFlowSampleFixed;
    case kExpandedFlowSample:
      return kExpandedFlowSampleFixed;
    case kCounterSample:
      return kCounterSampleFixed;
    case kExpandedCounterSample:
      return kExpandedCounterSampleFixed;
    case kDiscardedPacketSample:
      return kDiscardedPacketFixed;
    default:
      return 0;
  }
}

// The checks of one sample that the readers make too: its format, its fixed fields and
// its record count (the last word of the fixed fields).
MaybeError checkSample(uint32_t format, std::span<const uint8_t> body, uint32_t* count) {
  const size_t fixed = sampleFixed(format);
  // The whole word: a vendor's own sample format is not one this collector can judge.
  if (fixed == 0) return Error{"sample format " + num(format) + " is not 1-5"};
  if (body.size() < fixed) {
    return Error{"sample of format " + num(format) + " has " + num(body.size()) +
                 " bytes, fewer than its " + num(fixed) + " fixed ones"};
  }
  *count = word(body.data(), fixed / 4 - 1);
  // The same bound for every kind, expanded flow samples included: no agent puts a
  // thousand records in one sample, and the bound keeps a hostile count cheap to refuse.
  if (*count > kSFlowMaxListed) {
    return Error{"sample of format " + num(format) + " declares " + num(*count) + " records"};
  }
  return std::nullopt;
}

MaybeError checkRecord(uint32_t format, std::span<const uint8_t> body) {
  if (format == kSampledHeader && body.size() < kSampledHeaderFixed) {
    return Error{"sampled header record of " + num(body.size()) + " bytes"};
  }
  if (format == kSampledIPv4 && body.size() < kSampledIPv4Fixed) {
    return Error{"sampled IPv4 record of " + num(body.size()) + " bytes"};
  }
  return std::nullopt;
}

}  // namespace

SFlowStep SFlowRecordReader::next(SFlowRecord* out, Error* why) {
  std::span<const uint8_t> body;
  if (left_ == 0 || !nextEntry(&rest_, &out->Format, &body)) {
    left_ = 0;
    return SFlowStep::kEnd;
  }
  --left_;
  if (MaybeError e = checkRecord(out->Format, body)) {
    setWhy(why, std::move(*e));
    return SFlowStep::kError;
  }
  out->Body = body;
  const uint8_t* p = body.data();
  if (out->Format == kSampledHeader) {
    SFlowRecord::Header& h = out->SampledHeader;
    h.Protocol = word(p, 0);
    h.FrameLength = word(p, 1);
    h.Stripped = word(p, 2);
    // Word 3 is the header length. The header bytes are what the record holds, not what
    // that word claims: an agent that pads or miscounts cannot lead a read past the record.
    h.Bytes = body.subspan(kSampledHeaderFixed);
  } else if (out->Format == kSampledIPv4) {
    SFlowRecord::IPv4& v = out->SampledIPv4;
    v.Length = word(p, 0);
    v.Protocol = word(p, 1);
    v.Src = word(p, 2);
    v.Dst = word(p, 3);
    v.SrcPort = word(p, 4);
    v.DstPort = word(p, 5);
    v.TCPFlags = word(p, 6);
    v.Tos = word(p, 7);
  }
  return SFlowStep::kItem;  // records of other formats are carried unread
}

SFlowStep SFlowSampleReader::next(SFlowSample* out, Error* why) {
  std::span<const uint8_t> body;
  uint32_t format = 0;
  if (left_ == 0 || !nextEntry(&rest_, &format, &body)) {
    left_ = 0;
    return SFlowStep::kEnd;
  }
  --left_;
  uint32_t count = 0;
  if (MaybeError e = checkSample(format, body, &count)) {
    setWhy(why, std::move(*e));
    return SFlowStep::kError;
  }
  out->Format = format;
  out->RecordCount = count;
  out->RecordBytes = body.subspan(sampleFixed(format));
  const uint8_t* p = body.data();
  if (format == kFlowSample) {
    const uint32_t source = word(p, 1);
    const uint32_t input = word(p, 5);
    out->Sequence = word(p, 0);
    out->SourceType = source >> kSourceTypeShift;
    out->SourceIndex = source & kSourceIndex;
    out->SamplingRate = word(p, 2);
    out->SamplePool = word(p, 3);
    out->Drops = word(p, 4);
    out->InputFormat = input >> kInterfaceFormatShift;
    out->Input = input & kInterfaceValue;
  } else if (format == kExpandedFlowSample) {
    out->Sequence = word(p, 0);
    out->SourceType = word(p, 1);
    out->SourceIndex = word(p, 2);
    out->SamplingRate = word(p, 3);
    out->SamplePool = word(p, 4);
    out->Drops = word(p, 5);
    out->InputFormat = word(p, 6);
    out->Input = word(p, 7);
  } else {
    // Counter and discarded-packet samples: only their record count was judged; their
    // records are never read.
    out->Sequence = out->SourceType = out->SourceIndex = out->SamplingRate = 0;
    out->SamplePool = out->Drops = out->InputFormat = out->Input = 0;
  }
  return SFlowStep::kItem;
}

uint32_t SFlowDatagram::agentIPv4() const { return word(Agent.data(), 0); }

Result<SFlowDatagram> decodeSFlowDatagram(std::span<const uint8_t> datagram) {
  SFlowDatagram d;
  if (datagram.size() < 4) return failure("datagram of " + num(datagram.size()) + " bytes");
  d.Version = word(datagram.data(), 0);
  if (d.Version != 5) return failure("version " + num(d.Version) + " is not 5");
  if (datagram.size() < 8) return failure("header cut short");
  d.AgentType = word(datagram.data(), 1);
  size_t address = 0;
  if (d.AgentType == kSFlowAgentIPv4) {
    address = 4;
  } else if (d.AgentType == kSFlowAgentIPv6) {
    address = 16;
  } else {
    return failure("agent address type " + num(d.AgentType) + " is not 1 or 2");
  }
  // sub-agent id, sequence number, uptime, sample count
  if (datagram.size() < 8 + address + 4 * 4) return failure("header cut short");
  d.Agent = datagram.subspan(8, address);
  const uint8_t* p = datagram.data() + 8 + address;
  d.SubAgent = word(p, 0);
  d.Sequence = word(p, 1);
  d.Uptime = word(p, 2);
  d.SampleCount = word(p, 3);
  if (d.SampleCount > kSFlowMaxListed) {
    return failure("datagram declares " + num(d.SampleCount) + " samples");
  }
  d.SampleBytes = datagram.subspan(8 + address + 4 * 4);

  // Everything the readers will hand out is checked now, with the readers' own checks, so
  // that a caller acting on the samples one by one never meets a failure halfway through.
  std::span<const uint8_t> samples = d.SampleBytes;
  std::span<const uint8_t> sample;
  uint32_t format = 0;
  for (uint32_t i = 0; i < d.SampleCount && nextEntry(&samples, &format, &sample); ++i) {
    uint32_t count = 0;
    if (MaybeError e = checkSample(format, sample, &count)) {
      return failure("sample " + num(i) + ": " + e->message);
    }
    if (format != kFlowSample && format != kExpandedFlowSample) continue;
    std::span<const uint8_t> records = sample.subspan(sampleFixed(format));
    std::span<const uint8_t> record;
    uint32_t record_format = 0;
    for (uint32_t j = 0; j < count && nextEntry(&records, &record_format, &record); ++j) {
      if (MaybeError e = checkRecord(record_format, record)) {
        return failure("sample " + num(i) + ", record " + num(j) + ": " + e->message);
      }
    }
  }
  return d;
}

}  // namespace halvex
