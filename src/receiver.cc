#include "receiver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include "ipv4.h"
#include "platform.h"

namespace halvex {
namespace {

// The kernel's receive-queue overflow count (Linux, level SOL_SOCKET).
constexpr int kRxqOvfl = 40;
#ifdef SO_RXQ_OVFL
static_assert(SO_RXQ_OVFL == kRxqOvfl);
#endif

std::string failure(const std::string& listen, std::string_view what) {
  return "listen \"" + listen + "\": " + std::string(what);
}

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Splits "host:port" at the last colon and resolves it to one IPv4 UDP address.
Result<sockaddr_in> resolve(const std::string& listen) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon + 1 == listen.size()) {
    return Error{failure(listen, "missing port")};
  }
  const std::string host = listen.substr(0, colon);
  const std::string port_text = listen.substr(colon + 1);
  // Decimal only: the resolver would take " 2055" and wrap 70000 to 4464.
  unsigned port = 0;
  const char* pend = port_text.data() + port_text.size();
  const auto [ptr, ec] = std::from_chars(port_text.data(), pend, port);
  if (ec != std::errc() || ptr != pend || port > 65535) {
    return Error{failure(listen, "invalid port")};
  }
  if (host.find_first_of(std::string_view(":[]\0", 4)) != std::string::npos) {
    return Error{failure(listen, "not an IPv4 host")};
  }
  // The resolver reads numeric hosts the inet_aton way: 010.0.0.1 would be 8.0.0.1 and
  // 10.1 would be 10.0.0.1. Numbers must be plain dotted quads.
  in_addr probe{};
  if (!host.empty() && inet_aton(host.c_str(), &probe) != 0 && !parseIPv4(host)) {
    return Error{failure(listen, "not a dotted-quad IPv4 address")};
  }

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc =
      getaddrinfo(host.empty() ? nullptr : host.c_str(), port_text.c_str(), &hints, &found);
  if (rc != 0) {
    return Error{failure(listen, rc == EAI_SYSTEM ? errnoText(errno) : gai_strerror(rc))};
  }
  sockaddr_in addr{};
  bool ok = false;
  for (const addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof addr) {
      std::memcpy(&addr, a->ai_addr, sizeof addr);
      ok = true;
    }
  }
  freeaddrinfo(found);
  if (!ok) return Error{failure(listen, "no IPv4 address")};
  return addr;
}

}  // namespace

ExporterSet::ExporterSet(const std::vector<std::string>& entries) {
  for (const std::string& e : entries) {
    // The strict parser takes exactly the canonical form a receiver writes, so an entry it
    // accepts is already that text.
    const std::optional<uint32_t> addr = parseIPv4(e);
    if (!addr || contains(*addr)) continue;
    Text text{};
    text.Len = static_cast<uint8_t>(e.copy(text.Chars, sizeof text.Chars));
    addrs_.push_back(*addr);
    texts_.push_back(text);
  }
}

uint64_t takeKernelDrops(const msghdr& msg, uint32_t* previous) {
  if (msg.msg_control == nullptr || msg.msg_controllen < sizeof(cmsghdr)) return 0;
  msghdr m = msg;  // CMSG_NXTHDR wants a mutable header
  const auto* begin = static_cast<const unsigned char*>(m.msg_control);
  const auto* end = begin + m.msg_controllen;

  // First make sure the whole area splits into messages that lie inside it; glibc's
  // CMSG_NXTHDR silently stops at a message that overruns the end, which would let a
  // damaged area report a partial count.
  const unsigned char* walked = begin;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    const auto* at = reinterpret_cast<const unsigned char*>(c);
    if (c->cmsg_len < CMSG_LEN(0) || c->cmsg_len > static_cast<size_t>(end - at)) return 0;
    walked = at + std::min<size_t>(CMSG_ALIGN(c->cmsg_len), static_cast<size_t>(end - at));
  }
  if (static_cast<size_t>(end - walked) >= sizeof(cmsghdr)) return 0;

  uint64_t drops = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != kRxqOvfl) continue;
    if (c->cmsg_len - CMSG_LEN(0) < sizeof(uint32_t)) continue;
    // The kernel writes its running total in host byte order.
    uint32_t count = 0;
    std::memcpy(&count, CMSG_DATA(c), sizeof count);
    drops += static_cast<uint32_t>(count - *previous);  // modulo 2^32: a wrap adds the rest
    *previous = count;
  }
  return drops;
}

Receiver::Receiver(int fd, uint16_t port, std::string listen, ReceiverShared shared)
    : fd_(fd), port_(port), listen_(std::move(listen)), shared_(std::move(shared)) {}

Receiver::~Receiver() {
  stop_.store(true, std::memory_order_release);
  // Ends a read that is waiting; every later read returns at once.
  shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  close(fd_);
}

void ReadBatch::prepare(BufferPool* pool) {
  for (size_t i = 0; i < kReadBatch; ++i) {
    if (Bufs[i] == nullptr) Bufs[i] = pool->take();
    Iov[i] = {Bufs[i]->bytes, kBufferBytes};
    msghdr& h = Msgs[i].msg_hdr;
    h.msg_name = &Names[i];
    h.msg_namelen = sizeof Names[i];
    h.msg_iov = &Iov[i];
    h.msg_iovlen = 1;
    h.msg_control = Control[i];
    h.msg_controllen = kControlBytes;
    h.msg_flags = 0;
    Msgs[i].msg_len = 0;
  }
}

int ReadBatch::deliver(int n, int64_t at, const ReceiverShared& shared) {
  int queued = 0;
  for (int i = 0; i < n; ++i) {
    const msghdr& h = Msgs[i].msg_hdr;
    // Before the exporter check: every datagram's report counts.
    const uint64_t drops = takeKernelDrops(h, &Previous);
    if (drops != 0) shared.KernelDrops->fetch_add(drops, std::memory_order_relaxed);

    if (h.msg_namelen < sizeof Names[i] || Names[i].sin_family != AF_INET) continue;
    const ExporterSet::Text* source = shared.Exporters->find(ntohl(Names[i].sin_addr.s_addr));
    if (source == nullptr) continue;  // the slot keeps the buffer for the next read

    Datagram d;
    d.Buf = Bufs[i];
    d.Len = Msgs[i].msg_len;
    std::memcpy(d.Source, source->Chars, sizeof d.Source);
    d.SourceLen = source->Len;
    d.At = at;
    if (shared.Queue->offerQuietly(d)) {
      Bufs[i] = nullptr;
      ++queued;
    } else {
      shared.QueueDrops->fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (queued != 0) shared.Queue->wakeConsumer();
  return queued;
}

void ReadBatch::release(BufferPool* pool) {
  for (Buffer*& b : Bufs) {
    pool->give(b);
    b = nullptr;
  }
}

void Receiver::run() {
  ReadBatch batch;
  while (!stop_.load(std::memory_order_acquire)) {
    batch.prepare(shared_.Pool);
    // Waits for the first datagram, then takes what else is already queued.
    const int n = recvmmsg(fd_, batch.Msgs, kReadBatch, MSG_WAITFORONE, nullptr);
    if (stop_.load(std::memory_order_acquire)) break;
    if (n < 0) {
      const int err = errno;
      // A signal (a stop and continue, a profiler) interrupts a read without harm.
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
      if (shared_.Fatal) shared_.Fatal("receive on \"" + listen_ + "\": " + errnoText(err));
      break;
    }
    batch.deliver(n, wallMS(), shared_);
  }
  batch.release(shared_.Pool);
}

Result<std::unique_ptr<Receiver>> startReceiver(const std::string& listen, ReceiverShared shared) {
  Result<sockaddr_in> addr = resolve(listen);
  if (!addr.ok()) return addr.error();

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{failure(listen, "socket: " + errnoText(errno))};
  auto fail = [&](std::string_view step) {
    const int err = errno;
    close(fd);
    return Error{failure(listen, std::string(step) + ": " + errnoText(err))};
  };
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_in)) != 0) {
    return fail("bind");
  }
  const int rcvbuf = static_cast<int>(kSocketBufferBytes);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) {
    return fail("SO_RCVBUF");
  }
  // Without it the receiver simply never sees a drop count.
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, kRxqOvfl, &on, sizeof on);

  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return fail("getsockname");

  std::unique_ptr<Receiver> r(new Receiver(fd, ntohs(bound.sin_port), listen, std::move(shared)));
  try {
    r->thread_ = std::thread([p = r.get()] { p->run(); });
  } catch (const std::system_error& e) {
    // ~Receiver closes the socket; there is no thread to join.
    return Error{failure(listen, std::string("thread: ") + e.what())};
  }
  pthread_setname_np(r->thread_.native_handle(), "receiver");
  return r;
}

}  // namespace halvex
