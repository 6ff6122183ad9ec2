#include "netns_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "e2e_harness.h"

namespace halvex {

using std::chrono::milliseconds;

namespace {

// Where `ip netns add` pins a namespace; setns(2) takes it from there.
std::string pinPath(const std::string& netns) { return "/run/netns/" + netns; }

// In a forked child: enter `netns`, wire up the standard streams and exec. Never returns.
[[noreturn]] void execIn(std::vector<std::string>& argv, const std::string& netns,
                         const std::string& log) {
  if (!netns.empty()) {
    int fd = open(pinPath(netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(126);
  }
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(out, 1);
  dup2(out, 2);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

}  // namespace

std::string findTool(const std::string& name) {
  std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    if (dir.empty()) continue;
    std::string path = dir + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

NetNamespace::NetNamespace() {
  static std::atomic<int> serial{0};
  name_ = "hxi-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  const std::string ip = findTool("ip");
  if (ip.empty()) {
    error_ = "no ip command (iproute2)";
    return;
  }
  TempDir dir;
  const std::string log = dir / "ip.log";
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), ip);
    std::optional<int> rc = runTool(args, "", log);
    if (rc != 0) {
      error_ = "ip";
      for (size_t i = 1; i < args.size(); ++i) error_ += " " + args[i];
      error_ += " failed: " + slurp(log);
    }
    return rc == 0;
  };
  if (!run({"netns", "add", name_})) return;
  created_ = true;
  const std::string a = kSendSide;
  const std::string b = kCaptureSide;
  run({"-n", name_, "link", "set", "lo", "up"}) &&
      run({"-n", name_, "link", "add", a, "type", "veth", "peer", "name", b}) &&
      run({"-n", name_, "link", "set", a, "addrgenmode", "none"}) &&
      run({"-n", name_, "link", "set", b, "addrgenmode", "none"}) &&
      run({"-n", name_, "link", "set", a, "up"}) && run({"-n", name_, "link", "set", b, "up"});
}

NetNamespace::~NetNamespace() {
  if (!created_) return;
  // Whatever still runs in the namespace was started by a test, directly or as a child of
  // an exporter it started: end it by its pid before the namespace goes.
  // This process adopted them if their parent went first (see Child), so it reaps them.
  for (pid_t pid : pidsIn(name_)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  TempDir dir;
  (void)runTool({findTool("ip"), "netns", "delete", name_}, "", dir / "ip.log");
}

std::vector<pid_t> pidsIn(const std::string& netns) {
  std::vector<pid_t> out;
  struct stat pin {};
  if (stat(pinPath(netns).c_str(), &pin) != 0) return out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    struct stat ns {};
    if (stat(("/proc/" + std::string(e->d_name) + "/ns/net").c_str(), &ns) != 0) continue;
    if (ns.st_dev == pin.st_dev && ns.st_ino == pin.st_ino) out.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return out;
}

Child::Child(std::vector<std::string> argv, const std::string& netns, const std::string& log) {
  // A daemon's own children (pmacctd's plugins) that outlive it are adopted by this process
  // rather than by init, so that the namespace's cleanup can reap them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_ = fork();
  if (pid_ == 0) execIn(argv, netns, log);
}

Child::~Child() { stop(milliseconds(2000)); }

std::optional<int> Child::wait(milliseconds limit) { return waitExit(pid_, &status_, limit); }

void Child::stop(milliseconds grace) {
  if (status_ || pid_ <= 0) return;
  if (grace.count() > 0) {
    kill(pid_, SIGTERM);
    if (wait(grace)) return;
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  status_ = 128 + SIGKILL;
}

std::optional<int> runTool(std::vector<std::string> argv, const std::string& netns,
                           const std::string& log, milliseconds limit) {
  Child c(std::move(argv), netns, log);
  std::optional<int> rc = c.wait(limit);
  if (!rc) c.stop(milliseconds(0));
  return rc;
}

}  // namespace halvex
