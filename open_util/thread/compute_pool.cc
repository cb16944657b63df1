#include "open_util/thread/compute_pool.h"

#include <algorithm>
#include <cstdlib>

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

// The pool, once made. Never destroyed: a holder may release its last
// reference on one of the pool's own workers, where destroying it is fatal.
std::shared_ptr<ThreadPool>* compute_pool = nullptr;

// At exit: lets the workers finish what is queued and joins them, so that
// none runs on through the process's teardown (and its leak check).
// Closures added later are never run.
void StopComputePool() { (*compute_pool)->TerminateWorkers(); }

}  // namespace

std::shared_ptr<ClosureRunner> ComputePool() {
  static const bool made = [] {
    ThreadPool::Params params;
    params.worker_name = "compute_pool";
    compute_pool = new std::shared_ptr<ThreadPool>(std::make_shared<ThreadPool>(
        ComputePoolSize(FLAGS_compute_pool_threads,
                        MachineInfo::NumCPUCores()),
        params));
    std::atexit(&StopComputePool);
    return true;
  }();
  (void)made;
  return *compute_pool;
}

}  // namespace thread
}  // namespace talvenor
