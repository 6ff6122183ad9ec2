#include "allowed.h"

#include <string>
#include <utility>

#include "engine.h"
#include "json.h"

namespace halvex {

void staticAllowed(const Config& c, std::vector<IPv4Prefix>* nets,
                   absl::flat_hash_set<uint32_t>* exact24, std::vector<IPv4Prefix>* wide) {
  for (const std::string& text : c.Networks) {
    std::optional<IPv4Prefix> p = parseCanonicalPrefix(text);
    if (!p) continue;
    nets->push_back(*p);
    if (p->Len == 24) {
      exact24->insert(p->Addr);
    } else {
      wide->push_back(*p);
    }
  }
}

Result<std::vector<IPv4Prefix>> parseAllowedNetworks(std::string_view text) {
  Result<std::vector<std::string>> entries = parseStringArray(text);
  if (!entries.ok()) return entries.error();
  if (entries.value().empty()) return Error{"no networks"};
  std::vector<IPv4Prefix> nets;
  absl::flat_hash_set<uint32_t> seen;
  for (const std::string& entry : entries.value()) {
    std::optional<IPv4Prefix> p = parseCanonicalPrefix(entry);
    if (!p || p->Len != 24) return Error{"\"" + entry + "\": not a canonical IPv4 /24"};
    if (!seen.insert(p->Addr).second) continue;
    nets.push_back(*p);
  }
  return nets;
}

bool Engine::allowed(uint32_t dst) const {
  if (Exact24.contains(dst & kMask24)) return true;
  if (Dynamic) return false;
  for (const IPv4Prefix& n : Plan.WideNets) {
    if ((dst & prefixMask(n.Len)) == n.Addr) return true;
  }
  return false;
}

// GCC takes a function that only prefetches for one without effects, and drops calls to
// it: the set's prefetch, when not inlined, and this one. So the set's prefetch is inlined
// here down to its prefetch instructions (flatten), and callers may not look inside this
// one (noipa).
[[gnu::noipa, gnu::flatten]] void Engine::prefetchAllowed(std::span<const Flow> flows) const {
  if (Exact24.empty()) return;
  for (const Flow& f : flows) Exact24.prefetch(f.Dst & kMask24);
}

void Engine::reloadAllowed(int64_t now) {
  if (!Dynamic) return;
  // A file that cannot be used leaves no network allowed: admitting traffic toward a set
  // the operator no longer vouches for would be worse than admitting none.
  Result<std::string> text = P.ReadFile(C.AllowedPath);
  Result<std::vector<IPv4Prefix>> nets = text.ok() ? parseAllowedNetworks(text.value())
                                                   : Result<std::vector<IPv4Prefix>>(text.error());
  if (!nets.ok()) {
    Nets.clear();
    Exact24 = absl::flat_hash_set<uint32_t>();
    issue(now);
    return;
  }
  absl::flat_hash_set<uint32_t> exact24;
  exact24.reserve(nets.value().size());
  for (const IPv4Prefix& n : nets.value()) exact24.insert(n.Addr);
  Nets = std::move(nets.value());
  Exact24 = std::move(exact24);
}

}  // namespace halvex
