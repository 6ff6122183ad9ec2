// UDP receivers: one IPv4 socket and one thread per listen address. A receiver reads
// datagrams with the kernel's drop count, keeps those whose source is a configured
// exporter and offers them to the datagram queue without ever waiting.
//
// Receivers touch only the buffer pool, the queue, the (read-only) exporter set and the
// Engine's two atomic drop counters. (Placeholder: the receive path replaces this.)
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "datagram_queue.h"
#include "error.h"

namespace halvex {

// The configured exporter texts. Membership is textual: a source matches an entry only
// when its dotted-quad text is identical, so IPv6 entries never match.
class ExporterSet {
 public:
  explicit ExporterSet(const std::vector<std::string>& entries);
  bool contains(uint32_t source_addr) const;

 private:
  std::vector<uint32_t> addrs_;
};

struct ReceiverShared {
  BufferPool* Pool = nullptr;
  DatagramQueue* Queue = nullptr;
  const ExporterSet* Exporters = nullptr;
  std::atomic<uint64_t>* QueueDrops = nullptr;
  std::atomic<uint64_t>* KernelDrops = nullptr;
  // Called from the receiver thread when a read fails for good: logs and ends the process.
  std::function<void(const std::string& message)> Fatal;
};

// One listen address's socket and thread (placeholder: empty until the receive path lands).
class Receiver {};

// Resolves `listen` (host:port, IPv4), binds, sets SO_RCVBUF and SO_RXQ_OVFL and starts
// the receiver thread. The thread runs for the life of the process.
Result<std::unique_ptr<Receiver>> startReceiver(const std::string& listen, ReceiverShared shared);

}  // namespace halvex
