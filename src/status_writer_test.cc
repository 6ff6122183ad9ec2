/*
 * Tests the status document's on-disk path. encodeStatus is compared byte for byte with fixed
 * JSON. prefixTextRank is checked against real address texts, and orderAlerts is tested against a
 * shuffled category list. atomicJSON's success and failure cases run in a temporary directory.
 * makeStatusDir is tested on nested, doubled and blocked paths, and StatusWriter's one-slot
 * hand-off uses callbacks that block or fail on purpose. TempDir, Umask, slurp and freshStatus set
 * up the files, modes and documents these tests share.
 */
#include "status_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ipv4.h"
#include "platform.h"

namespace halvex {
namespace {

namespace fs = std::filesystem;

// Builds a /24 key with a.b.c in the top three bytes and 0 in the last. For example, key(10, 0, 0)
// is 10 << 24.
constexpr uint32_t key(uint32_t a, uint32_t b, uint32_t c) { return a << 24 | b << 16 | c << 8; }

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own buffer is
    // passed.
    std::string tmpl = (fs::temp_directory_path() / "halvex-status-XXXXXX").string();
    // path_ takes the name mkdtemp filled in.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Owner permissions are added back first, so remove_all can enter the read-only directory that
    // readOnlyDir makes. Errors are ignored through `ec`.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads the file's bytes unchanged; a file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh engine's first document: no thresholds but the total packet rate, nothing seen.
Status freshStatus() {
  // The BPS threshold table is set but empty, so the test also checks that an empty table is left
  // out like a missing one.
  Status st;
  st.RateSchema = 2;
  st.TotalThreshold = 1000;
  // This is empty but not null.
  st.ProtocolThresholdsBPS = std::make_shared<const ThresholdTable>();
  st.Schema = 1;
  st.Generated = 1'700'000'000'250;
  st.Started = 1'700'000'000'000;
  st.Reasons = {kReasonSamplingUnknown, kReasonIngressNotConfirmed, kReasonNetworksMissing,
                kReasonExporterSilent};
  st.TickUS = 12;
  return st;
}

// Zero-valued optional keys are absent, while last_packet_ms, the counters and the empty alerts
// array are still present.
constexpr char kFreshJson[] =
    "{\"rate_schema\":2,\"total_threshold_pps\":1000,\"schema\":1,"
    "\"generated_ms\":1700000000250,\"started_ms\":1700000000000,\"last_packet_ms\":0,"
    "\"ready\":false,\"not_ready\":[\"sampling_multiplier_unknown\","
    "\"ingress_only_not_confirmed\",\"allowed_networks_missing\",\"exporter_silent\"],"
    "\"counters\":{\"missing_octets\":0,\"missing_protocol\":0,\"missing_tcp_flags\":0,"
    "\"ambiguous_tcp_records\":0,\"ambiguous_tcp_sampled_packets\":0,\"datagrams\":0,"
    "\"records\":0,\"accepted_records\":0,\"duplicate_datagrams\":0,\"decode_errors\":0,"
    "\"unknown_templates\":0,\"stale_records\":0,\"long_records\":0,"
    "\"missing_timestamps\":0,\"filtered_records\":0,\"capacity_drops\":0,"
    "\"export_clock_errors\":0,\"unsupported_records\":0,\"sequence_backwards\":0,"
    "\"v9_sequence_gap_datagrams\":0,\"last_exported_sampling_interval\":0,"
    "\"sampling_mismatch\":0},\"prefixes_tracked\":0,\"queue_drops\":0,\"socket_drops\":0,"
    "\"alerts\":[],\"peak_pps\":0,\"peak_prefix\":\"\",\"evaluation_us\":12}";

TEST(EncodeStatus, FreshDocumentLeavesOutEmptyAndZeroKeys) {
  // The whole document must match exactly, key order included.
  Result<std::string> json = encodeStatus(freshStatus());
  ASSERT_TRUE(json.ok()) << json.error().message;
  EXPECT_EQ(json.value(), kFreshJson);
}

// Every optional key is set, so each shows up in its place, and each table's input order differs
// from its output order.
TEST(EncodeStatus, FullDocumentInFieldOrderWithSortedTables) {
  Status st;
  st.RateSchema = 2;
  st.ProtocolThresholdsBPS =
      std::make_shared<const ThresholdTable>(ThresholdTable{{"udp", 1e9}, {"gre", 5e8}});
  st.TotalThresholdBPS = 2e9;
  st.ProtocolBandwidthPeaks[kUdp] = BandwidthPeak{1.5e9, 1000};
  st.ProtocolBandwidthPeaks[kGre] = BandwidthPeak{0.25, 2000};
  st.BandwidthSchema = 1;
  st.PrefixThresholdsBPS =
      std::make_shared<const ThresholdTable>(ThresholdTable{{"192.0.2.0/24", 1e21}});
  st.BandwidthPeaks = {{key(9, 0, 0), {1, 10}},
                       {key(10, 0, 0), {2, 20}},
                       {key(192, 0, 2), {3, 30}},
                       {key(1, 2, 3), {4, 40}}};
  st.ProtocolSchema = 1;
  st.ProtocolThresholds =
      std::make_shared<const ThresholdTable>(ThresholdTable{{"udp", 100}, {"syn", 5000}});
  st.TotalThreshold = 0;
  st.TCPFlagsSemantics = "flow_union_lower_bound";
  st.ProtocolPeaks[kUdp] = ProtocolPeak{key(10, 0, 0), 5e-7, 3000};
  st.ProtocolPeaks[kAck] = ProtocolPeak{key(9, 0, 0), 1e20, 3250};
  st.Schema = 1;
  st.Generated = 5000;
  st.Started = 1000;
  st.LastPacket = 4999;
  st.Ready = true;
  // Sets the 22 counters to 1..22, counting from the first field, so each JSON key can be matched
  // to its field by value.
  uint64_t* counts = &st.Counts.MissingOctets;
  for (int i = 0; i < 22; ++i) counts[i] = static_cast<uint64_t>(i + 1);
  // The largest uint64_t checks that counters are written in full, not through a double.
  st.Counts.ObservedSampling = std::numeric_limits<uint64_t>::max();
  st.PrefixCount = 4;
  st.QueueDrops = 7;
  st.KernelDrops = 8;
  // The first alert has only bit rates, so it writes "pps":0 but no threshold_pps. The second has
  // only packet rates, so it writes no bps keys.
  st.Alerts = {Alert{.BPS = 3e9,
                     .ThresholdBPS = 2e9,
                     .Category = "total",
                     .Prefix = key(10, 0, 0),
                     .WindowEnd = 4000},
               Alert{.Category = "syn",
                     .Threshold = 5000,
                     .Prefix = key(9, 0, 0),
                     .PPS = 6000.5,
                     .WindowEnd = 4250}};
  st.PeakPPS = 6000.5;
  st.PeakPrefix = "9.0.0.0/24";
  st.TickUS = 345;

  Result<std::string> json = encodeStatus(st);
  ASSERT_TRUE(json.ok()) << json.error().message;
  EXPECT_EQ(json.value(),
            "{\"rate_schema\":2,"
            "\"protocol_thresholds_bps\":{\"gre\":500000000,\"udp\":1000000000},"
            "\"total_threshold_bps\":2000000000,"
            "\"protocol_bandwidth_peaks\":{\"gre\":{\"bps\":0.25,\"window_end_ms\":2000},"
            "\"udp\":{\"bps\":1500000000,\"window_end_ms\":1000}},"
            "\"bandwidth_schema\":1,"
            "\"prefix_thresholds_bps\":{\"192.0.2.0/24\":1e+21},"
            "\"bandwidth_peaks\":{\"1.2.3.0/24\":{\"bps\":4,\"window_end_ms\":40},"
            "\"10.0.0.0/24\":{\"bps\":2,\"window_end_ms\":20},"
            "\"192.0.2.0/24\":{\"bps\":3,\"window_end_ms\":30},"
            "\"9.0.0.0/24\":{\"bps\":1,\"window_end_ms\":10}},"
            "\"protocol_schema\":1,"
            "\"protocol_thresholds_pps\":{\"syn\":5000,\"udp\":100},"
            "\"total_threshold_pps\":0,"
            "\"tcp_flags_semantics\":\"flow_union_lower_bound\","
            "\"protocol_peaks\":{\"ack\":{\"prefix\":\"9.0.0.0/24\",\"pps\":100000000000000000000,"
            "\"window_end_ms\":3250},"
            "\"udp\":{\"prefix\":\"10.0.0.0/24\",\"pps\":5e-7,\"window_end_ms\":3000}},"
            "\"schema\":1,\"generated_ms\":5000,\"started_ms\":1000,\"last_packet_ms\":4999,"
            "\"ready\":true,\"not_ready\":[],"
            "\"counters\":{\"missing_octets\":1,\"missing_protocol\":2,\"missing_tcp_flags\":3,"
            "\"ambiguous_tcp_records\":4,\"ambiguous_tcp_sampled_packets\":5,\"datagrams\":6,"
            "\"records\":7,\"accepted_records\":8,\"duplicate_datagrams\":9,\"decode_errors\":10,"
            "\"unknown_templates\":11,\"stale_records\":12,\"long_records\":13,"
            "\"missing_timestamps\":14,\"filtered_records\":15,\"capacity_drops\":16,"
            "\"export_clock_errors\":17,\"unsupported_records\":18,\"sequence_backwards\":19,"
            "\"v9_sequence_gap_datagrams\":20,"
            "\"last_exported_sampling_interval\":18446744073709551615,\"sampling_mismatch\":22},"
            "\"prefixes_tracked\":4,\"queue_drops\":7,\"socket_drops\":8,"
            "\"alerts\":[{\"bps\":3000000000,\"threshold_bps\":2000000000,\"category\":\"total\","
            "\"prefix\":\"10.0.0.0/24\",\"pps\":0,\"window_end_ms\":4000},"
            "{\"category\":\"syn\",\"threshold_pps\":5000,\"prefix\":\"9.0.0.0/24\","
            "\"pps\":6000.5,\"window_end_ms\":4250}],"
            "\"peak_pps\":6000.5,\"peak_prefix\":\"9.0.0.0/24\",\"evaluation_us\":345}");
}

TEST(EncodeStatus, ZeroSchemasAndEmptyTablesAreLeftOut) {
  Status st = freshStatus();
  st.RateSchema = 0;
  // Negative zero compares equal to 0, so total_threshold_bps is left out too.
  st.TotalThresholdBPS = -0.0;
  st.PrefixThresholdsBPS = std::make_shared<const ThresholdTable>();
  Result<std::string> json = encodeStatus(st);
  ASSERT_TRUE(json.ok());
  for (const char* k :
       {"rate_schema", "protocol_thresholds_bps", "total_threshold_bps", "protocol_bandwidth_peaks",
        "bandwidth_schema", "prefix_thresholds_bps", "bandwidth_peaks", "protocol_schema",
        "protocol_thresholds_pps", "tcp_flags_semantics", "protocol_peaks"}) {
    EXPECT_EQ(json.value().find(std::string("\"") + k + "\""), std::string::npos) << k;
  }
  // rfind at position 0 checks that the document starts with these keys.
  EXPECT_EQ(json.value().rfind("{\"total_threshold_pps\":1000,\"schema\":1,", 0), 0u);
}

TEST(EncodeStatus, NonFiniteFloatFailsTheDocument) {
  Status st = freshStatus();
  // One bad float fails the whole document rather than writing a partial one.
  st.PeakPPS = std::numeric_limits<double>::quiet_NaN();
  Result<std::string> json = encodeStatus(st);
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error().message, "json: unsupported value NaN for \"peak_pps\"");
}

// The rank must order /24s exactly as their texts compare byte-wise.
TEST(PrefixTextRank, OrdersLikeTheTexts) {
  // The seed comes from gtest, so rerunning with the same --gtest_random_seed repeats a failure;
  // the trace prints it.
  const unsigned seed = static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int i = 0; i < 100'000; ++i) {
    // A random key masked with kMask24.
    uint32_t a = rng() & kMask24;
    // Often share leading octets, so later octets decide.
    uint32_t b = (i % 3 == 0)
                     ? (a & 0xFFFF0000u) | (rng() & 0xFF00u)
                     : (i % 3 == 1 ? (a & 0xFF000000u) | (rng() & 0xFFFF00u) : rng() & kMask24);
    // address() gives the real text that the rank must order like.
    std::string ta = address(a), tb = address(b);
    ASSERT_EQ(prefixTextRank(a) < prefixTextRank(b), ta < tb) << ta << " " << tb;
    // Checks the header's promise that equal ranks mean equal texts, both ways.
    ASSERT_EQ(prefixTextRank(a) == prefixTextRank(b), ta == tb) << ta << " " << tb;
  }
}

TEST(OrderAlerts, ByPrefixTextThenCategoryText) {
  std::vector<Alert> alerts;
  // With the prefix the same, the order is the category names' byte order, and "syn" comes before
  // "synack" as its prefix.
  const char* kCategoriesShuffled[] = {"udp",   "total", "tcp",  "synack", "syn",       "rst",
                                       "other", "ipip",  "icmp", "gre",    "bandwidth", "ack"};
  for (const char* c : kCategoriesShuffled)
    alerts.push_back(Alert{.Category = c, .Prefix = key(9, 0, 0)});
  alerts.push_back(Alert{.Category = "udp", .Prefix = key(10, 0, 0)});
  alerts.push_back(Alert{.Category = "total", .Prefix = key(100, 0, 0)});
  orderAlerts(&alerts);
  std::vector<std::string> got;
  for (const Alert& a : alerts) got.push_back(address(a.Prefix) + " " + std::string(a.Category));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "10.0.0.0/24 udp", "100.0.0.0/24 total", "9.0.0.0/24 ack",
                     "9.0.0.0/24 bandwidth", "9.0.0.0/24 gre", "9.0.0.0/24 icmp", "9.0.0.0/24 ipip",
                     "9.0.0.0/24 other", "9.0.0.0/24 rst", "9.0.0.0/24 syn", "9.0.0.0/24 synack",
                     "9.0.0.0/24 tcp", "9.0.0.0/24 total", "9.0.0.0/24 udp"}));
}

class Umask {
 public:
  // Sets the mask for the test's lifetime, so the expected modes don't depend on the runner's
  // umask; under 022, 0640 and 0750 stay as they are.
  explicit Umask(mode_t m) : old_(umask(m)) {}
  ~Umask() { umask(old_); }

 private:
  mode_t old_;
};

TEST(AtomicJSON, WritesTheDocumentThroughTheTemporaryFile) {
  // Under 022, the 0640 create mode comes through unchanged.
  Umask mask(022);
  TempDir dir;
  const std::string path = dir / "status.json";
  // A leftover temporary file, longer than the document, is truncated and reused.
  { std::ofstream(path + ".tmp") << std::string(10000, 'x'); }
  // Creation modes apply only to new files, so this leftover keeps its 0600 when reused; the mode
  // is checked only after it has been renamed away.
  ASSERT_EQ(chmod((path + ".tmp").c_str(), 0600), 0);
  // O_TRUNC must remove the 10000 'x' bytes, or the slurp below would find them after the
  // document.
  ASSERT_FALSE(atomicJSON(path, freshStatus()));
  EXPECT_EQ(slurp(path), kFreshJson);
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // With the old file gone and the temporary one renamed, the next write creates a new file, which
  // gets 0640.
  fs::remove(path);
  ASSERT_FALSE(atomicJSON(path, freshStatus()));
  struct stat sb {};
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0640u);
}

// A directory that refuses new files even to root.
std::string readOnlyDir(const TempDir& dir) {
  // Root ignores mode bits, so a system directory that refuses new files is used instead.
  if (geteuid() == 0) return "/sys";
  std::string ro = dir / "ro";
  fs::create_directory(ro);
  fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
  return ro;
}

TEST(AtomicJSON, FailuresLeaveNothingBehind) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  fs::create_directory(dir / "isdir");
  const std::string ro = readOnlyDir(dir);
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  };
  // The first two fail before any open; the missing directory fails at the temporary file's open,
  // and a directory at `path` fails only at the rename.
  const Case kCases[] = {
      {"empty path", "", "empty status path"},
      {"trailing separator", dir / "sub/",
       "status path \"" + (dir / "sub/") + "\" names a directory"},
      {"missing directory", dir / "none/status.json",
       "open " + (dir / "none/status.json.tmp") + ": No such file or directory"},
      {"path is a directory", dir / "isdir",
       "rename " + (dir / "isdir.tmp") + " " + (dir / "isdir") + ": Is a directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MaybeError e = atomicJSON(c.path, freshStatus());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, c.message);
  }
  // The system's reason depends on how the directory refuses: its mode, or a read-only
  // mount.
  MaybeError e = atomicJSON(ro + "/status.json", freshStatus());
  // The read-only case is kept apart because its message depends on the system.
  ASSERT_TRUE(e);
  const std::string open_tmp = "open " + ro + "/status.json.tmp: ";
  EXPECT_TRUE(e->message == open_tmp + "Permission denied" ||
              e->message == open_tmp + "Read-only file system")
      << e->message;
  EXPECT_FALSE(fs::exists(ro + "/status.json.tmp"));
  // The empty path must not have created a ".tmp" in the working directory.
  EXPECT_FALSE(fs::exists(".tmp"));
  EXPECT_TRUE(fs::is_empty(dir / "sub"));
  // The failed rename must not have moved the temporary file into the directory.
  EXPECT_TRUE(fs::is_empty(dir / "isdir"));
}

TEST(AtomicJSON, SymlinkPlantedAtTheTemporaryNameIsNotFollowed) {
  TempDir dir;
  const std::string path = dir / "status.json";
  { std::ofstream(dir / "victim") << "keep"; }
  fs::create_symlink(dir / "victim", path + ".tmp");
  MaybeError e = atomicJSON(path, freshStatus());
  ASSERT_TRUE(e);
  // O_NOFOLLOW makes the open fail with ELOOP, and the link's target keeps its contents.
  EXPECT_EQ(e->message, "open " + path + ".tmp: Too many levels of symbolic links");
  EXPECT_EQ(slurp(dir / "victim"), "keep");
  EXPECT_FALSE(fs::exists(path));
}

TEST(AtomicJSON, FifoPlantedAtTheTemporaryNameDoesNotHang) {
  TempDir dir;
  const std::string path = dir / "status.json";
  ASSERT_EQ(mkfifo((path + ".tmp").c_str(), 0600), 0);
  MaybeError e = atomicJSON(path, freshStatus());
  ASSERT_TRUE(e);
  // A write-only, non-blocking open of a FIFO with no reader fails with ENXIO instead of blocking.
  EXPECT_EQ(e->message, "open " + path + ".tmp: No such device or address");
}

// Readers polling the file see one whole document or another, never a mix or a part.
TEST(AtomicJSON, ConcurrentReadersNeverSeeAPartialDocument) {
  TempDir dir;
  const std::string path = dir / "status.json";
  Status small = freshStatus();
  Status big = freshStatus();
  // 3000 bandwidth peaks make each big write far longer than the small one. Writes alternate
  // between the two below, so a torn read would show as invalid JSON.
  for (uint32_t i = 0; i < 3000; ++i) big.BandwidthPeaks.push_back({i << 8, {1.5 * i, i}});
  ASSERT_FALSE(atomicJSON(path, small));

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  auto reader = [&] {
    while (!done.load()) {
      Result<std::string> text = readWholeFile(path);
      // accept() only validates the text, without building a JSON value.
      if (!text.ok() || !nlohmann::json::accept(text.value())) bad++;
      reads++;
    }
  };
  std::thread r1(reader), r2(reader);
  for (int i = 0; i < 200; ++i) {
    // Generated changes each time, so every write is a new document.
    Status& st = (i % 2 == 0) ? big : small;
    st.Generated = i;
    ASSERT_FALSE(atomicJSON(path, st));
  }
  done = true;
  r1.join();
  r2.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
}

TEST(MakeStatusDir, CreatesMissingParents0750) {
  Umask mask(022);
  TempDir dir;
  { std::ofstream(dir / "file") << "x"; }
  struct Case {
    const char* name;
    std::string status_path;
    std::string created;  // checked when not empty
    std::string message;  // empty = success
  };
  // Each case's directory is everything before the last '/'. So "f/" creates f itself,
  // "/status.json" needs nothing, and a file at dir/file blocks dir/file/x.
  const Case kCases[] = {
      {"no directory part", "status.json", "", ""},
      {"nested", dir / "a/b/c/status.json", dir / "a/b/c", ""},
      {"existing directory", dir / "a/b/status.json", dir / "a/b", ""},
      {"doubled separators", dir / "d//e/status.json", dir / "d/e", ""},
      {"trailing separator", dir / "f/", dir / "f", ""},
      {"root", "/status.json", "", ""},
      {"a file in the way", dir / "file/x/status.json", "",
       "mkdir " + (dir / "file") + ": Not a directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MaybeError e = makeStatusDir(c.status_path);
    if (c.message.empty()) {
      EXPECT_FALSE(e) << e->message;
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e->message, c.message);
    }
    // Mode 0750 under umask 022 checks that the create mode is used as given.
    if (!c.created.empty()) {
      struct stat sb {};
      ASSERT_EQ(stat(c.created.c_str(), &sb), 0);
      EXPECT_TRUE(S_ISDIR(sb.st_mode));
      EXPECT_EQ(sb.st_mode & 0777, 0750u);
    }
  }
  // The "status.json" case must not have created anything in the working directory.
  EXPECT_FALSE(fs::exists("status.json"));
}

// Waits (bounded) until `pred` holds under `mu`.
template <typename Pred>
bool waitFor(std::mutex& mu, std::condition_variable& cv, Pred pred) {
  std::unique_lock<std::mutex> l(mu);
  // Bounded to 10 s, so a writer that never signals fails the test instead of hanging it.
  return cv.wait_for(l, std::chrono::seconds(10), pred);
}

Status generated(int64_t ms) {
  Status st;
  st.Generated = ms;
  return st;
}

TEST(StatusWriter, SlowWriterKeepsOneDocumentWaitingAndDiscardsTheRest) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<int64_t> written;
  // The write callback records the document, then blocks until released, so the writer thread
  // stays busy with the first document.
  StatusWriter writer(
      [&](const Status& st) -> MaybeError {
        std::unique_lock<std::mutex> l(mu);
        written.push_back(st.Generated);
        cv.notify_all();
        // wait() releases mu while blocked, so the test thread can take it to offer and to set
        // release.
        cv.wait(l, [&] { return release; });
        return std::nullopt;
      },
      [](const Error&) {});
  // The slot is empty, so this is taken, and the writer blocks inside the callback.
  EXPECT_TRUE(writer.offer(generated(1)));
  ASSERT_TRUE(waitFor(mu, cv, [&] { return written.size() == 1; }));
  // The writer is busy with 1: 2 waits, 3 and 4 are discarded without waiting.
  EXPECT_TRUE(writer.offer(generated(2)));
  // The slot still holds document 2, so documents 3 and 4 are refused at once.
  EXPECT_FALSE(writer.offer(generated(3)));
  EXPECT_FALSE(writer.offer(generated(4)));
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(waitFor(mu, cv, [&] { return written.size() == 2; }));
  std::lock_guard<std::mutex> l(mu);
  // Only 1 and 2 were ever written; 3 and 4 were dropped in offer().
  EXPECT_EQ(written, (std::vector<int64_t>{1, 2}));
}

TEST(StatusWriter, EveryFailedWriteReachesTheCallback) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> failures;
  // atomicJSON fails on an empty path before touching the disk, so every write fails the same way.
  StatusWriter writer([](const Status& st) { return atomicJSON("", st); },
                      [&](const Error& e) {
                        std::lock_guard<std::mutex> l(mu);
                        failures.push_back(e.message);
                        cv.notify_all();
                      });
  for (int i = 0; i < 3; ++i) {
    // The writer empties the slot before calling write, so once failure i has been seen the next
    // offer finds it empty.
    ASSERT_TRUE(writer.offer(generated(i)));
    ASSERT_TRUE(waitFor(mu, cv, [&] { return failures.size() == static_cast<size_t>(i + 1); }));
  }
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(failures, std::vector<std::string>(3, "empty status path"));
}

// Whether the writer took any of them is a race; stopping must neither hang nor leak.
TEST(StatusWriter, StopsWithADocumentStillWaiting) {
  std::atomic<int> writes{0};
  {
    StatusWriter writer(
        [&](const Status&) -> MaybeError {
          writes++;
          return std::nullopt;
        },
        [](const Error&) {});
    // Return values are ignored; any document still waiting is freed by the destructor.
    for (int i = 0; i < 5; ++i) writer.offer(generated(i));
  }
  // Only an upper bound holds, since how many documents the thread took before stopping depends on
  // timing.
  EXPECT_LE(writes.load(), 5);
}

}  // namespace
}  // namespace halvex
