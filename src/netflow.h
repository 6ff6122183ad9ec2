// NetFlow v9 and IPFIX ingestion: the part of Engine::decode for datagrams of version 9 and
// 10 that passed the duplicate check.
//
// Per datagram: the header's length is checked; the datagram's sequence domain (one Domain
// record per observation domain of the exporter, at most kMaxDomains) follows its sequence
// numbers and, for NetFlow v9, notices an exporter that restarted and forgets that source
// id's templates; the decoder then walks the flowsets with the exporter's template store,
// and each flowset is dealt with while the walk is paused on it (a template it points at
// may be moved by the walk's next store call): data records become Flows for Engine::add,
// options data states sampling intervals, and a data flowset whose template is missing is
// counted. Main loop only; nothing allocated per datagram or per record.
#pragma once

#include <cstdint>
#include <span>

#include "engine.h"
#include "exporter.h"

namespace halvex {

// Sequence domains per exporter, whatever their version and kind.
inline constexpr size_t kMaxDomains = 64;

// Bit 63 of a domain key: the template-only datagrams of a v9 source id, when they follow a
// sequence of their own (v9_separate_template_sequence).
inline constexpr uint64_t kTemplateOnlyKey = uint64_t{1} << 63;

// The rest of decode for a datagram of `version` 9 or 10 from exporter `x`, arrived at `at`.
void decodeV9Ipfix(Engine& e, Exporter& x, std::span<const uint8_t> data, uint16_t version,
                   int64_t at);

// Whether a NetFlow v9 datagram holds nothing but template and options template flowsets,
// each of a length that fits, ending exactly at the datagram's end. REQUIRES: the datagram
// holds more than the 20-byte header.
bool v9TemplateOnly(std::span<const uint8_t> data);

}  // namespace halvex
