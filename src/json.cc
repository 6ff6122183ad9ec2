#include "json.h"

namespace halvex {

// Placeholder until the strict reader lands.
Result<nlohmann::json> parseJson(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error{"malformed JSON"};
  return j;
}

Result<std::vector<std::string>> parseStringArray(std::string_view text) {
  Result<nlohmann::json> j = parseJson(text);
  if (!j.ok()) return j.error();
  std::vector<std::string> out;
  if (j.value().is_null()) return out;
  if (!j.value().is_array()) return Error{"not a JSON array"};
  for (const auto& v : j.value()) {
    if (!v.is_string()) return Error{"not a JSON array of strings"};
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace halvex
