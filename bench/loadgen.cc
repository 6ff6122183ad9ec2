// Load generator for the receive-path measurements: sends valid 30-record NetFlow v5
// datagrams (or, with --payload sflow, sFlow v5 datagrams of 8 flow samples) to 127.0.0.1
// at a target rate with sendmmsg, for a bounded count and time.
//
//   loadgen --port P [--source 127.0.0.x] [--rate DATAGRAMS_PER_S] [--count N]
//           [--seconds S] [--engine ID] [--payload v5|sflow]
//
// An sFlow datagram names --source as its agent and --engine as its sub-agent, numbers
// its datagrams 1, 2, 3, ... and carries 8 ingress flow samples (rate 1000, interface 1),
// each a 128-byte sampled Ethernet header of an IPv4 packet toward 10.x.y.z (1,564 bytes).
//
// Every datagram differs from the others (the header's flow sequence advances by 30) and
// carries the current export time, and its records end 100 ms before it, so a collector
// accounts them as fresh flows. Destinations are 10.x.y.z spread over 1,000 /24s. Only
// 127.0.0.1 is ever a destination and only 127.0.0.0/8 a source. Prints one line:
// "sent=N seconds=S rate=R errors=E".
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
constexpr size_t kTemplates = 64;     // distinct record sets (64 * 30 records cover the /24s)
constexpr uint32_t kPrefixes = 1000;  // destination /24s
constexpr uint32_t kUptimeMS = 3'600'000;
constexpr uint64_t kMaxCount = 500'000'000;
constexpr double kMaxSeconds = 300;
// sFlow: header, then samples of format, length, 32 bytes of fields, and one sampled
// header record (format, length, 16 bytes of fields, 128 header bytes).
constexpr size_t kSflowHeader = 28;
constexpr size_t kSflowSamples = 8;
constexpr size_t kSflowFrame = 128;
constexpr size_t kSflowSample = 8 + 32 + 8 + 16 + kSflowFrame;               // 192
constexpr size_t kSflowBytes = kSflowHeader + kSflowSamples * kSflowSample;  // 1564
constexpr size_t kSlot = std::max(kDatagramBytes, kSflowBytes);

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

// One whole sFlow datagram, fixed for the run but for its sequence number and uptime.
void buildSflow(uint8_t* d, size_t t, uint32_t agent, uint32_t sub_agent) {
  put32(d + 0, 5);           // version
  put32(d + 4, 1);           // agent address type: IPv4
  put32(d + 8, agent);       // agent address: the sending address
  put32(d + 12, sub_agent);  // sub-agent id
  put32(d + 24, kSflowSamples);
  for (size_t k = 0; k < kSflowSamples; ++k) {
    uint8_t* s = d + kSflowHeader + k * kSflowSample;
    const uint32_t n = static_cast<uint32_t>(t * kSflowSamples + k);
    const uint32_t prefix = n % kPrefixes;
    const bool tcp = n % 3 == 0;
    put32(s + 0, 1);                 // flow sample
    put32(s + 4, kSflowSample - 8);  // its length
    put32(s + 8, n);                 // sample sequence
    put32(s + 12, 1);                // source: type 0, ifIndex 1
    put32(s + 16, 1000);             // sampling rate
    put32(s + 20, 1000 * (n + 1));   // sample pool
    put32(s + 24, 0);                // drops
    put32(s + 28, 1);                // input ifIndex 1
    put32(s + 32, 2);                // output ifIndex 2
    put32(s + 36, 1);                // one record
    uint8_t* r = s + 40;
    put32(r + 0, 1);                 // sampled header
    put32(r + 4, 16 + kSflowFrame);  // its length
    put32(r + 8, 1);                 // header protocol: Ethernet
    put32(r + 12, 1518);             // frame length
    put32(r + 16, 4);                // stripped
    put32(r + 20, kSflowFrame);      // header length
    uint8_t* f = r + 24;
    std::memset(f, 0, kSflowFrame);
    f[0] = 0x02;  // destination and source MAC, locally administered
    f[6] = 0x02;
    f[11] = 1;
    put16(f + 12, 0x0800);  // IPv4
    uint8_t* ip = f + 14;
    ip[0] = 0x45;
    put16(ip + 2, 1500);  // total length
    ip[8] = 64;           // TTL
    ip[9] = tcp ? 6 : 17;
    put32(ip + 12, 0xC6336400u | (n & 0xFF));                     // 198.51.100.x
    put32(ip + 16, 0x0A000000u | (prefix << 8) | (1 + n % 254));  // 10.x.y.z
    put16(ip + 20, 1024 + n % 5000);                              // source port
    put16(ip + 22, tcp ? 443 : 53);                               // destination port
    if (tcp) {
      ip[32] = 0x50;  // data offset
      ip[33] = 0x10;  // ACK
    }
  }
}

bool parseU64(std::string_view s, uint64_t* out) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

int usage(const char* why) {
  std::fprintf(stderr,
               "loadgen: %s\nusage: loadgen --port P [--source 127.0.0.x] [--rate R] "
               "[--count N] [--seconds S] [--engine ID] [--payload v5|sflow]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t port = 0, rate = 100'000, count = 1'000'000, engine = 0;
  double seconds = 10;
  bool sflow = false;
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
    } else if (a == "--payload") {
      sflow = v == "sflow";
      ok = sflow || v == "v5";
    } else if (a == "--engine") {
      ok = parseU64(v, &engine) && engine < 256;
    } else {
      return usage("unknown option");
    }
    if (!ok) return usage("bad value");
  }
  if (port == 0) return usage("--port is required");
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
  const size_t bytes = sflow ? kSflowBytes : kDatagramBytes;
  std::vector<uint8_t> templates(kTemplates * kSlot);
  for (size_t t = 0; t < kTemplates; ++t) {
    if (sflow) {
      buildSflow(&templates[t * kSlot], t, ntohl(src.s_addr), static_cast<uint32_t>(engine));
    } else {
      buildRecords(&templates[t * kSlot], t);
    }
  }
  std::vector<uint8_t> out(kBatch * kSlot);
  mmsghdr msgs[kBatch] = {};
  iovec iov[kBatch];
  for (size_t i = 0; i < kBatch; ++i) {
    iov[i] = {&out[i * kSlot], bytes};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }

  const int64_t start = nowNS(CLOCK_MONOTONIC);
  const int64_t start_wall = nowNS(CLOCK_REALTIME);
  uint32_t sflow_sequence = 0;
  const int64_t stop = start + static_cast<int64_t>(seconds * 1e9);
  uint64_t sent = 0, errors = 0, calls = 0;
  uint32_t sequence = static_cast<uint32_t>(engine) << 24;
  while (sent < count) {
    // Datagram n is due at start + n / rate; a late sender catches up at once.
    const int64_t due =
        start + static_cast<int64_t>(static_cast<double>(sent) * 1e9 / static_cast<double>(rate));
    int64_t now = nowNS(CLOCK_MONOTONIC);
    if (now >= stop) break;
    if (due > now) {
      const timespec ts{static_cast<time_t>(due / 1'000'000'000),
                        static_cast<long>(due % 1'000'000'000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBatch, count - sent));
    const int64_t wall = nowNS(CLOCK_REALTIME);
    for (size_t i = 0; i < n; ++i) {
      uint8_t* d = &out[i * kSlot];
      const size_t t = (calls * kBatch + i) % kTemplates;
      if (sflow) {
        // Numbered 1, 2, 3, ... in sending order, with an uptime that only grows.
        std::memcpy(d, &templates[t * kSlot], kSflowBytes);
        put32(d + 16, ++sflow_sequence);
        put32(d + 20, kUptimeMS + static_cast<uint32_t>((wall - start_wall) / 1'000'000));
        continue;
      }
      std::memcpy(d + kV5Header, &templates[t * kSlot + kV5Header], kDatagramBytes - kV5Header);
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
      ++errors;
      sflow_sequence -=
          sflow ? static_cast<uint32_t>(n)
                : 0;  // e.g. ECONNREFUSED while nothing listens yet; the datagrams are not sent
      if (errors > 1'000'000) break;
      continue;
    }
    sent += static_cast<uint64_t>(r);
    sequence -= static_cast<uint32_t>(n - static_cast<size_t>(r)) * kRecords;
    sflow_sequence -= sflow ? static_cast<uint32_t>(n - static_cast<size_t>(r)) : 0;
  }
  const double elapsed = static_cast<double>(nowNS(CLOCK_MONOTONIC) - start) / 1e9;
  std::printf("sent=%llu seconds=%.3f rate=%.0f errors=%llu\n",
              static_cast<unsigned long long>(sent), elapsed,
              elapsed > 0 ? static_cast<double>(sent) / elapsed : 0.0,
              static_cast<unsigned long long>(errors));
  close(fd);
  return 0;
}
