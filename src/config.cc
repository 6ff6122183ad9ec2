#include "config.h"

#include "platform.h"

namespace halvex {

// Placeholder until the strict decoder lands.
Result<Config> decodeConfig(std::string_view) { return Error{"not implemented"}; }
MaybeError validThresholds(const Config&) { return std::nullopt; }
MaybeError validate(const Config& c) { return validThresholds(c); }

Result<Config> load(const std::string& path) {
  Result<std::string> bytes = readWholeFile(path);
  if (!bytes.ok()) return bytes.error();
  Result<Config> c = decodeConfig(bytes.value());
  if (!c.ok()) return c;
  if (MaybeError e = validate(c.value())) return *e;
  return c;
}

}  // namespace halvex
