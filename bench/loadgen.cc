// Load generator for the receive-path measurements: sends valid 30-record NetFlow v5
// datagrams to 127.0.0.1 at a target rate with sendmmsg, for a bounded count and time.
//
//   loadgen --port P [--source 127.0.0.x] [--rate DATAGRAMS_PER_S] [--count N]
//           [--seconds S] [--engine ID] [--prefixes 1..65536]
//           [--warm-rate DATAGRAMS_PER_S --warm-seconds S]
//
// Every datagram differs from the others (the header's flow sequence advances by 30) and
// carries the current export time, and its records end 100 ms before it, so a collector
// accounts them as fresh flows. Destinations are 10.x.y.z spread over 1,000 /24s, or with
// --prefixes N drawn at random (a fixed seed) from N /24s 10.0.0.0/24 .. 10.255.255.0/24.
// Only 127.0.0.1 is ever a destination and only 127.0.0.0/8 a source. Prints one line:
// "sent=N seconds=S rate=R errors=E".
//
// With --warm-rate and --warm-seconds it first sends at the warm rate for that long and
// then steps straight up (or down) to --rate: a load step seen by one sender. --count and
// --seconds then bound the phase after the step, which "sent", "seconds" and "rate"
// describe; the line gains "warm_sent=W" for the datagrams sent before it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "decoders/netflow_decoder.h"

namespace {

using halvex::kV5Header;
using halvex::kV5Record;
constexpr size_t kRecords = 30;
constexpr size_t kDatagramBytes = kV5Header + kRecords * kV5Record;  // 1464
constexpr size_t kBatch = 32;                                        // datagrams per sendmmsg
constexpr size_t kTemplates = 64;         // distinct record sets (64 * 30 records cover the /24s)
constexpr uint32_t kPrefixes = 1000;      // destination /24s of the fixed record sets
constexpr uint32_t kMaxPrefixes = 65536;  // 10.0.0.0/24 .. 10.255.255.0/24
constexpr uint32_t kUptimeMS = 3'600'000;
constexpr uint64_t kMaxCount = 500'000'000;
constexpr double kMaxSeconds = 300;

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xFFFF);
}

int64_t nowNS(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// One datagram's records, fixed for the run; the header is rewritten per send.
void buildRecords(uint8_t* d, size_t t) {
  for (size_t r = 0; r < kRecords; ++r) {
    uint8_t* rec = d + kV5Header + r * kV5Record;
    const uint32_t n = static_cast<uint32_t>(t * kRecords + r);
    const uint32_t prefix = n % kPrefixes;
    const bool tcp = n % 3 == 0;
    put32(rec + 0, 0xC6336400u | (n & 0xFF));                     // srcaddr 198.51.100.x
    put32(rec + 4, 0x0A000000u | (prefix << 8) | (1 + n % 254));  // dstaddr 10.x.y.z
    put32(rec + 8, 0);                                            // nexthop
    put16(rec + 12, 1);                                           // input ifindex
    put16(rec + 14, 2);                                           // output ifindex
    put32(rec + 16, 10);                                          // dPkts
    put32(rec + 20, 10 * 700);                                    // dOctets
    put32(rec + 24, kUptimeMS - 500);                             // First
    put32(rec + 28, kUptimeMS - 100);                             // Last
    put16(rec + 32, 1024 + n % 5000);                             // srcport
    put16(rec + 34, tcp ? 443 : 53);                              // dstport
    rec[36] = 0;                                                  // pad1
    rec[37] = tcp ? 0x18 : 0;                                     // tcp_flags
    rec[38] = tcp ? 6 : 17;                                       // prot
    rec[39] = 0;                                                  // tos
    put16(rec + 40, 0);                                           // src_as
    put16(rec + 42, 0);                                           // dst_as
    rec[44] = 24;                                                 // src_mask
    rec[45] = 24;                                                 // dst_mask
    put16(rec + 46, 0);                                           // pad2
  }
}

// xorshift64: cheap, seeded, the same destinations every run.
uint64_t nextRandom(uint64_t* state) {
  uint64_t x = *state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  *state = x;
  return x;
}

// Points every record of `d` at a /24 drawn from `prefixes`, keeping its host byte.
void drawDestinations(uint8_t* d, uint32_t prefixes, uint64_t* state) {
  for (size_t r = 0; r < kRecords; ++r) {
    uint8_t* rec = d + kV5Header + r * kV5Record;
    const uint32_t prefix = static_cast<uint32_t>((nextRandom(state) >> 16) % prefixes);
    put32(rec + 4, 0x0A000000u | (prefix << 8) | rec[7]);
  }
}

bool parseU64(std::string_view s, uint64_t* out) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

int usage(const char* why) {
  std::fprintf(stderr,
               "loadgen: %s\nusage: loadgen --port P [--source 127.0.0.x] [--rate R] "
               "[--count N] [--seconds S] [--engine ID] [--prefixes N]\n"
               "       [--warm-rate R --warm-seconds S]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t port = 0, rate = 100'000, count = 1'000'000, engine = 0;
  uint64_t prefixes = 0, warm_rate = 0;  // 0: the fixed 1,000 /24s; no warm-up
  double seconds = 10, warm_seconds = 0;
  std::string source = "127.0.0.1";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) return usage("missing value");
    const std::string_view v = argv[++i];
    bool ok = true;
    if (a == "--port") {
      ok = parseU64(v, &port) && port > 0 && port < 65536;
    } else if (a == "--dest") {
      // Only the loopback collector: refuse anything but 127.0.0.1.
      ok = v == "127.0.0.1";
    } else if (a == "--source") {
      source = std::string(v);
    } else if (a == "--rate") {
      ok = parseU64(v, &rate) && rate > 0;
    } else if (a == "--count") {
      ok = parseU64(v, &count) && count <= kMaxCount;
    } else if (a == "--seconds") {
      char* end = nullptr;
      seconds = std::strtod(std::string(v).c_str(), &end);
      ok = *end == '\0' && seconds > 0 && seconds <= kMaxSeconds;
    } else if (a == "--engine") {
      ok = parseU64(v, &engine) && engine < 256;
    } else if (a == "--prefixes") {
      ok = parseU64(v, &prefixes) && prefixes > 0 && prefixes <= kMaxPrefixes;
    } else if (a == "--warm-rate") {
      ok = parseU64(v, &warm_rate) && warm_rate > 0;
    } else if (a == "--warm-seconds") {
      char* end = nullptr;
      warm_seconds = std::strtod(std::string(v).c_str(), &end);
      ok = *end == '\0' && warm_seconds > 0 && warm_seconds <= kMaxSeconds;
    } else {
      return usage("unknown option");
    }
    if (!ok) return usage("bad value");
  }
  if (port == 0) return usage("--port is required");
  if ((warm_rate == 0) != (warm_seconds == 0)) {
    return usage("--warm-rate and --warm-seconds go together");
  }
  in_addr src{};
  if (inet_pton(AF_INET, source.c_str(), &src) != 1 || (ntohl(src.s_addr) >> 24) != 127) {
    return usage("--source must be an address in 127.0.0.0/8");
  }

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr = src;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::fprintf(stderr, "loadgen: socket %s -> 127.0.0.1:%llu: %s\n", source.c_str(),
                 static_cast<unsigned long long>(port), std::strerror(errno));
    return 1;
  }
  prctl(PR_SET_TIMERSLACK, 1UL);  // pace in microseconds, not the default 50 us slack

  // kBatch datagrams in flight per call; slot i carries record set (call * kBatch + i) mod
  // kTemplates, so the 1,000 destinations recur across calls.
  std::vector<uint8_t> templates(kTemplates * kDatagramBytes);
  for (size_t t = 0; t < kTemplates; ++t) buildRecords(&templates[t * kDatagramBytes], t);
  std::vector<uint8_t> out(kBatch * kDatagramBytes);
  mmsghdr msgs[kBatch] = {};
  iovec iov[kBatch];
  for (size_t i = 0; i < kBatch; ++i) {
    iov[i] = {&out[i * kDatagramBytes], kDatagramBytes};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }

  uint64_t errors = 0, calls = 0, state = 0x9E3779B97F4A7C15ull;
  uint32_t sequence = static_cast<uint32_t>(engine) << 24;
  // One phase: `phase_count` datagrams at `phase_rate`, for at most `phase_seconds`.
  // Returns the number sent and sets `*elapsed` to the phase's seconds.
  auto phase = [&](uint64_t phase_rate, uint64_t phase_count, double phase_seconds,
                   double* elapsed) {
    const int64_t start = nowNS(CLOCK_MONOTONIC);
    const int64_t stop = start + static_cast<int64_t>(phase_seconds * 1e9);
    uint64_t sent = 0;
    while (sent < phase_count) {
      // Datagram n is due at start + n / rate; a late sender catches up at once.
      const int64_t due = start + static_cast<int64_t>(static_cast<double>(sent) * 1e9 /
                                                       static_cast<double>(phase_rate));
      int64_t now = nowNS(CLOCK_MONOTONIC);
      if (now >= stop) break;
      if (due > now) {
        const timespec ts{static_cast<time_t>(due / 1'000'000'000),
                          static_cast<long>(due % 1'000'000'000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kBatch, phase_count - sent));
      const int64_t wall = nowNS(CLOCK_REALTIME);
      for (size_t i = 0; i < n; ++i) {
        uint8_t* d = &out[i * kDatagramBytes];
        const size_t t = (calls * kBatch + i) % kTemplates;
        std::memcpy(d + kV5Header, &templates[t * kDatagramBytes + kV5Header],
                    kDatagramBytes - kV5Header);
        if (prefixes != 0) drawDestinations(d, static_cast<uint32_t>(prefixes), &state);
        put16(d + 0, 5);                                             // version
        put16(d + 2, kRecords);                                      // count
        put32(d + 4, kUptimeMS);                                     // sysUptime
        put32(d + 8, static_cast<uint32_t>(wall / 1'000'000'000));   // unix_secs
        put32(d + 12, static_cast<uint32_t>(wall % 1'000'000'000));  // unix_nsecs
        put32(d + 16, sequence);                                     // flow_sequence
        d[20] = 0;                                                   // engine_type
        d[21] = static_cast<uint8_t>(engine);                        // engine_id
        put16(d + 22, 0);                                            // sampling_interval
        sequence += kRecords;
      }
      ++calls;
      const int r = sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
      if (r < 0) {
        ++errors;  // e.g. ECONNREFUSED while nothing listens yet; the datagrams are not sent
        if (errors > 1'000'000) break;
        continue;
      }
      sent += static_cast<uint64_t>(r);
      sequence -= static_cast<uint32_t>(n - static_cast<size_t>(r)) * kRecords;
    }
    *elapsed = static_cast<double>(nowNS(CLOCK_MONOTONIC) - start) / 1e9;
    return sent;
  };

  uint64_t warm_sent = 0;
  if (warm_rate != 0) {
    double warm_elapsed = 0;
    const auto warm_count = static_cast<uint64_t>(static_cast<double>(warm_rate) * warm_seconds);
    warm_sent = phase(warm_rate, warm_count, warm_seconds + 1, &warm_elapsed);
  }
  double elapsed = 0;
  const uint64_t sent = phase(rate, count, seconds, &elapsed);
  std::printf("sent=%llu seconds=%.3f rate=%.0f errors=%llu", static_cast<unsigned long long>(sent),
              elapsed, elapsed > 0 ? static_cast<double>(sent) / elapsed : 0.0,
              static_cast<unsigned long long>(errors));
  if (warm_rate != 0) std::printf(" warm_sent=%llu", static_cast<unsigned long long>(warm_sent));
  std::printf("\n");
  close(fd);
  return 0;
}
