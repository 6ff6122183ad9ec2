/*
 * Draws one block character per value, scaled to the largest finite value. RateHistory keeps, for
 * each /24, a window of at most kSparkPoints optional rates. A kept /24 that is absent from a
 * refresh gets a gap, and a /24 whose whole window is gaps is dropped.
 */
#include "status_tool/sparkline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace halvex {

std::string sparkline(const std::vector<std::optional<double>>& values) {
  static constexpr std::array<std::string_view, 8> kBlocks = {"▁", "▂", "▃", "▄",
                                                              "▅", "▆", "▇", "█"};
  // top starts at 0, so negative or non-finite values never raise it. When no value is above 0,
  // every present value is drawn at the lowest level.
  double top = 0;
  for (const std::optional<double>& v : values) {
    if (v && std::isfinite(*v)) top = std::max(top, *v);
  }
  std::string out;
  for (const std::optional<double>& v : values) {
    if (!v) {
      out += ' ';
      continue;
    }
    size_t level = 0;
    if (top > 0 && std::isfinite(*v) && *v > 0) {
      // Round to the nearest of the eight levels; any rate above 0 shows above the floor.
      level = static_cast<size_t>(std::lround(*v / top * 7.0));
      level = std::clamp<size_t>(level, 1, 7);
    }
    // Each block is a three-byte UTF-8 sequence while a gap is one byte, so the byte length of the
    // result is not its width in columns.
    out += kBlocks[level];
  }
  return out;
}

void RateHistory::add(const std::map<std::string, double>& rates) {
  // New /24s are inserted first, so they get their first point in this same pass with no gaps
  // before it.
  for (const auto& entry : rates) points_.try_emplace(entry.first);
  for (auto it = points_.begin(); it != points_.end();) {
    std::vector<std::optional<double>>& p = it->second;
    auto r = rates.find(it->first);
    p.push_back(r == rates.end() ? std::nullopt : std::optional<double>(r->second));
    // Keeps the window at kSparkPoints by dropping the oldest point.
    if (p.size() > kSparkPoints) p.erase(p.begin());
    // A window holding only gaps is erased. This keeps the map limited to /24s reported within the
    // last kSparkPoints refreshes.
    if (std::none_of(p.begin(), p.end(), [](const auto& v) { return v.has_value(); })) {
      it = points_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string RateHistory::line(const std::string& prefix) const {
  auto it = points_.find(prefix);
  return it == points_.end() ? std::string() : sparkline(it->second);
}

}  // namespace halvex
