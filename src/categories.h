// The ten traffic categories, in the fixed order every per-category vector uses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace halvex {

inline constexpr int kCategories = 10;
inline constexpr std::array<std::string_view, kCategories> kCategoryNames = {
    "udp", "tcp", "syn", "ack", "synack", "rst", "icmp", "gre", "ipip", "other"};

enum Category : int {
  kUdp = 0, kTcp = 1, kSyn = 2, kAck = 3, kSynAck = 4, kRst = 5,
  kIcmp = 6, kGre = 7, kIpip = 8, kOther = 9,
};

// The category an IP protocol number's packets and octets are counted in.
constexpr Category categoryOf(uint8_t protocol) {
  switch (protocol) {
    case 17: return kUdp;
    case 6: return kTcp;
    case 1: return kIcmp;
    case 47: return kGre;
    case 4: return kIpip;
    default: return kOther;
  }
}

// The six categories that may carry a bit-rate threshold.
constexpr bool isIPProtocolCategory(int k) { return k == kUdp || k == kTcp || k >= kIcmp; }

// Index of a category name (exact, letter case included), or nullopt.
constexpr std::optional<int> categoryIndex(std::string_view name) {
  for (int k = 0; k < kCategories; ++k) {
    if (kCategoryNames[k] == name) return k;
  }
  return std::nullopt;
}

}  // namespace halvex
