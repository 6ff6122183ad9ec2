// Bit rates: the total and per-category bit-rate thresholds, the per-flow category octets
// that admission spreads for them, and the peak bit-rate search. Called on the main loop
// by Engine::add (protocolOctets) and by the tick's walk over the tracked /24s (the
// evaluations); pure, no allocation beyond the status entries and alerts it appends.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "categories.h"
#include "flow.h"
#include "prefix_ring.h"
#include "status.h"

namespace halvex {

inline constexpr std::string_view kCategoryTotal = "total";

// The flow's octets, as exported, in its protocol's category (TCP counts as tcp, never as
// a flag category); all zero unless both protocol and octets are present.
std::array<double, kCategories> protocolOctets(const Flow& f);

// Bits per second of an octet window: eight times its sum. Scaling by 8 is exact and keeps
// the order of any two sums, so scaling the best window equals picking the best of the
// scaled windows.
constexpr Window bitRate(const Window& octets) { return {octets.Value * 8, octets.EndMS}; }

// The best one-second bit rate of a tracked /24 (the record `slot` of `t`), over all its
// octets (index < 0) or one category's (index 0..9), with the look-back of max_age_ms.
// Values the plan does not store read as no traffic: {0, 0}.
Window byteWindow(const AccountingPlan& plan, const PrefixTable& t, uint32_t slot, int64_t now,
                  int64_t max_age_ms, int index);

// A /24 that is not exclusive, against threshold_bps: records its peak in BandwidthPeaks
// (also when 0) and alerts when bps >= threshold.
void totalBandwidthSnapshot(uint32_t key, const Window& bps, double threshold, Status* st);

// A /24 that is not exclusive, per category with a bit-rate threshold, in category order:
// `octets` holds the /24's best octet window of every channel of `plan`. Raises a
// category's peak in ProtocolBandwidthPeaks only with a strictly greater rate and alerts
// when the rate is >= the threshold.
void protocolBandwidthSnapshot(uint32_t key, const AccountingPlan& plan, const Window* octets,
                               Status* st);

}  // namespace halvex
