// Strict JSON reading for the configuration file and the allowed-networks file.
//
// Built on nlohmann::json's event (SAX) reader, with its permissive corners closed:
// comments are refused, invalid UTF-8 and unpaired surrogate escapes are refused, a number
// that overflows a double (1e400) is refused, nothing but whitespace may follow the value,
// an empty text is refused, and nesting deeper than kMaxJsonDepth is malformed input,
// refused as it is met, so a hostile file cannot exhaust the stack. A leading UTF-8 byte
// order mark is skipped. Duplicate object keys keep the later value. No exception leaves
// this module. Called at start-up (configuration) and on the main loop (allowed networks,
// about once a second); no state is kept between calls.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace halvex {

inline constexpr int kMaxJsonDepth = 64;

// One JSON text as a tree. The error reads "malformed JSON at byte N (line L, column C):
// reason", N counting bytes from 1.
Result<nlohmann::json> parseJson(std::string_view text);

// A JSON array whose elements are all strings; JSON null reads as an empty array and a
// null element as an empty string (which no caller accepts as an entry).
Result<std::vector<std::string>> parseStringArray(std::string_view text);

// The events of one JSON text in document order, for readers that decode as they go and
// need what a tree loses: number_float() receives the number's text as written, so a
// decoder can tell 1000 from 1e3 and quote what the operator wrote. Non-negative integers
// arrive through number_unsigned(), negative ones through number_integer(), and an
// integer too large for 64 bits through number_float(). An event returns false to stop
// the reading; a handler that stops for a reason of its own returns stop(error).
// Malformed input never reaches the handler: parse_error() is answered by readJson.
class JsonEvents : public nlohmann::json::json_sax_t {
 public:
  bool stop(Error error) {
    stopped_ = std::move(error);
    return false;
  }
  const MaybeError& stopped() const { return stopped_; }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) final {
    return false;
  }

 private:
  MaybeError stopped_;
};

// Feeds `events` one strict JSON text. The error is the reader's ("malformed JSON at
// byte ...") or the one the handler stopped with.
MaybeError readJson(std::string_view text, JsonEvents& events);

// `text` as a JSON string literal, for messages that name what an operator wrote: quotes,
// backslashes and control characters are escaped, so the message stays one line.
std::string jsonQuote(std::string_view text);

}  // namespace halvex
