/*
 * Hashes a byte span with seeded 64-bit XXH3 in one call.
 */
#include "hash.h"

#include <xxhash.h>

namespace halvex {

uint64_t hash64(std::span<const uint8_t> bytes, uint64_t seed) {
  return XXH3_64bits_withSeed(bytes.data(), bytes.size(), seed);
}

}  // namespace halvex
