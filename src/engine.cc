#include "engine.h"

#include <utility>

#include "absl/strings/string_view.h"
#include "decoders/netflow_decoder.h"
#include "hash.h"
#include "netflow.h"

namespace halvex {

Engine::Engine(const Config& c, Platform p)
    : C(c),
      P(std::move(p)),
      EchoProtocolThresholdsBPS(std::make_shared<const ThresholdTable>(c.ProtocolThresholdsBPS)),
      EchoPrefixThresholdsBPS(std::make_shared<const ThresholdTable>(c.PrefixThresholdsBPS)),
      EchoProtocolThresholds(std::make_shared<const ThresholdTable>(c.ProtocolThresholds)) {
  Seed = P.Seed != 0 ? P.Seed : 0x9E3779B97F4A7C15ull;
  Started = P.WallMS();
  Dynamic = !C.AllowedPath.empty();
  initAccounting();
}

std::unique_ptr<Engine> New(const Config& c, Platform p) {
  return std::make_unique<Engine>(c, std::move(p));
}

namespace {

// Shorter datagrams are not hashed: no NetFlow or IPFIX header is this small.
constexpr size_t kMinDatagram = 16;
// Only the low 14 bits of the v5 sampling field are the interval; the top two are the mode.
constexpr uint16_t kV5SamplingInterval = 0x3FFF;

void decodeV5Datagram(Engine& e, std::span<const uint8_t> data, int64_t at) {
  // The datagram is exactly a header and `count` records; anything else is damaged or
  // truncated, and none of it is used.
  if (data.size() < kV5Header) return e.decodeError(at);
  const size_t count = (size_t{data[2]} << 8) | data[3];
  if (data.size() != kV5Header + kV5Record * count) return e.decodeError(at);
  Result<V5Packet> v = decodeV5(data);
  if (!v.ok()) return e.decodeError(at);
  const V5Packet& p = v.value();
  e.sampling(p.Header.Sampling & kV5SamplingInterval, at);
  // The flows go to the accounting a batch at a time (a usual datagram's 30 in one).
  FlowBatch flows(e, at);
  for (size_t i = 0; i < p.Header.Count; ++i) flows.push(v5Flow(p.Header, p.record(i)));
}

}  // namespace

void Engine::decode(std::span<const uint8_t> data, std::string_view source, int64_t at) {
  if (data.size() >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 5) {
    return decodeSFlow(data, source, at);
  }
  Counts.Datagrams++;
  LastPacket = at;

  // The exporter exists before anything in the datagram is trusted, so even a source that
  // sends only garbage is known. The key string is built once, at the first datagram.
  // (absl's own string_view is what its string hash takes for a lookup without a copy.)
  auto it = Exporters.find(absl::string_view(source.data(), source.size()));
  if (it == Exporters.end()) {
    it = Exporters.try_emplace(std::string(source), std::make_unique<Exporter>(&P.MonotonicNS))
             .first;
  }
  Exporter& x = *it->second;

  if (data.size() < kMinDatagram) return decodeError(at);

  // Stored before the version is looked at: a malformed datagram sent twice is one decode
  // error and one duplicate.
  if (repeated(x, hash64(data, Seed), at)) {
    Counts.Duplicates++;
    return;
  }

  const uint16_t version = static_cast<uint16_t>((data[0] << 8) | data[1]);
  switch (version) {
    case 5:
      return decodeV5Datagram(*this, data, at);
    case 9:
    case 10:
      return decodeV9Ipfix(*this, x, data, version, at);
    default:
      return decodeError(at);
  }
}

void Engine::sampling(uint64_t interval, int64_t now) {
  if (interval == 0) return;
  // One value for all exporters: the last stated interval wins.
  Counts.ObservedSampling = interval;
  // A multiplier of 0 or 1 means none was configured; a stated interval is then only shown.
  if (C.Sampling > 1 && interval != C.Sampling) {
    Counts.SamplingMismatch++;
    issue(now);
  }
}

}  // namespace halvex
