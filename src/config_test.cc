/*
 * Tests the configuration decoder, the validation chain and the loader with table-driven cases.
 * configJson builds a valid base document and applies key overrides, so each validation case
 * changes only what it needs. decodeConfig turns the text into a Config, and validate returns the
 * first failing rule's message, which is compared with the expected text; an empty expectation
 * means the configuration passes. NonFiniteValuesFail edits a decoded Config directly to reach
 * values that JSON text cannot carry. IsStrict checks decode errors either exactly or by prefix,
 * and LoadTest writes temporary files and removes them after each test.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace halvex {
namespace {

// Keys and raw JSON values; an empty value removes the key.
using Keys = std::vector<std::pair<std::string, std::string>>;

// A valid configuration with `overrides` applied: a key of the base takes the new value
// in place, any other key is added at the end.
std::string configJson(const Keys& overrides = {}) {
  // The base passes every rule in validate: threshold_pps is positive, max_prefixes 65536 lies
  // within 1..262144, both ages of 2000 lie within 1000..4000, there is one exporter and one
  // listen address, sampling 1000 is at most 1000000, and the one network is a canonical /24.
  // Insertion order is kept, so the emitted JSON lists keys in this order.
  Keys keys = {
      {"listen", R"(["127.0.0.1:2055"])"},
      {"exporters", R"(["192.0.2.1"])"},
      {"threshold_pps", "100000"},
      {"sampling_multiplier", "1000"},
      {"max_prefixes", "65536"},
      {"max_export_age_ms", "2000"},
      {"max_flow_duration_ms", "2000"},
      {"allowed_networks", R"(["192.0.2.0/24"])"},
      {"status_path", R"("/run/halvex/status.json")"},
  };
  // Overrides are applied in order. A key not in the base, such as threshold_bps, is appended
  // after the base keys. A second override of the same key finds the first one and replaces its
  // value.
  for (const auto& [key, value] : overrides) {
    // The match is exact and case-sensitive. An override of "LISTEN" is therefore appended as a
    // new key beside "listen", and the case-insensitive decoder then lets this later key win.
    auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == key; });
    if (it != keys.end()) {
      it->second = value;
    } else {
      keys.emplace_back(key, value);
    }
  }
  std::string out = "{";
  for (const auto& [key, value] : keys) {
    // An empty value drops the key, so {"threshold_pps", ""} leaves the field at zero after
    // decoding. A key can be removed but not emitted with an empty value.
    if (value.empty()) continue;
    // A size above 1 means at least one pair already follows the opening brace. The separator
    // therefore goes only between pairs, and dropped keys leave no stray comma.
    if (out.size() > 1) out += ", ";
    // The key is written without escaping and the value is raw JSON, so string values must carry
    // their own quotes, as the R"("...")" overrides do.
    out += "\"" + key + "\": " + value;
  }
  return out + "}";
}

// A JSON array of `n` distinct texts made by `item`.
std::string arrayOf(int n, std::string (*item)(int)) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? ", \"" : "\"") + item(i) + "\"";
  return out + "]";
}
// Indexes 0..32 give last octets 1..33. All are distinct, valid addresses, so the 33-exporter case
// fails only on the count bound.
std::string exporterIP(int i) { return "192.0.2." + std::to_string(i + 1); }
// Nine addresses use ports 2055..2063 on one host, so the 9-address case fails only on the count
// bound.
std::string listenAddr(int i) { return "127.0.0.1:" + std::to_string(2055 + i); }

// The whole chain, decoding then every rule in order: "" means the configuration passes.
TEST(Validate, FirstFailingRuleDecides) {
  // want is the exact message of the first failing rule, or empty when validate returns no error.
  struct Case {
    std::string name;
    std::string json;
    std::string want;
  };
  // Cases are grouped by rule in chain order. Each "comes before" case breaks an earlier rule and
  // a later rule together, which pins which of the two is reported.
  const Case kCases[] = {
      {"base", configJson(), ""},

      // Exclusive /24 bit-rate thresholds.
      {"prefix threshold alone",
       configJson({{"threshold_pps", ""}, {"prefix_thresholds_bps", R"({"192.0.2.0/24": 1e9})"}}),
       ""},
      {"prefix key /23", configJson({{"prefix_thresholds_bps", R"({"192.0.2.0/23": 1e9})"}}),
       "invalid exclusive /24 bandwidth threshold"},
      {"prefix key with host bits",
       configJson({{"prefix_thresholds_bps", R"({"192.0.2.5/24": 1e9})"}}),
       "invalid exclusive /24 bandwidth threshold"},
      {"prefix key IPv4-mapped IPv6",
       configJson({{"prefix_thresholds_bps", R"({"::ffff:192.0.2.0/120": 1e9})"}}),
       "invalid exclusive /24 bandwidth threshold"},
      {"prefix key with leading zero",
       configJson({{"prefix_thresholds_bps", R"({"192.0.02.0/24": 1e9})"}}),
       "invalid exclusive /24 bandwidth threshold"},
      {"prefix value 0", configJson({{"prefix_thresholds_bps", R"({"192.0.2.0/24": 0})"}}),
       "invalid exclusive /24 bandwidth threshold"},
      {"prefix value null", configJson({{"prefix_thresholds_bps", R"({"192.0.2.0/24": null})"}}),
       "invalid exclusive /24 bandwidth threshold"},
      {"prefix rule comes before the total bit rate",
       configJson({{"prefix_thresholds_bps", R"({"192.0.2.0/23": 1e9})"}, {"threshold_bps", "-1"}}),
       "invalid exclusive /24 bandwidth threshold"},

      // Total bit rate and its unit.
      {"threshold_bps alone", configJson({{"threshold_pps", ""}, {"threshold_bps", "1e9"}}), ""},
      {"threshold_bps negative", configJson({{"threshold_bps", "-1"}}),
       "invalid total bandwidth limit"},
      {"both units", configJson({{"threshold_pps", "1000"}, {"threshold_bps", "1e9"}}),
       "choose one unit for total L3"},

      // Category bit rates.
      {"unit rule comes before the category rules",
       configJson({{"threshold_bps", "1e9"}, {"protocol_thresholds_bps", R"({"syn": 1e6})"}}),
       "choose one unit for total L3"},
      {"category bit rates",
       configJson({{"protocol_thresholds_bps", R"({"udp": 1e9, "tcp": 2e9})"}}), ""},
      {"syn in bps", configJson({{"protocol_thresholds_bps", R"({"syn": 1e6})"}}),
       "bandwidth categories must be IP protocols, not TCP flags"},
      {"UDP in capitals in bps", configJson({{"protocol_thresholds_bps", R"({"UDP": 1e6})"}}),
       "bandwidth categories must be IP protocols, not TCP flags"},
      {"udp 0 in bps", configJson({{"protocol_thresholds_bps", R"({"udp": 0})"}}),
       "choose one positive threshold and unit per category"},
      {"udp in both tables",
       configJson({{"protocol_thresholds_bps", R"({"udp": 1e9})"},
                   {"protocol_thresholds_pps", R"({"udp": 5000})"},
                   {"tcp_flags_semantics", R"("flow_union_lower_bound")"}}),
       "choose one positive threshold and unit per category"},
      {"entries examined in key order",
       configJson({{"protocol_thresholds_bps", R"({"udp": 0, "syn": 1e6})"}}),
       "bandwidth categories must be IP protocols, not TCP flags"},
      {"zero pps beside bps passes the unit rule, not the pps rule",
       configJson({{"protocol_thresholds_bps", R"({"udp": 1e9})"},
                   {"protocol_thresholds_pps", R"({"udp": 0})"},
                   {"tcp_flags_semantics", R"("flow_union_lower_bound")"}}),
       "invalid protocol threshold"},

      // At least one positive threshold; the threshold rules come before the bounds.
      {"all zero", "{}", "at least one positive threshold is required"},
      {"null document", "null", "at least one positive threshold is required"},
      {"zero thresholds and bad bounds",
       configJson({{"threshold_pps", "0"},
                   {"threshold_bps", "0"},
                   {"max_prefixes", "0"},
                   {"listen", "[]"},
                   {"protocol_thresholds_pps", "{}"}}),
       "at least one positive threshold is required"},
      {"threshold_pps -1", configJson({{"threshold_pps", "-1"}}),
       "at least one positive threshold is required"},
      {"threshold_pps -1 beside a bit rate",
       configJson({{"threshold_pps", "-1"}, {"threshold_bps", "1e9"}}),
       "at least one positive threshold is required"},
      {"threshold_pps -1 beside category thresholds",
       configJson({{"threshold_pps", "-1"},
                   {"protocol_thresholds_pps", R"({"udp": 5000})"},
                   {"tcp_flags_semantics", R"("flow_union_lower_bound")"}}),
       "at least one positive threshold is required"},

      {"category bit-rate rules come before the packet-rate sign",
       configJson({{"threshold_pps", "-1"}, {"protocol_thresholds_bps", R"({"syn": 1e6})"}}),
       "bandwidth categories must be IP protocols, not TCP flags"},

      // Category packet rates and the flag semantics.
      {"category packet rates",
       configJson({{"threshold_pps", ""},
                   {"protocol_thresholds_pps", R"({"udp": 5000, "syn": 100})"},
                   {"tcp_flags_semantics", R"("flow_union_lower_bound")"}}),
       ""},
      {"UDP in capitals",
       configJson({{"protocol_thresholds_pps", R"({"UDP": 5000})"},
                   {"tcp_flags_semantics", R"("flow_union_lower_bound")"}}),
       "invalid protocol threshold"},
      {"unknown category",
       configJson({{"protocol_thresholds_pps", R"({"sctp": 5000})"},
                   {"tcp_flags_semantics", R"("flow_union_lower_bound")"}}),
       "invalid protocol threshold"},
      {"category packet rate 0",
       configJson({{"protocol_thresholds_pps", R"({"udp": 0})"},
                   {"tcp_flags_semantics", R"("flow_union_lower_bound")"}}),
       "invalid protocol threshold"},
      {"category packet rate null",
       configJson({{"protocol_thresholds_pps", R"({"syn": null})"},
                   {"tcp_flags_semantics", R"("flow_union_lower_bound")"}}),
       "invalid protocol threshold"},
      {"missing flow_union_lower_bound",
       configJson({{"protocol_thresholds_pps", R"({"udp": 5000})"}}),
       "explicit flow_union_lower_bound flag semantics required"},
      {"flag semantics in capitals",
       configJson({{"protocol_thresholds_pps", R"({"udp": 5000})"},
                   {"tcp_flags_semantics", R"("FLOW_UNION_LOWER_BOUND")"}}),
       "explicit flow_union_lower_bound flag semantics required"},
      {"flag semantics not looked at without category packet rates",
       configJson({{"tcp_flags_semantics", R"("anything")"}}), ""},
      {"category rule comes before the semantics rule",
       configJson({{"protocol_thresholds_pps", R"({"UDP": 5000})"}}), "invalid protocol threshold"},

      {"semantics rule comes before the bounds",
       configJson({{"protocol_thresholds_pps", R"({"udp": 5000})"}, {"max_prefixes", "0"}}),
       "explicit flow_union_lower_bound flag semantics required"},

      // Bounds, every one at its edges.
      {"max_prefixes 1", configJson({{"max_prefixes", "1"}}), ""},
      {"max_prefixes 262144", configJson({{"max_prefixes", "262144"}}), ""},
      {"max_prefixes 262145", configJson({{"max_prefixes", "262145"}}), "invalid bounds"},
      {"max_prefixes 0", configJson({{"max_prefixes", "0"}}), "invalid bounds"},
      {"max_prefixes -1", configJson({{"max_prefixes", "-1"}}), "invalid bounds"},
      {"max_prefixes absent", configJson({{"max_prefixes", ""}}), "invalid bounds"},
      {"max_export_age_ms 1000", configJson({{"max_export_age_ms", "1000"}}), ""},
      {"max_export_age_ms 4000", configJson({{"max_export_age_ms", "4000"}}), ""},
      {"max_export_age_ms 999", configJson({{"max_export_age_ms", "999"}}), "invalid bounds"},
      {"max_export_age_ms 4001", configJson({{"max_export_age_ms", "4001"}}), "invalid bounds"},
      {"max_flow_duration_ms 1000", configJson({{"max_flow_duration_ms", "1000"}}), ""},
      {"max_flow_duration_ms 4000", configJson({{"max_flow_duration_ms", "4000"}}), ""},
      {"max_flow_duration_ms 999", configJson({{"max_flow_duration_ms", "999"}}), "invalid bounds"},
      {"max_flow_duration_ms 4001", configJson({{"max_flow_duration_ms", "4001"}}),
       "invalid bounds"},
      {"no exporters", configJson({{"exporters", "[]"}}), "invalid bounds"},
      {"32 exporters", configJson({{"exporters", arrayOf(32, exporterIP)}}), ""},
      {"33 exporters", configJson({{"exporters", arrayOf(33, exporterIP)}}), "invalid bounds"},
      {"no listen address", configJson({{"listen", ""}}), "invalid bounds"},
      {"8 listen addresses", configJson({{"listen", arrayOf(8, listenAddr)}}), ""},
      {"9 listen addresses", configJson({{"listen", arrayOf(9, listenAddr)}}), "invalid bounds"},
      {"sampling_multiplier 0", configJson({{"sampling_multiplier", "0"}}), ""},
      {"sampling_multiplier 1000000", configJson({{"sampling_multiplier", "1000000"}}), ""},
      {"sampling_multiplier 1000001", configJson({{"sampling_multiplier", "1000001"}}),
       "invalid bounds"},
      {"bounds come before networks",
       configJson({{"max_prefixes", "0"}, {"allowed_networks", R"(["10.0.0.0/7"])"}}),
       "invalid bounds"},

      // Allowed networks.
      {"networks /8 and /24",
       configJson({{"allowed_networks", R"(["10.0.0.0/8", "192.0.2.0/24"])"}}), ""},
      {"no networks", configJson({{"allowed_networks", "[]"}}), ""},
      {"network /7", configJson({{"allowed_networks", R"(["10.0.0.0/7"])"}}),
       "networks must be canonical IPv4 /8../24"},
      {"network /25", configJson({{"allowed_networks", R"(["192.0.2.0/25"])"}}),
       "networks must be canonical IPv4 /8../24"},
      {"network with host bits", configJson({{"allowed_networks", R"(["10.0.0.1/8"])"}}),
       "networks must be canonical IPv4 /8../24"},
      {"network with leading zero", configJson({{"allowed_networks", R"(["010.0.0.0/8"])"}}),
       "networks must be canonical IPv4 /8../24"},
      {"null network", configJson({{"allowed_networks", R"(["192.0.2.0/24", null])"}}),
       "networks must be canonical IPv4 /8../24"},
      {"networks come before exporters",
       configJson({{"allowed_networks", R"(["10.0.0.0/7"])"}, {"exporters", R"(["192.0.2.300"])"}}),
       "networks must be canonical IPv4 /8../24"},

      // Exporters.
      {"IPv6 exporter", configJson({{"exporters", R"(["2001:db8::1", "::ffff:192.0.2.1"])"}}), ""},
      {"duplicate exporters", configJson({{"exporters", R"(["192.0.2.1", "192.0.2.1"])"}}), ""},
      {"exporter 192.0.2.300", configJson({{"exporters", R"(["192.0.2.300"])"}}),
       R"(exporter "192.0.2.300": not an IP address)"},
      {"first bad exporter decides",
       configJson({{"exporters", R"(["192.0.2.1", "router", "192.0.2.300"])"}}),
       R"(exporter "router": not an IP address)"},
      {"null exporter", configJson({{"exporters", R"([null])"}}),
       R"(exporter "": not an IP address)"},
  };
  // Every case must decode. The ASSERT stops the whole test at the first JSON that fails to
  // decode, so these cases exercise validate and never the decoder's errors.
  for (const Case& c : kCases) {
    // The case name and its full JSON are attached to any failure reported inside this iteration.
    SCOPED_TRACE(c.name + ": " + c.json);
    Result<Config> config = decodeConfig(c.json);
    ASSERT_TRUE(config.ok()) << config.error().message;
    MaybeError e = validate(config.value());
    // An absent error maps to the empty string, so passing configurations compare equal to an
    // empty want.
    EXPECT_EQ(e ? e->message : "", c.want);
  }
}

// validThresholds stops after the threshold rules: bounds, networks and exporters are
// validate's.
TEST(Validate, ThresholdRulesAloneIgnoreTheRest) {
  // A default Config is all zero. A positive packet rate alone satisfies every threshold rule,
  // while the zero max_prefixes and the empty listen and exporter lists break the bounds.
  Config c;
  c.Threshold = 1000;
  // validThresholds returns no error here even though the bounds are broken, because it checks
  // nothing beyond the threshold rules.
  EXPECT_FALSE(validThresholds(c));
  // validate goes on past the threshold rules, so the same record fails with the bounds message.
  EXPECT_EQ(validate(c)->message, "invalid bounds");
  c.Threshold = 0;
  // With every threshold at zero, the positive-threshold rule is the first to fail.
  EXPECT_EQ(validThresholds(c)->message, "at least one positive threshold is required");
}

// Values no JSON text can carry still fail: the rules test finiteness themselves.
TEST(Validate, NonFiniteValuesFail) {
  // JSON has no literal for these values, so they are written straight into the decoded record.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    void (*set)(Config&);
    const char* want;
  };
  // Each setter changes one field of the valid base, so the expected message belongs to the rule
  // that guards that field.
  const Case kCases[] = {
      {"prefix inf", [](Config& c) { c.PrefixThresholdsBPS["192.0.2.0/24"] = kInf; },
       "invalid exclusive /24 bandwidth threshold"},
      {"threshold_bps NaN", [](Config& c) { c.ThresholdBPS = kNaN; },
       "invalid total bandwidth limit"},
      {"threshold_bps inf", [](Config& c) { c.ThresholdBPS = kInf; },
       "invalid total bandwidth limit"},
      {"category bps NaN", [](Config& c) { c.ProtocolThresholdsBPS["udp"] = kNaN; },
       "choose one positive threshold and unit per category"},
      {"threshold_pps inf", [](Config& c) { c.Threshold = kInf; },
       "at least one positive threshold is required"},
      {"threshold_pps NaN", [](Config& c) { c.Threshold = kNaN; },
       "at least one positive threshold is required"},
      {"category pps inf",
       [](Config& c) {
         // An infinite category packet rate must be rejected like a zero one.
         c.ProtocolThresholds["udp"] = kInf;
         // With the semantics set, the infinite value is the only thing wrong with this record.
         c.TCPFlagsSemantics = "flow_union_lower_bound";
       },
       "invalid protocol threshold"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh decode per case keeps one case's changes from leaking into the next.
    Result<Config> config = decodeConfig(configJson());
    ASSERT_TRUE(config.ok());
    // The setter takes Config&, so value() here yields the stored record itself and the edit is
    // what validate sees.
    c.set(config.value());
    MaybeError e = validate(config.value());
    EXPECT_EQ(e ? e->message : "", c.want);
  }
}

// Every key is set, with integers at the edges of their types: uint64 max, uint32 max and int64
// max and min. Decoding alone accepts them, even though max_prefixes and max_export_age_ms would
// fail validate's bounds.
TEST(DecodeConfig, ReadsEveryKey) {
  Result<Config> r = decodeConfig(R"({
    "protocol_thresholds_bps": {"udp": 1e9, "gre": 2.5e8},
    "threshold_bps": 0,
    "prefix_thresholds_bps": {"192.0.2.0/24": 5e8},
    "protocol_thresholds_pps": {"syn": 100, "udp": 5000.5},
    "tcp_flags_semantics": "flow_union_lower_bound",
    "listen": ["127.0.0.1:2055", "127.0.0.1:6343"],
    "exporters": ["192.0.2.1", "2001:db8::1"],
    "sampling_multiplier": 18446744073709551615,
    "ingress_ifindexes": [0, 7, 4294967295],
    "ingress_only_confirmed": true,
    "allowed_networks": ["10.0.0.0/8"],
    "allowed_networks_path": "/etc/halvex-netstream/allowed.json",
    "threshold_pps": 250000,
    "max_prefixes": 9223372036854775807,
    "max_export_age_ms": -9223372036854775808,
    "max_flow_duration_ms": 4000,
    "status_path": "/run/halvex/status.json",
    "v9_separate_template_sequence": true
  })");
  ASSERT_TRUE(r.ok()) << r.error().message;
  const Config& c = r.value();
  // The table is a byte-ordered map, so "gre" sorts before "udp" whatever the JSON order.
  EXPECT_EQ(c.ProtocolThresholdsBPS, (ThresholdTable{{"gre", 2.5e8}, {"udp", 1e9}}));
  EXPECT_EQ(c.ThresholdBPS, 0);
  EXPECT_EQ(c.PrefixThresholdsBPS, (ThresholdTable{{"192.0.2.0/24", 5e8}}));
  // Packet-rate tables hold doubles, so 5000.5 keeps its fraction.
  EXPECT_EQ(c.ProtocolThresholds, (ThresholdTable{{"syn", 100}, {"udp", 5000.5}}));
  EXPECT_EQ(c.TCPFlagsSemantics, "flow_union_lower_bound");
  EXPECT_EQ(c.Listen, (std::vector<std::string>{"127.0.0.1:2055", "127.0.0.1:6343"}));
  EXPECT_EQ(c.Exporters, (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  EXPECT_EQ(c.Sampling, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(c.Ingress, (std::vector<uint32_t>{0, 7, 4294967295u}));
  EXPECT_TRUE(c.DirectionConfirmed);
  EXPECT_EQ(c.Networks, (std::vector<std::string>{"10.0.0.0/8"}));
  EXPECT_EQ(c.AllowedPath, "/etc/halvex-netstream/allowed.json");
  EXPECT_EQ(c.Threshold, 250000);
  EXPECT_EQ(c.MaxPrefixes, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(c.MaxAgeMS, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(c.MaxDurationMS, 4000);
  EXPECT_EQ(c.Status, "/run/halvex/status.json");
  EXPECT_TRUE(c.SeparateV9TemplateSequence);
}

// Checks decode errors and decoded values together. Integer fields reject fractions, exponents,
// negatives for unsigned types and out-of-range values. Wrong JSON types and malformed text fail
// with positioned messages. Duplicate, case-folded, unknown and null keys decode as the header
// describes.
TEST(DecodeConfig, IsStrict) {
  struct Case {
    const char* name;
    std::string json;
    const char* error;    // "" when it decodes
    // Prefix mode is used where the text after the position comes from the JSON library and is not
    // fixed here.
    bool prefix = false;  // the message starts with `error` (the rest is the JSON library's)
    // Runs on a successful decode to inspect fields; null means only success is checked.
    void (*check)(const Config&) = nullptr;
  };
  // Placed under the top-level object, 63 nested arrays make 64 levels in all. In deep64 the
  // prefix {"note":  takes bytes 1..9, so the 64th '[', the 65th level, sits at byte 73, where the
  // reported error points.
  const std::string deep63 = std::string(63, '[') + std::string(63, ']');
  const std::string deep64 = std::string(64, '[') + std::string(64, ']');
  const Case kCases[] = {
      // Integer fields take integer literals in range, nothing else.
      {"fraction in an unsigned field", R"({"sampling_multiplier": 1.5})",
       R"(config: "sampling_multiplier": 1.5 is not an unsigned 64-bit integer)"},
      {"exponent in a signed field", R"({"max_prefixes": 1e3})",
       R"(config: "max_prefixes": 1e3 is not a signed 64-bit integer)"},
      {"whole number written with a fraction", R"({"max_export_age_ms": 2000.0})",
       R"(config: "max_export_age_ms": 2000.0 is not a signed 64-bit integer)"},
      {"negative in an unsigned field", R"({"sampling_multiplier": -1})",
       R"(config: "sampling_multiplier": -1 is not an unsigned 64-bit integer)"},
      {"negative zero is zero", R"({"sampling_multiplier": -0})", "", false,
       [](const Config& c) { EXPECT_EQ(c.Sampling, 0u); }},
      {"beyond unsigned 64 bits", R"({"sampling_multiplier": 18446744073709551616})",
       R"(config: "sampling_multiplier": 18446744073709551616 is not an unsigned 64-bit integer)"},
      {"beyond signed 64 bits", R"({"max_prefixes": 9223372036854775808})",
       R"(config: "max_prefixes": 9223372036854775808 is not a signed 64-bit integer)"},
      {"below signed 64 bits", R"({"max_flow_duration_ms": -9223372036854775809})",
       R"(config: "max_flow_duration_ms": -9223372036854775809 is not a signed 64-bit integer)"},
      {"huge integer", R"({"max_prefixes": 100000000000000000000000000000})",
       R"(config: "max_prefixes": 100000000000000000000000000000 is not a signed 64-bit integer)"},
      {"interface index beyond 32 bits", R"({"ingress_ifindexes": [1, 4294967296]})",
       R"(config: "ingress_ifindexes"[1]: 4294967296 is not an unsigned 32-bit integer)"},
      {"negative interface index", R"({"ingress_ifindexes": [-1]})",
       R"(config: "ingress_ifindexes"[0]: -1 is not an unsigned 32-bit integer)"},
      {"fractional interface index", R"({"ingress_ifindexes": [1.5]})",
       R"(config: "ingress_ifindexes"[0]: 1.5 is not an unsigned 32-bit integer)"},
      {"key named as written", R"({"Sampling_Multiplier": 1e0})",
       R"(config: "Sampling_Multiplier": 1e0 is not an unsigned 64-bit integer)"},

      // Float fields take any JSON number; overflow is malformed input.
      {"integer in a float field", R"({"threshold_pps": 5, "threshold_bps": -2})", "", false,
       [](const Config& c) {
         // An integer literal is accepted in a double field.
         EXPECT_EQ(c.Threshold, 5);
         // A negative value passes decoding, because sign and range checks belong to validate.
         EXPECT_EQ(c.ThresholdBPS, -2);
       }},
      {"huge integer in a float field", R"({"threshold_bps": 100000000000000000000000})", "", false,
       [](const Config& c) { EXPECT_EQ(c.ThresholdBPS, 1e23); }},
      {"float overflow", R"({"threshold_bps": 1e400})",
       "config: malformed JSON at byte 23 (line 1, column 23): number overflow parsing '1e400'"},
      {"float overflow under an unknown key", R"({"note": [-1e400]})",
       "config: malformed JSON at byte 16 (line 1, column 16): number overflow parsing '-1e400'"},

      // Wrong JSON types.
      {"string for a number", R"({"threshold_pps": "1000"})",
       R"(config: "threshold_pps": expected a number, got string)"},
      {"string for an unsigned integer", R"({"sampling_multiplier": "1000"})",
       R"(config: "sampling_multiplier": expected an unsigned integer, got string)"},
      {"boolean for a signed integer", R"({"max_prefixes": true})",
       R"(config: "max_prefixes": expected a signed integer, got boolean)"},
      {"number for a boolean", R"({"ingress_only_confirmed": 1})",
       R"(config: "ingress_only_confirmed": expected a boolean, got number)"},
      {"string for a boolean", R"({"v9_separate_template_sequence": "true"})",
       R"(config: "v9_separate_template_sequence": expected a boolean, got string)"},
      {"number for a string", R"({"status_path": 5})",
       R"(config: "status_path": expected a string, got number)"},
      {"string for a list", R"({"listen": "127.0.0.1:2055"})",
       R"(config: "listen": expected an array of strings, got string)"},
      {"object for an integer list", R"({"ingress_ifindexes": {}})",
       R"(config: "ingress_ifindexes": expected an array of integers, got object)"},
      {"number in a string list", R"({"exporters": ["192.0.2.1", 3221225986]})",
       R"(config: "exporters"[1]: expected a string, got number)"},
      {"list in a string list", R"({"exporters": [["192.0.2.1"]]})",
       R"(config: "exporters"[0]: expected a string, got array)"},
      {"string in an integer list", R"({"ingress_ifindexes": ["1"]})",
       R"(config: "ingress_ifindexes"[0]: expected an unsigned integer, got string)"},
      {"array for a table", R"({"protocol_thresholds_pps": []})",
       R"(config: "protocol_thresholds_pps": expected an object of numbers, got array)"},
      {"string in a table", R"({"protocol_thresholds_pps": {"udp": "5000"}})",
       R"(config: "protocol_thresholds_pps"["udp"]: expected a number, got string)"},
      {"object in a table", R"({"prefix_thresholds_bps": {"192.0.2.0/24": {}}})",
       R"(config: "prefix_thresholds_bps"["192.0.2.0/24"]: expected a number, got object)"},
      {"array at the top", "[]", "config: expected a JSON object at the top level, got array"},
      {"string at the top", R"("x")",
       "config: expected a JSON object at the top level, got string"},
      {"number at the top", "5", "config: expected a JSON object at the top level, got number"},

      // Malformed input.
      {"empty", "", "config: malformed JSON at byte 1 (line 1, column 1): ", true},
      {"trailing garbage", "{} x", "config: malformed JSON at byte 4 (line 1, column 4): ", true},
      {"second object", "{}\n{}", "config: malformed JSON at byte 4 (line 2, column 1): ", true},
      {"line comment", "{\"threshold_pps\": 1 // pps\n}",
       "config: malformed JSON at byte 21 (line 1, column 21): ", true},
      {"block comment", "/* c */ {}",
       "config: malformed JSON at byte 1 (line 1, column 1): ", true},
      {"invalid UTF-8 in a value", "{\"status_path\": \"/run/\xC3\"}",
       "config: malformed JSON at byte 24 (line 1, column 24): ", true},
      {"invalid UTF-8 under an unknown key", "{\"note\": \"\xFE\"}",
       "config: malformed JSON at byte 11 (line 1, column 11): ", true},
      {"missing comma", R"({"listen": [] "exporters": []})",
       "config: malformed JSON at byte 25 (line 1, column 25): ", true},
      {"64 levels", "{\"note\": " + deep63 + "}", ""},
      {"65 levels", "{\"note\": " + deep64 + "}",
       "config: malformed JSON at byte 73 (line 1, column 73): nesting deeper than 64 levels"},
      {"whitespace around", " \r\n\t{}\n ", ""},

      // Duplicates: the later value replaces the earlier one whole.
      {"duplicate scalar", R"({"threshold_pps": 1, "threshold_pps": 2})", "", false,
       [](const Config& c) { EXPECT_EQ(c.Threshold, 2); }},
      {"duplicate list in other case", R"({"Listen": ["a"], "LISTEN": ["b", "c"]})", "", false,
       [](const Config& c) {
         // The later "LISTEN" folds to the same field and replaces the whole list, so "a" is gone.
         EXPECT_EQ(c.Listen, (std::vector<std::string>{"b", "c"}));
       }},
      {"duplicate table replaces, not merges",
       R"({"protocol_thresholds_pps": {"udp": 1, "tcp": 3},
           "Protocol_Thresholds_PPS": {"tcp": 2}})",
       "", false,
       [](const Config& c) {
         // The second table replaces the first whole, so "udp" disappears even though only "tcp"
         // is repeated.
         EXPECT_EQ(c.ProtocolThresholds, (ThresholdTable{{"tcp", 2}}));
       }},
      {"duplicate table entry", R"({"protocol_thresholds_pps": {"udp": 1, "udp": 2, "UDP": 3}})",
       "", false,
       [](const Config& c) {
         // Within one table, the repeated "udp" keeps its later value 2. "UDP" is a separate entry
         // because table keys are not case-folded, and it sorts before "udp" byte-wise.
         EXPECT_EQ(c.ProtocolThresholds, (ThresholdTable{{"UDP", 3}, {"udp", 2}}));
       }},
      {"later null resets", R"({"threshold_pps": 5, "threshold_pps": null})", "", false,
       [](const Config& c) { EXPECT_EQ(c.Threshold, 0); }},
      {"a bad earlier duplicate still fails",
       R"({"sampling_multiplier": -1, "sampling_multiplier": 5})",
       R"(config: "sampling_multiplier": -1 is not an unsigned 64-bit integer)"},

      // Letter case and unknown keys.
      {"keys in any ASCII case",
       R"({"LISTEN": ["a"], "Max_Prefixes": 7, "ingress_ONLY_confirmed": true})", "", false,
       [](const Config& c) {
         // Each mixed-case key reaches its field.
         EXPECT_EQ(c.Listen, std::vector<std::string>{"a"});
         EXPECT_EQ(c.MaxPrefixes, 7);
         // A mixed-case boolean key is decoded like any other.
         EXPECT_TRUE(c.DirectionConfirmed);
       }},
      {"Kelvin sign folds to k", R"({"allowed_networ\u212As": ["10.0.0.0/8"]})", "", false,
       [](const Config& c) { EXPECT_EQ(c.Networks, std::vector<std::string>{"10.0.0.0/8"}); }},
      {"long s folds to s", "{\"\xC5\xBFtatus_path\": \"x\", \"threshold_bp\\u017f\": 3}", "",
       false,
       [](const Config& c) {
         // The key with a literal U+017F and the key with an escaped U+017F both match their
         // fields, the first as status_path.
         EXPECT_EQ(c.Status, "x");
         EXPECT_EQ(c.ThresholdBPS, 3);
       }},
      {"other non-ASCII letters do not fold", R"({"l\u0130sten": ["a"], "st\u0101tus_path": "x"})",
       "", false,
       [](const Config& c) {
         EXPECT_TRUE(c.Listen.empty());
         // The a-macron key does not match status_path, so Status stays empty.
         EXPECT_TRUE(c.Status.empty());
       }},
      {"near misses are unknown", R"({"listen ": ["a"], "listen\u0000": ["b"], "listens": 5})", "",
       false, [](const Config& c) { EXPECT_TRUE(c.Listen.empty()); }},
      {"unknown keys skipped whatever they hold",
       R"({"note": {"a": [1, {"b": null}], "listen": "x"}, "x": [[]], "y": 1e3,
           "threshold_pps": 7, "z": -1})",
       "", false,
       [](const Config& c) {
         // The known key is read despite the unknown keys around it. The "listen" nested inside
         // "note" is not a top-level key, so Listen stays empty.
         EXPECT_EQ(c.Threshold, 7);
         // The nested "listen" under the unknown key "note" does not set the field.
         EXPECT_TRUE(c.Listen.empty());
       }},

      // Null.
      {"null document", "null", "", false,
       [](const Config& c) {
         // A JSON null document decodes to the all-zero Config and is not a type error, unlike an
         // array or number at the top level.
         EXPECT_TRUE(c.Listen.empty());
         // The null document leaves the threshold at zero.
         EXPECT_EQ(c.Threshold, 0);
       }},
      {"null fields", R"({"listen": null, "status_path": null, "ingress_only_confirmed": null,
                          "protocol_thresholds_pps": null, "sampling_multiplier": null})",
       "", false,
       [](const Config& c) {
         // Each null leaves its field at the zero value of its type: empty list, empty string,
         // false, empty table, 0.
         EXPECT_TRUE(c.Listen.empty());
         EXPECT_TRUE(c.Status.empty());
         // A null boolean stays false.
         EXPECT_FALSE(c.DirectionConfirmed);
         EXPECT_TRUE(c.ProtocolThresholds.empty());
         // A null unsigned integer stays 0.
         EXPECT_EQ(c.Sampling, 0u);
       }},
      {"null elements are zero values",
       R"({"listen": ["a", null], "ingress_ifindexes": [null, 7],
           "protocol_thresholds_pps": {"udp": null}})",
       "", false,
       [](const Config& c) {
         // Null elements inside lists become "" and 0 rather than being dropped, so the list
         // lengths stay 2.
         EXPECT_EQ(c.Listen, (std::vector<std::string>{"a", ""}));
         EXPECT_EQ(c.Ingress, (std::vector<uint32_t>{0, 7}));
         // A null table value is kept as an entry with 0. validate then rejects it, as in the null
         // category cases above.
         EXPECT_EQ(c.ProtocolThresholds, (ThresholdTable{{"udp", 0}}));
       }},
  };
  // An empty error string selects the success path, a set prefix flag selects the starts_with
  // comparison, and otherwise the message must match exactly.
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.json);
    Result<Config> r = decodeConfig(c.json);
    // This tests whether the C string is empty by looking at its first character.
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << r.error().message;
      if (c.check != nullptr) c.check(r.value());
    } else if (c.prefix) {
      ASSERT_FALSE(r.ok());
      // Only the leading part is compared, because the rest of the message is the JSON library's
      // own text.
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// Writes each case's content to a file under the test temporary directory and records the path, so
// TearDown deletes every file written during the test.
class LoadTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    // The case name becomes part of the file name, which keeps the cases in one test on distinct
    // files.
    std::string path = ::testing::TempDir() + "halvex_config_test_" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before load opens it. Binary mode writes the bytes unchanged.
    std::ofstream(path, std::ios::binary) << content;
    paths_.push_back(path);
    return path;
  }
  void TearDown() override {
    // The result of std::remove is not checked. The missing path is never written or recorded, so
    // it is never removed.
    for (const std::string& p : paths_) std::remove(p.c_str());
  }

 private:
  std::vector<std::string> paths_;
};

TEST_F(LoadTest, ReadsDecodesAndValidates) {
  struct Case {
    const char* name;
    // An empty content selects the never-created missing path, so an empty file cannot be
    // expressed as a case here.
    std::string content;  // nothing is written when empty
    std::string want;     // "" when it loads
  };
  // This file is never created. The expected message holds the path and the system's text for a
  // nonexistent file.
  const std::string missing = ::testing::TempDir() + "halvex_config_test_missing";
  const Case kCases[] = {
      {"valid", configJson(), ""},
      {"missing file", "", "open " + missing + ": No such file or directory"},
      {"decoding fails", R"({"max_prefixes": 1e3})",
       R"(config: "max_prefixes": 1e3 is not a signed 64-bit integer)"},
      {"validation fails", configJson({{"listen", "[]"}}), "invalid bounds"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The same missing path serves the one case with empty content, and every other case gets its
    // own written file.
    std::string path = c.content.empty() ? missing : write(c.name, c.content);
    // load runs reading, decoding and validation in turn, and the three failing cases each stop at
    // a different stage.
    Result<Config> r = load(path);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      // These fields are spot checks that the record returned is the one decoded from the base
      // document.
      EXPECT_EQ(r.value().Listen, std::vector<std::string>{"127.0.0.1:2055"});
      EXPECT_EQ(r.value().MaxPrefixes, 65536);
    } else {
      ASSERT_FALSE(r.ok());
      // The message is passed on unchanged from whichever stage failed, with no extra wrapping
      // from load.
      EXPECT_EQ(r.error().message, c.want);
    }
  }
}

}  // namespace
}  // namespace halvex
