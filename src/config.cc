#include "config.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "categories.h"
#include "ipv4.h"
#include "json.h"
#include "platform.h"

namespace halvex {
namespace {

// Validation messages, as operators and their tooling know them.
constexpr const char* kBadPrefixThreshold = "invalid exclusive /24 bandwidth threshold";
constexpr const char* kBadTotalBandwidth = "invalid total bandwidth limit";
constexpr const char* kOneTotalUnit = "choose one unit for total L3";
constexpr const char* kBandwidthNotFlags =
    "bandwidth categories must be IP protocols, not TCP flags";
constexpr const char* kOneCategoryUnit = "choose one positive threshold and unit per category";
constexpr const char* kNeedThreshold = "at least one positive threshold is required";
constexpr const char* kBadProtocolThreshold = "invalid protocol threshold";
constexpr const char* kNeedFlagSemantics =
    "explicit flow_union_lower_bound flag semantics required";
constexpr const char* kBadBounds = "invalid bounds";
constexpr const char* kBadNetworks = "networks must be canonical IPv4 /8../24";

constexpr std::string_view kFlowUnionLowerBound = "flow_union_lower_bound";

constexpr int64_t kMaxPrefixesLimit = 262'144;
constexpr int64_t kMinWindowMS = 1000;
constexpr int64_t kMaxWindowMS = 4000;
constexpr size_t kMaxExporters = 32;
constexpr size_t kMaxListen = 8;
constexpr uint64_t kMaxSampling = 1'000'000;

// Where a key's value goes. The alternative decides the JSON the key accepts.
using Target = std::variant<double Config::*, uint64_t Config::*, int64_t Config::*, bool Config::*,
                            std::string Config::*, std::vector<std::string> Config::*,
                            std::vector<uint32_t> Config::*, ThresholdTable Config::*>;

struct Field {
  std::string_view key;
  Target target;
};

// Every key the configuration file knows, in the record's order.
const Field kFields[] = {
    {"protocol_thresholds_bps", &Config::ProtocolThresholdsBPS},
    {"threshold_bps", &Config::ThresholdBPS},
    {"prefix_thresholds_bps", &Config::PrefixThresholdsBPS},
    {"protocol_thresholds_pps", &Config::ProtocolThresholds},
    {"tcp_flags_semantics", &Config::TCPFlagsSemantics},
    {"listen", &Config::Listen},
    {"exporters", &Config::Exporters},
    {"sampling_multiplier", &Config::Sampling},
    {"ingress_ifindexes", &Config::Ingress},
    {"ingress_only_confirmed", &Config::DirectionConfirmed},
    {"allowed_networks", &Config::Networks},
    {"allowed_networks_path", &Config::AllowedPath},
    {"threshold_pps", &Config::Threshold},
    {"max_prefixes", &Config::MaxPrefixes},
    {"max_export_age_ms", &Config::MaxAgeMS},
    {"max_flow_duration_ms", &Config::MaxDurationMS},
    {"status_path", &Config::Status},
    {"v9_separate_template_sequence", &Config::SeparateV9TemplateSequence},
};

// A key folded for matching: ASCII letters to lower case, and the two non-ASCII letters
// whose simple case folding is an ASCII letter, KELVIN SIGN (U+212A) to 'k' and LONG S
// (U+017F) to 's', so that "Listen", "LISTEN" and "allowed_networKs" written with a
// Kelvin sign all name the same field. Any other byte stays as it is and can match no key.
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    char ch = key[i];
    if (ch >= 'A' && ch <= 'Z') {
      out.push_back(static_cast<char>(ch - 'A' + 'a'));
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      i += 1;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

const Field* findField(std::string_view key) {
  std::string folded = foldKey(key);
  for (const Field& f : kFields) {
    if (f.key == folded) return &f;
  }
  return nullptr;
}

// What an integer field accepts, for its messages and its range.
struct IntKind {
  const char* name;
  int64_t min;
  uint64_t max;
};
constexpr IntKind kUint64{"an unsigned 64-bit integer", 0, std::numeric_limits<uint64_t>::max()};
constexpr IntKind kInt64{"a signed 64-bit integer", std::numeric_limits<int64_t>::min(),
                         static_cast<uint64_t>(std::numeric_limits<int64_t>::max())};
constexpr IntKind kUint32{"an unsigned 32-bit integer", 0, std::numeric_limits<uint32_t>::max()};

// A JSON value as the decoder meets it: scalars carry their value, containers only their
// kind. `text` is a number as written, for messages.
struct Value {
  enum Kind { kNull, kBool, kNegative, kUnsigned, kFloat, kString, kArray, kObject } kind;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string* s = nullptr;
  std::string_view text;

  const char* typeName() const {
    switch (kind) {
      case kNull:
        return "null";
      case kBool:
        return "boolean";
      case kNegative:
      case kUnsigned:
      case kFloat:
        return "number";
      case kString:
        return "string";
      case kArray:
        return "array";
      case kObject:
        return "object";
    }
    return "value";
  }
  bool isNumber() const { return kind == kNegative || kind == kUnsigned || kind == kFloat; }
  double asDouble() const {
    return kind == kNegative   ? static_cast<double>(i)
           : kind == kUnsigned ? static_cast<double>(u)
                               : d;
  }
  std::string numberText() const {
    return kind == kNegative   ? std::to_string(i)
           : kind == kUnsigned ? std::to_string(u)
                               : std::string(text);
  }
};

// Decodes the configuration object as the reader walks it, so that every number is seen
// as written: an integer field takes an integer literal only (1e3 and 1.0 are refused
// even though their values are whole), and a message can quote the operator's text.
//
// A key is matched when it is met and its value replaces whatever an earlier spelling of
// the same key left: a table or list is cleared before it is filled, never merged, and a
// null sets the field back to zero. Values of unknown keys are skipped whole.
class ConfigReader final : public JsonEvents {
 public:
  Config& config() { return c_; }

  bool null() override { return value({Value::kNull}); }
  bool boolean(bool v) override { return value({.kind = Value::kBool, .b = v}); }
  bool number_integer(number_integer_t v) override {
    // The reader reports non-negative integers as unsigned; "-0" arrives here as 0.
    if (v >= 0) return value({.kind = Value::kUnsigned, .u = static_cast<uint64_t>(v)});
    return value({.kind = Value::kNegative, .i = v});
  }
  bool number_unsigned(number_unsigned_t v) override {
    return value({.kind = Value::kUnsigned, .u = v});
  }
  bool number_float(number_float_t v, const string_t& text) override {
    return value({.kind = Value::kFloat, .d = v, .text = text});
  }
  bool string(string_t& v) override { return value({.kind = Value::kString, .s = &v}); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return value({Value::kObject}); }
  bool start_array(std::size_t) override { return value({Value::kArray}); }

  bool key(string_t& k) override {
    if (state_ == kTop) {
      field_ = findField(k);
      key_text_ = jsonQuote(k);
      state_ = field_ != nullptr ? kFieldValue : kSkip;
      skip_depth_ = 0;
    } else if (state_ == kInTable) {
      entry_key_ = k;
      state_ = kTableValue;
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

 private:
  enum State {
    kStart,       // before the top-level value
    kTop,         // inside the top-level object, between keys
    kFieldValue,  // the value of a known key comes next
    kInList,      // inside a known key's array
    kInTable,     // inside a known key's object, between keys
    kTableValue,  // the value of a table entry comes next
    kSkip,        // inside the value of an unknown key
    kDone,        // after the top-level value
  };

  bool value(const Value& v) {
    switch (state_) {
      case kStart:
        if (v.kind == Value::kObject) {
          state_ = kTop;
          return true;
        }
        if (v.kind == Value::kNull) {  // an all-zero record, which validation refuses
          state_ = kDone;
          return true;
        }
        return stop(Error{std::string("config: expected a JSON object at the top level, got ") +
                          v.typeName()});
      case kFieldValue:
        return fieldValue(v);
      case kInList:
        return listElement(v);
      case kTableValue:
        return tableValue(v);
      case kSkip:
        if (v.kind == Value::kObject || v.kind == Value::kArray) {
          ++skip_depth_;
        } else if (skip_depth_ == 0) {
          state_ = kTop;
        }
        return true;
      case kTop:
      case kInTable:
      case kDone:
        break;
    }
    return false;  // the reader never sends a value where a key or the end must come
  }

  bool close() {
    switch (state_) {
      case kSkip:
        if (--skip_depth_ == 0) state_ = kTop;
        return true;
      case kInList:
      case kInTable:
        state_ = kTop;
        return true;
      case kTop:
        state_ = kDone;
        return true;
      default:
        return false;
    }
  }

  bool fieldValue(const Value& v) {
    return std::visit(
        [&](auto member) -> bool {
          auto& f = c_.*member;
          using T = std::remove_reference_t<decltype(f)>;
          state_ = kTop;
          if (v.kind == Value::kNull) {
            f = T{};
            return true;
          }
          if constexpr (std::is_same_v<T, double>) {
            if (!v.isNumber()) return wrongType(key_text_, "a number", v);
            f = v.asDouble();
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            return integer(key_text_, v, kUint64, [&](uint64_t u, int64_t) { f = u; });
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return integer(key_text_, v, kInt64, [&](uint64_t u, int64_t i) {
              f = v.kind == Value::kNegative ? i : static_cast<int64_t>(u);
            });
          } else if constexpr (std::is_same_v<T, bool>) {
            if (v.kind != Value::kBool) return wrongType(key_text_, "a boolean", v);
            f = v.b;
          } else if constexpr (std::is_same_v<T, std::string>) {
            if (v.kind != Value::kString) return wrongType(key_text_, "a string", v);
            f = std::move(*v.s);
          } else if constexpr (std::is_same_v<T, ThresholdTable>) {
            if (v.kind != Value::kObject) {
              return wrongType(key_text_, "an object of numbers", v);
            }
            f.clear();
            state_ = kInTable;
          } else {
            if (v.kind != Value::kArray) {
              return wrongType(key_text_,
                               std::is_same_v<T, std::vector<std::string>> ? "an array of strings"
                                                                           : "an array of integers",
                               v);
            }
            f.clear();
            state_ = kInList;
          }
          return true;
        },
        field_->target);
  }

  bool listElement(const Value& v) {
    auto where = [&] { return key_text_ + "[" + std::to_string(list_size()) + "]"; };
    if (auto* member = std::get_if<std::vector<std::string> Config::*>(&field_->target)) {
      auto& list = c_.**member;
      if (v.kind == Value::kNull) {
        list.emplace_back();
      } else if (v.kind == Value::kString) {
        list.push_back(std::move(*v.s));
      } else {
        return wrongType(where(), "a string", v);
      }
      return true;
    }
    auto& list = c_.*std::get<std::vector<uint32_t> Config::*>(field_->target);
    if (v.kind == Value::kNull) {
      list.push_back(0);
      return true;
    }
    return integer(where(), v, kUint32,
                   [&](uint64_t u, int64_t) { list.push_back(static_cast<uint32_t>(u)); });
  }

  size_t list_size() const {
    if (auto* member = std::get_if<std::vector<std::string> Config::*>(&field_->target)) {
      return (c_.**member).size();
    }
    return (c_.*std::get<std::vector<uint32_t> Config::*>(field_->target)).size();
  }

  bool tableValue(const Value& v) {
    auto& table = c_.*std::get<ThresholdTable Config::*>(field_->target);
    state_ = kInTable;
    if (v.kind == Value::kNull) {
      table[entry_key_] = 0;
    } else if (v.isNumber()) {
      // A later duplicate entry replaces the earlier one.
      table[entry_key_] = v.asDouble();
    } else {
      return wrongType(key_text_ + "[" + jsonQuote(entry_key_) + "]", "a number", v);
    }
    return true;
  }

  // An integer literal within `kind`'s range; `set` receives it as unsigned (when not
  // negative) and signed.
  template <typename Set>
  bool integer(const std::string& where, const Value& v, const IntKind& kind, Set set) {
    if (!v.isNumber()) {
      return wrongType(where, kind.min < 0 ? "a signed integer" : "an unsigned integer", v);
    }
    bool fits = false;
    if (v.kind == Value::kUnsigned) fits = v.u <= kind.max;
    if (v.kind == Value::kNegative) fits = v.i >= kind.min;
    // A fraction or an exponent is refused even where its value is whole (1e3, 1.0); an
    // integer literal beyond 64 bits also arrives as a float and is out of range.
    if (!fits) {
      return stop(Error{"config: " + where + ": " + v.numberText() + " is not " + kind.name});
    }
    set(v.u, v.i);
    return true;
  }

  bool wrongType(const std::string& where, const char* want, const Value& got) {
    return stop(
        Error{"config: " + where + ": expected " + std::string(want) + ", got " + got.typeName()});
  }

  Config c_;
  State state_ = kStart;
  const Field* field_ = nullptr;
  std::string key_text_;  // the current key as written, quoted for messages
  std::string entry_key_;
  int skip_depth_ = 0;
};

bool finite(double v) { return std::isfinite(v); }

// Every exclusive /24 threshold names a canonical /24 and a positive rate.
MaybeError validBandwidthThresholds(const ThresholdTable& table) {
  for (const auto& [key, bps] : table) {
    std::optional<IPv4Prefix> p = parseCanonicalPrefix(key);
    if (!p || p->Len != 24 || !finite(bps) || bps <= 0) return Error{kBadPrefixThreshold};
  }
  return std::nullopt;
}

// The bit-rate thresholds, total and per category, and their units.
MaybeError validRateBytes(const Config& c) {
  if (!finite(c.ThresholdBPS) || c.ThresholdBPS < 0) return Error{kBadTotalBandwidth};
  if (c.Threshold > 0 && c.ThresholdBPS > 0) return Error{kOneTotalUnit};
  for (const auto& [name, bps] : c.ProtocolThresholdsBPS) {
    std::optional<int> k = categoryIndex(name);
    if (!k || !isIPProtocolCategory(*k)) return Error{kBandwidthNotFlags};
    auto pps = c.ProtocolThresholds.find(name);
    if (!finite(bps) || bps <= 0 || (pps != c.ProtocolThresholds.end() && pps->second > 0)) {
      return Error{kOneCategoryUnit};
    }
  }
  return std::nullopt;
}

}  // namespace

Result<Config> decodeConfig(std::string_view json) {
  ConfigReader reader;
  if (MaybeError e = readJson(json, reader)) {
    if (reader.stopped()) return *e;  // the decoder's own message, already prefixed
    return Error{"config: " + e->message};
  }
  return std::move(reader.config());
}

MaybeError validThresholds(const Config& c) {
  if (MaybeError e = validBandwidthThresholds(c.PrefixThresholdsBPS)) return e;
  if (MaybeError e = validRateBytes(c)) return e;
  if (!finite(c.Threshold) || c.Threshold < 0) return Error{kNeedThreshold};
  if (!(c.Threshold > 0) && c.ProtocolThresholds.empty() && !(c.ThresholdBPS > 0) &&
      c.ProtocolThresholdsBPS.empty() && c.PrefixThresholdsBPS.empty()) {
    return Error{kNeedThreshold};
  }
  for (const auto& [name, pps] : c.ProtocolThresholds) {
    if (!categoryIndex(name) || !finite(pps) || pps <= 0) return Error{kBadProtocolThreshold};
  }
  if (!c.ProtocolThresholds.empty() && c.TCPFlagsSemantics != kFlowUnionLowerBound) {
    return Error{kNeedFlagSemantics};
  }
  return std::nullopt;
}

MaybeError validate(const Config& c) {
  if (MaybeError e = validThresholds(c)) return e;
  auto within = [](auto v, auto lo, auto hi) { return v >= lo && v <= hi; };
  if (!within(c.MaxPrefixes, int64_t{1}, kMaxPrefixesLimit) ||
      !within(c.MaxAgeMS, kMinWindowMS, kMaxWindowMS) ||
      !within(c.MaxDurationMS, kMinWindowMS, kMaxWindowMS) ||
      !within(c.Exporters.size(), size_t{1}, kMaxExporters) ||
      !within(c.Listen.size(), size_t{1}, kMaxListen) || c.Sampling > kMaxSampling) {
    return Error{kBadBounds};
  }
  for (const std::string& net : c.Networks) {
    std::optional<IPv4Prefix> p = parseCanonicalPrefix(net);
    if (!p || p->Len < 8 || p->Len > 24) return Error{kBadNetworks};
  }
  for (const std::string& exporter : c.Exporters) {
    if (MaybeError e = parseIPAddress(exporter)) return e;
  }
  return std::nullopt;
}

Result<Config> load(const std::string& path) {
  Result<std::string> bytes = readWholeFile(path);
  if (!bytes.ok()) return bytes.error();
  Result<Config> c = decodeConfig(bytes.value());
  if (!c.ok()) return c;
  if (MaybeError e = validate(c.value())) return *e;
  return c;
}

}  // namespace halvex
