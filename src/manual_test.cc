// Holds man/halvex-collector.8 to the code: every configuration key, every message that
// refuses a configuration, every key of the status document, every readiness reason and
// every counter must be documented there, and the page may document nothing the code
// lacks. The lists come from the code: the keys from the configuration's own table, the
// document's keys from a document the writer encodes, the reasons from a snapshot that
// has them all, and the messages from decoding and validating bad configurations.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "engine.h"
#include "receiver.h"
#include "status.h"
#include "status_writer.h"
#include "testing/fake_platform.h"

namespace halvex {
namespace {

std::string readSource(const std::string& relative) {
  std::ifstream in(std::string(HALVEX_SOURCE_DIR) + "/" + relative);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string collapseBlanks(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\t') ch = ' ';
    if (ch == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(ch);
  }
  return out;
}

void replaceAll(std::string* s, std::string_view from, std::string_view to) {
  for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size())) {
    s->replace(at, from.size(), to);
  }
}

// The manual page as a reader sees its words: escapes resolved to what they print,
// control lines without their macro names, all lines joined by blanks. Tags are the
// first word of each .TP entry's tag line, in order, under the .SH or .SS heading they
// belong to.
struct Page {
  std::string text;
  std::map<std::string, std::vector<std::string>> tags;
};

std::string unescape(std::string s) {
  static const std::pair<std::string_view, std::string_view> kEscapes[] = {
      {"\\fB", ""},    {"\\fI", ""},    {"\\fR", ""},    {"\\fP", ""},    {"\\-", "-"},
      {"\\(dq", "\""}, {"\\(lq", "\""}, {"\\(rq", "\""}, {"\\(em", "--"}, {"\\(>=", ">="},
      {"\\(->", "->"}, {"\\~", " "},    {"\\&", ""},     {"\\e", "\\"},
  };
  for (const auto& [from, to] : kEscapes) replaceAll(&s, from, to);
  return s;
}

Page readPage(const std::string& relative) {
  Page page;
  std::istringstream in(readSource(relative));
  std::string line, section;
  bool tag_next = false;
  while (std::getline(in, line)) {
    if (line.starts_with(".\\\"")) continue;  // a comment
    std::string words = line;
    if (line.starts_with(".")) {
      const size_t blank = line.find(' ');
      const std::string macro = line.substr(1, blank == std::string::npos ? blank : blank - 1);
      words = blank == std::string::npos ? "" : line.substr(blank + 1);
      if (macro == "SH" || macro == "SS") {
        section = unescape(words);
        section.erase(std::remove(section.begin(), section.end(), '"'), section.end());
      }
      if (macro == "TP") {
        tag_next = true;
        continue;
      }
    }
    words = unescape(words);
    if (tag_next) {
      std::string tag = words.substr(0, words.find(' '));
      page.tags[section].push_back(tag);
      tag_next = false;
    }
    page.text += words + " ";
  }
  page.text = collapseBlanks(page.text);
  return page;
}

const Page& manual() {
  static const Page page = readPage("man/halvex-collector.8");
  return page;
}

std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(Manual, DocumentsEveryConfigurationKey) {
  // The configuration's table of keys, as the reader matches them: each entry is
  // {"key", &Config::Field}.
  const std::string source = readSource("src/config.cc");
  std::set<std::string> code;
  for (size_t at = source.find("&Config::"); at != std::string::npos;
       at = source.find("&Config::", at + 1)) {
    const size_t close = source.find_last_not_of(" \n", source.rfind(',', at) - 1);
    const size_t open = source.rfind('"', close - 1);
    if (source[close] != '"' || open == std::string::npos || source[open - 1] != '{') continue;
    const std::string key = source.substr(open + 1, close - open - 1);
    // Proves the key is one the decoder knows: a value that fits no field is refused
    // under the key's name, where an unknown key would be ignored.
    Result<Config> c = decodeConfig("{\"" + key + "\": [{}]}");
    ASSERT_FALSE(c.ok()) << key;
    EXPECT_NE(c.error().message.find("\"" + key + "\""), std::string::npos) << key;
    code.insert(key);
  }
  ASSERT_GE(code.size(), 18u) << "the key table in src/config.cc was not found";
  const std::vector<std::string>& tags = manual().tags.at("Configuration keys");
  EXPECT_EQ(std::set<std::string>(tags.begin(), tags.end()), code);
}

TEST(Manual, DocumentsTheStatusDocumentAndCountersInTheirOrder) {
  // Every key that may appear set, so that none is left out of the encoding.
  const auto table = std::make_shared<const ThresholdTable>(ThresholdTable{{"udp", 1}});
  Status st;
  st.RateSchema = 2;
  st.ProtocolThresholdsBPS = table;
  st.TotalThresholdBPS = 1;
  st.ProtocolBandwidthPeaks[kUdp] = BandwidthPeak{1, 1};
  st.BandwidthSchema = 1;
  st.PrefixThresholdsBPS = table;
  st.BandwidthPeaks = {{0xC0000200u, BandwidthPeak{1, 1}}};
  st.ProtocolSchema = 1;
  st.ProtocolThresholds = table;
  st.TCPFlagsSemantics = "flow_union_lower_bound";
  st.ProtocolPeaks[kUdp] = ProtocolPeak{0xC0000200u, 1, 1};
  st.Schema = 1;
  st.Alerts = {Alert{.BPS = 1,
                     .ThresholdBPS = 1,
                     .Category = "udp",
                     .Threshold = 1,
                     .Prefix = 0xC0000200u,
                     .PPS = 1,
                     .WindowEnd = 1}};
  Result<std::string> json = encodeStatus(st);
  ASSERT_TRUE(json.ok()) << json.error().message;
  const auto doc = nlohmann::ordered_json::parse(json.value());

  EXPECT_EQ(manual().tags.at("STATUS DOCUMENT"), keysOf(doc));
  EXPECT_EQ(manual().tags.at("Alerts"), keysOf(doc["alerts"][0]));
  // The counters object, then the two drop counters that stand beside it.
  std::vector<std::string> counters = keysOf(doc["counters"]);
  EXPECT_EQ(counters.size(), 22u);
  counters.push_back("queue_drops");
  counters.push_back("socket_drops");
  EXPECT_EQ(manual().tags.at("COUNTERS"), counters);
}

TEST(Manual, DocumentsEveryReadinessReasonInOrder) {
  // A fresh engine without sampling, confirmation or networks, and with a drop since
  // the last tick, fails every readiness condition at once.
  Config c;
  c.Threshold = 1;
  c.MaxPrefixes = 1;
  c.MaxAgeMS = 1000;
  c.MaxDurationMS = 1000;
  FakePlatform fake;
  std::unique_ptr<Engine> e = New(c, fake.platform());
  e->QueueDrops.fetch_add(1);
  const Status st = e->snapshot(fake.wall_ms);
  ASSERT_EQ(st.Reasons.size(), 5u);
  EXPECT_EQ(manual().tags.at("Readiness"),
            std::vector<std::string>(st.Reasons.begin(), st.Reasons.end()));
}

// A message with the row's own values replaced by the names the page gives them. Each
// form replaces the text that follows the first `after` (from where the previous form
// stopped) up to the next `until` ("" for the end of the message). A form whose value
// comes from a fixed vocabulary (a JSON type, a wanted type, an integer kind) must also
// find that value listed in the page.
struct Form {
  const char* after;
  const char* until;
  const char* name;
  bool listed = false;
};

void expectDocumented(const std::string& message, const std::vector<Form>& forms) {
  std::string documented = message;
  size_t from = 0;
  for (const Form& f : forms) {
    const size_t begin = documented.find(f.after, from);
    ASSERT_NE(begin, std::string::npos) << "\"" << f.after << "\" not in: " << documented;
    const size_t start = begin + std::string_view(f.after).size();
    const size_t end = *f.until == '\0' ? documented.size() : documented.find(f.until, start);
    ASSERT_NE(end, std::string::npos) << "\"" << f.until << "\" not in: " << documented;
    const std::string value = documented.substr(start, end - start);
    if (f.listed) {
      EXPECT_NE(manual().text.find(value), std::string::npos)
          << "\"" << value << "\" is not listed in the page";
    }
    documented.replace(start, end - start, f.name);
    from = start + std::string_view(f.name).size();
  }
  EXPECT_NE(manual().text.find(collapseBlanks(documented)), std::string::npos)
      << "not documented: " << documented << "\n(message: " << message << ")";
}

// A configuration that passes, with `extra` keys after it (a later key replaces an
// earlier one).
std::string configWith(const std::string& extra) {
  return R"({"listen": ["127.0.0.1:2055"], "exporters": ["192.0.2.1"], "threshold_pps": 1000,
             "max_prefixes": 1, "max_export_age_ms": 1000, "max_flow_duration_ms": 1000)" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

MaybeError loadText(const std::string& json) {
  Result<Config> c = decodeConfig(json);
  if (!c.ok()) return c.error();
  return validate(c.value());
}

TEST(Manual, DocumentsEveryMessageThatRefusesAConfiguration) {
  ASSERT_FALSE(loadText(configWith(""))) << "the base configuration must pass";
  const Form kKey{"config: \"", "\"", "KEY"};
  const Form kWant{"expected ", ",", "WANT", true};
  const Form kType{"got ", "", "TYPE", true};
  const Form kKind{"is not ", "", "KIND", true};
  const Form kIndex{"[", "]", "N"};
  struct Case {
    const char* name;
    std::string json;
    std::vector<Form> forms;
  };
  const Case kCases[] = {
      {"rule 1", configWith(R"("prefix_thresholds_bps": {"192.0.2.5/24": 1e9})"), {}},
      {"rule 2", configWith(R"("threshold_bps": -1)"), {}},
      {"rule 3", configWith(R"("threshold_bps": 1e9)"), {}},
      {"rule 4, a flag category", configWith(R"("protocol_thresholds_bps": {"syn": 1e6})"), {}},
      {"rule 4, no positive value", configWith(R"("protocol_thresholds_bps": {"udp": 0})"), {}},
      {"rule 5", configWith(R"("threshold_pps": -1, "threshold_bps": 1e9)"), {}},
      {"rule 6", configWith(R"("threshold_pps": 0)"), {}},
      {"rule 7",
       configWith(R"("protocol_thresholds_pps": {"UDP": 5},
                     "tcp_flags_semantics": "flow_union_lower_bound")"),
       {}},
      {"rule 8", configWith(R"("protocol_thresholds_pps": {"udp": 5})"), {}},
      {"rule 9", configWith(R"("max_prefixes": 262145)"), {}},
      {"rule 10", configWith(R"("allowed_networks": ["10.0.0.1/8"])"), {}},
      {"rule 11",
       configWith(R"("exporters": ["192.0.2.300"])"),
       {{"exporter \"", "\"", "ADDRESS"}}},
      {"not an object", "[]", {kType}},
      {"malformed",
       R"({"listen": )",
       {{"malformed JSON at byte ", "", "N (line L, column C): REASON"}}},
      {"a number", configWith(R"("threshold_pps": "1000")"), {kKey, kWant, kType}},
      {"an unsigned integer", configWith(R"("sampling_multiplier": true)"), {kKey, kWant, kType}},
      {"a signed integer", configWith(R"("max_prefixes": "1")"), {kKey, kWant, kType}},
      {"a boolean", configWith(R"("ingress_only_confirmed": 1)"), {kKey, kWant, kType}},
      {"a string", configWith(R"("status_path": 1)"), {kKey, kWant, kType}},
      {"an array of strings", configWith(R"("listen": "127.0.0.1:2055")"), {kKey, kWant, kType}},
      {"an array of integers", configWith(R"("ingress_ifindexes": 1)"), {kKey, kWant, kType}},
      {"an object of numbers",
       configWith(R"("protocol_thresholds_pps": [])"),
       {kKey, kWant, kType}},
      {"a list element", configWith(R"("exporters": [1])"), {kKey, kIndex, kWant, kType}},
      {"a table entry",
       configWith(R"("prefix_thresholds_bps": {"192.0.2.0/24": "1"})"),
       {kKey, {"[\"", "\"]", "ENTRY"}, kWant, kType}},
      {"an unsigned 64-bit integer",
       configWith(R"("sampling_multiplier": -1)"),
       {kKey, {"\": ", " is not", "NUMBER"}, kKind}},
      {"a signed 64-bit integer",
       configWith(R"("max_prefixes": 1e3)"),
       {kKey, {"\": ", " is not", "NUMBER"}, kKind}},
      {"an unsigned 32-bit integer",
       configWith(R"("ingress_ifindexes": [4294967296])"),
       {kKey, kIndex, {"]: ", " is not", "NUMBER"}, kKind}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MaybeError e = loadText(c.json);
    ASSERT_TRUE(e);
    expectDocumented(e->message, c.forms);
  }

  Result<Config> missing = load("/nonexistent/collector.json");
  ASSERT_FALSE(missing.ok());
  expectDocumented(missing.error().message, {{"open ", ": ", "PATH"}, {": ", "", "REASON"}});
}

TEST(Manual, DocumentsEveryListenAddressItRefusesAtStart) {
  struct Case {
    const char* listen;
  };
  // Each is refused before any socket is opened.
  const Case kCases[] = {{"127.0.0.1"}, {"127.0.0.1:x"}, {"[::1]:2055"}, {"010.0.0.1:2055"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.listen);
    Result<std::unique_ptr<Receiver>> r = startReceiver(c.listen, ReceiverShared{});
    ASSERT_FALSE(r.ok());
    expectDocumented(r.error().message, {{"listen \"", "\"", "ENTRY"}});
  }
}

}  // namespace
}  // namespace halvex
