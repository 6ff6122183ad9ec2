#include "e2e_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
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
  path_ = mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool isLogLine(const std::string& line, const std::string& message) {
  static constexpr char kShape[] = "0000/00/00 00:00:00 ";
  constexpr size_t kPrefix = sizeof kShape - 1;
  if (line.size() < kPrefix) return false;
  for (size_t i = 0; i < kPrefix; ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return false;
  }
  return line.substr(kPrefix) == message;
}

int freePort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

Collector::Collector(const std::string& cwd, std::vector<std::string> args)
    : stderr_path_(cwd + "/collector.stderr") {
  pid_ = fork();
  if (pid_ == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    std::string bin = HALVEX_COLLECTOR;
    argv.push_back(bin.data());
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
}

Collector::~Collector() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> Collector::wait(milliseconds limit) {
  const auto end = HarnessClock::now() + limit;
  while (!status_) {
    int ws = 0;
    pid_t r = waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    } else if (HarnessClock::now() >= end) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  return status_;
}

Outcome runToEnd(const TempDir& dir, std::vector<std::string> args) {
  Collector c(dir.path(), std::move(args));
  Outcome o;
  o.exit = c.wait();
  o.err = c.stderrText();
  return o;
}

std::optional<nlohmann::json> readStatus(const std::string& path) {
  std::string text = slurp(path);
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
    if (HarnessClock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

}  // namespace halvex
