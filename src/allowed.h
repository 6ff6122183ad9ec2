// Allowed destination networks: the protected networks a flow must be headed for to be
// accounted. Static mode takes them from the configuration's allowed_networks, once, when
// the Engine is made; dynamic mode (allowed_networks_path set) re-reads a file holding a
// JSON array of /24 texts whenever the main loop asks (Engine::reloadAllowed), and any
// unusable file empties the set and marks an issue. Engine::allowed answers per flow.
// Main loop only; the file is read through the Platform, never directly.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "config.h"
#include "error.h"
#include "ipv4.h"

namespace halvex {

// The static networks of `c`, in order (a network listed twice is there twice): all of
// them into `nets`, the /24 keys into `exact24`, the others into `wide`. Each is already
// masked to its length, since the canonical parser refuses host bits. An entry that does
// not parse is left out; validation has refused such a configuration before an Engine is
// made.
void staticAllowed(const Config& c, std::vector<IPv4Prefix>* nets,
                   absl::flat_hash_set<uint32_t>* exact24, std::vector<IPv4Prefix>* wide);

// The content of an allowed-networks file: a JSON array of strings (null reads as empty),
// each a canonical IPv4 /24 in strict text. Distinct networks in order of first
// occurrence. Fails when the text is not such an array, the array is empty, or any entry
// is unusable; the message names the first problem.
Result<std::vector<IPv4Prefix>> parseAllowedNetworks(std::string_view text);

}  // namespace halvex
