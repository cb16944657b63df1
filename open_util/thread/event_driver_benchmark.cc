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
#include <cstdint>
#include <thread>

#include "benchmark/benchmark.h"
#include "boost/asio/executor_work_guard.hpp"
#include "boost/asio/io_context.hpp"
#include "boost/asio/post.hpp"
#include "open_util/thread/event_driver.h"
#include "open_util/thread/executor_benchmark_util.h"

namespace talvenor {
namespace thread {
namespace {

// An io_context run by one thread, fed by boost::asio::post.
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
  void Add(F f) {
    boost::asio::post(context_, std::move(f));
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type>
      guard_;
  std::thread runner_;
};

// Adds one closure at a time and waits until it has run.
template <typename Executor>
void RunOneAtATime(benchmark::State& state, Executor* executor) {
  std::atomic<int64_t> done{0};
  int64_t target = 0;
  for (auto _ : state) {
    executor->Add([&done] { done.fetch_add(1, std::memory_order_release); });
    ++target;
    while (done.load(std::memory_order_acquire) < target) {
      std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EventDriverAdd(benchmark::State& state) {
  EventDriver ed(1, "benchmark", 1);
  RunBatches(state, &ed);
}
BENCHMARK(BM_EventDriverAdd)->UseRealTime();

void BM_EventDriverAdd_Baseline(benchmark::State& state) {
  AsioExecutor executor;
  RunBatches(state, &executor);
}
BENCHMARK(BM_EventDriverAdd_Baseline)->UseRealTime();

void BM_EventDriverAddLatency(benchmark::State& state) {
  EventDriver ed(1, "benchmark", 1);
  RunOneAtATime(state, &ed);
}
BENCHMARK(BM_EventDriverAddLatency)->UseRealTime();

void BM_EventDriverAddLatency_Baseline(benchmark::State& state) {
  AsioExecutor executor;
  RunOneAtATime(state, &executor);
}
BENCHMARK(BM_EventDriverAddLatency_Baseline)->UseRealTime();

void BM_EventDriverAddCondvar(benchmark::State& state) {
  EventDriver ed(1, "benchmark", 1);
  RunBatches(state, &ed);
}
BENCHMARK(BM_EventDriverAddCondvar)->UseRealTime();

void BM_EventDriverAddCondvar_Baseline(benchmark::State& state) {
  CondVarPool pool(1);
  RunBatches(state, &pool);
}
BENCHMARK(BM_EventDriverAddCondvar_Baseline)->UseRealTime();

}  // namespace
}  // namespace thread
}  // namespace talvenor
