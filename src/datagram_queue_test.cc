#include "datagram_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "platform.h"

namespace halvex {
namespace {

Datagram tagged(uint32_t tag) {
  Datagram d;
  d.Len = tag;
  d.At = static_cast<int64_t>(tag) * 3;
  return d;
}

TEST(BoundedRing, RefusesWhenFullAndKeepsOrderOverManyLaps) {
  for (size_t capacity : {size_t{2}, size_t{3}, size_t{4}}) {
    SCOPED_TRACE(capacity);
    BoundedRing<int> ring(capacity);
    int next_in = 0, next_out = 0;
    for (int lap = 0; lap < 5; ++lap) {
      for (size_t i = 0; i < capacity; ++i) ASSERT_TRUE(ring.push(next_in++));
      EXPECT_FALSE(ring.push(-1));
      EXPECT_FALSE(ring.push(-1));
      EXPECT_TRUE(ring.ready());
      int v = 0;
      for (size_t i = 0; i < capacity; ++i) {
        ASSERT_TRUE(ring.pop(&v));
        EXPECT_EQ(v, next_out++);
      }
      EXPECT_FALSE(ring.pop(&v));
      EXPECT_FALSE(ring.ready());
    }
  }
}

TEST(DatagramQueue, FullQueueRefusesEveryOfferUntilOneIsTaken) {
  DatagramQueue q(2);
  EXPECT_TRUE(q.offer(tagged(1)));
  EXPECT_TRUE(q.offer(tagged(2)));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(q.offer(tagged(100 + i)));

  Datagram d;
  ASSERT_TRUE(q.take(&d));
  EXPECT_EQ(d.Len, 1u);
  EXPECT_EQ(d.At, 3);
  EXPECT_TRUE(q.offer(tagged(3)));
  EXPECT_FALSE(q.offer(tagged(4)));
  ASSERT_TRUE(q.take(&d));
  EXPECT_EQ(d.Len, 2u);
  ASSERT_TRUE(q.take(&d));
  EXPECT_EQ(d.Len, 3u);
  EXPECT_FALSE(q.take(&d));
}

TEST(DatagramQueue, DefaultCapacityIs4096) {
  DatagramQueue q;
  for (uint32_t i = 0; i < kQueueEntries; ++i) ASSERT_TRUE(q.offer(tagged(i)));
  EXPECT_FALSE(q.offer(tagged(0)));
}

TEST(DatagramQueue, WaitReturnsAtOnceWhenADatagramWaitsOrTheDeadlineHasPassed) {
  DatagramQueue q;
  const int64_t far = monotonicNS() + 60'000'000'000;
  ASSERT_TRUE(q.offer(tagged(1)));
  q.waitUntil(far);  // would hang the test if it slept
  Datagram d;
  ASSERT_TRUE(q.take(&d));
  q.waitUntil(monotonicNS() - 1);
  SUCCEED();
}

TEST(DatagramQueue, WaitOnAnEmptyQueueEndsAtTheDeadline) {
  DatagramQueue q;
  const int64_t deadline = monotonicNS() + 20'000'000;
  q.waitUntil(deadline);
  EXPECT_GE(monotonicNS(), deadline);
}

TEST(DatagramQueue, OfferFromAnotherThreadEndsTheWait) {
  DatagramQueue q;
  const int64_t deadline = monotonicNS() + 30'000'000'000;
  std::thread producer([&q] { EXPECT_TRUE(q.offer(tagged(7))); });
  Datagram d;
  while (!q.take(&d) && monotonicNS() < deadline) q.waitUntil(deadline);
  producer.join();
  EXPECT_EQ(d.Len, 7u);
  EXPECT_LT(monotonicNS(), deadline);
}

// Several producers and one consumer that sleeps whenever the queue is empty: every
// datagram arrives exactly once and in its producer's order, and no wake-up is lost (a
// lost one would leave the consumer asleep until its deadline).
TEST(DatagramQueue, ManyProducersOneSleepingConsumer) {
  constexpr uint32_t kProducers = 4;
  constexpr uint32_t kEach = 20'000;
  DatagramQueue q(64);
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (uint32_t i = 0; i < kEach; ++i) {
        Datagram d = tagged(i);
        d.SourceLen = static_cast<uint8_t>(p);
        while (!q.offer(d)) std::this_thread::yield();
        if (i % 1024 == 0) std::this_thread::yield();  // let the consumer run dry and sleep
      }
    });
  }
  std::vector<uint32_t> next(kProducers, 0);
  uint32_t got = 0;
  bool lost_wakeup = false;
  while (got < kProducers * kEach && !lost_wakeup) {
    Datagram d;
    if (q.take(&d)) {
      ASSERT_LT(d.SourceLen, kProducers);
      ASSERT_EQ(d.Len, next[d.SourceLen]) << "producer " << int{d.SourceLen};
      ++next[d.SourceLen];
      ++got;
      continue;
    }
    const int64_t deadline = monotonicNS() + 5'000'000'000;
    q.waitUntil(deadline);
    lost_wakeup = monotonicNS() >= deadline;
  }
  for (std::thread& t : producers) t.join();
  EXPECT_FALSE(lost_wakeup);
  EXPECT_EQ(got, kProducers * kEach);
}

TEST(BufferPool, ReusesGivenBuffersInsteadOfMakingNewOnes) {
  BufferPool pool;
  std::set<Buffer*> first;
  for (int i = 0; i < 8; ++i) first.insert(pool.take());
  ASSERT_EQ(first.size(), 8u);
  for (Buffer* b : first) pool.give(b);
  std::set<Buffer*> second;
  for (int i = 0; i < 8; ++i) second.insert(pool.take());
  EXPECT_EQ(second, first);
  for (Buffer* b : second) pool.give(b);
}

TEST(BufferPool, SharedByThreads) {
  BufferPool pool;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, t] {
      Buffer* held[4];
      for (int round = 0; round < 2000; ++round) {
        for (Buffer*& b : held) {
          b = pool.take();
          b->bytes[0] = static_cast<uint8_t>(t);  // a buffer is held by one thread at a time
        }
        for (Buffer* b : held) {
          EXPECT_EQ(b->bytes[0], static_cast<uint8_t>(t));
          pool.give(b);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
}

// A napping consumer is woken by the producer whose batch brings the queue to a quarter
// of its capacity, not before (so steady traffic costs few wake-ups) and not later (so
// the queue keeps three quarters of its room for the consumer's way back to work).
TEST(DatagramQueue, NapIsEndedByTheBatchThatFillsAQuarterOfTheQueue) {
  struct Case {
    const char* name;
    size_t batch;  // datagrams offered before each wakeConsumer, as a receiver does
  };
  const Case kCases[] = {{"one at a time", 1}, {"receiver batches", 32}, {"odd batches", 7}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DatagramQueue q;  // 4096 entries
    ASSERT_EQ(q.wakeFill(), 1024u);
    std::atomic<bool> napping{false}, woken{false};
    std::thread consumer([&] {
      napping.store(true);
      q.napUntil(monotonicNS() + 30'000'000'000);
      woken.store(true);
    });
    while (!napping.load()) std::this_thread::yield();
    // Let it reach its sleep. Were it not asleep yet, its own look at the queue before
    // sleeping would catch the fill just the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    size_t offered = 0;
    size_t offered_when_woken = 0;
    while (offered < q.wakeFill() + c.batch) {
      for (size_t i = 0; i < c.batch; ++i) ASSERT_TRUE(q.offerQuietly(tagged(offered++)));
      q.wakeConsumer();
      if (offered < q.wakeFill()) {
        ASSERT_FALSE(woken.load()) << "woken at " << offered;
        continue;
      }
      // Bounded: the consumer must come back long before its 30 s deadline.
      const int64_t give_up = monotonicNS() + 10'000'000'000;
      while (!woken.load() && monotonicNS() < give_up) std::this_thread::yield();
      offered_when_woken = offered;
      break;
    }
    consumer.join();
    EXPECT_TRUE(woken.load());
    EXPECT_GE(offered_when_woken, q.wakeFill());
    EXPECT_LT(offered_when_woken, q.wakeFill() + c.batch);
  }
}

TEST(DatagramQueue, NapReturnsAtOnceWhenAQuarterWaitsOrTheDeadlineHasPassed) {
  DatagramQueue q(8);
  ASSERT_EQ(q.wakeFill(), 2u);
  ASSERT_TRUE(q.offer(tagged(1)));
  // One datagram would end a wait but not a nap: the nap runs to its deadline.
  const int64_t start = monotonicNS();
  q.napUntil(start + 20'000'000);
  EXPECT_GE(monotonicNS(), start + 20'000'000);
  q.napUntil(start - 1);  // a deadline in the past
  ASSERT_TRUE(q.offer(tagged(2)));
  const int64_t before = monotonicNS();
  q.napUntil(before + 30'000'000'000);
  EXPECT_LT(monotonicNS(), before + 10'000'000'000);
}

TEST(BufferPool, ReservedBuffersComeFirstLastGivenFirstTakenAndStayThePools) {
  BufferPool pool;
  ASSERT_TRUE(pool.reserve(4));
  std::vector<Buffer*> held;
  for (int i = 0; i < 4; ++i) held.push_back(pool.take());
  for (size_t i = 0; i < held.size(); ++i) {
    // Page-aligned, one per 64 KiB, in order: a small datagram lies in one page.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(held[i]) % 4096, 0u);
    if (i > 0) {
      EXPECT_EQ(reinterpret_cast<uint8_t*>(held[i]) - reinterpret_cast<uint8_t*>(held[i - 1]),
                65536);
    }
  }
  // The fifth is made on demand and, given back, waits in the pool like any other.
  Buffer* extra = pool.take();
  EXPECT_EQ(std::count(held.begin(), held.end(), extra), 0);
  pool.give(extra);
  EXPECT_EQ(pool.take(), extra);
  pool.give(extra);
  pool.give(held[2]);
  pool.give(held[0]);
  EXPECT_EQ(pool.take(), held[0]);
  EXPECT_EQ(pool.take(), held[2]);
  EXPECT_EQ(pool.take(), extra);  // no reserved one is free
  for (Buffer* b : held) pool.give(b);
  pool.give(extra);
  // The pool ends here: the reserved buffers must go with their mapping, not with delete
  // (a sanitizer build reports a wrong free).
}

TEST(BufferPool, ReservedPoolSharedByThreads) {
  struct Case {
    const char* name;
    size_t reserved;
  };
  // 4 threads hold 4 buffers each: too few reserved ones mix in buffers made on demand.
  const Case kCases[] = {{"every buffer reserved", 64}, {"too few reserved", 6}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BufferPool pool;
    ASSERT_TRUE(pool.reserve(c.reserved));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&pool, t] {
        Buffer* held[4];
        for (int round = 0; round < 5000; ++round) {
          for (Buffer*& b : held) {
            b = pool.take();
            b->bytes[0] = static_cast<uint8_t>(t);  // a buffer is held by one thread at a time
            b->bytes[kBufferBytes - 1] = static_cast<uint8_t>(t);
          }
          for (Buffer* b : held) {
            EXPECT_EQ(b->bytes[0], static_cast<uint8_t>(t));
            EXPECT_EQ(b->bytes[kBufferBytes - 1], static_cast<uint8_t>(t));
            pool.give(b);
          }
        }
      });
    }
    for (std::thread& th : threads) th.join();
  }
}

}  // namespace
}  // namespace halvex
