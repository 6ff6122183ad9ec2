// End-to-end: the real halvex-collector binary on a temporary configuration, reading its
// real status file. Every child is started here, killed by its pid and reaped; waits are
// bounded polls.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"

namespace halvex {
namespace {

namespace fs = std::filesystem;
using Clock = HarnessClock;
using std::chrono::milliseconds;

// The exact stderr expected for help requests and, after the complaint line, for bad command
// lines.
const char kUsage[] =
    "Usage of halvex-collector:\n"
    "  -check\n"
    "        validate only\n"
    "  -config string\n"
    "        configuration (default \"/etc/halvex-netstream/collector.json\")\n";

// A configuration that passes every rule, listening on 127.0.0.1:`port`.
std::string validConfig(int port, const std::string& status_path) {
  // One listen address on loopback, one exporter and one allowed /24; only the port and the status
  // path vary between callers.
  nlohmann::json j = {
      {"threshold_pps", 1000},          {"listen", {"127.0.0.1:" + std::to_string(port)}},
      {"exporters", {"127.0.0.1"}},     {"sampling_multiplier", 1},
      {"ingress_only_confirmed", true}, {"allowed_networks", {"192.0.2.0/24"}},
      {"max_prefixes", 1024},           {"max_export_age_ms", 2000},
      {"max_flow_duration_ms", 2000},   {"status_path", status_path},
  };
  return j.dump();
}

TEST(Collector, HelpPrintsUsageAndExitsZero) {
  TempDir dir;
  // Three spellings of help, each exiting 0 with only the usage on stderr.
  for (const char* flag : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(flag);
    Outcome o = runToEnd(dir, {flag});
    EXPECT_EQ(o.exit, 0);
    EXPECT_EQ(o.err, kUsage);
  }
}

TEST(Collector, BadCommandLineExitsTwoWithComplaintAndUsage) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string complaint;
  };
  const Case kCases[] = {
      {"undefined option", {"-bogus"}, "flag provided but not defined: -bogus"},
      {"config without a value", {"-check", "-config"}, "flag needs an argument: -config"},
      {"bad switch value",
       {"--check=maybe"},
       "invalid boolean value \"maybe\" for -check: parse error"},
  };
  // Each case exits 2 and prints its complaint line followed by the full usage.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome o = runToEnd(dir, c.args);
    EXPECT_EQ(o.exit, 2);
    EXPECT_EQ(o.err, c.complaint + "\n" + kUsage);
  }
}

// A configuration that cannot be loaded: exit 1, one log line, nothing created.
TEST(Collector, UnloadableConfigurationLogsOneLineAndExitsOne) {
  TempDir dir;
  // A truncated JSON array and a zero-length file, both of which the decoder rejects.
  spit(dir / "malformed.json", "{\"listen\": [");
  spit(dir / "empty.json", "");
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> message;  // nullopt: the decoder's own wording
  };
  const Case kCases[] = {
      {"missing file", dir / "none.json",
       "open " + (dir / "none.json") + ": No such file or directory"},
      {"malformed JSON", dir / "malformed.json", std::nullopt},
      {"empty file", dir / "empty.json", std::nullopt},
  };
  // Each unloadable file must fail the same way with and without -check.
  for (bool check : {true, false}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (check ? " with -check" : ""));
      std::vector<std::string> args = {"-config", c.file};
      if (check) args.insert(args.begin(), "-check");
      Outcome o = runToEnd(dir, args);
      EXPECT_EQ(o.exit, 1);
      std::vector<std::string> got = lines(o.err);
      // Exactly one line whatever the cause; only the missing file's wording is pinned.
      ASSERT_EQ(got.size(), 1u) << o.err;
      if (c.message) {
        EXPECT_TRUE(isLogLine(got[0], *c.message)) << got[0];
      }
    }
  }
}

TEST(Collector, CheckValidatesWithoutCreatingAnything) {
  TempDir dir;
  spit(dir / "good.json", validConfig(freePort(), "run/status.json"));
  nlohmann::json bad = nlohmann::json::parse(validConfig(freePort(), "run/status.json"));
  // Zero prefixes breaks a bound, which the collector reports as invalid bounds.
  bad["max_prefixes"] = 0;
  spit(dir / "bad.json", bad.dump());

  Outcome ok = runToEnd(dir, {"-check", "-config", dir / "good.json"});
  EXPECT_EQ(ok.exit, 0);
  EXPECT_EQ(ok.err, "");

  // The --name=value spelling of both flags is accepted here.
  Outcome fail = runToEnd(dir, {"--check=true", "--config=" + (dir / "bad.json")});
  EXPECT_EQ(fail.exit, 1);
  std::vector<std::string> got = lines(fail.err);
  ASSERT_EQ(got.size(), 1u) << fail.err;
  EXPECT_TRUE(isLogLine(got[0], "invalid bounds")) << got[0];

  // Neither run created the status directory, although both configurations name run/status.json.
  EXPECT_FALSE(fs::exists(dir / "run"));
}

// The status document: first within a second of start, then replaced every 250 ms.
TEST(Collector, WritesTheStatusDocumentEveryTick) {
  TempDir dir;
  spit(dir / "collector.json", validConfig(freePort(), "run/status.json"));
  // The relative status_path lands under dir, as every check on status below assumes.
  const std::string status = dir / "run/status.json";
  const auto start = Clock::now();
  Collector c(dir.path(), {"-config", dir / "collector.json"});

  std::optional<Clock::duration> first;
  std::vector<int64_t> generated;
  nlohmann::json last;
  // Polls every 10 ms for up to 2.5 s, or until six distinct generated_ms values have been seen.
  while (Clock::now() - start < milliseconds(2500) && generated.size() < 6) {
    std::string text = slurp(status);
    if (!text.empty()) {
      if (!first) first = Clock::now() - start;
      ASSERT_TRUE(nlohmann::json::accept(text)) << text;
      last = nlohmann::json::parse(text);
      int64_t g = last["generated_ms"].get<int64_t>();
      // Only changes are kept, so a document read twice counts once.
      if (generated.empty() || generated.back() != g) generated.push_back(g);
    }
    // A collector that exits stops the test, showing its stderr.
    ASSERT_TRUE(c.running()) << c.stderrText();
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(first.has_value()) << c.stderrText();
  EXPECT_LT(*first, milliseconds(1000));
  ASSERT_GE(generated.size(), 4u);
  // Never a burst of catch-up ticks; on average one tick per 250 ms (a poll may miss one
  // document on a loaded machine, so single steps are not held to 250).
  for (size_t i = 1; i < generated.size(); ++i) {
    EXPECT_GE(generated[i] - generated[i - 1], 150) << i;
  }
  // Six documents from 1000 to 2250 ms give a mean of 250; if one in the middle is missed, five
  // documents give one 500-ms step and a mean of 312.5, still within 320.
  const double mean = static_cast<double>(generated.back() - generated.front()) /
                      static_cast<double>(generated.size() - 1);
  EXPECT_GE(mean, 200);
  EXPECT_LE(mean, 320);

  // Schema numbers are fixed, and total_threshold_pps echoes threshold_pps from validConfig.
  EXPECT_EQ(last["schema"], 1);
  EXPECT_EQ(last["rate_schema"], 2);
  EXPECT_EQ(last["total_threshold_pps"], 1000);
  // Nothing has been sent to the listen port, so the only readiness reason is a silent exporter
  // and no packet time is recorded.
  EXPECT_EQ(last["ready"], false);
  EXPECT_EQ(last["not_ready"], nlohmann::json::array({"exporter_silent"}));
  EXPECT_EQ(last["last_packet_ms"], 0);
  EXPECT_LE(last["started_ms"].get<int64_t>(), last["generated_ms"].get<int64_t>());
  // All 22 counters are present even with no traffic.
  EXPECT_EQ(last["counters"].size(), 22u);
  EXPECT_EQ(last["alerts"], nlohmann::json::array());
  EXPECT_EQ(last["peak_prefix"], "");

  struct stat sb {};
  ASSERT_EQ(stat(status.c_str(), &sb), 0);
  // umask can only be read by setting it, so it is set to 0 and restored at once.
  const mode_t mask = umask(0);  // the child inherited ours
  umask(mask);
  // With a mask of 077, the file must be 0600 and the directory 0700.
  EXPECT_EQ(sb.st_mode & 0777, 0640u & ~mask);
  ASSERT_EQ(stat((dir / "run").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0750u & ~mask);
  EXPECT_EQ(c.stderrText(), "");  // no log line while writes succeed
}

// A status path that cannot be written: one "status_write: ..." line per tick, and the
// collector keeps running and writes no other file.
TEST(Collector, UnwritableStatusPathLogsEveryTickAndKeepsRunning) {
  struct Case {
    const char* name;
    std::string status_path;
    std::string message;
  };
  const Case kCases[] = {
      {"empty path", "", "status_write: empty status path"},
      {"temporary name taken by a directory", "out/status.json",
       "status_write: open out/status.json.tmp: Is a directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Created in both cases; for the empty path it goes unused, and the expected listing below
    // includes out either way.
    fs::create_directories(dir / "out/status.json.tmp");
    // Each case gets its own directory, so the listing below sees only this case's files.
    spit(dir / "collector.json", validConfig(freePort(), c.status_path));
    Collector col(dir.path(), {"-config", dir / "collector.json"});
    const auto start = Clock::now();
    std::vector<std::string> got;
    // Stops after 3 s or once four log lines have appeared, and fails at once if the collector
    // exits.
    while (Clock::now() - start < milliseconds(3000) && got.size() < 4) {
      ASSERT_TRUE(col.running()) << col.stderrText();
      std::this_thread::sleep_for(milliseconds(20));
      got = lines(col.stderrText());
    }
    const auto elapsed = Clock::now() - start;
    ASSERT_GE(got.size(), 4u) << col.stderrText();
    // Four ticks take at least 750 ms after the first: once per tick, not in a burst.
    EXPECT_GE(elapsed, milliseconds(750));
    for (const std::string& l : got) EXPECT_TRUE(isLogLine(l, c.message)) << l;
    EXPECT_TRUE(col.running());
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      files.push_back(e.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    // Besides out and the configuration, only collector.stderr may exist; no status or temporary
    // file is left at the top level.
    EXPECT_EQ(files, (std::vector<std::string>{"collector.json", "collector.stderr", "out"}));
    EXPECT_FALSE(fs::exists(dir / "out/status.json"));
  }
}

TEST(Collector, StartUpFailuresLogOneLineAndExitOne) {
  TempDir dir;
  spit(dir / "file", "x");
  // A listen address already taken by someone else.
  int taken = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 from the zeroed address lets the kernel choose a port; getsockname then reads back the
  // port it chose.
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);

  struct Case {
    const char* name;
    std::string config;
    std::optional<std::string> message;  // nullopt: the socket layer's own wording
  };
  const Case kCases[] = {
      {"status directory blocked by a file", validConfig(freePort(), "file/run/status.json"),
       "mkdir file: Not a directory"},
      {"listen address in use", validConfig(ntohs(a.sin_port), "run/status.json"), std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    spit(dir / "collector.json", c.config);
    Outcome o = runToEnd(dir, {"-config", dir / "collector.json"});
    EXPECT_EQ(o.exit, 1);
    std::vector<std::string> got = lines(o.err);
    ASSERT_EQ(got.size(), 1u) << o.err;
    if (c.message) {
      EXPECT_TRUE(isLogLine(got[0], *c.message)) << got[0];
    }
  }
  // Closed only after both cases, so the port stays taken throughout; the listen case's status
  // directory run must still exist, because it was made before that case's bind failed.
  close(taken);
  // The status directory comes before the sockets.
  EXPECT_TRUE(fs::is_directory(dir / "run"));
}

}  // namespace
}  // namespace halvex
