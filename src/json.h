// Strict JSON reading for the configuration file and the allowed-networks file.
//
// Built on nlohmann::json, with its permissive corners closed: comments are refused,
// invalid UTF-8 is refused, a number that overflows a double is refused, nothing may
// follow the value, and nesting deeper than kMaxJsonDepth is malformed input (refused
// before it can exhaust the stack). Duplicate keys keep the later value. No exceptions
// leave this module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"

namespace halvex {

inline constexpr int kMaxJsonDepth = 64;

// One JSON text. The error names the byte position where the input went wrong.
Result<nlohmann::json> parseJson(std::string_view text);

// A JSON array whose elements are all strings; JSON null reads as an empty array.
Result<std::vector<std::string>> parseStringArray(std::string_view text);

}  // namespace halvex
