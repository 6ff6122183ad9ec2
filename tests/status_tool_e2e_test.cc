// End-to-end halvex-status: the real halvex-status binary (HALVEX_STATUS) reading the
// status file of the real collector, which hears NetFlow v5 from 127.0.0.1; and reading
// missing, stale, partial and invalid files. --watch runs in a real terminal under a tmux
// server of the test's own (its own socket name), read back with capture-pane. Every
// child is started here, ended by its pid or its session name, and waited for in bounded
// polls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "testing/packet_builders.h"

namespace halvex {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr uint32_t kUptime = 3'600'000;

int64_t wallMS() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What one run of halvex-status left: its exit status and both output streams.
struct StatusRun {
  std::optional<int> exit;
  std::string out, err;
};

// One halvex-status child in `cwd`, standard input from /dev/null, its output in files.
class StatusChild : public Process {
 public:
  StatusChild(const std::string& cwd, std::vector<std::string> args)
      : Process(HALVEX_STATUS, cwd, std::move(args), cwd + "/status.stdout",
                cwd + "/status.stderr"),
        out_path_(cwd + "/status.stdout"),
        err_path_(cwd + "/status.stderr") {}

  std::string out() const { return slurp(out_path_); }
  std::string err() const { return slurp(err_path_); }

 private:
  std::string out_path_, err_path_;
};

// Runs halvex-status to its end, for at most `limit`.
StatusRun runStatus(const std::string& cwd, std::vector<std::string> args,
                    milliseconds limit = milliseconds(10'000)) {
  StatusChild child(cwd, std::move(args));
  StatusRun r;
  r.exit = child.wait(limit);
  r.out = child.out();
  r.err = child.err();
  return r;
}

// Sends one NetFlow v5 datagram at the start of every wall-clock second, until stopped:
// two flows of 300 packets to 198.51.100.0/24 that lasted the second before, which with
// the loopback multiplier of 10 is 6000 packets/s, above the 5000 threshold, in every
// one-second window. One datagram a second keeps the collector's exporter heard and ready.
class Traffic {
 public:
  explicit Traffic(int port)
      : thread_([this, port] {
          Sender local;
          uint32_t sequence = 0;
          int64_t last_second = 0;
          // Bounded: a minute of datagrams at most.
          for (int i = 0; i < 6000 && !stop_; ++i) {
            int64_t second = wallMS() / 1000;
            if (second != last_second) {
              last_second = second;
              V5 v5;
              v5.Uptime = kUptime;
              v5.ExportSecs = static_cast<uint32_t>(second);
              v5.Sequence = sequence;
              for (const char* dst : {"198.51.100.7", "198.51.100.9"}) {
                v5.flow({.Dst = ip(dst),
                         .Packets = 300,
                         .Octets = 30000,
                         .First = kUptime - 1000,
                         .Last = kUptime,
                         .Protocol = 17});
              }
              sequence += 2;
              local.send(port, v5.build());
            }
            std::this_thread::sleep_for(milliseconds(10));
          }
        }) {}
  ~Traffic() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool hasAlert(const json& d) { return !d.at("alerts").empty() && d.at("ready") == true; }

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The blank-separated words of `line`.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The first line of `text` that starts with `head`, or "".
std::string lineStarting(const std::string& text, const std::string& head) {
  for (const std::string& l : lines(text)) {
    if (l.starts_with(head)) return l;
  }
  return "";
}

// A rate as the view writes small ones ("1.0/s", "12/s"); the counts here stay small.
bool isRate(const std::string& w) {
  return w.size() > 2 && w.ends_with("/s") && w.find_first_not_of("0123456789.") == w.size() - 2;
}

// The one line that says the document at `path` is stale.
bool isStaleMessage(const std::string& err, const std::string& path) {
  const std::string head = "halvex-status: status document " + path + ": stale: generated ";
  const std::string tail = " ms ago (limit 2000 ms); is halvex-collector running and writing it?\n";
  if (!err.starts_with(head) || !err.ends_with(tail)) return false;
  const std::string ms = err.substr(head.size(), err.size() - head.size() - tail.size());
  return !ms.empty() && ms.find_first_not_of("0123456789") == std::string::npos;
}

TEST(StatusToolE2E, ShowsReadinessBusyPrefixesAlertsAndRates) {
  LoopbackCollector run;
  ASSERT_TRUE(run.started()) << run.stderrText();
  Traffic traffic(run.port());
  ASSERT_TRUE(run.await(hasAlert));
  TempDir dir;
  StatusRun r = runStatus(dir.path(), {run.status()});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const std::string& want : {
           "halvex-collector status from " + run.status() + "\n",
           std::string("\nReadiness: READY\n"),
           std::string("\nBusiest /24s\n"),
           std::string("  198.51.100.0/24          6.00 k            -  busiest, ALERT total\n"),
           std::string("\nAlerts: 1\n"),
           std::string("  198.51.100.0/24    total           6.00 kpps      5.00 kpps  "),
           std::string("\nCounters (rate per second over "),
       }) {
    EXPECT_TRUE(contains(r.out, want)) << want << "\nin:\n" << r.out;
  }
  // One datagram a second: a rate, never a dash, beside every count.
  std::vector<std::string> datagrams = words(lineStarting(r.out, "  datagrams "));
  ASSERT_EQ(datagrams.size(), 3u) << r.out;
  EXPECT_TRUE(isRate(datagrams[2])) << r.out;
  std::vector<std::string> drops = words(lineStarting(r.out, "  queue_drops "));
  ASSERT_GE(drops.size(), 3u) << r.out;
  EXPECT_EQ(drops[1], "0");
  EXPECT_EQ(drops[2], "0/s");
}

TEST(StatusToolE2E, JsonPassesTheDocumentThroughAndPrometheusGetsTheAlert) {
  LoopbackCollector run;
  ASSERT_TRUE(run.started()) << run.stderrText();
  Traffic traffic(run.port());
  ASSERT_TRUE(run.await(hasAlert));
  TempDir dir;
  const std::string prom = dir / "halvex.prom";
  StatusRun r = runStatus(dir.path(), {"--json", "-prometheus", prom, run.status()});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The collector's own bytes: its key order, no line break at the end.
  EXPECT_TRUE(r.out.starts_with("{\"rate_schema\":2,\"total_threshold_pps\":5000,\"schema\":1,"))
      << r.out;
  EXPECT_FALSE(r.out.ends_with("\n"));
  ASSERT_TRUE(json::accept(r.out)) << r.out;
  json doc = json::parse(r.out);
  EXPECT_LE(wallMS() - doc.at("generated_ms").get<int64_t>(), 2000 + 10'000);

  const std::string text = slurp(prom);
  for (const char* want : {
           "\nhalvex_status_up 1\n",
           "\nhalvex_ready 1\n",
           "\nhalvex_not_ready{reason=\"exporter_silent\"} 0\n",
           "\nhalvex_peak_pps{prefix=\"198.51.100.0/24\"} 6000\n",
           "\nhalvex_alerts 1\n",
           "\nhalvex_alert{prefix=\"198.51.100.0/24\",category=\"total\"} 1\n",
           "\nhalvex_alert_pps{prefix=\"198.51.100.0/24\",category=\"total\"} 6000\n",
           "\nhalvex_alert_threshold_pps{prefix=\"198.51.100.0/24\",category=\"total\"} 5000\n",
           "\n# TYPE halvex_accepted_records_total counter\n",
           "\nhalvex_queue_drops_total 0\n",
       }) {
    EXPECT_TRUE(contains(text, want)) << want << "\nin:\n" << text;
  }
  EXPECT_FALSE(std::filesystem::exists(prom + ".tmp"));
}

// The collector is stopped by its pid; its last document ages past 2 s.
TEST(StatusToolE2E, StaleOnceTheCollectorStops) {
  LoopbackCollector run;
  ASSERT_TRUE(run.started()) << run.stderrText();
  ASSERT_EQ(kill(run.collector().pid(), SIGKILL), 0);
  EXPECT_EQ(run.collector().wait(), 128 + SIGKILL);
  TempDir dir;
  const std::string prom = dir / "halvex.prom";
  StatusRun r;
  const auto end = HarnessClock::now() + milliseconds(6000);
  do {
    r = runStatus(dir.path(), {"-prometheus", prom, run.status()});
  } while (r.exit == 0 && HarnessClock::now() < end);
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(isStaleMessage(r.err, run.status())) << r.err;
  const std::string text = slurp(prom);
  EXPECT_TRUE(text.starts_with(
      "# HELP halvex_status_up 1 when halvex-status read a fresh, valid status document, else 0 "
      "(missing, partial, invalid or stale).\n# TYPE halvex_status_up gauge\nhalvex_status_up "
      "0\n"))
      << text;
  std::vector<std::string> last = words(lines(text).back());
  ASSERT_EQ(last.size(), 2u) << text;
  EXPECT_EQ(last[0], "halvex_status_age_seconds");
  EXPECT_GT(std::stod(last[1]), 2.0);
}

TEST(StatusToolE2E, MissingPartialAndInvalidFilesExitOne) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string why;
  };
  const Case kCases[] = {
      {"missing", std::nullopt, "cannot read it: No such file or directory"},
      {"empty", "",
       "not valid JSON (partial or damaged): malformed JSON at byte 1 (line 1, column 1): syntax "
       "error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"cut short", "{\"rate_schema\":2,\"total_thr",
       "not valid JSON (partial or damaged): malformed JSON at byte 28 (line 1, column 28): "
       "syntax error while parsing object key - invalid string: missing closing quote; last "
       "read: '\"total_thr'; expected string literal"},
      {"another JSON file", "[\"192.0.2.0/24\"]",
       "not a halvex status document: not a JSON object"},
      {"an object without the keys", "{\"schema\":1}",
       "not a halvex status document: \"generated_ms\": missing"},
  };
  const std::string path = dir / "status.json";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    if (c.content) spit(path, *c.content);
    for (const char* mode : {"-json=false", "-json"}) {
      StatusRun r = runStatus(dir.path(), {mode, "status.json"});
      EXPECT_EQ(r.exit, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "halvex-status: status document status.json: " + c.why + "\n");
    }
  }
}

TEST(StatusToolE2E, PathFromTheConfigurationAndCommandLineErrors) {
  TempDir dir;
  // A relative status_path is taken from the working directory, as the collector takes it.
  spit(dir / "collector.json", json({{"threshold_pps", 1000},
                                     {"listen", {"127.0.0.1:9995"}},
                                     {"exporters", {"127.0.0.1"}},
                                     {"allowed_networks", {"192.0.2.0/24"}},
                                     {"max_prefixes", 10},
                                     {"max_export_age_ms", 2000},
                                     {"max_flow_duration_ms", 2000},
                                     {"status_path", "run/status.json"}})
                                   .dump());
  StatusRun r = runStatus(dir.path(), {"-config", "collector.json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err,
            "halvex-status: status document run/status.json: cannot read it: No such file or "
            "directory\n");

  spit(dir / "bad.json", "{\"max_prefixes\": 1.5}");
  r = runStatus(dir.path(), {"--config=bad.json"});
  EXPECT_EQ(r.exit, 3);
  EXPECT_TRUE(r.err.starts_with("halvex-status: ")) << r.err;
  EXPECT_TRUE(contains(r.err, "max_prefixes")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

  r = runStatus(dir.path(), {"-bogus"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -bogus\nUsage: halvex-status "))
      << r.err;
  r = runStatus(dir.path(), {"--help"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_TRUE(r.err.starts_with("Usage: halvex-status [options] [STATUS_FILE]\n")) << r.err;
}

// As a service feeding node_exporter: no terminal, nothing drawn, the Prometheus file
// rewritten every second, each change of usability said once, SIGTERM ends it with 0.
TEST(StatusToolE2E, WatchOffATerminalFeedsPrometheusQuietly) {
  LoopbackCollector run;
  ASSERT_TRUE(run.started()) << run.stderrText();
  TempDir dir;
  const std::string prom = dir / "halvex.prom";
  StatusChild watch(dir.path(), {"-watch", "-prometheus", prom, run.status()});
  auto awaitProm = [&prom](const char* part) {
    const auto end = HarnessClock::now() + milliseconds(8000);
    while (!contains(slurp(prom), part) && HarnessClock::now() < end) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    return contains(slurp(prom), part);
  };
  EXPECT_TRUE(awaitProm("\nhalvex_status_up 1\n")) << slurp(prom);
  EXPECT_TRUE(contains(slurp(prom), "\nhalvex_not_ready{reason=\"exporter_silent\"} 1\n"));

  ASSERT_EQ(kill(run.collector().pid(), SIGKILL), 0);
  EXPECT_EQ(run.collector().wait(), 128 + SIGKILL);
  EXPECT_TRUE(awaitProm("\nhalvex_status_up 0\n")) << slurp(prom);

  ASSERT_EQ(kill(watch.pid(), SIGTERM), 0);
  EXPECT_EQ(watch.wait(milliseconds(3000)), 0);
  EXPECT_EQ(watch.out(), "");
  EXPECT_TRUE(isStaleMessage(watch.err(), run.status())) << watch.err();
}

// A tmux server of this test's own: its own socket, one session, killed by name.
class Tmux {
 public:
  Tmux() : name_("halvex-e2e-" + std::to_string(getpid()) + "-" + std::to_string(++count_)) {}
  ~Tmux() {
    if (started_) (void)run("kill-session -t " + name_);
  }
  static bool available() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

  bool start(const std::string& command) {
    started_ = run("new-session -d -s " + name_ + " -x 120 -y 40 '" + command + "'") == 0;
    return started_;
  }
  std::string capture() const {
    std::string text;
    FILE* p = popen(
        ("env -u TMUX tmux -L " + name_ + " capture-pane -p -t " + name_ + " 2>/dev/null").c_str(),
        "r");
    if (p == nullptr) return text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    pclose(p);
    return text;
  }
  // The screen once `done` holds for it, within `limit`; nullopt (and the last screen in
  // `last`) otherwise.
  std::optional<std::string> await(const std::function<bool(const std::string&)>& done,
                                   std::string* last, milliseconds limit = milliseconds(10'000)) {
    const auto end = HarnessClock::now() + limit;
    for (;;) {
      *last = capture();
      if (done(*last)) return *last;
      if (HarnessClock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
  int keys(const std::string& keys) const { return run("send-keys -t " + name_ + " " + keys); }

 private:
  int run(const std::string& args) const {
    // No user configuration, and /bin/sh runs the pane's command whatever the login shell.
    return std::system(("env -u TMUX SHELL=/bin/sh tmux -f /dev/null -L " + name_ + " " + args +
                        " >/dev/null 2>&1")
                           .c_str());
  }
  static inline int count_ = 0;
  std::string name_;
  bool started_ = false;
};

size_t blocks(const std::string& line) {
  size_t n = 0;
  for (const char* b : {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"}) {
    for (size_t at = line.find(b); at != std::string::npos; at = line.find(b, at + 1)) ++n;
  }
  return n;
}

TEST(StatusToolE2E, WatchRedrawsInATerminalWithSparklinesAndEndsCleanly) {
  if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed (scripts/install-deps)";
  LoopbackCollector run;
  ASSERT_TRUE(run.started()) << run.stderrText();
  Traffic traffic(run.port());
  ASSERT_TRUE(run.await(hasAlert));
  TempDir dir;
  const std::string prom = dir / "halvex.prom";
  for (const char* quit : {"q", "C-c"}) {
    SCOPED_TRACE(quit);
    std::filesystem::remove(dir / "watch.exit");
    // The terminal's settings before and after show that the watch gave it back as it was.
    // The shell survives the Ctrl-C it shares with the watch (a trap of its own), to report
    // how the watch ended.
    const std::string command = "trap : INT; cd " + dir.path() + " && stty -a > stty.before && " +
                                HALVEX_STATUS + " --watch -prometheus " + prom + " " +
                                run.status() + "; echo exit $? > watch.exit; stty -a > " +
                                "stty.after; echo watch ended; sleep 60";
    Tmux tmux;
    ASSERT_TRUE(tmux.start(command));
    std::string screen;
    // Three refreshes at least: the busy /24's sparkline has three points.
    bool drawn = tmux.await(
                         [](const std::string& s) {
                           return blocks(lineStarting(s, "  198.51.100.0/24  ")) >= 3;
                         },
                         &screen)
                     .has_value();
    ASSERT_TRUE(drawn) << screen;
    EXPECT_TRUE(screen.starts_with("halvex-status -watch: every 1 s, q or Ctrl-C quits\n"))
        << screen;
    EXPECT_TRUE(contains(screen, "\nReadiness: READY\n")) << screen;
    EXPECT_TRUE(contains(screen, "\nAlerts: 1\n")) << screen;
    EXPECT_TRUE(contains(lineStarting(screen, "  198.51.100.0/24  "), "█  busiest, ALERT total"))
        << screen;
    // Two columns of counters in 120 columns.
    std::vector<std::string> row = words(lineStarting(screen, "  datagrams "));
    ASSERT_EQ(row.size(), 6u) << screen;
    EXPECT_TRUE(isRate(row[2])) << screen;
    EXPECT_EQ(row[3], "export_clock_errors");
    EXPECT_EQ(row[5], "0/s");
    EXPECT_TRUE(contains(slurp(prom), "\nhalvex_status_up 1\n"));

    ASSERT_EQ(tmux.keys(quit), 0);
    ASSERT_TRUE(tmux.await([](const std::string& s) { return contains(s, "watch ended"); }, &screen,
                           milliseconds(5000)))
        << screen;
    EXPECT_EQ(slurp(dir / "watch.exit"), "exit 0\n");
    EXPECT_EQ(slurp(dir / "stty.after"), slurp(dir / "stty.before"));
    // The alternate screen is gone: the shell's screen is back, without the watch's frame.
    EXPECT_FALSE(contains(screen, "halvex-status -watch")) << screen;
  }
}

}  // namespace
}  // namespace halvex
