// Network-namespace harness for the end-to-end tests that run real exporters: a namespace
// of the test's own with its loopback up and one veth pair inside it, and child processes
// that run in it. Every child is started here, stopped by its pid and reaped by its owner;
// every wait is a bounded poll. Nothing here touches the namespace the tests run in, other
// than creating and deleting the namespace itself. Used by the end-to-end tests only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace halvex {

// The full path of an executable named `name` on the PATH, or in /usr/sbin or /sbin (where
// Debian puts daemons, and a non-root PATH may not look); empty when there is none.
std::string findTool(const std::string& name);

// A namespace named after this process, with `lo` up and a veth pair `kSendSide` <->
// `kCaptureSide` inside it: frames written to one end arrive on the other, and nothing
// leaves the namespace. IPv6 addresses are not generated on the pair, so the kernel sends
// no frames of its own on it. Deleted with the value.
class NetNamespace {
 public:
  static constexpr char kSendSide[] = "hxa";
  static constexpr char kCaptureSide[] = "hxb";

  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // Empty when the namespace is ready; otherwise what went wrong.
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool created_ = false;
  std::string error_;
};

// One child process, run with `argv` (argv[0] a full path) inside `netns` (the name of a
// namespace; empty: this process's own), standard input from /dev/null and standard output
// and error appended to `log`. The destructor stops a child that still runs.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::string& netns, const std::string& log);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (128 + signal for a signalled end), or nullopt while it still runs
  // after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  bool running() { return !wait(std::chrono::milliseconds(0)).has_value(); }
  // SIGTERM, up to `grace` for the child to end, then SIGKILL; reaps it.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs `argv` in `netns` to its end, for at most `limit` (then it is killed); its output is
// appended to `log`. The exit status, or nullopt after a timeout.
std::optional<int> runTool(std::vector<std::string> argv, const std::string& netns,
                           const std::string& log,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// The pids of the processes that run in namespace `netns`, read from /proc.
std::vector<pid_t> pidsIn(const std::string& netns);

}  // namespace halvex
