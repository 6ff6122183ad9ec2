// UDP receivers: one IPv4 socket and one thread per listen address. A receiver reads
// datagrams in batches together with the kernel's drop count, keeps those whose source is
// a configured exporter and offers them to the datagram queue without ever waiting.
//
// Receivers touch only the buffer pool, the queue, the (read-only) exporter set and the
// Engine's two atomic drop counters. They never log: a read that fails for good goes to
// ReceiverShared::Fatal, which main.cc supplies.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "datagram_queue.h"
#include "error.h"

namespace halvex {

// The configured exporter texts. Membership is textual: a source matches an entry only
// when its dotted-quad text is identical. Receivers write sources in the one canonical
// form, so only entries in that form are kept (as numbers); any other entry (IPv6,
// IPv4-mapped IPv6, leading zeros, short or hex forms) can never match and is dropped.
// Read-only after construction; safe to share between threads.
class ExporterSet {
 public:
  struct Text {
    char Chars[16];  // not NUL-terminated
    uint8_t Len;
  };
  explicit ExporterSet(const std::vector<std::string>& entries);
  bool contains(uint32_t source_addr) const { return find(source_addr) != nullptr; }
  // The entry's text when `source_addr` (a.b.c.d = a*2^24 + b*2^16 + c*2^8 + d) is an
  // exporter, else nullptr: receivers copy it instead of formatting every source.
  const Text* find(uint32_t source_addr) const {
    // At most 32 entries: a scan of one or two cache lines beats hashing.
    for (size_t i = 0; i < addrs_.size(); ++i) {
      if (addrs_[i] == source_addr) return &texts_[i];
    }
    return nullptr;
  }
  size_t size() const { return addrs_.size(); }

 private:
  std::vector<uint32_t> addrs_;
  std::vector<Text> texts_;  // texts_[i] is the text of addrs_[i]
};

struct ReceiverShared {
  BufferPool* Pool = nullptr;
  DatagramQueue* Queue = nullptr;
  const ExporterSet* Exporters = nullptr;
  std::atomic<uint64_t>* QueueDrops = nullptr;
  std::atomic<uint64_t>* KernelDrops = nullptr;
  // Called from the receiver thread when a read fails for good: logs and ends the process.
  // Should it return (tests), that receiver stops reading.
  std::function<void(const std::string& message)> Fatal;
};

inline constexpr size_t kSocketBufferBytes = 32u << 20;  // asked for with SO_RCVBUF
inline constexpr size_t kReadBatch = 32;                 // datagrams per recvmmsg
inline constexpr size_t kControlBytes = 128;             // control area per datagram

// One receiver's read batch: recvmmsg fills the first n messages, then deliver() hands
// them on. A slot keeps its buffer until the datagram in it is queued, so a datagram from
// a stranger or one the full queue refused costs no trip to the pool. Receiver thread only.
struct ReadBatch {
  Buffer* Bufs[kReadBatch] = {};
  mmsghdr Msgs[kReadBatch];
  iovec Iov[kReadBatch];
  sockaddr_in Names[kReadBatch];
  alignas(cmsghdr) unsigned char Control[kReadBatch][kControlBytes];
  uint32_t Previous = 0;  // the socket's kernel drop count as last reported

  // Fills every empty slot from the pool and readies every message for a read.
  void prepare(BufferPool* pool);
  // For each of the first `n` messages, in order: adds its kernel drops (strangers' too),
  // skips a source that is not an exporter, offers the datagram stamped `at` to the queue
  // (its slot then gives up the buffer) or counts it in QueueDrops. Wakes the main loop
  // once if anything was queued. Returns the number queued.
  int deliver(int n, int64_t at, const ReceiverShared& shared);
  // Gives every buffer still held back to the pool.
  void release(BufferPool* pool);
};

// One listen address's socket and thread. The collector keeps its receivers for the
// life of the process; destroying one (tests) stops its thread and closes the socket.
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  uint16_t port() const { return port_; }  // the bound port (listen port 0 picks one)

 private:
  friend Result<std::unique_ptr<Receiver>> startReceiver(const std::string& listen,
                                                         ReceiverShared shared);
  Receiver(int fd, uint16_t port, std::string listen, ReceiverShared shared);
  void run();

  const int fd_;
  const uint16_t port_;
  const std::string listen_;
  const ReceiverShared shared_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Resolves `listen` ("host:port"; an empty host is every local IPv4 address), binds an
// IPv4 UDP socket, asks for a 32 MiB receive buffer (the kernel may grant less, capped
// by net.core.rmem_max), asks for SO_RXQ_OVFL (refusal ignored) and starts the receiver
// thread. Fails, naming `listen`, on a missing or non-decimal port, a host that is not an
// IPv4 address or name (IPv6 literals, non-canonical numeric forms such as 010.0.0.1), a
// name that does not resolve, a bind failure (port in use) or a refused SO_RCVBUF.
// REQUIRES: every pointer in `shared` is set and outlives the receiver.
Result<std::unique_ptr<Receiver>> startReceiver(const std::string& listen, ReceiverShared shared);

// The kernel drops reported by one read: walks `msg`'s control area and, for each
// SOL_SOCKET/SO_RXQ_OVFL message with at least 4 bytes of data, adds the growth of the
// socket's running drop count over `*previous` (modulo 2^32, so a wrap of the kernel's
// counter is absorbed) and stores the count in `*previous`. A control area that does
// not split into well-formed messages reports nothing and leaves `*previous` alone.
uint64_t takeKernelDrops(const msghdr& msg, uint32_t* previous);

}  // namespace halvex
