#include "bandwidth.h"

#include <charconv>

#include "ipv4.h"

namespace halvex {

std::optional<uint32_t> exclusiveKey(std::string_view text) {
  // Read three numbers loosely, then demand that the key's own text is the input: that
  // one comparison refuses every spelling but the canonical one.
  uint32_t key = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    unsigned octet = 0;
    auto [next, ec] = std::from_chars(p, end, octet);
    if (ec != std::errc() || octet > 255 || next == end || *next != '.') return std::nullopt;
    key = key << 8 | octet;
    p = next + 1;
  }
  key <<= 8;
  char buf[kMaxPrefixText + 1];
  const size_t len = formatPrefix24(key, buf);
  if (std::string_view(buf, len) != text) return std::nullopt;
  return key;
}

void bandwidthSnapshot(uint32_t key, const Window& bps, double threshold, Status* st) {
  st->BandwidthPeaks.push_back({key, BandwidthPeak{bps.Value, bps.EndMS}});
  if (bps.Value >= threshold) {
    st->Alerts.push_back(Alert{.BPS = bps.Value,
                               .ThresholdBPS = threshold,
                               .Category = kCategoryBandwidth,
                               .Prefix = key,
                               .WindowEnd = bps.EndMS});
  }
}

}  // namespace halvex
