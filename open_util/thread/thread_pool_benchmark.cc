// ThreadPool against a pool built from a std::mutex, a std::deque and a
// std::condition_variable: batches of 1000 tiny closures (each bumps a
// counter) on 1 and 4 workers; the caller waits for every batch to finish.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "open_util/thread/thread_pool.h"

namespace talvenor {
namespace thread {
namespace {

constexpr int kBatch = 1000;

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

template <typename Pool>
void RunBatches(benchmark::State& state, Pool* pool) {
  std::atomic<int64_t> done{0};
  int64_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      pool->Add([&done] { done.fetch_add(1, std::memory_order_relaxed); });
    }
    target += kBatch;
    while (done.load() < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ThreadPoolTinyClosures(benchmark::State& state) {
  ThreadPool pool(state.range(0));
  RunBatches(state, &pool);
}
BENCHMARK(BM_ThreadPoolTinyClosures)->Arg(1)->Arg(4)->UseRealTime();

void BM_ThreadPoolTinyClosures_Baseline(benchmark::State& state) {
  CondVarPool pool(state.range(0));
  RunBatches(state, &pool);
}
BENCHMARK(BM_ThreadPoolTinyClosures_Baseline)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace
}  // namespace thread
}  // namespace talvenor
