/*
 * Derives bit rates from octet counts. Per-flow octets go into the protocol's category. byteWindow
 * reads a /24's best one-second octet window from the channel the AccountingPlan assigns. The two
 * snapshots turn those windows into peaks and alerts in the tick's Status.
 */
#include "protocol_bandwidth.h"

#include "bandwidth.h"

namespace halvex {

std::array<double, kCategories> protocolOctets(const Flow& f) {
  std::array<double, kCategories> out{};
  if (f.HasProtocol && f.HasOctets) out[categoryOf(f.Protocol)] = static_cast<double>(f.Octets);
  return out;
}

Window byteWindow(const AccountingPlan& plan, const PrefixTable& t, uint32_t slot, int64_t now,
                  int64_t max_age_ms, int index) {
  int channel = plan.OctetsChannel;
  // A non-negative index selects a category's channel; an index at or past kCategories maps to -1,
  // which, like a channel the plan does not store, returns an empty Window.
  if (index >= 0) channel = index < kCategories ? plan.ProtocolOctetsChannel[index] : -1;
  if (channel < 0) return Window{};
  Window w;
  t.peaks(slot, now, windowCount(max_age_ms), channel, 1, &w);
  return bitRate(w);
}

void totalBandwidthSnapshot(uint32_t key, const Window& bps, double threshold, Status* st) {
  recordBandwidth(key, bps, threshold, kCategoryTotal, st);
}

void protocolBandwidthSnapshot(uint32_t key, const AccountingPlan& plan, const Window* octets,
                               Status* st) {
  for (int k = 0; k < kCategories; ++k) {
    const double threshold = plan.ProtocolThresholdsBPS[k];
    // Categories without a positive threshold, or whose octets the plan does not keep, get neither
    // peak nor alert; the negated test also skips a NaN threshold.
    if (!(threshold > 0) || plan.ProtocolOctetsChannel[k] < 0) continue;
    const Window bps = bitRate(octets[plan.ProtocolOctetsChannel[k]]);
    std::optional<BandwidthPeak>& peak = st->ProtocolBandwidthPeaks[k];
    if (bps.Value > (peak ? peak->BPS : 0.0)) peak = BandwidthPeak{bps.Value, bps.EndMS};
    // This uses >=, unlike protocolSnapshot's strict >, so a rate exactly equal to the threshold
    // alerts.
    if (bps.Value >= threshold) {
      st->Alerts.push_back(Alert{.BPS = bps.Value,
                                 .ThresholdBPS = threshold,
                                 .Category = kCategoryNames[k],
                                 .Prefix = key,
                                 .WindowEnd = bps.EndMS});
    }
  }
}

}  // namespace halvex
