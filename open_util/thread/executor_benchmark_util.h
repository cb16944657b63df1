// Pieces shared by the executor benchmarks: a pool built from a std::mutex,
// a std::deque and a std::condition_variable (the common baseline), and the
// loop that feeds batches of tiny closures to an executor from the
// benchmark's own thread and waits for each batch to finish.

#ifndef OPEN_UTIL_THREAD_EXECUTOR_BENCHMARK_UTIL_H_
#define OPEN_UTIL_THREAD_EXECUTOR_BENCHMARK_UTIL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"

namespace talvenor {
namespace thread {

class CondVarPool {
 public:
  explicit CondVarPool(int workers) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~CondVarPool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  void Add(std::function<void()> cb) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(cb));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> cb;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        cb = std::move(queue_.front());
        queue_.pop_front();
      }
      cb();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Closures per batch.
constexpr int kBenchmarkBatch = 1000;

// Each iteration adds kBenchmarkBatch closures that bump a counter through
// pool->Add and waits until all of them have run.
template <typename Pool>
void RunBatches(benchmark::State& state, Pool* pool) {
  std::atomic<int64_t> done{0};
  int64_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBenchmarkBatch; ++i) {
      pool->Add([&done] { done.fetch_add(1, std::memory_order_relaxed); });
    }
    target += kBenchmarkBatch;
    while (done.load() < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kBenchmarkBatch);
}

}  // namespace thread
}  // namespace talvenor

#endif  // OPEN_UTIL_THREAD_EXECUTOR_BENCHMARK_UTIL_H_
