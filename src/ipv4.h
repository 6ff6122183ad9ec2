// Strict IPv4 text: dotted quads and prefixes as operators write them in the
// configuration and the allowed-networks file, and the /24 text of the status document.
// Pure functions; no inet_aton (which takes octal, hex and short forms).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace halvex {

// Exactly four decimal fields 0-255, no leading zeros, no blanks, nothing else.
// a.b.c.d -> a*2^24 + b*2^16 + c*2^8 + d.
std::optional<uint32_t> parseIPv4(std::string_view text);

struct IPv4Prefix {
  uint32_t Addr = 0;  // masked to Len
  int Len = 0;        // 0..32
  bool operator==(const IPv4Prefix&) const = default;
};

// A canonical IPv4 prefix: strict address, '/', a decimal length 0-32 without sign or
// leading zeros, and no address bits set beyond the length. nullopt otherwise.
std::optional<IPv4Prefix> parseCanonicalPrefix(std::string_view text);

// Rule for exporter entries: an IPv4 dotted quad (strict) or an IPv6 address in text
// form (inet_pton's; an IPv4-mapped form such as ::ffff:192.0.2.1 is an IPv6 address, a
// zone suffix is not accepted). The error names the rejected text:
// `exporter "192.0.2.300": not an IP address`.
MaybeError parseIPAddress(std::string_view text);

inline constexpr uint32_t kMask24 = 0xFFFFFF00u;
inline constexpr uint32_t prefixMask(int len) {
  return len <= 0 ? 0u : (len >= 32 ? 0xFFFFFFFFu : ~((uint32_t{1} << (32 - len)) - 1));
}

// "a.b.c.0/24" of a /24 key (its low 8 bits are ignored), written into `out` (at least
// kMaxPrefixText bytes) and followed by a NUL; returns the length without the NUL. No
// allocation: the status document writes one per tracked /24 per tick.
inline constexpr size_t kMaxPrefixText = 18;  // "255.255.255.0/24"
size_t formatPrefix24(uint32_t key, char* out);
std::string address(uint32_t key);  // the same text as a string

// "a.b.c.d" into `out` (at least 16 bytes) followed by a NUL; returns the length without
// the NUL. No allocation.
size_t formatIPv4(uint32_t addr, char* out);

}  // namespace halvex
