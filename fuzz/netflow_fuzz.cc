// Hands a short conversation of NetFlow v9 / IPFIX datagrams to one fresh Engine, so that
// templates learnt from one datagram decode the data of the next, domains follow their
// sequence numbers, restarts purge templates and withdrawals delete them.
//
// Input: chunks of [control byte][16-bit big-endian length][that many bytes]; the last
// chunk takes what is left. Control bit 0 picks one of two exporters, bit 1 moves the
// monotonic clock past a template's 30-minute life, bits 2-3 move the arrival time (so a
// repeat is sometimes a duplicate, sometimes not). Bit 7 of the first control turns on
// v9_separate_template_sequence. Each input gets its own Engine, so any finding replays
// from its file alone.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "engine.h"
#include "netflow.h"
#include "testing/fake_platform.h"

namespace {

constexpr int64_t kT0 = 1'700'000'000'000;
constexpr int64_t kLapseNS = 31LL * 60 * 1'000'000'000;
constexpr int64_t kSteps[] = {0, 1, 5'000, 20'000};

halvex::Config config(bool separate) {
  halvex::Config c;
  c.Threshold = 1000;
  c.Networks = {"192.0.2.0/24", "10.0.0.0/8"};
  c.Sampling = 100;
  c.MaxPrefixes = 1000;
  c.MaxAgeMS = 4000;
  c.MaxDurationMS = 4000;
  c.SeparateV9TemplateSequence = separate;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kSources[] = {"192.0.2.1", "2001:db8::1"};
  halvex::FakePlatform fake;
  std::unique_ptr<halvex::Engine> e = halvex::New(config((data[0] & 0x80) != 0), fake.platform());
  int64_t at = kT0;
  size_t i = 0;
  while (i < size) {
    const uint8_t control = data[i++];
    size_t n = size - i;
    if (n >= 2) {
      n = std::min<size_t>((size_t{data[i]} << 8) | data[i + 1], n - 2);
      i += 2;
    }
    if (control & 0x02) fake.monotonic_ns += kLapseNS;
    at += kSteps[(control >> 2) & 0x03];
    e->decode(std::span<const uint8_t>(data + i, n), kSources[control & 0x01], at);
    i += n;
  }
  for (const auto& [source, x] : e->Exporters) {
    if (x->Domains.size() > halvex::kMaxDomains || x->Templates.size() > halvex::kMaxTemplates ||
        x->Templates.fields() > halvex::kMaxTemplateFields) {
      __builtin_trap();
    }
  }
  (void)e->snapshot(at);
  return 0;
}
