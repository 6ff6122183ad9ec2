#include "engine.h"

#include <utility>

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

// Placeholders until the decoding work lands.
void Engine::decode(std::span<const uint8_t>, std::string_view, int64_t at) {
  Counts.Datagrams++;
  LastPacket = at;
}
void Engine::decodeSFlow(std::span<const uint8_t>, std::string_view, int64_t) {}
void Engine::sampling(uint64_t, int64_t) {}

}  // namespace halvex
