// The receive-path limit of the machine: a bare recvmmsg loop on 127.0.0.1 that only
// counts datagrams and reads its own socket's drop count (SO_RXQ_OVFL), with the
// collector's socket settings (32 MiB SO_RCVBUF, batches of 32, 65,535-byte buffers).
//
//   drain --port P [--idle-ms 500] [--seconds 60] [--receiver 1]
//
// Prints "ready port=P rcvbuf=B" once bound, then reads until no datagram has come for
// --idle-ms after the first one, or --seconds have passed, and prints
// "datagrams=N bytes=B socket_drops=D seconds=S".
//
// With --receiver 1 it runs the collector's own receiver thread instead (exporters
// 127.0.0.1 to 127.0.0.16) and this thread plays a main loop that takes each datagram and
// gives its buffer back without decoding: the receive path less decode and accounting.
// It then also prints "queue_drops=Q".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"
#include "receiver.h"

namespace {

using halvex::monotonicNS;

bool parseU64(std::string_view s, uint64_t* out) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The collector's receive path with an empty main loop.
int throughReceiver(uint64_t port, uint64_t idle_ms, uint64_t seconds) {
  using namespace halvex;
  std::vector<std::string> exporters;
  for (int i = 1; i <= 16; ++i) exporters.push_back("127.0.0." + std::to_string(i));
  const ExporterSet set(exporters);
  BufferPool pool;
  (void)pool.reserve(kQueueEntries + kReadBatch + 1);  // as the collector does
  DatagramQueue queue;
  std::atomic<uint64_t> queue_drops{0}, kernel_drops{0};
  ReceiverShared shared;
  shared.Pool = &pool;
  shared.Queue = &queue;
  shared.Exporters = &set;
  shared.QueueDrops = &queue_drops;
  shared.KernelDrops = &kernel_drops;
  shared.Fatal = [](const std::string& m) {
    std::fprintf(stderr, "drain: %s\n", m.c_str());
    std::exit(1);
  };
  auto r = startReceiver("127.0.0.1:" + std::to_string(port), shared);
  if (!r.ok()) {
    std::fprintf(stderr, "drain: %s\n", r.error().message.c_str());
    return 1;
  }
  std::printf("ready port=%llu receiver\n", static_cast<unsigned long long>(port));
  std::fflush(stdout);
  uint64_t datagrams = 0, bytes = 0;
  const int64_t start = monotonicNS();
  int64_t first = 0, last = 0;
  for (;;) {
    Datagram d;
    int64_t now = 0;
    if (queue.take(&d)) {
      now = monotonicNS();
      ++datagrams;
      bytes += d.Len;
      pool.give(d.Buf);
      if (first == 0) first = now;
      last = now;
      if (datagrams % 64 != 0) continue;  // look at the limits now and then
    } else {
      queue.waitUntil(monotonicNS() + 100'000'000);
      now = monotonicNS();
    }
    if (now - start >= static_cast<int64_t>(seconds) * 1'000'000'000) break;
    if (first != 0 && now - last >= static_cast<int64_t>(idle_ms) * 1'000'000) break;
  }
  std::printf("datagrams=%llu bytes=%llu socket_drops=%llu queue_drops=%llu seconds=%.3f\n",
              static_cast<unsigned long long>(datagrams), static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(kernel_drops.load()),
              static_cast<unsigned long long>(queue_drops.load()),
              last > first ? static_cast<double>(last - first) / 1e9 : 0.0);
  std::fflush(stdout);
  std::_Exit(0);  // the receiver thread runs for the life of the process, as in the collector
}

}  // namespace

int main(int argc, char** argv) {
  using halvex::kBufferBytes;
  using halvex::kControlBytes;
  using halvex::kReadBatch;
  uint64_t port = 0, idle_ms = 500, seconds = 60, receiver = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i], v = argv[i + 1];
    uint64_t* target = a == "--port"       ? &port
                       : a == "--idle-ms"  ? &idle_ms
                       : a == "--seconds"  ? &seconds
                       : a == "--receiver" ? &receiver
                                           : nullptr;
    if (target == nullptr || !parseU64(v, target)) {
      std::fprintf(stderr, "usage: drain --port P [--idle-ms MS] [--seconds S] [--receiver 1]\n");
      return 2;
    }
  }
  if (port == 0 || port > 65535 || seconds == 0 || seconds > 600) {
    std::fprintf(stderr, "drain: --port 1..65535 required, --seconds 1..600\n");
    return 2;
  }
  if (receiver != 0) return throughReceiver(port, idle_ms, seconds);

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rcvbuf = static_cast<int>(halvex::kSocketBufferBytes), on = 1;
  const timeval tick{0, 100'000};  // wake every 100 ms to check the idle and total limits
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick) != 0) {
    std::fprintf(stderr, "drain: 127.0.0.1:%llu: %s\n", static_cast<unsigned long long>(port),
                 std::strerror(errno));
    return 1;
  }
  (void)setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  int granted = 0;
  socklen_t len = sizeof granted;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len);
  std::printf("ready port=%llu rcvbuf=%d\n", static_cast<unsigned long long>(port), granted);
  std::fflush(stdout);

  std::vector<uint8_t> buffers(kReadBatch * kBufferBytes);
  mmsghdr msgs[kReadBatch];
  iovec iov[kReadBatch];
  sockaddr_in names[kReadBatch];
  alignas(cmsghdr) unsigned char control[kReadBatch][kControlBytes];
  uint64_t datagrams = 0, bytes = 0, drops = 0;
  uint32_t previous = 0;
  const int64_t start = monotonicNS();
  int64_t first = 0, last = 0;
  for (;;) {
    for (size_t i = 0; i < kReadBatch; ++i) {
      iov[i] = {&buffers[i * kBufferBytes], kBufferBytes};
      msgs[i].msg_hdr = {&names[i], sizeof names[i], &iov[i], 1, control[i], kControlBytes, 0};
      msgs[i].msg_len = 0;
    }
    const int n = recvmmsg(fd, msgs, kReadBatch, MSG_WAITFORONE, nullptr);
    const int64_t now = monotonicNS();
    if (n > 0) {
      if (first == 0) first = now;
      last = now;
      for (int i = 0; i < n; ++i) {
        ++datagrams;
        bytes += msgs[i].msg_len;
        drops += halvex::takeKernelDrops(msgs[i].msg_hdr, &previous);
      }
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      std::fprintf(stderr, "drain: receive: %s\n", std::strerror(errno));
      return 1;
    }
    if (now - start >= static_cast<int64_t>(seconds) * 1'000'000'000) break;
    if (first != 0 && now - last >= static_cast<int64_t>(idle_ms) * 1'000'000) break;
  }
  // A drop is reported with the next datagram queued after it, so drops at the very end
  // of a run go unreported here: losses are judged by datagrams sent minus received.
  std::printf("datagrams=%llu bytes=%llu socket_drops=%llu seconds=%.3f\n",
              static_cast<unsigned long long>(datagrams), static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(drops),
              last > first ? static_cast<double>(last - first) / 1e9 : 0.0);
  close(fd);
  return 0;
}
