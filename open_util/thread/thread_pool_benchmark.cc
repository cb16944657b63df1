// ThreadPool against a pool built from a std::mutex, a std::deque and a
// std::condition_variable: batches of 1000 tiny closures (each bumps a
// counter) on 1 and 4 workers; the caller waits for every batch to finish.

#include "benchmark/benchmark.h"
#include "open_util/thread/executor_benchmark_util.h"
#include "open_util/thread/thread_pool.h"

namespace talvenor {
namespace thread {
namespace {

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
