// Load generator for the receive-path measurements: sends valid NetFlow datagrams to
// 127.0.0.1 at a target rate with sendmmsg, for a bounded count and time.
//
//   loadgen --port P [--source 127.0.0.x] [--rate DATAGRAMS_PER_S] [--count N]
//           [--seconds S] [--engine ID] [--format v5|v9|ipfix|sflow] [--prefixes 1..65536]
//           [--warm-rate DATAGRAMS_PER_S --warm-seconds S]
//
// Formats: v5, 30 records of 48 bytes (1464-byte datagrams); v9, 30 records of a typical
// 11-field IPv4 template with uptime-relative times (984 bytes); ipfix, 24 records of the
// same fields with absolute millisecond times (1220 bytes); sflow, 8 ingress flow samples
// (rate 1000, interface 1), each a 128-byte sampled Ethernet header of an IPv4 packet
// (1564 bytes), naming --source as its agent and --engine as its sub-agent. For v9 and IPFIX the
// template goes out first and again every 2 s, as exporters re-send them; those datagrams are
// counted in "sent". Every datagram differs from the others (its sequence number advances) and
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
constexpr size_t kBatch = 32;         // datagrams per sendmmsg
constexpr size_t kRecordSets = 128;   // distinct record sets (128 * 8 sFlow samples cover the /24s)
constexpr uint32_t kPrefixes = 1000;  // destination /24s of the fixed record sets
constexpr uint32_t kMaxPrefixes = 65536;  // 10.0.0.0/24 .. 10.255.255.0/24
constexpr uint32_t kUptimeMS = 3'600'000;
constexpr uint64_t kMaxCount = 500'000'000;
constexpr double kMaxSeconds = 300;
constexpr int64_t kTemplateEveryNS = 2'000'000'000;
constexpr uint16_t kTemplateId = 256;

enum class Format { kV5, kV9, kIpfix, kSflow };

// The shape of one format's data datagrams.
struct Shape {
  size_t header;   // bytes before the first record (v9/IPFIX: message and set header)
  size_t record;   // bytes per record
  size_t records;  // per datagram
  size_t bytes() const { return header + record * records; }
};
constexpr size_t kV9Record = 4 + 4 + 2 + 2 + 1 + 1 + 2 + 4 + 4 + 4 + 4;     // 32
constexpr size_t kIpfixRecord = 4 + 4 + 2 + 2 + 1 + 1 + 4 + 8 + 8 + 8 + 8;  // 50
// sFlow: a 28-byte header, then samples of format, length, 32 bytes of fields and one
// sampled header record (format, length, 16 bytes of fields, 128 header bytes).
constexpr size_t kSflowHeader = 4 + 4 + 4 + 4 + 4 + 4 + 4;  // 28
constexpr size_t kSflowFrame = 128;
constexpr size_t kSflowSample = 8 + 32 + 8 + 16 + kSflowFrame;  // 192
Shape shapeOf(Format f) {
  switch (f) {
    case Format::kV5:
      return {kV5Header, kV5Record, 30};
    case Format::kV9:
      return {halvex::kV9Header + halvex::kFlowSetHeader, kV9Record, 30};
    case Format::kIpfix:
      return {halvex::kIpfixHeader + halvex::kFlowSetHeader, kIpfixRecord, 24};
    case Format::kSflow:
      return {kSflowHeader, kSflowSample, 8};
  }
  return {};
}

// Where a record's destination address sits within it.
size_t dstOffset(Format f) {
  // sFlow: sample fields (40), record fields (24), Ethernet header (14), IPv4 offset 16.
  return f == Format::kSflow ? 40 + 24 + 14 + 16 : 4;
}

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xFFFF);
}
void put64(uint8_t* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v >> 32));
  put32(p + 4, static_cast<uint32_t>(v));
}

int64_t nowNS(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// One datagram's records, fixed for the run (IPFIX times excepted); the header is
// rewritten per send.
void buildRecords(Format f, const Shape& s, uint8_t* d, size_t t) {
  for (size_t r = 0; r < s.records; ++r) {
    uint8_t* rec = d + s.header + r * s.record;
    const uint32_t n = static_cast<uint32_t>(t * s.records + r);
    const uint32_t prefix = n % kPrefixes;
    const bool tcp = n % 3 == 0;
    const uint32_t src = 0xC6336400u | (n & 0xFF);                     // 198.51.100.x
    const uint32_t dst = 0x0A000000u | (prefix << 8) | (1 + n % 254);  // 10.x.y.z
    const uint32_t sport = 1024 + n % 5000, dport = tcp ? 443 : 53;
    const uint8_t flags = tcp ? 0x18 : 0, proto = tcp ? 6 : 17;
    if (f == Format::kV5) {
      put32(rec + 0, src);               // srcaddr
      put32(rec + 4, dst);               // dstaddr
      put32(rec + 8, 0);                 // nexthop
      put16(rec + 12, 1);                // input ifindex
      put16(rec + 14, 2);                // output ifindex
      put32(rec + 16, 10);               // dPkts
      put32(rec + 20, 10 * 700);         // dOctets
      put32(rec + 24, kUptimeMS - 500);  // First
      put32(rec + 28, kUptimeMS - 100);  // Last
      put16(rec + 32, sport);            // srcport
      put16(rec + 34, dport);            // dstport
      rec[36] = 0;                       // pad1
      rec[37] = flags;                   // tcp_flags
      rec[38] = proto;                   // prot
      rec[39] = 0;                       // tos
      put16(rec + 40, 0);                // src_as
      put16(rec + 42, 0);                // dst_as
      rec[44] = 24;                      // src_mask
      rec[45] = 24;                      // dst_mask
      put16(rec + 46, 0);                // pad2
      continue;
    }
    if (f == Format::kSflow) {
      put32(rec + 0, 1);                 // flow sample
      put32(rec + 4, kSflowSample - 8);  // its length
      put32(rec + 8, n);                 // sample sequence
      put32(rec + 12, 1);                // source: type 0, ifIndex 1
      put32(rec + 16, 1000);             // sampling rate
      put32(rec + 20, 1000 * (n + 1));   // sample pool
      put32(rec + 24, 0);                // drops
      put32(rec + 28, 1);                // input ifIndex 1
      put32(rec + 32, 2);                // output ifIndex 2
      put32(rec + 36, 1);                // one record
      uint8_t* h = rec + 40;
      put32(h + 0, 1);                 // sampled header
      put32(h + 4, 16 + kSflowFrame);  // its length
      put32(h + 8, 1);                 // header protocol: Ethernet
      put32(h + 12, 1518);             // frame length
      put32(h + 16, 4);                // stripped
      put32(h + 20, kSflowFrame);      // header length
      uint8_t* frame = h + 24;
      std::memset(frame, 0, kSflowFrame);
      frame[0] = 0x02;  // destination and source MAC, locally administered
      frame[6] = 0x02;
      frame[11] = 1;
      put16(frame + 12, 0x0800);  // IPv4
      uint8_t* ip = frame + 14;
      ip[0] = 0x45;
      put16(ip + 2, 1500);  // total length
      ip[8] = 64;           // TTL
      ip[9] = proto;
      put32(ip + 12, src);
      put32(ip + 16, dst);
      put16(ip + 20, sport);
      put16(ip + 22, dport);
      if (tcp) {
        ip[32] = 0x50;  // data offset
        ip[33] = 0x10;  // ACK
      }
      continue;
    }
    // The fields of templateDatagram, in its order.
    put32(rec + 0, src);
    put32(rec + 4, dst);
    put16(rec + 8, sport);
    put16(rec + 10, dport);
    rec[12] = proto;
    rec[13] = flags;
    if (f == Format::kV9) {
      put16(rec + 14, 1);                // INPUT_SNMP
      put32(rec + 16, 10);               // IN_PKTS
      put32(rec + 20, 10 * 700);         // IN_BYTES
      put32(rec + 24, kUptimeMS - 500);  // FIRST_SWITCHED
      put32(rec + 28, kUptimeMS - 100);  // LAST_SWITCHED
    } else {
      put32(rec + 14, 1);         // ingressInterface
      put64(rec + 18, 10);        // packetDeltaCount
      put64(rec + 26, 10 * 700);  // octetDeltaCount
      // 34: flowStartMilliseconds, 42: flowEndMilliseconds, written per send
    }
  }
}

// The template datagram of v9 or IPFIX, without its sequence and times.
std::vector<uint8_t> templateDatagram(Format f, uint32_t domain) {
  const bool ipfix = f == Format::kIpfix;
  const uint16_t fields[][2] = {
      {8, 4},
      {12, 4},
      {7, 2},
      {11, 2},
      {4, 1},
      {6, 1},
      {10, static_cast<uint16_t>(ipfix ? 4 : 2)},
      {2, static_cast<uint16_t>(ipfix ? 8 : 4)},
      {1, static_cast<uint16_t>(ipfix ? 8 : 4)},
      {static_cast<uint16_t>(ipfix ? 152 : 22), static_cast<uint16_t>(ipfix ? 8 : 4)},
      {static_cast<uint16_t>(ipfix ? 153 : 21), static_cast<uint16_t>(ipfix ? 8 : 4)}};
  const size_t header = ipfix ? halvex::kIpfixHeader : halvex::kV9Header;
  const size_t set = halvex::kFlowSetHeader + 4 + 4 * std::size(fields);
  std::vector<uint8_t> d(header + set, 0);
  put16(&d[0], ipfix ? 10 : 9);
  put16(&d[2], ipfix ? static_cast<uint32_t>(d.size()) : 1);
  put32(&d[ipfix ? 12 : 16], domain);
  uint8_t* p = &d[header];
  put16(p, ipfix ? 2 : 0);
  put16(p + 2, static_cast<uint32_t>(set));
  put16(p + 4, kTemplateId);
  put16(p + 6, std::size(fields));
  for (size_t i = 0; i < std::size(fields); ++i) {
    put16(p + 8 + 4 * i, fields[i][0]);
    put16(p + 10 + 4 * i, fields[i][1]);
  }
  return d;
}

// Writes the header of a v9 or IPFIX datagram of `bytes` bytes.
void netflowHeader(Format f, uint8_t* d, size_t bytes, int64_t wall_ns, uint32_t sequence,
                   uint32_t domain, size_t records) {
  const uint32_t secs = static_cast<uint32_t>(wall_ns / 1'000'000'000);
  if (f == Format::kV9) {
    put16(d + 0, 9);
    put16(d + 2, static_cast<uint32_t>(records));
    put32(d + 4, kUptimeMS);
    put32(d + 8, secs);
    put32(d + 12, sequence);
    put32(d + 16, domain);
  } else {
    put16(d + 0, 10);
    put16(d + 2, static_cast<uint32_t>(bytes));
    put32(d + 4, secs);
    put32(d + 8, sequence);
    put32(d + 12, domain);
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
void drawDestinations(Format f, const Shape& s, uint8_t* d, uint32_t prefixes, uint64_t* state) {
  for (size_t r = 0; r < s.records; ++r) {
    uint8_t* dst = d + s.header + r * s.record + dstOffset(f);
    const uint32_t prefix = static_cast<uint32_t>((nextRandom(state) >> 16) % prefixes);
    put32(dst, 0x0A000000u | (prefix << 8) | dst[3]);
  }
}

bool parseU64(std::string_view s, uint64_t* out) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

int usage(const char* why) {
  std::fprintf(stderr,
               "loadgen: %s\nusage: loadgen --port P [--source 127.0.0.x] [--rate R] "
               "[--count N] [--seconds S] [--engine ID] [--format v5|v9|ipfix|sflow]\n"
               "       [--prefixes N] [--warm-rate R --warm-seconds S]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t port = 0, rate = 100'000, count = 1'000'000, engine = 0;
  uint64_t prefixes = 0, warm_rate = 0;  // 0: the fixed 1,000 /24s; no warm-up
  double seconds = 10, warm_seconds = 0;
  std::string source = "127.0.0.1";
  Format format = Format::kV5;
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
    } else if (a == "--format") {
      ok = v == "v5" || v == "v9" || v == "ipfix" || v == "sflow";
      format = v == "v9"      ? Format::kV9
               : v == "ipfix" ? Format::kIpfix
               : v == "sflow" ? Format::kSflow
                              : Format::kV5;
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
  // kRecordSets, so the 1,000 destinations recur across calls.
  const Shape shape = shapeOf(format);
  const size_t bytes = shape.bytes();
  std::vector<uint8_t> sets(kRecordSets * bytes);
  for (size_t t = 0; t < kRecordSets; ++t) buildRecords(format, shape, &sets[t * bytes], t);
  std::vector<uint8_t> out(kBatch * bytes);
  mmsghdr msgs[kBatch] = {};
  iovec iov[kBatch];
  for (size_t i = 0; i < kBatch; ++i) {
    iov[i] = {&out[i * bytes], bytes};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const uint32_t domain = static_cast<uint32_t>(engine);
  const bool templated = format == Format::kV9 || format == Format::kIpfix;
  std::vector<uint8_t> tpl = templated ? templateDatagram(format, domain) : std::vector<uint8_t>{};

  const int64_t run_start = nowNS(CLOCK_MONOTONIC);
  int64_t template_due = run_start;
  uint64_t errors = 0, calls = 0, state = 0x9E3779B97F4A7C15ull;
  uint32_t sequence = format == Format::kV5 ? static_cast<uint32_t>(engine) << 24 : 0;
  // v5 and IPFIX count records in the sequence; v9 and sFlow count datagrams.
  const uint32_t step =
      format == Format::kV9 || format == Format::kSflow ? 1 : static_cast<uint32_t>(shape.records);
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
      const int64_t wall = nowNS(CLOCK_REALTIME);
      if (!tpl.empty() && nowNS(CLOCK_MONOTONIC) >= template_due) {
        netflowHeader(format, tpl.data(), tpl.size(), wall, sequence, domain, 1);
        if (send(fd, tpl.data(), tpl.size(), 0) == static_cast<ssize_t>(tpl.size())) {
          ++sent;
          if (format == Format::kV9) ++sequence;
          template_due += kTemplateEveryNS;
        } else {
          ++errors;
        }
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kBatch, phase_count - sent));
      if (n == 0) break;
      const int64_t end_ms = wall / 1'000'000 - 100;
      for (size_t i = 0; i < n; ++i) {
        uint8_t* d = &out[i * bytes];
        const size_t t = (calls * kBatch + i) % kRecordSets;
        std::memcpy(d + shape.header, &sets[t * bytes + shape.header], bytes - shape.header);
        if (prefixes != 0) {
          drawDestinations(format, shape, d, static_cast<uint32_t>(prefixes), &state);
        }
        if (format == Format::kV5) {
          put16(d + 0, 5);                                             // version
          put16(d + 2, static_cast<uint32_t>(shape.records));          // count
          put32(d + 4, kUptimeMS);                                     // sysUptime
          put32(d + 8, static_cast<uint32_t>(wall / 1'000'000'000));   // unix_secs
          put32(d + 12, static_cast<uint32_t>(wall % 1'000'000'000));  // unix_nsecs
          put32(d + 16, sequence);                                     // flow_sequence
          d[20] = 0;                                                   // engine_type
          d[21] = static_cast<uint8_t>(engine);                        // engine_id
          put16(d + 22, 0);                                            // sampling_interval
        } else if (format == Format::kSflow) {
          // Numbered in sending order, with an uptime that only grows.
          const uint32_t uptime = kUptimeMS + static_cast<uint32_t>((now - run_start) / 1'000'000);
          put32(d + 0, 5);                                      // version
          put32(d + 4, 1);                                      // agent address type: IPv4
          put32(d + 8, ntohl(src.s_addr));                      // agent: the sending address
          put32(d + 12, domain);                                // sub-agent id
          put32(d + 16, sequence);                              // datagram sequence
          put32(d + 20, uptime);                                // uptime
          put32(d + 24, static_cast<uint32_t>(shape.records));  // samples
        } else {
          netflowHeader(format, d, bytes, wall, sequence, domain, shape.records);
          uint8_t* set = d + shape.header - halvex::kFlowSetHeader;
          put16(set, kTemplateId);
          put16(set + 2, static_cast<uint32_t>(bytes - shape.header + halvex::kFlowSetHeader));
          if (format == Format::kIpfix) {
            for (size_t r = 0; r < shape.records; ++r) {
              uint8_t* rec = d + shape.header + r * shape.record;
              put64(rec + 34, static_cast<uint64_t>(end_ms - 400));
              put64(rec + 42, static_cast<uint64_t>(end_ms));
            }
          }
        }
        sequence += step;
      }
      ++calls;
      const int r = sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
      if (r < 0) {
        ++errors;  // e.g. ECONNREFUSED while nothing listens yet; the datagrams are not sent
        sequence -= static_cast<uint32_t>(n) * step;
        if (errors > 1'000'000) break;
        continue;
      }
      sent += static_cast<uint64_t>(r);
      sequence -= static_cast<uint32_t>(n - static_cast<size_t>(r)) * step;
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
