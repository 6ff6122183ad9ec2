// Turns one NetFlow v9 or IPFIX data record into a Flow.
//
// Thirteen information elements are read (flow_plan.h names them); every other field, and
// every enterprise-specific field whatever its id, is ignored. Fields are taken in record
// order and a later field that sets the same thing overwrites an earlier one. Times come
// from the absolute elements 150-153 when both a start and an end are positive; a NetFlow
// v9 record without them falls back to its uptime-relative elements 21 and 22 placed on the
// header's clock. IPFIX headers carry no uptime, so 21 and 22 never give an IPFIX record a
// time.
//
// Pure and stateless: no counting, no failure. What cannot be used is left out of the Flow
// (Dst 0 for a record without a 4-byte IPv4 destination). Called on the main loop, for
// every data record, from inside the decoder's flowset walk.
#pragma once

#include <cstdint>
#include <span>

#include "decoders/netflow_decoder.h"
#include "flow.h"
#include "flow_plan.h"
#include "templates.h"

namespace halvex {

// The big-endian unsigned number that at most 8 bytes spell; 0 for none, and 0 for a value
// longer than 8 bytes.
uint64_t num(std::span<const uint8_t> bytes);

// The Flow of one record, walking its fields.
Flow record(FieldReader fields, uint32_t export_secs, uint32_t uptime, uint16_t version);

// The Flow of one record of template `t` (a record that RecordReader gave): through the
// template's plan when its records have one size, else field by field. Same result as the
// walk above. `version` is 9 or 10.
Flow record(const Template& t, std::span<const uint8_t> rec, uint32_t export_secs, uint32_t uptime,
            uint16_t version);

// Works out the plan of a template as the decoder has read it (Variable set).
FlowPlan compileFlowPlan(const Template& t);

}  // namespace halvex
