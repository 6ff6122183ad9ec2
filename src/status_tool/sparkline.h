// Sparklines for --watch: a short history of each busy /24's peak rate, kept from the
// documents halvex-status has read, drawn with the block characters ▁▂▃▄▅▆▇█. Pure; the
// watch loop feeds it one document's rates per refresh.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvex {

inline constexpr size_t kSparkPoints = 40;  // 40 s at one refresh a second

// One block per value, oldest first, scaled so that the largest value in `values` is █
// and 0 is ▁ (all ▁ when every value is 0; any value above 0 is at least ▂); an absent value (the
// document did not report that /24) is a blank.
std::string sparkline(const std::vector<std::optional<double>>& values);

// The last kSparkPoints rates of each /24 shown. Bounded: only the /24s given to add() are
// kept, and a /24 none of whose last kSparkPoints refreshes reported it is forgotten.
class RateHistory {
 public:
  // One refresh: the rate of every /24 shown now. Every /24 already kept and not in
  // `rates` gets a gap.
  void add(const std::map<std::string, double>& rates);
  // The /24's history as a sparkline, or "" when it has none.
  std::string line(const std::string& prefix) const;
  size_t size() const { return points_.size(); }

 private:
  std::map<std::string, std::vector<std::optional<double>>> points_;
};

}  // namespace halvex
