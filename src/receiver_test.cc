/*
 * Tests the receive path: takeKernelDrops against hand-built and kernel-written control areas,
 * ReadBatch::deliver on a staged batch, ExporterSet's strict matching, and real receivers on
 * loopback sockets. The Control helper lays out cmsg areas as the kernel would, so a case can
 * build a malformed area by editing lengths afterwards. ReceiverTest owns the pool, queue,
 * exporter set and counters each receiver shares, and it collects Fatal messages instead of
 * exiting. Its TearDown stops the receiver before draining the queue back into the pool.
 */
#include "receiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "platform.h"

namespace halvex {
namespace {

using Bytes = std::vector<uint8_t>;

// A control area as the kernel lays it out, built message by message.
struct Control {
  // alignas(cmsghdr) lets CMSG_FIRSTHDR and CMSG_DATA work from the start of buf.
  alignas(cmsghdr) unsigned char buf[256] = {};
  // len counts the bytes used so far, including each message's alignment padding; header() hands
  // it to msg_controllen.
  size_t len = 0;

  Control& add(int level, int type, const void* data, size_t n) {
    auto* c = reinterpret_cast<cmsghdr*>(buf + len);
    c->cmsg_level = level;
    c->cmsg_type = type;
    // cmsg_len covers the header plus the data without trailing padding, while len advances by the
    // padded CMSG_SPACE, as the kernel lays messages out. For example, with a 4-byte count and a
    // 16-byte header on 64-bit Linux, cmsg_len is 20 and len grows by 24.
    c->cmsg_len = CMSG_LEN(n);
    std::memcpy(CMSG_DATA(c), data, n);
    len += CMSG_SPACE(n);
    return *this;
  }
  // Level SOL_SOCKET with type 40 is the drop-count report takeKernelDrops looks for (kRxqOvfl in
  // receiver.cc); the count is stored in host byte order.
  Control& overflow(uint32_t count) { return add(SOL_SOCKET, 40, &count, sizeof count); }
  // at() reaches a message that was already added, so a case can corrupt its length.
  cmsghdr* at(size_t offset) { return reinterpret_cast<cmsghdr*>(buf + offset); }
  // Only the control fields are set, because takeKernelDrops reads nothing else of the header.
  msghdr header() {
    msghdr m{};
    m.msg_control = buf;
    m.msg_controllen = len;
    return m;
  }
};

// previous carries the kernel's running total between calls, so each call adds only the growth: 5
// then 12 adds 5 then 7, and a repeated 12 adds nothing.
TEST(KernelDrops, AddsTheGrowthOfTheRunningCount) {
  uint32_t previous = 0;
  Control a, b, c;
  a.overflow(5);
  b.overflow(12);
  EXPECT_EQ(takeKernelDrops(a.header(), &previous), 5u);
  EXPECT_EQ(takeKernelDrops(b.header(), &previous), 7u);
  EXPECT_EQ(previous, 12u);
  c.overflow(12);
  EXPECT_EQ(takeKernelDrops(c.header(), &previous), 0u);
}

TEST(KernelDrops, ControlAreas) {
  constexpr uint32_t kNearWrap = std::numeric_limits<uint32_t>::max() - 5;  // 2^32 - 6
  struct Case {
    const char* name;
    void (*build)(Control&);
    uint32_t previous;
    uint64_t adds;
    uint32_t previous_after;
  };
  // In the wrap case, 3 − (2^32 − 6) taken modulo 2^32 is 9. In the two-report case, starting from
  // 4, the report of 10 adds 6 and the report of 15 adds 5, 11 in all. The last four cases are
  // malformed areas, which add nothing and leave previous untouched.
  const Case kCases[] = {
      {"the kernel's counter wrapped", [](Control& c) { c.overflow(3); }, kNearWrap, 9, 3},
      {"no control messages", [](Control&) {}, 4, 0, 4},
      {"two reports in one area, in order", [](Control& c) { c.overflow(10).overflow(15); }, 4, 11,
       15},
      {"other messages around the report",
       [](Control& c) {
         const int v = 1234;
         // Only SOL_SOCKET with type 40 counts. The message before has another type, and the one
         // after has type 40 under IPPROTO_IP, so only 8 − 4 = 4 is added.
         c.add(SOL_SOCKET, 29, &v, sizeof v).overflow(8).add(IPPROTO_IP, 40, &v, sizeof v);
       },
       4, 4, 8},
      {"data shorter than 4 bytes is not a report",
       [](Control& c) {
         const uint16_t v = 9;
         // A 2-byte payload is too short for the 4-byte count, so the message is skipped despite
         // the right level and type.
         c.add(SOL_SOCKET, 40, &v, sizeof v);
       },
       4, 0, 4},
      {"area shorter than a header",
       [](Control& c) {
         c.overflow(50);
         // Cutting len below one header leaves no room for any message, so the early check returns
         // 0.
         c.len = sizeof(cmsghdr) - 1;
       },
       4, 0, 4},
      {"message longer than the area",
       [](Control& c) {
         c.overflow(50);
         // A length reaching past the area's end fails the validation walk.
         c.at(0)->cmsg_len = c.len + 8;
       },
       4, 0, 4},
      {"message length below its own header",
       [](Control& c) {
         c.overflow(50);
         // A length below CMSG_LEN(0) cannot even hold the message's own header.
         c.at(0)->cmsg_len = sizeof(cmsghdr) - 1;
       },
       4, 0, 4},
      {"second message overruns the area: the first is not counted either",
       [](Control& c) {
         c.overflow(50).overflow(60);
         // CMSG_SPACE(4) is the offset of the second message. Giving it length 4096 invalidates
         // the whole area, so the valid first report is not counted either.
         c.at(CMSG_SPACE(4))->cmsg_len = 4096;
       },
       4, 0, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Control area;
    c.build(area);
    uint32_t previous = c.previous;
    EXPECT_EQ(takeKernelDrops(area.header(), &previous), c.adds);
    EXPECT_EQ(previous, c.previous_after);
  }
}

// One read batch handed on, with messages laid out as recvmmsg leaves them.
TEST(ReadBatch, CountsDropsBeforeTheExporterCheckAndQueuesOnlyExporters) {
  BufferPool pool;
  // With capacity 2, the third exporter datagram finds the queue full.
  DatagramQueue queue(2);
  const ExporterSet exporters({"127.0.0.1"});
  std::atomic<uint64_t> queue_drops{0}, kernel_drops{0};
  ReceiverShared shared;
  shared.Pool = &pool;
  shared.Queue = &queue;
  shared.Exporters = &exporters;
  shared.QueueDrops = &queue_drops;
  shared.KernelDrops = &kernel_drops;

  ReadBatch batch;
  // prepare gives every slot a pool buffer and wires Msgs to Names, Iov and Control; the loop
  // below then writes the fields recvmmsg would fill.
  batch.prepare(&pool);
  struct Message {
    const char* source;  // nullptr: no source address
    int64_t drop_count;  // -1: no report
    uint32_t len;
  };
  const Message kRead[] = {
      {"127.0.0.9", 5, 10},   // a stranger's report counts
      {"127.0.0.1", 7, 20},   // queued
      {"127.0.0.1", -1, 30},  // queued; the queue is now full
      {"127.0.0.1", -1, 40},  // refused: one queue drop
      {nullptr, 9, 50},       // no source address: skipped after its report
  };
  // before records each slot's buffer, so the test can tell which buffers moved into the queue and
  // which stayed in the batch.
  Buffer* before[kReadBatch];
  std::copy(std::begin(batch.Bufs), std::end(batch.Bufs), before);
  for (size_t i = 0; i < std::size(kRead); ++i) {
    msghdr& h = batch.Msgs[i].msg_hdr;
    // A msg_namelen of 0 makes deliver treat the message as having no source address.
    h.msg_namelen = 0;
    if (kRead[i].source != nullptr) {
      batch.Names[i].sin_family = AF_INET;
      inet_pton(AF_INET, kRead[i].source, &batch.Names[i].sin_addr);
      h.msg_namelen = sizeof(sockaddr_in);
    }
    Control c;
    // Without a report the control length is 0, so takeKernelDrops adds nothing for that message.
    if (kRead[i].drop_count >= 0) c.overflow(static_cast<uint32_t>(kRead[i].drop_count));
    std::memcpy(batch.Control[i], c.buf, c.len);
    h.msg_controllen = c.len;
    batch.Msgs[i].msg_len = kRead[i].len;
  }

  // The reports 5, 7 and 9 add 9 in all, including the stranger's and the sourceless message's.
  // Messages 1 and 2 are queued, and message 3 is refused, giving one queue drop.
  EXPECT_EQ(batch.deliver(static_cast<int>(std::size(kRead)), 1234, shared), 2);
  EXPECT_EQ(kernel_drops.load(), 9u);
  EXPECT_EQ(queue_drops.load(), 1u);
  EXPECT_EQ(batch.Previous, 9u);
  for (size_t i : {size_t{1}, size_t{2}}) {
    SCOPED_TRACE(i);
    Datagram d;
    ASSERT_TRUE(queue.take(&d));
    // A queued datagram carries the very buffer its slot held, and the slot is emptied so the next
    // prepare takes a fresh one.
    EXPECT_EQ(d.Buf, before[i]);
    EXPECT_EQ(d.Len, kRead[i].len);
    EXPECT_EQ(d.SourceText(), "127.0.0.1");
    EXPECT_EQ(d.At, 1234);
    EXPECT_EQ(batch.Bufs[i], nullptr);
    // Buffers taken from the queue belong to the test, which must return them to the pool.
    pool.give(d.Buf);
  }
  // Slots that were skipped or refused keep their buffers for the next read.
  for (size_t i : {size_t{0}, size_t{3}, size_t{4}}) EXPECT_EQ(batch.Bufs[i], before[i]);
  // release returns every buffer still held by the batch.
  batch.release(&pool);
}

// Sockets for the tests: every address is on 127.0.0.0/8.
int udpSocket(const char* ip, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  // Port 0 lets the kernel pick a free port; a failed bind closes the socket and yields -1.
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // Reads back the port the kernel picked.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Sends `bytes` from `source` (port chosen by the kernel) to 127.0.0.1:port.
void sendFrom(const char* source, uint16_t port, const Bytes& bytes) {
  // A fresh socket bound to source makes that IP the datagram's sender address.
  const int fd = udpSocket(source, 0);
  ASSERT_GE(fd, 0) << source;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const ssize_t n =
      sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
  ASSERT_EQ(n, static_cast<ssize_t>(bytes.size()));
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // Each byte is seed + 7i, wrapping at 256, so a truncated or shifted payload would not compare
  // equal.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// The kernel's own control area: datagrams the socket had no room for are reported with
// the next datagram it queues, and the count reads back exactly.
TEST(KernelDrops, ReadsTheKernelsReport) {
  const int rx = udpSocket("127.0.0.1", 0);
  ASSERT_GE(rx, 0);
  // A 4096-byte receive buffer is far smaller than 100 datagrams of 1000 bytes, so the socket
  // overflows.
  const int small = 4096, on = 1;
  ASSERT_EQ(setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  // Option 40 turns on the drop-count report (kRxqOvfl in receiver.cc).
  ASSERT_EQ(setsockopt(rx, SOL_SOCKET, 40, &on, sizeof on), 0);
  const uint16_t port = portOf(rx);
  constexpr int kSent = 100;
  for (int i = 0; i < kSent; ++i) sendFrom("127.0.0.1", port, pattern(1000, 1));

  uint8_t data[2000];
  alignas(cmsghdr) unsigned char control[kControlBytes];
  uint32_t previous = 0;
  uint64_t drops = 0;
  int read = 0;
  // readOne reads one datagram with a full-size control area and adds whatever drop growth that
  // datagram reports.
  auto readOne = [&](int flags) {
    iovec iov{data, sizeof data};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (recvmsg(rx, &m, flags) < 0) return false;
    drops += takeKernelDrops(m, &previous);
    ++read;
    return true;
  };
  // Drains whatever the socket holds, without waiting.
  while (readOne(MSG_DONTWAIT)) {
  }
  ASSERT_LT(read, kSent);  // the socket overflowed
  EXPECT_EQ(drops, 0u);    // what was queued was queued before any drop
  sendFrom("127.0.0.1", port, pattern(10, 2));
  ASSERT_TRUE(readOne(0));
  // The drop report rides on the next datagram queued. kSent + 1 datagrams were sent and `read` of
  // them were read, so the rest were dropped; for example, 100 + 1 sent and 10 read gives 91.
  EXPECT_EQ(drops, static_cast<uint64_t>(kSent + 1 - read));
  // previous started at 0, so it now equals the kernel's total.
  EXPECT_EQ(previous, drops);
  close(rx);
}

TEST(ExporterSet, OnlyCanonicalDottedQuadsMatch) {
  // Only the first entry is canonical, and its duplicate at the end is not added again, so the set
  // holds one address. Leading zeros, short forms, hex, spaces and IPv6 forms are all rejected.
  const ExporterSet set({"192.0.2.7", "198.51.100.010", "::ffff:203.0.113.5", "2001:db8::1", "10.1",
                         "0x7f.0.0.1", " 192.0.2.8", "192.0.2.9 ", "192.0.2.7"});
  EXPECT_TRUE(set.contains(0xC0000207));   // 192.0.2.7
  EXPECT_FALSE(set.contains(0xC6336408));  // 198.51.100.8
  EXPECT_FALSE(set.contains(0xC633640A));  // 198.51.100.10
  EXPECT_FALSE(set.contains(0xCB007105));  // 203.0.113.5
  EXPECT_FALSE(set.contains(0x0A000001));  // 10.0.0.1
  EXPECT_FALSE(set.contains(0x7F000001));  // 127.0.0.1
  EXPECT_FALSE(set.contains(0xC0000208));
  EXPECT_FALSE(set.contains(0xC0000209));
  EXPECT_EQ(set.size(), 1u);
  // find returns the stored text, which is the entry as written.
  const ExporterSet::Text* text = set.find(0xC0000207);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string_view(text->Chars, text->Len), "192.0.2.7");
}

// A receiver on 127.0.0.1 with an exporter set, a queue and counters of its own.
class ReceiverTest : public ::testing::Test {
 protected:
  // The queue is made before startReceiver because shared() captures its pointer.
  void start(const std::string& listen, size_t queue_capacity = kQueueEntries) {
    queue_ = std::make_unique<DatagramQueue>(queue_capacity);
    auto r = startReceiver(listen, shared());
    ASSERT_TRUE(r.ok()) << r.error().message;
    receiver_ = std::move(r.value());
  }
  ReceiverShared shared() {
    ReceiverShared s;
    s.Pool = &pool_;
    s.Queue = queue_.get();
    s.Exporters = &exporters_;
    s.QueueDrops = &queue_drops_;
    s.KernelDrops = &kernel_drops_;
    // Fatal only records messages; TearDown then fails the test if any arrived.
    s.Fatal = [this](const std::string& m) {
      std::lock_guard<std::mutex> l(mu_);
      fatal_.push_back(m);
    };
    return s;
  }
  // Takes the next datagram, waiting at most 5 s.
  bool next(Datagram* d) {
    const int64_t deadline = monotonicNS() + 5'000'000'000;
    while (!queue_->take(d)) {
      if (monotonicNS() >= deadline) return false;
      // Waits on the queue up to the deadline between attempts, instead of spinning.
      queue_->waitUntil(deadline);
    }
    return true;
  }
  void TearDown() override {
    // Destroying the receiver first stops and joins its thread, so nothing is queued after the
    // drain below.
    receiver_.reset();
    Datagram d;
    while (queue_ && queue_->take(&d)) pool_.give(d.Buf);
    std::lock_guard<std::mutex> l(mu_);
    EXPECT_TRUE(fatal_.empty()) << fatal_.front();
  }

  ExporterSet exporters_{{"127.0.0.1", "127.000.0.2", "::ffff:127.0.0.2"}};
  BufferPool pool_;
  std::unique_ptr<DatagramQueue> queue_;
  std::atomic<uint64_t> queue_drops_{0};
  std::atomic<uint64_t> kernel_drops_{0};
  std::mutex mu_;
  std::vector<std::string> fatal_;
  std::unique_ptr<Receiver> receiver_;
};

TEST_F(ReceiverTest, ExporterDatagramsArriveIntactAndStrangersLeaveNoTrace) {
  start("127.0.0.1:0");
  const uint16_t port = receiver_->port();
  ASSERT_NE(port, 0);
  // 0 and 65507 are the empty and the largest UDP payloads over IPv4.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1464}, size_t{65507}}) {
    SCOPED_TRACE(size);
    // The stranger's datagram goes first: by the time the exporter's is queued, the
    // receiver has read and dropped it.
    sendFrom("127.0.0.2", port, pattern(200, 9));
    const Bytes sent = pattern(size, static_cast<uint8_t>(size));
    // At must fall between the send and the take, in wall-clock milliseconds.
    const int64_t before = wallMS();
    sendFrom("127.0.0.1", port, sent);
    Datagram d;
    ASSERT_TRUE(next(&d));
    const int64_t after = wallMS();
    EXPECT_EQ(Bytes(d.Data().begin(), d.Data().end()), sent);
    EXPECT_EQ(d.SourceText(), "127.0.0.1");
    EXPECT_GE(d.At, before);
    EXPECT_LE(d.At, after);
    pool_.give(d.Buf);
    // Nothing else is queued, so the stranger's datagram left no entry.
    EXPECT_FALSE(queue_->take(&d));
  }
  // The stranger's datagrams count as neither queue drops nor kernel drops.
  EXPECT_EQ(queue_drops_.load(), 0u);
  EXPECT_EQ(kernel_drops_.load(), 0u);
}

TEST_F(ReceiverTest, EmptyHostListensOnEveryLocalAddress) {
  start(":0");
  sendFrom("127.0.0.1", receiver_->port(), pattern(30, 3));
  Datagram d;
  ASSERT_TRUE(next(&d));
  EXPECT_EQ(d.Len, 30u);
  pool_.give(d.Buf);
}

// With the queue full, each further exporter datagram adds exactly 1 to QueueDrops and
// nothing else; once the main loop takes one, the next datagram is queued again.
TEST_F(ReceiverTest, FullQueueCountsEachDatagramOnce) {
  // With capacity 2, the first two exporter datagrams are queued and each of the other eight adds
  // one queue drop.
  start("127.0.0.1:0", 2);
  const uint16_t port = receiver_->port();
  constexpr uint64_t kSent = 10;
  for (uint64_t i = 0; i < kSent; ++i) {
    sendFrom("127.0.0.2", port, pattern(50, 0));  // strangers never reach the queue
    sendFrom("127.0.0.1", port, pattern(50, static_cast<uint8_t>(i)));
  }
  const int64_t deadline = monotonicNS() + 5'000'000'000;
  while (queue_drops_.load() < kSent - 2 && monotonicNS() < deadline) std::this_thread::yield();
  EXPECT_EQ(queue_drops_.load(), kSent - 2);

  Datagram d;
  for (uint8_t first : {uint8_t{0}, uint8_t{1}}) {
    ASSERT_TRUE(queue_->take(&d));
    // The first byte is the seed, which shows the queued datagrams are the first two sent, in
    // order.
    EXPECT_EQ(d.Data()[0], first);
    pool_.give(d.Buf);
  }
  EXPECT_FALSE(queue_->take(&d));

  // Once space is free, delivery resumes and the drop count stays at 8.
  sendFrom("127.0.0.1", port, pattern(50, 77));
  ASSERT_TRUE(next(&d));
  EXPECT_EQ(d.Data()[0], 77);
  pool_.give(d.Buf);
  EXPECT_EQ(queue_drops_.load(), kSent - 2);
  EXPECT_EQ(kernel_drops_.load(), 0u);
}

TEST_F(ReceiverTest, StartFailures) {
  queue_ = std::make_unique<DatagramQueue>(2);
  // Keeping this socket bound makes its port unavailable for the in_use case.
  const int taken = udpSocket("127.0.0.1", 0);
  ASSERT_GE(taken, 0);
  const std::string in_use = "127.0.0.1:" + std::to_string(portOf(taken));
  struct Case {
    std::string listen;
    std::string message;
  };
  const Case kCases[] = {
      {"[::1]:2055", "listen \"[::1]:2055\": not an IPv4 host"},
      {"::1:2055", "listen \"::1:2055\": not an IPv4 host"},
      {"127.0.0.1", "listen \"127.0.0.1\": missing port"},
      {"127.0.0.1:", "listen \"127.0.0.1:\": missing port"},
      {"127.0.0.1:70000", "listen \"127.0.0.1:70000\": invalid port"},
      {"127.0.0.1: 2055", "listen \"127.0.0.1: 2055\": invalid port"},
      {"127.0.0.1:netflow", "listen \"127.0.0.1:netflow\": invalid port"},
      {"0127.0.0.1:2055", "listen \"0127.0.0.1:2055\": not a dotted-quad IPv4 address"},
      {"127.1:2055", "listen \"127.1:2055\": not a dotted-quad IPv4 address"},
      {in_use, "listen \"" + in_use + "\": bind: Address already in use"},
      {"192.0.2.1:2055", "listen \"192.0.2.1:2055\": bind: Cannot assign requested address"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.listen);
    auto r = startReceiver(c.listen, shared());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
  }
  // The resolver's wording depends on the machine's name service; the text it names is ours.
  auto r = startReceiver("no-such-host.invalid:2055", shared());
  ASSERT_FALSE(r.ok());
  // rfind with position 0 only checks that the message starts with the listen prefix.
  EXPECT_EQ(r.error().message.rfind("listen \"no-such-host.invalid:2055\": ", 0), 0u)
      << r.error().message;
  close(taken);
}

}  // namespace
}  // namespace halvex
