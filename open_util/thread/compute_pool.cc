#include "open_util/thread/compute_pool.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "open_util/base/machine_info.h"
#include "open_util/thread/thread_pool.h"

DEFINE_int32(compute_pool_threads, 0,
             "Number of workers of the process-wide pool that chunks and "
             "hashes data blocks; 0 means one per logical processor. Read "
             "when the pool is first used.");

static bool ValidateComputePoolThreads(const char* /*flagname*/,
                                       int32_t value) {
  return value >= 0 && value <= talvenor::thread::kMaxComputePoolThreads;
}
DEFINE_validator(compute_pool_threads, &ValidateComputePoolThreads);

namespace talvenor {
namespace thread {

int32_t ComputePoolSize(int32_t flag_value, int32_t num_processors) {
  const int32_t wanted = flag_value > 0 ? flag_value : num_processors;
  return std::clamp<int32_t>(wanted, 1, kMaxComputePoolThreads);
}

namespace {

// The pool and what a fork leaves of a parent's, all guarded by `mu`. Made
// when the library is loaded and never destroyed: a holder may release its
// last reference to a pool on one of the pool's own workers, where
// destroying it is fatal, and sessions may still run while static
// destructors do.
struct PoolState {
  std::mutex mu;
  // The pool; null until its first use.
  std::shared_ptr<ThreadPool> pool;
  // Set in a forked child whose parent had made `pool`: the pool has no
  // workers here. Its first use in the child sets it aside and makes a new
  // one.
  bool pool_is_parents = false;
  // Pools set aside so: kept, so that no reference to one in memory the
  // child inherited ever destroys it, and never used.
  std::vector<std::shared_ptr<ThreadPool>> parents_pools;
  // The exit handler is registered once; a forked child inherits it.
  bool stops_at_exit = false;
};

void LockForFork();
void UnlockInParent();
void UnlockInChild();

PoolState& State() {
  static PoolState* const state = [] {
    auto* made = new PoolState;
    pthread_atfork(&LockForFork, &UnlockInParent, &UnlockInChild);
    return made;
  }();
  return *state;
}

// Made while the library is loaded, before any thread can use it: a fork
// in the middle of the first use would leave the child waiting for the
// initialisation for ever.
[[maybe_unused]] const bool made_at_load = (State(), true);

// `mu` is held across fork() by the forking thread, so that the child
// never finds it held by a thread that does not exist there; the forking
// thread (the child's only thread) lets it go in both processes. A plain
// mutex has no owner to check, so the child may unlock it.
void LockForFork() { State().mu.lock(); }

void UnlockInParent() { State().mu.unlock(); }

void UnlockInChild() {
  PoolState& state = State();
  // Only marked here: nothing is allocated or freed in the handler.
  if (state.pool != nullptr) state.pool_is_parents = true;
  state.mu.unlock();
}

// At exit: lets the workers of this process's pool finish what is queued
// and joins them, so that none runs on through the process's teardown
// (and its leak check). Closures added later are never run. A process that
// never made a pool of its own (a forked child that never used it) stops
// nothing: its parent's workers do not exist here.
void StopComputePool() {
  PoolState& state = State();
  std::shared_ptr<ThreadPool> pool;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    if (!state.pool_is_parents) pool = state.pool;
  }
  if (pool != nullptr) pool->TerminateWorkers();
}

}  // namespace

plugins::Error ComputePool(
    std::shared_ptr<ClosureRunner>* pool,
    const std::shared_ptr<RefusalBudget>& thread_starts) {
  PoolState& state = State();
  std::lock_guard<std::mutex> lock(state.mu);
  if (state.pool_is_parents) {
    state.parents_pools.push_back(std::move(state.pool));
    state.pool = nullptr;
    state.pool_is_parents = false;
  }
  if (state.pool == nullptr) {
    ThreadPool::Params params;
    params.worker_name = "compute_pool";
    params.thread_starts = thread_starts;
    const plugins::Error error = ThreadPool::Create(
        ComputePoolSize(FLAGS_compute_pool_threads, MachineInfo::NumCPUCores()),
        params, &state.pool);
    if (!error.Ok()) return error;
    if (!state.stops_at_exit) {
      state.stops_at_exit = true;
      std::atexit(&StopComputePool);
    }
  }
  *pool = state.pool;
  return plugins::Error();
}

}  // namespace thread
}  // namespace talvenor
