// The process-wide pool for CPU-bound work that must not hold up an event
// driver's worker: chunking, fingerprinting and hashing of data blocks.
//
// The pool is created on first use with ComputePoolSize(flag, cores)
// workers, where the flag is compute_pool_threads (0, the default: one
// worker per logical processor) and is read only then; later changes to
// the flag do not resize it. The pool is never destroyed, so work posted
// to it may outlive any object of the caller's (such work is wrapped by the
// owner's CallbackMuter as usual); at process exit its workers finish what
// is queued and are joined, and work added after that never runs.
//
// Fork. The pool belongs to the process that made it: a child made by
// fork() inherits the object but none of its workers. In the child the
// parent's pool is set aside, never used, joined or destroyed (references
// to it in inherited memory stay valid and idle); the child's first
// ComputePool() makes a pool of its own, which its exit stops. A child that
// never calls ComputePool() starts and stops nothing. The pool's lock is
// held across fork(), so a child never finds it taken. Work the parent had
// queued never runs in the child.

#ifndef OPEN_UTIL_THREAD_COMPUTE_POOL_H_
#define OPEN_UTIL_THREAD_COMPUTE_POOL_H_

#include <cstdint>
#include <memory>

#include "gflags/gflags.h"
#include "open_util/thread/closure_runner.h"
#include "open_util/thread/refusal_budget.h"
#include "plugins/base/error.h"

DECLARE_int32(compute_pool_threads);

namespace talvenor {
namespace thread {

// Largest worker count the pool accepts, by flag or from the processor
// count.
constexpr int32_t kMaxComputePoolThreads = 256;

// The worker count for a flag value and a processor count: the flag when it
// is positive, else the processor count; at least 1 and at most
// kMaxComputePoolThreads.
int32_t ComputePoolSize(int32_t flag_value, int32_t num_processors);

// Sets *pool to the calling process's pool, which the first call in this
// process makes (thread-safe). Supports Add and ExecuteOrAdd only (no
// delays, no cancel). When the system refuses the pool's threads or
// stacks, returns the refusal (ThreadPool::Create) with *pool untouched;
// no pool is kept, and the next call tries again. A call that makes the
// pool asks `thread_starts` (may be null: none refused) before each of its
// threads; the caller's budget, for the pool is made for its work.
plugins::Error ComputePool(
    std::shared_ptr<ClosureRunner>* pool,
    const std::shared_ptr<RefusalBudget>& thread_starts = nullptr);

}  // namespace thread
}  // namespace talvenor

#endif  // OPEN_UTIL_THREAD_COMPUTE_POOL_H_
