/*
 * Binds the core's clock, file and seed hooks to Linux system calls. realPlatform fills a Platform
 * with wallMS, monotonicNS and readWholeFile and draws its seed once. readWholeFile refuses
 * anything but a regular file up to kMaxFileBytes and reads until end of file, so a file that
 * changes size after fstat still comes back whole. writeAll is the matching loop for writes.
 */
#include "platform.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace halvex {
namespace {

int64_t clockNS(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  // Whole seconds are scaled to ns and the fraction added: tv_sec 1 and tv_nsec 500,000,000 give
  // 1,500,000,000.
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

uint64_t randomSeed() {
  uint64_t seed = 0;
  // Zero is never returned: a draw or clock mix that happens to be 0 is tried again.
  while (seed == 0) {
    if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      // getrandom only fails before the kernel's pool is ready or on EINTR; fall back to
      // the clocks, which still differ per process.
      seed = static_cast<uint64_t>(clockNS(CLOCK_MONOTONIC)) ^
             (static_cast<uint64_t>(clockNS(CLOCK_REALTIME)) << 17) ^
             static_cast<uint64_t>(getpid());
    }
  }
  return seed;
}

Error fileError(const std::string& path, const char* what, int err) {
  return Error{"open " + path + ": " + (err != 0 ? std::strerror(err) : what)};
}

}  // namespace

int64_t wallMS() {
  // Floor division: a clock before 1970 still yields whole ms toward minus infinity.
  int64_t ns = clockNS(CLOCK_REALTIME);
  int64_t ms = ns / 1'000'000;
  // Example: ns = -1,500,000 divides to -1 with remainder -500,000, so ms becomes -2.
  if (ns % 1'000'000 < 0) --ms;
  return ms;
}

int64_t monotonicNS() { return clockNS(CLOCK_MONOTONIC); }

Result<std::string> readWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fileError(path, "", errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return fileError(path, "", err);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return Error{"read " + path + ": not a regular file"};
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    close(fd);
    return Error{"read " + path + ": file larger than " + std::to_string(kMaxFileBytes) +
                 " bytes"};
  }
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // The size may change under us; read until EOF, growing up to the cap.
  for (;;) {
    if (got == out.size()) {
      // At the cap, reading one more byte decides: end of file means the file is exactly the cap,
      // and anything else is refused.
      if (out.size() >= kMaxFileBytes) {
        char probe;
        ssize_t n = read(fd, &probe, 1);
        if (n == 0) break;
        close(fd);
        return Error{"read " + path + ": file larger than " + std::to_string(kMaxFileBytes) +
                     " bytes"};
      }
      // From a size of 0 the buffer grows to 4096, then 12,288. When fstat's size was exact, the
      // first reads fill `out`, and one more growth lets the next read see end of file.
      out.resize(std::min(kMaxFileBytes, out.size() * 2 + 4096));
    }
    ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return Error{"read " + path + ": " + std::strerror(err)};
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  out.resize(got);
  return out;
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Platform realPlatform() {
  Platform p;
  p.WallMS = wallMS;
  p.MonotonicNS = monotonicNS;
  p.ReadFile = readWholeFile;
  // The seed is drawn once per Platform, not once per call.
  p.Seed = randomSeed();
  return p;
}

}  // namespace halvex
