#include "e2e_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace halvex {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "halvex-e2e-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable buffer.
  path_ = mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads to end of stream; a file that cannot be opened yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A last line without a line break is kept: "a\nb" gives {"a","b"}, and "a\n" gives only {"a"}.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool isLogLine(const std::string& line, const std::string& message) {
  static constexpr char kShape[] = "0000/00/00 00:00:00 ";
  constexpr size_t kPrefix = sizeof kShape - 1;
  if (line.size() < kPrefix) return false;
  for (size_t i = 0; i < kPrefix; ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    // A '0' in the shape accepts any digit and other characters must match exactly, so only digits
    // are checked, not their ranges: "1234/56/78 90:12:34 up" matches the message "up".
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return false;
  }
  return line.substr(kPrefix) == message;
}

int freePort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick an unused port, which getsockname reads back; closing the socket
  // frees it again.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

Process::Process(const std::string& binary, const std::string& cwd, std::vector<std::string> args,
                 const std::string& out_path, const std::string& err_path) {
  pid_ = fork();
  if (pid_ == 0) {
    // The child leaves only through _exit, so the parent's atexit handlers and buffered output are
    // not run twice; 127 marks a failed chdir or exec.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    int null = open("/dev/null", O_RDWR);
    int out = out_path.empty() ? null : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    // execv needs non-const char*, so the binary's name is copied into writable storage; args is
    // already the child's own copy.
    std::string bin = binary;
    argv.push_back(bin.data());
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
}

Process::~Process() {
  // A set status_ means the child was already reaped, and its pid may since belong to another
  // process, so it is not signalled again.
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

Collector::Collector(const std::string& cwd, std::vector<std::string> args)
    : Process(HALVEX_COLLECTOR, cwd, std::move(args), "", cwd + "/collector.stderr"),
      stderr_path_(cwd + "/collector.stderr") {}

std::optional<int> waitExit(pid_t pid, std::optional<int>* status, milliseconds limit) {
  const auto end = HarnessClock::now() + limit;
  // Returns at once when status already holds the end; with no child (pid <= 0) it returns the
  // empty status.
  while (!*status && pid > 0) {
    int ws = 0;
    // WNOHANG only checks, so the loop sleeps 5 ms between checks; a SIGKILL end gives 128 + 9 =
    // 137.
    pid_t r = waitpid(pid, &ws, WNOHANG);
    if (r == pid) {
      *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    } else if (HarnessClock::now() >= end) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  return *status;
}

std::optional<int> Process::wait(milliseconds limit) { return waitExit(pid_, &status_, limit); }

Outcome runToEnd(const TempDir& dir, std::vector<std::string> args) {
  Collector c(dir.path(), std::move(args));
  Outcome o;
  o.exit = c.wait();
  // Read while c still exists; if the wait timed out, c's destructor then kills and reaps it.
  o.err = c.stderrText();
  return o;
}

std::optional<nlohmann::json> readStatus(const std::string& path) {
  std::string text = slurp(path);
  // accept checks without throwing, so a missing, empty or partial file gives nullopt instead of a
  // parse exception.
  if (text.empty() || !nlohmann::json::accept(text)) return std::nullopt;
  return nlohmann::json::parse(text);
}

std::optional<nlohmann::json> pollStatus(const std::string& path,
                                         const std::function<bool(const nlohmann::json&)>& done,
                                         milliseconds limit, nlohmann::json* last) {
  const auto end = HarnessClock::now() + limit;
  for (;;) {
    if (std::optional<nlohmann::json> doc = readStatus(path)) {
      if (last != nullptr) *last = *doc;
      if (done(*doc)) return doc;
    }
    // The deadline is checked after a read, so a zero limit still reads once.
    if (HarnessClock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

uint64_t counter(const nlohmann::json& doc, const char* key) {
  // at throws when "counters" or the key is absent, which fails the calling test.
  return doc.at("counters").at(key).get<uint64_t>();
}

bool hasReason(const nlohmann::json& doc, const char* reason) {
  for (const nlohmann::json& r : doc.at("not_ready")) {
    if (r == reason) return true;
  }
  return false;
}

// SOCK_CLOEXEC keeps this socket out of collectors forked later; the port stays 0 so the kernel
// picks the source port.
Sender::Sender(const char* from) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

Sender::~Sender() {
  if (fd_ >= 0) close(fd_);
}

bool Sender::send(int port, std::span<const uint8_t> b, int flags) const {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  // Only a whole datagram counts as sent; a short send or -1 gives false.
  return sendto(fd_, b.data(), b.size(), flags, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(b.size());
}

LoopbackCollector::LoopbackCollector(const nlohmann::json& overrides) {
  // The port was free when chosen; if someone took it before the collector bound it, the
  // collector ends with status 1 and the next port is tried.
  for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
    port_ = freePort();
    nlohmann::json config = {
        {"listen", {"127.0.0.1:" + std::to_string(port_)}},
        {"exporters", {"127.0.0.1"}},
        {"allowed_networks", {"192.0.2.0/24", "198.51.100.0/24"}},
        {"threshold_pps", kLoopbackThresholdPPS},
        {"sampling_multiplier", kLoopbackMultiplier},
        {"ingress_only_confirmed", true},
        {"max_export_age_ms", 4000},
        {"max_flow_duration_ms", 4000},
        {"max_prefixes", 1000},
        {"status_path", status()},
    };
    // Keys in overrides replace the defaults, and a null value removes the key.
    config.merge_patch(overrides);
    spit(dir_ / "collector.json", config.dump());
    collector_.emplace(dir_.path(), std::vector<std::string>{"-config", dir_ / "collector.json"});
    // The first document is written after every socket is bound.
    started_ = pollStatus(
                   status(), [](const nlohmann::json&) { return true; }, milliseconds(3000))
                   .has_value();
    // Resetting kills and reaps a collector that wrote no status in 3 s before the next port is
    // tried.
    if (!started_) collector_.reset();
  }
}

std::optional<nlohmann::json> LoopbackCollector::await(
    const std::function<bool(const nlohmann::json&)>& done, milliseconds limit) {
  nlohmann::json last;
  // last receives each document read, so on a timeout the failure shows the latest one, or null if
  // none parsed.
  std::optional<nlohmann::json> doc = pollStatus(status(), done, limit, &last);
  if (!doc) ADD_FAILURE() << "no such status document; last: " << last.dump();
  return doc;
}

}  // namespace halvex
