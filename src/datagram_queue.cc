#include "datagram_queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "platform.h"

namespace halvex {

namespace {
// A reserved buffer starts on its own 64 KiB boundary, so a datagram of up to 4 KiB
// lies in its first page.
constexpr size_t kSlotBytes = 65536;
static_assert(sizeof(Buffer) <= kSlotBytes);
}  // namespace

Buffer* BufferPool::reservedAt(uint32_t i) const {
  return reinterpret_cast<Buffer*>(slab_ + size_t{i} * kSlotBytes);
}

uint32_t BufferPool::indexOf(const Buffer* b) const {
  return static_cast<uint32_t>((reinterpret_cast<const uint8_t*>(b) - slab_) / kSlotBytes);
}

BufferPool::~BufferPool() {
  Buffer* b = nullptr;
  while (free_.pop(&b)) {
    if (!reserved(b)) delete b;
  }
  if (slab_ != nullptr) munmap(slab_, slab_bytes_);
}

bool BufferPool::reserve(size_t count) {
  count = std::min(count, kPoolSlots);
  if (slab_ != nullptr || count == 0) return slab_ != nullptr;
  const size_t bytes = count * kSlotBytes;
  void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return false;
  // Only each buffer's first page is meant to be resident; huge pages would make all of
  // it resident (a 2 MiB page per 32 buffers).
  (void)madvise(m, bytes, MADV_NOHUGEPAGE);
  slab_ = static_cast<uint8_t*>(m);
  slab_bytes_ = bytes;
  below_ = std::make_unique<std::atomic<uint32_t>[]>(count);
  // Pushed from the last, so that the first buffers are taken first.
  for (size_t i = count; i-- > 0;) {
    uint8_t* at = slab_ + i * kSlotBytes;
    at[0] = 0;                      // the page fault now, not under load
    pushReserved(new (at) Buffer);  // default-initialised: no bytes written
  }
  return true;
}

DatagramQueue::DatagramQueue(size_t capacity)
    : ring_(capacity),
      wake_fill_(std::max<size_t>(1, ring_.capacity() / 4)),
      wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

DatagramQueue::~DatagramQueue() {
  if (wake_fd_ >= 0) close(wake_fd_);
}

void DatagramQueue::wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  // Cannot block (non-blocking) and cannot overflow in practice (2^64 - 2 wake-ups); a
  // lost write would only delay the consumer to its deadline.
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

void DatagramQueue::sleep(int64_t deadline_ns, Sleep how) {
  if (enough(how)) return;
  sleeping_.store(how, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // The last look: a producer that published before the announcement above was seen is
  // caught here; one that publishes after it finds the announcement and writes the eventfd.
  bool woken = false;
  if (!enough(how)) {
    const int64_t left_ns = deadline_ns - monotonicNS();
    if (left_ns > 0) {
      if (wake_fd_ >= 0) {
        pollfd p{wake_fd_, POLLIN, 0};
        const timespec ts{static_cast<time_t>(left_ns / 1'000'000'000),
                          static_cast<long>(left_ns % 1'000'000'000)};
        // EINTR or an error both just end this wait; the caller looks again.
        woken = ppoll(&p, 1, &ts, nullptr) > 0;
      } else {
        const int64_t step_ns = std::min<int64_t>(left_ns, 1'000'000);
        const timespec ts{0, static_cast<long>(step_ns)};
        nanosleep(&ts, nullptr);
      }
    }
  }
  sleeping_.store(Sleep::kAwake, std::memory_order_relaxed);
  if (woken) {
    // Clear the wake-up. One written after a sleep that ended on its own stays and only
    // ends the next sleep early.
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = read(wake_fd_, &count, sizeof count);
  }
}

}  // namespace halvex
