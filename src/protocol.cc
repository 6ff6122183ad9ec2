/*
 * Turns one flow record into per-category packet counts and, for each tracked /24, checks each
 * category's best packets-per-second window against its peak and its threshold. protocolCounts
 * feeds admission. flagThresholdsEnabled tells callers whether any TCP-flag category is watched at
 * all. protocolSnapshot runs on the tick and appends peaks and alerts to the shared Status.
 */
#include "protocol.h"

namespace halvex {

std::array<double, kCategories> protocolCounts(const Flow& f) {
  std::array<double, kCategories> out{};
  // Without a protocol there is no category to count in, so every count stays 0.
  if (!f.HasProtocol) return out;
  const double x = static_cast<double>(f.Packets);
  out[categoryOf(f.Protocol)] = x;
  // Flag categories apply only to TCP (protocol 6) with flags present; a zero-packet record has no
  // packet that could carry them.
  if (f.Protocol == 6 && f.HasTCPFlags && f.Packets != 0) {
    const uint8_t flags = f.TCPFlags;
    if ((flags & (kSYN | kACK)) == kSYN) out[kSyn] = 1;
    if ((flags & kACK) != 0) out[kAck] = 1;
    // Only a one-packet record shows SYN and ACK on the same packet.
    if (f.Packets == 1 && (flags & (kSYN | kACK)) == (kSYN | kACK)) out[kSynAck] = 1;
    if ((flags & kRST) != 0) out[kRst] = 1;
  }
  return out;
}

bool flagThresholdsEnabled(const Config& c) {
  for (int k : {kSyn, kAck, kSynAck, kRst}) {
    auto it = c.ProtocolThresholds.find(std::string(kCategoryNames[k]));
    if (it != c.ProtocolThresholds.end() && it->second > 0) return true;
  }
  return false;
}

void protocolSnapshot(uint32_t key, const Window* pps,
                      const std::array<double, kCategories>& thresholds, Status* st) {
  for (int k = 0; k < kCategories; ++k) {
    std::optional<ProtocolPeak>& peak = st->ProtocolPeaks[k];
    // An absent peak compares as 0, so a zero rate never creates a peak entry.
    if (pps[k].Value > (peak ? peak->PPS : 0.0)) {
      peak = ProtocolPeak{key, pps[k].Value, pps[k].EndMS};
    }
    const double threshold = thresholds[k];
    if (threshold > 0 && pps[k].Value > threshold) {
      st->Alerts.push_back(Alert{.Category = kCategoryNames[k],
                                 .Threshold = threshold,
                                 .Prefix = key,
                                 .PPS = pps[k].Value,
                                 .WindowEnd = pps[k].EndMS});
    }
  }
}

}  // namespace halvex
