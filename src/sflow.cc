#include "sflow.h"

#include <cstring>
#include <optional>
#include <string>

#include "absl/strings/string_view.h"
#include "engine.h"
#include "hash.h"
#include "ipv4.h"

namespace halvex {
namespace {

constexpr std::string_view kKeyPrefix = "sflow:";
constexpr size_t kSampleCountOffset = kSFlowHeaderV4 - 4;  // 24
constexpr size_t kAgentTypeOffset = 4;

constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeVlan = 0x8100;  // IEEE 802.1Q
constexpr uint16_t kEtherTypeQinQ = 0x88A8;  // IEEE 802.1ad
constexpr size_t kEthernetHeader = 6 + 6 + 2;
constexpr size_t kVlanTag = 2 + 2;
constexpr int kMaxVlanTags = 2;
constexpr size_t kIPv4MinHeader = 20;
constexpr uint16_t kFragmentOffset = 0x1FFF;
constexpr size_t kTCPFlagsOffset = 13;  // in the TCP header
constexpr uint8_t kTCP = 6;
// A sampled packet is one packet, seen at most a second before its datagram left.
constexpr int64_t kSampleSpanMS = 1000;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The checks that need no decoder: an IPv4 agent, at most 1000 samples, and samples that
// fill the datagram exactly. Sizes are 64-bit and a sample length 32-bit, so the walk's
// sums cannot wrap.
bool framed(std::span<const uint8_t> data) {
  if (data.size() < kSFlowHeaderV4) return false;
  if (be32(&data[kAgentTypeOffset]) != kSFlowAgentIPv4) return false;
  const uint32_t samples = be32(&data[kSampleCountOffset]);
  if (samples > kSFlowMaxListed) return false;
  size_t p = kSFlowHeaderV4;
  for (uint32_t i = 0; i < samples; ++i) {
    if (data.size() - p < kSFlowEntryHeader) return false;
    const uint64_t length = be32(&data[p + 4]);
    if (length > data.size() - p - kSFlowEntryHeader) return false;
    p += kSFlowEntryHeader + length;
  }
  return p == data.size();
}

uint64_t agentKey(uint32_t sub_agent) { return uint64_t{sub_agent} << 32; }
uint64_t sourceKey(uint32_t sub_agent, uint32_t source_index) {
  return uint64_t{sub_agent} << 32 | (source_index | kSFlowSourceBit);
}

}  // namespace

bool sampledIPv4(uint32_t protocol, std::span<const uint8_t> header, Flow* out) {
  size_t pos = 0;
  if (protocol == kHeaderEthernet) {
    if (header.size() < kEthernetHeader) return false;
    uint16_t type = be16(&header[12]);
    pos = kEthernetHeader;
    for (int tags = 0; type == kEtherTypeVlan || type == kEtherTypeQinQ; ++tags) {
      if (tags == kMaxVlanTags || header.size() - pos < kVlanTag) return false;
      type = be16(&header[pos + 2]);
      pos += kVlanTag;
    }
    if (type != kEtherTypeIPv4) return false;
  } else if (protocol != kHeaderIPv4) {
    return false;
  }
  const std::span<const uint8_t> ip = header.subspan(pos);
  const size_t n = ip.size();
  if (n < kIPv4MinHeader || (ip[0] >> 4) != 4) return false;
  const size_t h = size_t{ip[0] & 0x0Fu} * 4;
  const uint16_t total = be16(&ip[2]);
  // The total length is not held against n: sampled headers are cut short by design.
  if (h < kIPv4MinHeader || h > n || total < h) return false;
  *out = Flow{};
  out->Dst = be32(&ip[16]);
  out->Octets = total;
  out->HasOctets = true;
  out->Protocol = ip[9];
  out->HasProtocol = true;
  out->HasTCPFlags = true;
  out->Packets = 1;
  // Only the first fragment carries the TCP header; a later one has no flags to give.
  if (out->Protocol == kTCP && (be16(&ip[6]) & kFragmentOffset) == 0) {
    if (n < h + kTCPFlagsOffset + 1) {
      out->HasTCPFlags = false;
    } else {
      out->TCPFlags = ip[h + kTCPFlagsOffset];
    }
  }
  return true;
}

void Engine::decodeSFlow(std::span<const uint8_t> data, std::string_view source, int64_t at) {
  Counts.Datagrams++;
  LastPacket = at;
  if (!framed(data)) return decodeError(at);

  // "sflow:" + the source: an address that sends NetFlow too has a second, separate
  // exporter. The key is put together on the stack so that a lookup allocates nothing.
  char buf[64];
  auto it = Exporters.end();
  if (kKeyPrefix.size() + source.size() <= sizeof buf) {
    std::memcpy(buf, kKeyPrefix.data(), kKeyPrefix.size());
    std::memcpy(buf + kKeyPrefix.size(), source.data(), source.size());
    it = Exporters.find(absl::string_view(buf, kKeyPrefix.size() + source.size()));
  } else {
    it = Exporters.find(std::string(kKeyPrefix) + std::string(source));
  }
  if (it == Exporters.end()) {
    it = Exporters
             .try_emplace(std::string(kKeyPrefix) + std::string(source),
                          std::make_unique<Exporter>(&P.MonotonicNS))
             .first;
  }
  Exporter& x = *it->second;

  // Before decoding, so that a repeat costs no decoder work; a datagram that fails below
  // and arrives again within 10 s is a duplicate the second time.
  if (repeated(x, hash64(data, Seed), at)) {
    Counts.Duplicates++;
    return;
  }

  Result<SFlowDatagram> decoded = decodeSFlowDatagram(data);
  if (!decoded.ok()) return decodeError(at);
  const SFlowDatagram& d = decoded.value();
  // An agent speaks only for itself: its address must be the sender, so that one agent
  // cannot feed or disturb another's sequence state. The decoder refused any version but 5
  // and framed() any agent address but IPv4.
  const std::optional<uint32_t> sender = parseIPv4(source);
  if (!sender || *sender != d.agentIPv4()) {
    return decodeError(at);
  }

  auto agent = x.Domains.find(agentKey(d.SubAgent));
  if (agent == x.Domains.end()) {
    if (x.Domains.size() >= kSFlowMaxTracked) {
      Counts.Capacity++;
      issue(at);
      return;
    }
    agent = x.Domains.try_emplace(agentKey(d.SubAgent)).first;
  } else if (d.Uptime < agent->second.Uptime) {
    // The agent restarted: its sequence starts again, so there is nothing to compare.
    issue(at);
  } else if (d.Sequence != agent->second.Seq + 1) {
    // One per datagram, whatever the size of the gap: sFlow numbers datagrams, and what a
    // lost one held is unknown.
    Counts.SequenceGaps++;
    issue(at);
    // Wrapping: the signed difference says whether this one is a repeat or older.
    if (static_cast<int32_t>(d.Sequence - agent->second.Seq) <= 0) {
      Counts.Reordered++;
      return;
    }
  }
  agent->second = Domain{.Seq = d.Sequence, .Uptime = d.Uptime, .Export = 0, .Init = true};

  SFlowSampleReader samples = d.samples();
  FlowBatch flows(*this, at);
  SFlowSample s;
  while (samples.next(&s) == SFlowStep::kItem) {
    if (s.Format != kFlowSample && s.Format != kExpandedFlowSample) continue;
    // A packet that was discarded, or sent to several interfaces, was not taken on one
    // input interface.
    if (s.InputFormat != 0) continue;
    const uint64_t key = sourceKey(d.SubAgent, s.SourceIndex);
    auto src = x.Domains.find(key);
    if (src == x.Domains.end()) {
      if (x.Domains.size() >= kSFlowMaxTracked) {
        Counts.Capacity++;
        issue(at);
        continue;
      }
      src = x.Domains.try_emplace(key).first;
    } else if (src->second.Seq != s.Drops) {
      // The agent lost samples it should have taken: the traffic it reports is short.
      issue(at);
    }
    src->second = Domain{.Seq = s.Drops, .Uptime = 0, .Export = 0, .Init = true};
    sflowRecords(s.records(), s.SamplingRate, s.Input, s.SourceType, s.SourceIndex, at, flows);
  }
}

void Engine::sflowRecords(SFlowRecordReader records, uint32_t rate, uint32_t input,
                          uint32_t source_type, uint32_t source_index, int64_t at,
                          FlowBatch& flows) {
  // Only samples taken where the traffic came in (source type 0, an interface index, on
  // the input interface itself) count: egress sampling would count a packet twice.
  if (source_type != 0 || source_index != input || input == 0) {
    Counts.Filtered++;
    return;
  }
  if (rate == 0 || rate > kSFlowMaxSamplingRate) {
    Counts.SamplingMismatch++;
    issue(at);
    return;
  }
  Counts.ObservedSampling = rate;

  Flow f;
  bool usable = false;
  SFlowRecord r;
  // The first usable record speaks for the sample; every later one is ignored.
  while (!usable && records.next(&r) == SFlowStep::kItem) {
    if (r.Format == kSampledIPv4) {
      const SFlowRecord::IPv4& v = r.SampledIPv4;
      if (v.Length < kIPv4MinHeader || v.Protocol > 255 || v.TCPFlags > 255) continue;
      f.Dst = v.Dst;
      f.Octets = v.Length;
      f.HasOctets = true;
      f.Protocol = static_cast<uint8_t>(v.Protocol);
      f.HasProtocol = true;
      f.TCPFlags = static_cast<uint8_t>(v.TCPFlags);
      f.HasTCPFlags = true;
      usable = true;
    } else if (r.Format == kSampledHeader) {
      usable = sampledIPv4(r.SampledHeader.Protocol, r.SampledHeader.Bytes, &f);
    }
  }
  if (!usable) {
    Counts.Filtered++;
    return;
  }
  f.Sampling = rate;
  f.Packets = 1;
  f.Start = at - kSampleSpanMS;
  f.End = at;
  f.HasTime = true;
  f.Ingress = input;
  f.Direction = 0;
  flows.push(f);
}

}  // namespace halvex
