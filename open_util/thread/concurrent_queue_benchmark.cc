// ConcurrentQueue against a std::deque under a std::mutex: one producer and
// one consumer, and four of each. Producers push, consumers pop (spinning on
// an empty queue); items are counted on the producer side.

#include <cstdint>
#include <deque>
#include <mutex>

#include "benchmark/benchmark.h"
#include "open_util/thread/concurrent_queue.h"

namespace talvenor {
namespace thread {
namespace {

ConcurrentQueue<int64_t>* Queue() {
  static auto* queue =
      new ConcurrentQueue<int64_t>(FLAGS_concurrent_queue_default_GC_threshold);
  return queue;
}

class LockedDeque {
 public:
  void PushBack(int64_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    deque_.push_back(value);
  }
  bool PopFront(int64_t* value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (deque_.empty()) return false;
    *value = deque_.front();
    deque_.pop_front();
    return true;
  }

 private:
  std::mutex mu_;
  std::deque<int64_t> deque_;
};

LockedDeque* Deque() {
  static auto* deque = new LockedDeque;
  return deque;
}

// The first half of the threads produce, the second half consume.
bool IsProducer(const benchmark::State& state) {
  return state.thread_index() < state.threads() / 2;
}

void BM_ConcurrentQueue(benchmark::State& state) {
  ConcurrentQueue<int64_t>* queue = Queue();
  const bool producer = IsProducer(state);
  int64_t i = 0;
  for (auto _ : state) {
    if (producer) {
      queue->PushBack(i++);
    } else {
      while (queue->PopFront() == nullptr) {
      }
    }
  }
  if (producer) state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConcurrentQueue)
    ->Name("BM_ConcurrentQueue/1P1C")
    ->Threads(2)
    ->UseRealTime();
BENCHMARK(BM_ConcurrentQueue)
    ->Name("BM_ConcurrentQueue/4P4C")
    ->Threads(8)
    ->UseRealTime();

void BM_ConcurrentQueue_Baseline(benchmark::State& state) {
  LockedDeque* deque = Deque();
  const bool producer = IsProducer(state);
  int64_t i = 0;
  int64_t value;
  for (auto _ : state) {
    if (producer) {
      deque->PushBack(i++);
    } else {
      while (!deque->PopFront(&value)) {
      }
    }
  }
  if (producer) state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConcurrentQueue_Baseline)
    ->Name("BM_ConcurrentQueue_Baseline/1P1C")
    ->Threads(2)
    ->UseRealTime();
BENCHMARK(BM_ConcurrentQueue_Baseline)
    ->Name("BM_ConcurrentQueue_Baseline/4P4C")
    ->Threads(8)
    ->UseRealTime();

}  // namespace
}  // namespace thread
}  // namespace talvenor
