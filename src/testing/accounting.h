// Test-only helpers for the accounting tests: a small configuration, flows built from a
// few fields, and direct access to a tracked /24's buckets.
#pragma once

#include <cstdint>
#include <memory>

#include "engine.h"
#include "testing/fake_platform.h"

namespace halvex::testing_accounting {

// A tick time on an epoch boundary: epoch kE0 starts at kT0.
inline constexpr int64_t kT0 = 1'700'000'000'000;
inline constexpr int64_t kE0 = kT0 / 250;

// a.b.c.d as a 32-bit address.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// The simplest valid configuration: a total packet-rate threshold, room for 16 /24s.
inline Config baseConfig() {
  Config c;
  c.Threshold = 1000;
  c.MaxPrefixes = 16;
  c.MaxAgeMS = 4000;
  c.MaxDurationMS = 4000;
  c.Sampling = 1;
  c.DirectionConfirmed = true;
  return c;
}

// An engine whose allowed networks are set directly (the /24s of `allowed`), so that
// admission tests do not depend on the network text parser.
inline std::unique_ptr<Engine> engineAllowing(const Config& c, FakePlatform& fake,
                                              std::initializer_list<uint32_t> allowed) {
  std::unique_ptr<Engine> e = New(c, fake.platform());
  for (uint32_t a : allowed) {
    e->Nets.push_back(IPv4Prefix{a & kMask24, 24});
    e->Exact24.insert(a & kMask24);
  }
  return e;
}

// A one-second flow of `packets` packets toward `dst`, ending at `end`, with times,
// octets (100 per packet) and protocol UDP.
inline Flow flowTo(uint32_t dst, int64_t end, uint64_t packets) {
  Flow f;
  f.Dst = dst;
  f.Packets = packets;
  f.Octets = packets * 100;
  f.HasOctets = true;
  f.Protocol = 17;
  f.HasProtocol = true;
  f.Start = end - 1000;
  f.End = end;
  f.HasTime = true;
  return f;
}

// The bucket values of `dst`'s /24 for `epoch`, or nullptr when the /24 is not tracked or
// the bucket holds nothing for that epoch.
inline const double* bucket(const Engine& e, uint32_t dst, int64_t epoch) {
  const uint32_t slot = e.Prefixes.find(dst & kMask24);
  if (slot == PrefixTable::kNone) return nullptr;
  return e.Prefixes.read(slot, epoch);
}

}  // namespace halvex::testing_accounting
