#include "engine.h"

namespace halvex {

// Placeholders until the accounting work lands.
void Engine::initAccounting() {}
void Engine::add(int64_t, const Flow&) { Counts.Records++; }
bool Engine::flagThresholdsEnabled() const { return false; }
bool Engine::allowed(uint32_t) const { return false; }
void Engine::reloadAllowed(int64_t) {}
void Engine::walkPrefixes(int64_t, Status*) {}

}  // namespace halvex
