// The seeded 64-bit hash of a byte string that duplicate suppression keys on. Pure; any
// thread. Hash values never leave the process, so only their spread matters, and the
// per-process seed keeps an outsider from steering datagrams into one ring slot.
#pragma once

#include <cstdint>
#include <span>

namespace halvex {

uint64_t hash64(std::span<const uint8_t> bytes, uint64_t seed);

}  // namespace halvex
