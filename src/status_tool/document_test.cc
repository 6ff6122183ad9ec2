/*
 * Tests the status document reader against text made by the collector's own encoder.
 * collectorDocument builds one Status with something in every table and encodes it. Each test then
 * reads that text, a damaged copy of it or a cut-short prefix of it. parseDocument turns text into
 * a StatusDoc or into an error that names the first bad key, judgeDocument adds the freshness
 * check against a given now, and readDocument and readDocumentFile add the file system. Messages
 * are compared whole, so any change to their wording must change the expected strings here.
 */
#include "status_tool/document.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "status.h"
#include "status_writer.h"

namespace halvex {
namespace {

using Json = nlohmann::json;

// A fixed clock in ms: every time below is an offset from it, so the staleness cases can move now
// by exact amounts.
constexpr int64_t kNow = 1'797'000'000'000;
constexpr uint32_t key(uint32_t a, uint32_t b, uint32_t c) { return a << 24 | b << 16 | c << 8; }

// A document as the collector writes it, with something in every table a reader shows.
std::string collectorDocument() {
  // Fields are set by hand, so every value the reader should return is known exactly.
  Status st;
  st.RateSchema = 2;
  st.TotalThresholdBPS = 1e9;
  st.BandwidthSchema = 1;
  st.BandwidthPeaks = {{key(198, 51, 100), {.BPS = 2e9, .WindowEnd = kNow - 250}},
                       {key(192, 0, 2), {.BPS = 8e5, .WindowEnd = kNow - 250}}};
  st.ProtocolSchema = 1;
  st.ProtocolThresholds =
      std::make_shared<const ThresholdTable>(ThresholdTable{{"syn", 100}, {"udp", 4000}});
  st.TCPFlagsSemantics = "flow_union_lower_bound";
  // Protocol peaks are indexed here by category constant and come back keyed by category name, as
  // the "udp" lookup below shows.
  st.ProtocolPeaks[kUdp] = ProtocolPeak{key(198, 51, 100), 6000, kNow - 250};
  st.ProtocolPeaks[kSyn] = ProtocolPeak{key(192, 0, 2), 50, kNow - 250};
  st.Schema = 1;
  st.Generated = kNow;
  st.Started = kNow - 60'000;
  st.LastPacket = kNow - 10;
  st.Ready = false;
  // The document is not ready and gives one reason, so it is consistent; the shape test makes it
  // inconsistent by setting ready to true.
  st.Reasons = {kReasonIncomplete};
  st.Counts.Datagrams = 12;
  st.Counts.Accepted = 30;
  // ObservedSampling comes back as the counter at position 20, named
  // last_exported_sampling_interval.
  st.Counts.ObservedSampling = 10;
  st.PrefixCount = 2;
  st.QueueDrops = 1;
  st.KernelDrops = 2;
  // One bit-rate alert, with ThresholdBPS set, and one packet-rate alert, with Threshold set; the
  // reader tells them apart by the threshold it finds, and bitRate() checks that below.
  st.Alerts = {Alert{.BPS = 2e9,
                     .ThresholdBPS = 1e9,
                     .Category = "total",
                     .Prefix = key(198, 51, 100),
                     .WindowEnd = kNow - 250},
               Alert{.Category = "udp",
                     .Threshold = 4000,
                     .Prefix = key(198, 51, 100),
                     .PPS = 6000,
                     .WindowEnd = kNow - 250}};
  st.PeakPPS = 6500;
  st.PeakPrefix = "198.51.100.0/24";
  st.TickUS = 42;
  // If encoding fails, the EXPECT records the failure and the empty string makes the caller's
  // parse fail too, as the empty-file case shows, instead of the helper aborting.
  Result<std::string> text = encodeStatus(st);
  EXPECT_TRUE(text.ok());
  return text.ok() ? text.value() : std::string();
}

TEST(StatusDocument, ReadsWhatTheCollectorWrites) {
  // A round trip: everything set above must come back through the text.
  Result<StatusDoc> r = parseDocument(collectorDocument());
  ASSERT_TRUE(r.ok()) << r.error().message;
  const StatusDoc& d = r.value();
  EXPECT_EQ(d.Generated, kNow);
  EXPECT_EQ(d.Started, kNow - 60'000);
  EXPECT_EQ(d.LastPacket, kNow - 10);
  EXPECT_FALSE(d.Ready);
  EXPECT_EQ(d.Reasons, std::vector<std::string>{"telemetry_incomplete_or_invalid"});
  // The reader yields every known counter in a fixed order, so checking positions 5 and 20 pins
  // both the order and the values.
  ASSERT_EQ(d.Counters.size(), kKnownCounters.size());
  EXPECT_EQ(d.Counters[5].Name, "datagrams");
  EXPECT_EQ(d.Counters[5].Value, 12u);
  EXPECT_EQ(d.Counters[20].Name, "last_exported_sampling_interval");
  EXPECT_EQ(d.Counters[20].Value, 10u);
  EXPECT_EQ(d.QueueDrops, 1u);
  EXPECT_EQ(d.KernelDrops, 2u);
  EXPECT_EQ(d.PrefixCount, 2);
  EXPECT_EQ(d.PeakPPS, 6500);
  EXPECT_EQ(d.PeakPrefix, "198.51.100.0/24");
  EXPECT_EQ(d.TickUS, 42);
  EXPECT_EQ(d.TotalThresholdBPS, 1e9);
  ASSERT_EQ(d.Alerts.size(), 2u);
  EXPECT_EQ(d.Alerts[0].Category, "total");
  // bitRate() follows the kind of threshold: the total alert carried ThresholdBPS, and the udp
  // alert's packet threshold arrives as ThresholdPPS 4000.
  EXPECT_TRUE(d.Alerts[0].bitRate());
  EXPECT_EQ(d.Alerts[0].BPS, 2e9);
  EXPECT_EQ(d.Alerts[0].ThresholdBPS, 1e9);
  EXPECT_EQ(d.Alerts[1].Category, "udp");
  EXPECT_FALSE(d.Alerts[1].bitRate());
  EXPECT_EQ(d.Alerts[1].PPS, 6000);
  EXPECT_EQ(d.Alerts[1].ThresholdPPS, 4000);
  EXPECT_EQ(d.Alerts[1].WindowEnd, kNow - 250);
  ASSERT_EQ(d.ProtocolPeaks.size(), 2u);
  EXPECT_EQ(d.ProtocolPeaks.at("udp").Prefix, "198.51.100.0/24");
  EXPECT_EQ(d.ProtocolPeaks.at("udp").PPS, 6000);
  ASSERT_EQ(d.BandwidthPeaks.size(), 2u);
  EXPECT_EQ(d.BandwidthPeaks.at("192.0.2.0/24").BPS, 8e5);
}

// Each row is the collector's document with one thing broken; the message names it.
TEST(StatusDocument, WrongShapesAreRefusedNamingTheKey) {
  // damage edits the parsed JSON in place; message is the whole expected error, including its
  // prefix, written in the reader's path notation such as "alerts"[1]."pps".
  struct Case {
    const char* name;
    std::function<void(Json&)> damage;
    std::string message;
  };
  const std::string kNot = "not a halvex status document: ";
  // Time fields fail in two ways: INT64_MAX and INT64_MIN are integers outside the stated ms
  // range, while UINT64_MAX does not fit a signed 64-bit value and is reported as out of range.
  // Setting ready to true is wrong only because the good document lists a reason.
  const Case kCases[] = {
      {"not an object", [](Json& j) { j = Json::array({1}); }, kNot + "not a JSON object"},
      {"schema 2", [](Json& j) { j["schema"] = 2; },
       kNot + "\"schema\": 2, this halvex-status reads schema 1"},
      {"no schema", [](Json& j) { j.erase("schema"); }, kNot + "\"schema\": missing"},
      {"rate_schema 3", [](Json& j) { j["rate_schema"] = 3; },
       kNot + "\"rate_schema\": 3, this halvex-status reads rate_schema 2"},
      {"generated_ms a string", [](Json& j) { j["generated_ms"] = "now"; },
       kNot + "\"generated_ms\": not an integer"},
      {"generated_ms a fraction", [](Json& j) { j["generated_ms"] = 1.5; },
       kNot + "\"generated_ms\": not an integer"},
      {"generated_ms before 1970", [](Json& j) { j["generated_ms"] = -1; },
       kNot + "\"generated_ms\": not a time in ms since 1970 (0 to 253402300799999)"},
      {"started_ms far beyond", [](Json& j) { j["started_ms"] = INT64_MAX; },
       kNot + "\"started_ms\": not a time in ms since 1970 (0 to 253402300799999)"},
      {"window end below the 64-bit range",
       [](Json& j) { j["alerts"][0]["window_end_ms"] = INT64_MIN; },
       kNot + "\"alerts\"[0].\"window_end_ms\": not a time in ms since 1970 (0 to "
              "253402300799999)"},
      {"last_packet_ms beyond 64 bits", [](Json& j) { j["last_packet_ms"] = UINT64_MAX; },
       kNot + "\"last_packet_ms\": out of range"},
      {"no counters", [](Json& j) { j.erase("counters"); }, kNot + "\"counters\": missing"},
      {"a counter missing", [](Json& j) { j["counters"].erase("datagrams"); },
       kNot + "\"counters\".\"datagrams\": missing"},
      {"a negative counter", [](Json& j) { j["counters"]["records"] = -1; },
       kNot + "\"counters\".\"records\": not a count"},
      {"an unknown counter with a terminal escape",
       [](Json& j) { j["counters"]["x\u001b[2J"] = 1; },
       kNot + "\"counters\".\"x\\u001b[2J\": not a name of lower-case letters, digits and _"},
      {"ready but with reasons", [](Json& j) { j["ready"] = true; },
       kNot + "\"ready\": true while \"not_ready\" lists reasons"},
      {"ready a number", [](Json& j) { j["ready"] = 1; }, kNot + "\"ready\": not true or false"},
      {"not_ready null", [](Json& j) { j["not_ready"] = nullptr; },
       kNot + "\"not_ready\": not an array"},
      {"a reason not a name", [](Json& j) { j["not_ready"][0] = "Bad Reason"; },
       kNot + "\"not_ready\"[0]: not a name of lower-case letters, digits and _"},
      {"queue_drops negative", [](Json& j) { j["queue_drops"] = -3; },
       kNot + "\"queue_drops\": not a count"},
      {"alert prefix not a /24", [](Json& j) { j["alerts"][1]["prefix"] = "198.51.100.7/24"; },
       kNot + "\"alerts\"[1].\"prefix\": not a /24 such as \"192.0.2.0/24\""},
      {"alert pps text", [](Json& j) { j["alerts"][1]["pps"] = "6000"; },
       kNot + "\"alerts\"[1].\"pps\": not a number"},
      {"alert without a threshold", [](Json& j) { j["alerts"][1].erase("threshold_pps"); },
       kNot + "\"alerts\"[1]: neither \"threshold_pps\" nor \"threshold_bps\""},
      {"alert not an object", [](Json& j) { j["alerts"][0] = 7; },
       kNot + "\"alerts\"[0]: not an object"},
      {"peak_prefix not a /24", [](Json& j) { j["peak_prefix"] = "10.0.0.0/8"; },
       kNot + "\"peak_prefix\": not a /24 such as \"192.0.2.0/24\""},
      {"negative peak_pps", [](Json& j) { j["peak_pps"] = -1; }, kNot + "\"peak_pps\": negative"},
      {"no evaluation_us", [](Json& j) { j.erase("evaluation_us"); },
       kNot + "\"evaluation_us\": missing"},
      {"protocol peak without pps", [](Json& j) { j["protocol_peaks"]["udp"].erase("pps"); },
       kNot + "\"protocol_peaks\".\"udp\".\"pps\": missing"},
      {"bandwidth peak keyed by an address",
       [](Json& j) {
         // The key is an address, not a /24 network, and it sits beside the two valid peaks, so
         // only the key is at fault.
         j["bandwidth_peaks"]["192.0.2.1"] = {{"bps", 1}, {"window_end_ms", 1}};
       },
       kNot + "\"bandwidth_peaks\".\"192.0.2.1\": not a /24 such as \"192.0.2.0/24\""},
      {"threshold table of texts", [](Json& j) { j["protocol_thresholds_pps"]["udp"] = "x"; },
       kNot + "\"protocol_thresholds_pps\".\"udp\": not a number"},
  };
  // Parsed once; each case damages its own copy, so damage never carries over from one row to the
  // next.
  const Json good = Json::parse(collectorDocument());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Json j = good;
    c.damage(j);
    // dump() writes the JSON out again, so the reader sees one damaged key in text otherwise
    // shaped as the collector writes it.
    Result<StatusDoc> r = parseDocument(j.dump());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(StatusDocument, TextThatDoesNotParseIsPartialOrDamaged) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const std::string doc = collectorDocument();
  // Cut where a writer without the rename would leave a reader: after the comma before
  // "alerts".
  const size_t cut = doc.find("\"alerts\"");
  // The reader counts bytes from 1: the cut keeps cut bytes, so the end of input is reported at
  // byte cut + 1, which is also column cut + 1 because the encoded document is one line.
  const std::string at = std::to_string(cut + 1);
  const std::string kBad = "not valid JSON (partial or damaged): malformed JSON at byte ";
  const Case kCases[] = {
      {"empty file", "",
       kBad + "1 (line 1, column 1): syntax error while parsing value - "
              "unexpected end of input; expected '[', '{', or a literal"},
      {"cut in the middle", doc.substr(0, cut),
       kBad + at + " (line 1, column " + at +
           "): syntax error while parsing object key - unexpected end of input; expected string "
           "literal"},
      {"a second document behind", doc + doc,
       kBad + std::to_string(doc.size() + 1) + " (line 1, column " +
           std::to_string(doc.size() + 1) +
           "): syntax error while parsing value - unexpected '{'; expected end of input"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<StatusDoc> r = parseDocument(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
  }
}

// A reader that meets the file while a careless writer is still writing it sees any prefix
// of the document; every one of them is refused, none crashes.
TEST(StatusDocument, EveryCutShortDocumentIsRefused) {
  const std::string doc = collectorDocument();
  // Every prefix, from the empty string to one byte short, is invalid JSON because the object's
  // closing brace comes last, so each must be refused with the JSON message and never with a shape
  // message.
  for (size_t n = 0; n < doc.size(); ++n) {
    Result<StatusDoc> r = parseDocument(std::string_view(doc).substr(0, n));
    ASSERT_FALSE(r.ok()) << n;
    ASSERT_TRUE(r.error().message.starts_with("not valid JSON (partial or damaged): ")) << n;
  }
}

TEST(StatusDocument, StaleWhenMoreThanTwoSecondsOldOrAhead) {
  struct Case {
    const char* name;
    int64_t now;
    Trouble what;
    std::string message;
  };
  const std::string kPrefix = "status document /run/s.json: stale: generated ";
  const std::string kTail = " (limit 2000 ms); is halvex-collector running and writing it?";
  // The limit holds in both directions and includes its edge: 2000 ms passes and 2001 fails, and a
  // document dated ahead of now, as after the clock stepped back, is held to the same 2000 ms.
  const Case kCases[] = {
      {"just written", kNow, Trouble::kNone, ""},
      {"2000 ms old", kNow + 2000, Trouble::kNone, ""},
      {"2001 ms old", kNow + 2001, Trouble::kStale, kPrefix + "2001 ms ago" + kTail},
      {"2000 ms ahead", kNow - 2000, Trouble::kNone, ""},
      {"2001 ms ahead (the clock stepped back)", kNow - 2001, Trouble::kStale,
       kPrefix + "2001 ms in the future" + kTail},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DocumentRead r = judgeDocument("/run/s.json", collectorDocument(), c.now);
    EXPECT_EQ(r.What, c.what);
    EXPECT_EQ(r.Message, c.message);
    // A stale document is still parsed and returned, so a caller can show it together with the
    // warning.
    EXPECT_TRUE(r.hasDoc());
    EXPECT_EQ(r.Doc.Generated, kNow);
  }
}

TEST(StatusDocument, UnreadableFilesAreMissingAndLongOnesInvalid) {
  // The pid keeps runs of this test that happen at the same time from sharing a directory.
  std::string dir = ::testing::TempDir() + "halvex-status-doc-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/status.json";

  // Nothing exists at the path yet, so the message ends with the open error's text.
  DocumentRead missing = readDocument(path, kNow);
  EXPECT_EQ(missing.What, Trouble::kMissing);
  EXPECT_EQ(missing.Message,
            "status document " + path + ": cannot read it: No such file or directory");
  EXPECT_FALSE(missing.hasDoc());

  // A directory is refused as not a regular file, and it counts as missing, not invalid.
  DocumentRead directory = readDocument(dir, kNow);
  EXPECT_EQ(directory.What, Trouble::kMissing);
  EXPECT_EQ(directory.Message, "status document " + dir + ": cannot read it: not a regular file");

  // 100 spaces: the size limit includes its edge, so a limit of 99 refuses the file and a limit of
  // 100 reads it.
  std::ofstream(path) << std::string(100, ' ');
  Result<std::string> long_one = readDocumentFile(path, 99);
  ASSERT_FALSE(long_one.ok());
  EXPECT_EQ(long_one.error().message, "longer than 99 bytes");
  EXPECT_TRUE(readDocumentFile(path, 100).ok());

  std::ofstream(path) << collectorDocument();
  // Five ms after generation is well inside the 2000 ms limit; Text keeps the raw bytes that were
  // read.
  DocumentRead fresh = readDocument(path, kNow + 5);
  EXPECT_EQ(fresh.What, Trouble::kNone) << fresh.Message;
  EXPECT_EQ(fresh.Text, collectorDocument());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvex
