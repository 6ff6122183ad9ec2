// The hand-off from the receiver threads to the main loop: a bounded queue of received
// datagrams and the pool of 65,535-byte receive buffers they travel in.
//
// Receivers (several producers) offer without ever waiting; the main loop (the one
// consumer) takes, and waits for "a datagram or a deadline" without spinning. A buffer
// belongs to exactly one holder at a time: the receiver while it reads, the queue entry
// while queued, the main loop until decode returns; then it goes back to the pool.
// (Placeholder implementation: the lock-free queue replaces it.)
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace halvex {

inline constexpr size_t kBufferBytes = 65535;
inline constexpr size_t kQueueEntries = 4096;

struct Buffer {
  uint8_t bytes[kBufferBytes];
};

struct Datagram {
  Buffer* Buf = nullptr;
  uint32_t Len = 0;     // bytes received into Buf
  uint8_t SourceLen = 0;
  char Source[16] = {};  // dotted-quad source address, not NUL-terminated
  int64_t At = 0;        // wall-clock arrival, ms since the Unix epoch

  std::span<const uint8_t> Data() const { return {Buf->bytes, Len}; }
  std::string_view SourceText() const { return {Source, SourceLen}; }
};

// Taking from an empty pool makes a new buffer; the pool keeps what is given back.
class BufferPool {
 public:
  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  ~BufferPool() {
    for (Buffer* b : free_) delete b;
  }
  Buffer* take() {
    std::lock_guard<std::mutex> l(mu_);
    if (free_.empty()) return new Buffer;
    Buffer* b = free_.back();
    free_.pop_back();
    return b;
  }
  void give(Buffer* b) {
    std::lock_guard<std::mutex> l(mu_);
    free_.push_back(b);
  }

 private:
  std::mutex mu_;
  std::vector<Buffer*> free_;
};

class DatagramQueue {
 public:
  explicit DatagramQueue(size_t capacity = kQueueEntries) : capacity_(capacity) {}
  DatagramQueue(const DatagramQueue&) = delete;

  // Never waits. False when `capacity` datagrams are waiting; the caller keeps the buffer.
  bool offer(const Datagram& d) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (q_.size() >= capacity_) return false;
      q_.push_back(d);
    }
    cv_.notify_one();
    return true;
  }

  // Main loop only. Never waits; false when empty.
  bool take(Datagram* out) {
    std::lock_guard<std::mutex> l(mu_);
    if (q_.empty()) return false;
    *out = q_.front();
    q_.pop_front();
    return true;
  }

  // Main loop only. Returns when a datagram may be waiting or CLOCK_MONOTONIC has reached
  // `deadline_ns`, whichever is first.
  void waitUntil(int64_t deadline_ns) {
    std::unique_lock<std::mutex> l(mu_);
    auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_ns));
    cv_.wait_until(l, deadline, [this] { return !q_.empty(); });
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Datagram> q_;
};

}  // namespace halvex
