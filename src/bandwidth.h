// Exclusive /24 bit-rate thresholds: a /24 named in prefix_thresholds_bps is judged by its
// own bit-rate threshold alone. Called on the main loop by the Engine, when it builds its
// accounting plan and on every tick's walk over the tracked /24s; pure, no allocation
// beyond the status entries and alerts it appends.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "prefix_ring.h"
#include "status.h"

namespace halvex {

inline constexpr std::string_view kCategoryBandwidth = "bandwidth";

// The /24 key whose text ("a.b.c.0/24") is exactly `text`, or nullopt. The table is keyed
// by that text, so a key written any other way (a leading zero, host bits, another length)
// names no /24 at all.
std::optional<uint32_t> exclusiveKey(std::string_view text);

// An exclusive /24 at one tick: `bps` is its best one-second bit-rate window. Records the
// /24's peak in BandwidthPeaks (also when it is 0) and alerts when bps >= threshold.
void bandwidthSnapshot(uint32_t key, const Window& bps, double threshold, Status* st);

// What an exclusive and a total bit-rate evaluation share: the /24's peak goes into
// BandwidthPeaks (also when it is 0), and bps >= threshold appends an alert of `category`.
void recordBandwidth(uint32_t key, const Window& bps, double threshold,
                     std::string_view category, Status* st);

}  // namespace halvex
