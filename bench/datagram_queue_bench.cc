// Per-datagram costs of the receive hand-off: offering to and taking from the datagram
// queue, a buffer's round trip through the pool, and reading one kernel drop report.
#include <benchmark/benchmark.h>

#include <cstring>

#include "datagram_queue.h"
#include "receiver.h"

namespace halvex {
namespace {

void BM_QueueOfferTake(benchmark::State& state) {
  static DatagramQueue q;
  Datagram d;
  d.Len = 1464;
  for (auto _ : state) {
    benchmark::DoNotOptimize(q.offer(d));
    benchmark::DoNotOptimize(q.take(&d));
  }
}
// One thread: the uncontended cost. Two: receivers and the main loop on one ring.
BENCHMARK(BM_QueueOfferTake)->Threads(1)->Threads(2);

void BM_PoolTakeGive(benchmark::State& state) {
  static BufferPool pool;
  for (auto _ : state) {
    Buffer* b = pool.take();
    benchmark::DoNotOptimize(b);
    pool.give(b);
  }
}
BENCHMARK(BM_PoolTakeGive)->Threads(1)->Threads(2);

void BM_TakeKernelDrops(benchmark::State& state) {
  alignas(cmsghdr) unsigned char control[kControlBytes] = {};
  auto* c = reinterpret_cast<cmsghdr*>(control);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = 40;
  c->cmsg_len = CMSG_LEN(4);
  uint32_t count = 0;
  msghdr m{};
  m.msg_control = control;
  m.msg_controllen = CMSG_SPACE(4);
  uint32_t previous = 0;
  for (auto _ : state) {
    ++count;
    std::memcpy(CMSG_DATA(c), &count, sizeof count);
    benchmark::DoNotOptimize(takeKernelDrops(m, &previous));
  }
}
BENCHMARK(BM_TakeKernelDrops);

}  // namespace
}  // namespace halvex
