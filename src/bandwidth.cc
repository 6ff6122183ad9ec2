/*
 * Parses exclusive /24 keys and records each /24's bit-rate peak, alerting when the peak reaches
 * its threshold.
 */
#include "bandwidth.h"

#include "ipv4.h"

namespace halvex {

std::optional<uint32_t> exclusiveKey(std::string_view text) {
  // The canonical /24 text is exactly what the strict prefix parser accepts at length 24.
  std::optional<IPv4Prefix> p = parseCanonicalPrefix(text);
  if (!p || p->Len != 24) return std::nullopt;
  return p->Addr;
}

void recordBandwidth(uint32_t key, const Window& bps, double threshold,
                     std::string_view category, Status* st) {
  // The peak is appended on every call, before the threshold test, so a /24 below threshold still
  // gets a BandwidthPeaks entry.
  st->BandwidthPeaks.push_back({key, BandwidthPeak{bps.Value, bps.EndMS}});
  // Equality alerts: a 1000 bps peak against a 1000 bps threshold appends an Alert.
  if (bps.Value >= threshold) {
    st->Alerts.push_back(Alert{.BPS = bps.Value,
                               .ThresholdBPS = threshold,
                               .Category = category,
                               .Prefix = key,
                               .WindowEnd = bps.EndMS});
  }
}

void bandwidthSnapshot(uint32_t key, const Window& bps, double threshold, Status* st) {
  recordBandwidth(key, bps, threshold, kCategoryBandwidth, st);
}

}  // namespace halvex
