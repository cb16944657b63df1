// SpinLock against the standard library's locks: uncontended, contended by
// four threads, and the shared path. Each critical section bumps a counter.
// An idle thread lives for the whole run: the C library takes cheaper,
// non-atomic paths while a process has a single thread, which a process
// hosting this library never is.

#include <unistd.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "benchmark/benchmark.h"
#include "open_util/thread/spin_lock.h"

namespace talvenor {
namespace thread {
namespace {

SpinLock g_spin_lock("benchmark");
std::mutex g_mutex;
std::shared_mutex g_shared_mutex;
int64_t g_counter = 0;

// Parked until the process ends.
const bool g_idle_thread_started = [] {
  std::thread([] {
    for (;;) pause();
  }).detach();
  return true;
}();

void BM_SpinLockUncontended(benchmark::State& state) {
  SpinLock sl("uncontended");
  int64_t counter = 0;
  for (auto _ : state) {
    sl.ExclusiveAcquire();
    benchmark::DoNotOptimize(++counter);
    sl.Release();
  }
}
BENCHMARK(BM_SpinLockUncontended);

void BM_SpinLockUncontended_Baseline(benchmark::State& state) {
  std::mutex mu;
  int64_t counter = 0;
  for (auto _ : state) {
    mu.lock();
    benchmark::DoNotOptimize(++counter);
    mu.unlock();
  }
}
BENCHMARK(BM_SpinLockUncontended_Baseline);

void BM_SpinLockContended(benchmark::State& state) {
  for (auto _ : state) {
    g_spin_lock.ExclusiveAcquire();
    benchmark::DoNotOptimize(++g_counter);
    g_spin_lock.Release();
  }
}
BENCHMARK(BM_SpinLockContended)->Threads(4)->UseRealTime();

void BM_SpinLockContended_Baseline(benchmark::State& state) {
  for (auto _ : state) {
    g_mutex.lock();
    benchmark::DoNotOptimize(++g_counter);
    g_mutex.unlock();
  }
}
BENCHMARK(BM_SpinLockContended_Baseline)->Threads(4)->UseRealTime();

void BM_SpinLockShared(benchmark::State& state) {
  for (auto _ : state) {
    g_spin_lock.SharedAcquire();
    benchmark::DoNotOptimize(g_counter);
    g_spin_lock.Release();
  }
}
BENCHMARK(BM_SpinLockShared)->Threads(1)->Threads(4)->UseRealTime();

void BM_SpinLockShared_Baseline(benchmark::State& state) {
  for (auto _ : state) {
    g_shared_mutex.lock_shared();
    benchmark::DoNotOptimize(g_counter);
    g_shared_mutex.unlock_shared();
  }
}
BENCHMARK(BM_SpinLockShared_Baseline)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace thread
}  // namespace talvenor
