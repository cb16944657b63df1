// EventDriver against Boost.Asio's io_context and a mutex + condition
// variable executor, each with one thread running the closures, fed from
// the benchmark's own (foreign) thread.
//
// - BM_EventDriverAdd: bursts of 1000 tiny closures (each bumps a
//   counter); the caller waits for every burst to finish. Baseline:
//   boost::asio::post to an io_context run by one thread.
// - BM_EventDriverAddLatency: one closure at a time, from Add until it has
//   run (the runner falls idle between closures). Baseline: the same
//   through Asio.
// - BM_EventDriverAddCondvar: the bursts again; Baseline: a std::mutex,
//   std::deque and std::condition_variable executor.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "benchmark/benchmark.h"
#include "boost/asio/executor_work_guard.hpp"
#include "boost/asio/io_context.hpp"
#include "boost/asio/post.hpp"
#include "open_util/thread/event_driver.h"

namespace talvenor {
namespace thread {
namespace {

constexpr int kBurst = 1000;

class DriverExecutor {
 public:
  DriverExecutor() : ed_(1, "benchmark", 1) {}
  template <typename F>
  void Post(F f) {
    ed_.Add(std::move(f));
  }

 private:
  EventDriver ed_;
};

class AsioExecutor {
 public:
  AsioExecutor()
      : guard_(boost::asio::make_work_guard(context_)),
        runner_([this] { context_.run(); }) {}
  ~AsioExecutor() {
    guard_.reset();
    runner_.join();
  }
  template <typename F>
  void Post(F f) {
    boost::asio::post(context_, std::move(f));
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type>
      guard_;
  std::thread runner_;
};

class CondVarExecutor {
 public:
  CondVarExecutor() : runner_([this] { Run(); }) {}
  ~CondVarExecutor() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    runner_.join();
  }
  template <typename F>
  void Post(F f) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.emplace_back(std::move(f));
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
  std::thread runner_;
};

template <typename Executor>
void RunBursts(benchmark::State& state) {
  Executor executor;
  std::atomic<int64_t> done{0};
  int64_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      executor.Post([&done] { done.fetch_add(1, std::memory_order_relaxed); });
    }
    target += kBurst;
    while (done.load() < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}

template <typename Executor>
void RunOneAtATime(benchmark::State& state) {
  Executor executor;
  std::atomic<int64_t> done{0};
  int64_t target = 0;
  for (auto _ : state) {
    executor.Post([&done] { done.fetch_add(1, std::memory_order_release); });
    ++target;
    while (done.load(std::memory_order_acquire) < target) {
      std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EventDriverAdd(benchmark::State& state) {
  RunBursts<DriverExecutor>(state);
}
BENCHMARK(BM_EventDriverAdd)->UseRealTime();

void BM_EventDriverAdd_Baseline(benchmark::State& state) {
  RunBursts<AsioExecutor>(state);
}
BENCHMARK(BM_EventDriverAdd_Baseline)->UseRealTime();

void BM_EventDriverAddLatency(benchmark::State& state) {
  RunOneAtATime<DriverExecutor>(state);
}
BENCHMARK(BM_EventDriverAddLatency)->UseRealTime();

void BM_EventDriverAddLatency_Baseline(benchmark::State& state) {
  RunOneAtATime<AsioExecutor>(state);
}
BENCHMARK(BM_EventDriverAddLatency_Baseline)->UseRealTime();

void BM_EventDriverAddCondvar(benchmark::State& state) {
  RunBursts<DriverExecutor>(state);
}
BENCHMARK(BM_EventDriverAddCondvar)->UseRealTime();

void BM_EventDriverAddCondvar_Baseline(benchmark::State& state) {
  RunBursts<CondVarExecutor>(state);
}
BENCHMARK(BM_EventDriverAddCondvar_Baseline)->UseRealTime();

}  // namespace
}  // namespace thread
}  // namespace talvenor
