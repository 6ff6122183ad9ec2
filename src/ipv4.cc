#include "ipv4.h"

#include <cstdio>

namespace halvex {

// Placeholders until the strict parsers land.
std::optional<uint32_t> parseIPv4(std::string_view) { return std::nullopt; }
std::optional<IPv4Prefix> parseCanonicalPrefix(std::string_view) { return std::nullopt; }
MaybeError parseIPAddress(std::string_view) { return std::nullopt; }

size_t formatIPv4(uint32_t a, char* out) {
  return static_cast<size_t>(std::snprintf(out, 16, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255,
                                           (a >> 8) & 255, a & 255));
}
size_t formatPrefix24(uint32_t key, char* out) {
  return static_cast<size_t>(std::snprintf(out, kMaxPrefixText + 1, "%u.%u.%u.0/24", key >> 24,
                                           (key >> 16) & 255, (key >> 8) & 255));
}
std::string address(uint32_t key) {
  char buf[kMaxPrefixText + 1];
  return std::string(buf, formatPrefix24(key, buf));
}

}  // namespace halvex
