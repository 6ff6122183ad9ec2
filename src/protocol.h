// Category packet rates: which categories a flow's packets count in (TCP flags included),
// whether any TCP-flag category is watched, and the per-category packet-rate peaks and
// alerts. Called on the main loop by Engine::add and by the tick's walk over the tracked
// /24s; pure, no allocation beyond the status entries and alerts it appends.
#pragma once

#include <array>
#include <cstdint>

#include "categories.h"
#include "config.h"
#include "flow.h"
#include "prefix_ring.h"
#include "status.h"

namespace halvex {

// TCP flag bits that decide the flag categories; no other bit matters.
inline constexpr uint8_t kSYN = 0x02;
inline constexpr uint8_t kRST = 0x04;
inline constexpr uint8_t kACK = 0x10;

// The flow's packets per category, as exported (before sampling). The flag categories get
// at most 1 each: the flags of a multi-packet record are the union over its packets, so
// one packet with them is all that can be known.
std::array<double, kCategories> protocolCounts(const Flow& f);

// Whether syn, ack, synack or rst has a packet-rate threshold above 0 (looked up in that
// order; the first found ends the search).
bool flagThresholdsEnabled(const Config& c);

// A /24 that is not exclusive: `pps` holds its best window per category. Every category
// with a rate strictly above its current peak in ProtocolPeaks takes it (with or without a
// threshold); a category alerts when its threshold is above 0 and the rate strictly above it.
void protocolSnapshot(uint32_t key, const Window* pps,
                      const std::array<double, kCategories>& thresholds, Status* st);

}  // namespace halvex
