// The hand-off from the receiver threads to the main loop: a bounded queue of received
// datagrams and the pool of 65,535-byte receive buffers they travel in.
//
// Receivers (several producers) offer without ever waiting; the main loop (the one
// consumer) takes, and waits for "a datagram or a deadline" without spinning. A buffer
// belongs to exactly one holder at a time: the receiver while it reads, the queue entry
// while queued, the main loop until decode returns; then it goes back to the pool.
//
// Both are lock-free rings with a sequence number per cell, so a receiver is never held
// up by another thread that was descheduled half-way through an operation on a lock. In
// steady state neither allocates nor makes a system call per datagram: the consumer
// announces that it is going to sleep before its last look at the queue, and only the
// producer that finds that announcement pays for the wake-up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string_view>

namespace halvex {

inline constexpr size_t kBufferBytes = 65535;
inline constexpr size_t kQueueEntries = 4096;
// Free buffers the pool keeps. Every buffer in use sits in the queue (4096), in a
// receiver's read batch or in the main loop, so twice the queue keeps all of them: the pool
// never frees or allocates once traffic has peaked, and frees only past that.
inline constexpr size_t kPoolSlots = 2 * kQueueEntries;

struct Buffer {
  uint8_t bytes[kBufferBytes];
};

struct Datagram {
  Buffer* Buf = nullptr;
  uint32_t Len = 0;  // bytes received into Buf
  uint8_t SourceLen = 0;
  char Source[16] = {};  // dotted-quad source address, not NUL-terminated
  int64_t At = 0;        // wall-clock arrival, ms since the Unix epoch

  std::span<const uint8_t> Data() const { return {Buf->bytes, Len}; }
  std::string_view SourceText() const { return {Source, SourceLen}; }
};

// A bounded multi-producer multi-consumer ring of trivially copyable values (D. Vyukov's
// design). Cell i of position p (i = p mod capacity) carries a sequence number: p when
// the cell is free for the producer of position p, p + 1 once that value is in it. A
// producer claims a position with one compare-and-swap and then owns the cell alone, so
// nothing is ever waited for: a full ring or an empty one is reported at once.
// Positions are 64-bit and never wrap in practice. The capacity need not be a power of
// two, but it is at least 2: with one cell "full at p" and "free at p + 1" would read the
// same, so a smaller request is raised to 2.
template <typename T>
class BoundedRing {
 public:
  explicit BoundedRing(size_t capacity)
      : capacity_(capacity < 2 ? 2 : capacity), cells_(new Cell[capacity_]) {
    for (size_t i = 0; i < capacity_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  BoundedRing(const BoundedRing&) = delete;
  BoundedRing& operator=(const BoundedRing&) = delete;

  size_t capacity() const { return capacity_; }

  // False when the ring is full; `v` is then not stored.
  bool push(const T& v) {
    uint64_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos % capacity_];
      const uint64_t seq = c.seq.load(std::memory_order_acquire);
      const int64_t dif = static_cast<int64_t>(seq - pos);
      if (dif == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          c.value = v;
          c.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (dif < 0) {
        return false;  // the consumer of the previous lap has not freed this cell
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  // False when nothing is ready to take.
  bool pop(T* out) {
    uint64_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos % capacity_];
      const uint64_t seq = c.seq.load(std::memory_order_acquire);
      const int64_t dif = static_cast<int64_t>(seq - (pos + 1));
      if (dif == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          *out = c.value;
          c.seq.store(pos + capacity_, std::memory_order_release);
          return true;
        }
      } else if (dif < 0) {
        return false;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // True when the value at the head has been published. A value whose producer has
  // claimed its cell but not yet filled it does not count; that producer wakes the
  // consumer itself (DatagramQueue::offer).
  bool ready() const {
    const uint64_t pos = head_.load(std::memory_order_relaxed);
    return cells_[pos % capacity_].seq.load(std::memory_order_acquire) == pos + 1;
  }

  // Positions claimed by producers and not yet taken: the values waiting, plus any a
  // producer is still writing. A snapshot; exact only while nobody pushes or pops.
  size_t claimed() const {
    const uint64_t head = head_.load(std::memory_order_relaxed);
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    return tail > head ? static_cast<size_t>(tail - head) : 0;
  }

 private:
  struct Cell {
    std::atomic<uint64_t> seq{0};
    T value{};
  };
  static constexpr size_t kLine = 64;  // keep the two ends off each other's cache line

  const size_t capacity_;
  const std::unique_ptr<Cell[]> cells_;
  alignas(kLine) std::atomic<uint64_t> tail_{0};
  alignas(kLine) std::atomic<uint64_t> head_{0};
};

// Receive buffers shared by every receiver and the main loop; safe from any thread.
// Taking from an empty pool makes a new buffer; giving to a pool that already keeps
// `kPoolSlots` free buffers frees the buffer instead (a reserved one is kept).
//
// Buffers made by reserve() are handed out last given, first taken: the few a receiver and
// the main loop keep passing round stay in the caches and the TLB, however many a burst
// once needed. Buffers made on demand wait in a ring (first given, first taken).
class BufferPool {
 public:
  BufferPool() : free_(kPoolSlots) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool();

  // Makes `count` buffers (at most kPoolSlots) at once and writes to the first page of
  // each, so that a burst finds them ready: taking one then costs neither an allocation
  // nor, when the kernel writes a datagram of up to 4 KiB into it, a page fault. They
  // stay the pool's for its life. Call once, before the pool is shared; false (and
  // nothing made) when the memory cannot be mapped, the pool then makes buffers as it
  // goes.
  bool reserve(size_t count);

  // The buffer's bytes are whatever its last holder left there.
  Buffer* take() {
    if (Buffer* b = popReserved()) return b;
    Buffer* b = nullptr;
    if (free_.pop(&b)) return b;
    return new Buffer;  // not zeroed: the kernel writes what is read
  }
  void give(Buffer* b) {
    if (b == nullptr) return;
    if (reserved(b)) {
      pushReserved(b);
    } else if (!free_.push(b)) {
      delete b;
    }
  }

 private:
  static constexpr uint64_t kIndexMask = 0xFFFF'FFFF;

  bool reserved(const Buffer* b) const {
    const auto* p = reinterpret_cast<const uint8_t*>(b);
    return p >= slab_ && p < slab_ + slab_bytes_;
  }
  Buffer* reservedAt(uint32_t i) const;
  uint32_t indexOf(const Buffer* b) const;

  // A stack of free reserved buffers (a Treiber stack over their indices). top_ holds the
  // top's index + 1 (0: empty) in its low half and a count of changes in its high half,
  // so that a thread descheduled between reading the top and swapping it cannot install
  // a stale successor (the ABA problem): its compare-and-swap then fails.
  Buffer* popReserved() {
    uint64_t top = top_.load(std::memory_order_acquire);
    while ((top & kIndexMask) != 0) {
      const auto i = static_cast<uint32_t>((top & kIndexMask) - 1);
      const uint64_t below = below_[i].load(std::memory_order_relaxed);
      const uint64_t want = ((top >> 32) + 1) << 32 | below;
      if (top_.compare_exchange_weak(top, want, std::memory_order_acquire,
                                     std::memory_order_acquire)) {
        return reservedAt(i);
      }
    }
    return nullptr;
  }
  void pushReserved(Buffer* b) {
    const uint32_t i = indexOf(b);
    uint64_t top = top_.load(std::memory_order_relaxed);
    for (;;) {
      below_[i].store(static_cast<uint32_t>(top & kIndexMask), std::memory_order_relaxed);
      const uint64_t want = ((top >> 32) + 1) << 32 | (uint64_t{i} + 1);
      if (top_.compare_exchange_weak(top, want, std::memory_order_release,
                                     std::memory_order_relaxed)) {
        return;
      }
    }
  }

  BoundedRing<Buffer*> free_;
  uint8_t* slab_ = nullptr;  // the reserved buffers, one per 64 KiB
  size_t slab_bytes_ = 0;
  // Per reserved buffer: index + 1 of the one under it on the stack (0: none).
  std::unique_ptr<std::atomic<uint32_t>[]> below_;
  std::atomic<uint64_t> top_{0};
};

// Datagrams from the receivers (any number of threads) to the main loop (one thread).
//
// The consumer sleeps in one of two ways. waitUntil: the first datagram offered wakes it.
// napUntil: only a queue filled to wakeFill() wakes it before its deadline, so a consumer
// that keeps up with steady traffic takes it in a few large helpings instead of waking
// for every producer's batch. The wake-up is written while three quarters of the queue
// are still free (a waitUntil sleeper is woken with all of it but one entry free), and
// the nap's deadline bounds how long a datagram waits.
class DatagramQueue {
 public:
  // REQUIRES: capacity >= 2 (a smaller one is raised to 2).
  explicit DatagramQueue(size_t capacity = kQueueEntries);
  DatagramQueue(const DatagramQueue&) = delete;
  DatagramQueue& operator=(const DatagramQueue&) = delete;
  ~DatagramQueue();

  // Any thread. Never waits. False when `capacity` datagrams are waiting; the caller
  // keeps the buffer.
  bool offer(const Datagram& d) {
    if (!offerQuietly(d)) return false;
    wakeConsumer();
    return true;
  }

  // For a producer that offers a batch: offerQuietly each datagram, then wakeConsumer
  // once, so a consumer that keeps emptying the queue costs one wake-up per batch rather
  // than one per datagram. Until wakeConsumer, a sleeping consumer may not see them.
  bool offerQuietly(const Datagram& d) { return ring_.push(d); }
  void wakeConsumer() {
    // Pairs with the fence in sleep(): either the consumer's last look sees what was
    // offered before this fence, or this load sees its announcement that it is going to
    // sleep and the exchange decides which producer writes the one wake-up. Of several
    // producers, the last to pass its fence sees every datagram offered before the others'
    // fences, so a napping consumer is woken once the fill level is reached, whoever
    // reaches it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    Sleep s = sleeping_.load(std::memory_order_relaxed);
    if (s == Sleep::kAwake) return;
    if (s == Sleep::kUntilFull && ring_.claimed() < wake_fill_) return;
    if (sleeping_.compare_exchange_strong(s, Sleep::kAwake)) wake();
  }

  // Main loop only. Never waits; false when empty.
  bool take(Datagram* out) { return ring_.pop(out); }

  // Main loop only. Returns when a datagram may be waiting or CLOCK_MONOTONIC has reached
  // `deadline_ns`, whichever is first. Returns at once when a datagram is waiting or the
  // deadline has passed; may return early without either (a wake-up meant for a sleep
  // that ended on its own), never later than the deadline plus the scheduler's delay.
  void waitUntil(int64_t deadline_ns) { sleep(deadline_ns, Sleep::kUntilAny); }

  // Main loop only. Like waitUntil, but only a queue holding at least wakeFill()
  // datagrams (or the deadline) ends it: returns at once when it already does.
  void napUntil(int64_t deadline_ns) { sleep(deadline_ns, Sleep::kUntilFull); }

  // A quarter of the capacity (at least 1).
  size_t wakeFill() const { return wake_fill_; }

 private:
  enum class Sleep : uint8_t { kAwake, kUntilAny, kUntilFull };
  void sleep(int64_t deadline_ns, Sleep how);
  bool enough(Sleep how) const {
    return how == Sleep::kUntilAny ? ring_.ready() : ring_.claimed() >= wake_fill_;
  }
  void wake();

  BoundedRing<Datagram> ring_;
  const size_t wake_fill_;
  std::atomic<Sleep> sleeping_{Sleep::kAwake};
  int wake_fd_ = -1;  // eventfd; -1 when none could be made (then waits poll in 1 ms steps)
};

}  // namespace halvex
