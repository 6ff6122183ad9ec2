// End-to-end harness: runs the real halvex-collector binary (HALVEX_COLLECTOR) as a child
// in a temporary directory and reads what it leaves behind, its standard error and its
// status file. Every child is started here, killed by its pid and reaped by its owner;
// every wait is a bounded poll. Used only by the end-to-end tests, on their own thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvex {

using HarnessClock = std::chrono::steady_clock;

// A fresh directory under the system's temporary directory, removed with all its contents
// when the value goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The whole file; empty when it cannot be read.
std::string slurp(const std::string& path);
// Replaces the file with `text`.
void spit(const std::string& path, const std::string& text);
// `text` split at line breaks, without them.
std::vector<std::string> lines(const std::string& text);

// True when `line` is a log line: the local-time prefix "YYYY/MM/DD HH:MM:SS ", then
// exactly `message`.
bool isLogLine(const std::string& line, const std::string& message);

// A UDP port on 127.0.0.1 that was free a moment ago (someone else may take it since).
int freePort();

// Waits at most `limit` for the child `pid` to end, unless `status` already holds its end,
// and then keeps it there: the exit status, or 128 + signal for a signalled end. nullopt
// while the child still runs.
std::optional<int> waitExit(pid_t pid, std::optional<int>* status, std::chrono::milliseconds limit);

// One run of the program `binary` with `args` in the directory `cwd`: standard input from
// /dev/null, standard output to `out_path` (/dev/null when empty), standard error to
// `err_path`. The destructor kills a child that still runs (SIGKILL, which also ends a
// stopped one) and reaps it.
class Process {
 public:
  Process(const std::string& binary, const std::string& cwd, std::vector<std::string> args,
          const std::string& out_path, const std::string& err_path);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The exit status (128 + signal for a signalled end), or nullopt if the child still
  // runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  bool running() { return !wait(std::chrono::milliseconds(0)).has_value(); }
  // For signals that the test sends itself (SIGSTOP, SIGCONT, SIGTERM to see a clean end);
  // the destructor does the killing.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// One run of the collector with `args` in the directory `cwd`, its standard error going
// to cwd/collector.stderr.
class Collector : public Process {
 public:
  Collector(const std::string& cwd, std::vector<std::string> args);
  std::string stderrText() const { return slurp(stderr_path_); }

 private:
  std::string stderr_path_;
};

// Runs the collector to its end (or for at most 5 s) and keeps what it said.
struct Outcome {
  std::optional<int> exit;
  std::string err;
};
Outcome runToEnd(const TempDir& dir, std::vector<std::string> args);

// The status document at `path`, or nullopt while there is none or it does not parse
// (the collector replaces it atomically, so a torn read means a reader's fault).
std::optional<nlohmann::json> readStatus(const std::string& path);

// Reads the status document every 20 ms until `done` holds for it, for at most `limit`.
// Returns the first document that satisfied `done`, or nullopt; `last` (when given)
// receives the last document read, for failure messages.
std::optional<nlohmann::json> pollStatus(
    const std::string& path, const std::function<bool(const nlohmann::json&)>& done,
    std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
    nlohmann::json* last = nullptr);

// A counter of a status document, by its key.
uint64_t counter(const nlohmann::json& doc, const char* key);
// Whether the document's "not_ready" lists `reason`.
bool hasReason(const nlohmann::json& doc, const char* reason);

// A UDP socket bound to a loopback address (an exporter, as the collector sees it) that
// sends datagrams to 127.0.0.1.
class Sender {
 public:
  explicit Sender(const char* from = "127.0.0.1");
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  bool bound() const { return bound_; }
  bool send(int port, std::span<const uint8_t> b, int flags = 0) const;

 private:
  int fd_;
  bool bound_ = false;
};

// One collector on 127.0.0.1 with a free port, taking 127.0.0.1 as its only exporter, in a
// temporary directory of its own: allowed networks 192.0.2.0/24 and 198.51.100.0/24,
// threshold_pps kLoopbackThresholdPPS, sampling multiplier kLoopbackMultiplier, ingress
// confirmed, ages and durations 4000 ms, 1000 /24s. `overrides` is merged into that
// configuration (a JSON merge patch).
inline constexpr double kLoopbackThresholdPPS = 5000;
inline constexpr uint32_t kLoopbackMultiplier = 10;
class LoopbackCollector {
 public:
  explicit LoopbackCollector(const nlohmann::json& overrides = nlohmann::json::object());

  bool started() const { return started_; }
  int port() const { return port_; }
  std::string status() const { return dir_ / "status.json"; }
  Collector& collector() { return *collector_; }
  std::string stderrText() const { return collector_ ? collector_->stderrText() : ""; }

  // The first document for which `done` holds, within `limit`; on a timeout, a test
  // failure that shows the last document read.
  std::optional<nlohmann::json> await(
      const std::function<bool(const nlohmann::json&)>& done,
      std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

 private:
  TempDir dir_;
  int port_ = 0;
  bool started_ = false;
  std::optional<Collector> collector_;
};

}  // namespace halvex
