// ThreadPool: a ClosureRunner that owns a fixed set of POSIX threads
// draining one lock-free closure queue. It is the only creator of threads in
// the system's own code that do work: an event driver's workers are pool
// workers whose start work enters the driver's loop, and a gRPC client's
// poller is the one worker of a pool of its own. (The check of the room for
// gRPC's threads, util/net/grpclib/grpc_process.h, starts threads that only
// wait and end.)
//
// - With the flag threadpool_set_stack_attr (default) as the pool is made,
//   all worker stacks are reserved then as one page-aligned block with an
//   inaccessible guard page before, between and after them, and the
//   workers run on their slices of it; without it, nothing is reserved and
//   the workers run on the thread library's default stacks.
// - ExecuteOrAdd runs a closure inline on a worker of this pool while the
//   worker's stack use stays below three quarters of the stack it really
//   has (measured from its first frame, so the thread-local storage that the
//   C library keeps at the top of a stack is not counted), at most 6 MiB.
// - The queue may be bounded: Add on a full queue blocks until a worker
//   takes an item.
// - Idle workers sleep on a futex on the queue's size word; each Add wakes
//   at most one.
//
// A pool has no timers: the delayed Add and Cancel of ClosureRunner end the
// process. Any thread may call Add, ExecuteOrAdd, IsWorkerThread,
// MaxConcurrency and QueueSize while the pool lives. The pool must not be
// destroyed on one of its own workers.
//
// Refusals. The system may refuse what a pool takes: the memory of the
// stack block, the protection of a guard page (a limit on mappings), a
// thread (a process or cgroup limit on threads, no memory for its own
// stack, or none for its thread-local data: each worker sets that up first
// of all, PrepareThreadLocalStorage in thread_memory.h, and a worker that
// cannot is refused with ENOMEM). Code that runs inside a host's process makes its pools with
// Create, which reports such a refusal as an error; the constructor, for
// tests and tools, ends the process instead.
//
// Fork. A pool's workers exist only in the process that made it. A child
// made by fork() inherits the object without them: it must neither use the
// pool (its work would never run) nor terminate or destroy it (that would
// join threads it does not have). Owners of process-wide pools set them
// aside in the child (compute_pool.h).

#ifndef OPEN_UTIL_THREAD_THREAD_POOL_H_
#define OPEN_UTIL_THREAD_THREAD_POOL_H_

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include "gflags/gflags.h"
#include "open_util/base/contiguous_buffer.h"
#include "open_util/thread/closure_runner.h"
#include "open_util/thread/concurrent_queue.h"
#include "open_util/thread/refusal_budget.h"
#include "open_util/thread/spin_lock.h"
#include "open_util/thread/thread_id.h"
#include "plugins/base/error.h"

DECLARE_int32(threadpool_per_thread_default_stack_size);
DECLARE_bool(threadpool_set_stack_attr);

namespace talvenor {
namespace thread {

class ThreadPool : public ClosureRunner {
 public:
  using Ptr = std::shared_ptr<ThreadPool>;

  struct Params {
    Params();

    // The workers' thread name (its first 15 bytes, the most a thread name
    // holds), for profiles and thread listings; empty: the workers keep
    // the name of the thread that made them.
    std::string worker_name;
    // Stack size of each worker: at least 16384 and a multiple of the page
    // size. Defaults to the flag threadpool_per_thread_default_stack_size.
    int stack_bytes;
    // Queue bound; 0 or less means unbounded.
    int max_queue_size = 0;
    // The constructor starts the workers; otherwise CreateWorkers does.
    bool automatic_worker_creation = true;
    // Run once by every worker when it starts, before it takes work. The
    // pool keeps it until every worker has returned from it.
    Closure common_start_work;
    // Run once by every worker before it ends.
    Closure common_stop_work;
    // Asked before each thread start; a start it refuses fails with EAGAIN
    // as at a process's limit on threads. Null: no start is refused.
    std::shared_ptr<RefusalBudget> thread_starts;
    // Whether the workers carry a WorkerMark while they take work, so that
    // the library's blocking waits refuse to run on them. False for a pool
    // whose jobs are meant to block, as a driver's channels that stand for
    // a host's threads.
    bool marks_workers = true;
  };

  // Makes a pool of worker_count workers and, unless
  // params.automatic_worker_creation is false, starts them (a start work
  // must then return by itself: one that waits for its owner, as an event
  // driver's does, is started through CreateWorkers). When the system
  // refuses the stack block, a guard page or a thread, returns kUnknownError
  // with the refusal and its cause ("unable to start a thread: Resource
  // temporarily unavailable") after stopping and joining the workers
  // already started; *pool is then untouched. Fatal on a worker_count below
  // 1 or a stack size the pool refuses (see Params::stack_bytes): the
  // caller's mistakes.
  static plugins::Error Create(int worker_count, const Params& params,
                               Ptr* pool);

  // As Create, for tests and tools that cannot go on without the pool: a
  // refusal is fatal too.
  ThreadPool(int worker_count, const Params& params = Params());

  // Runs what was queued before, then stops and joins the workers; closures
  // queued later are destroyed unrun.
  ~ThreadPool() override;

  using ClosureRunner::Add;
  // Queues cb; blocks while a bounded queue is full. cb must not be empty.
  void Add(Closure cb) override;
  // On a worker of this pool whose stack is shallow enough, runs cb before
  // returning; otherwise Add(cb).
  void ExecuteOrAdd(Closure cb) override;
  // Whether id is one of this pool's workers.
  bool IsWorkerThread(ThreadId id) override;
  // {worker count, false}: a hard cap.
  std::pair<int, bool> MaxConcurrency() const override;

  // Closures queued and not yet taken (may run one ahead).
  size_t QueueSize() const { return queue_->size(); }

  // Starts the workers; called once, by Create or the constructor unless
  // Params::automatic_worker_creation is false. A non-empty
  // common_start_work replaces the one from Params. Each worker sets up its
  // thread-local data before it is counted as started. When the system
  // refuses a worker (as it does a stack too small for the thread-local
  // storage of the process with some room left for frames, or the memory of
  // that storage: "unable to start a thread: Cannot allocate memory"),
  // returns kUnknownError with the cause and starts no more; the workers started before it run (their
  // start work, then the queue) until the pool is terminated.
  plugins::Error CreateWorkers(const Closure& common_start_work = Closure());

  // The enqueue step behind Add. With can_block false a full bounded queue
  // returns false instead of waiting.
  bool QueueWork(Closure work, bool can_block);

  // Lets the workers finish what is queued, then joins them. Called by the
  // destructor; a second call does nothing. Fatal on a worker.
  void TerminateWorkers();

  // Bytes of stack below `frame` on the calling thread: from the frame down
  // to the low end of the stack that pthread_getattr_np reports. Measured
  // from a thread's first frame it is the depth that thread can really use.
  static size_t UsableStackBytes(const char* frame);

  int worker_count() const { return worker_count_; }
  int started_workers() const { return Atomic::Load(&started_workers_); }
  int stack_bytes() const { return stack_bytes_; }
  int max_queue_size() const { return max_queue_size_; }
  const std::string& worker_name() const { return worker_name_; }

 private:
  // Sets the fields; reserves and starts nothing.
  struct Unstarted {};
  ThreadPool(Unstarted, int worker_count, const Params& params);

  // Reserves the worker stacks and their guard pages (with the flag
  // threadpool_set_stack_attr), then starts the workers when params say so.
  plugins::Error Start(const Params& params);
  plugins::Error ReserveStacks();

  static void* Worker(void* arg);
  // Runs the start work and releases it once every worker is done with it.
  void RunStartWork();
  // Takes and runs closures until an end marker (an empty closure).
  void WorkLoop();
  // The futex word workers sleep on: the low half of the queue's size.
  int32_t* QueueSizeWord() {
    return reinterpret_cast<int32_t*>(queue_->SizePtr());
  }

  const int worker_count_;
  int32_t started_workers_ = 0;
  // Workers that have returned from the start work.
  int32_t finished_start_work_ = 0;
  const std::string worker_name_;
  const bool marks_workers_;
  const int stack_bytes_;
  // Every worker stack and the guard pages around them.
  ContiguousBuffer stack_storage_;
  const int max_queue_size_;
  Closure common_start_work_;
  const Closure common_stop_work_;
  const std::shared_ptr<RefusalBudget> thread_starts_;
  const ConcurrentQueue<Closure>::Ptr queue_;
  // Closures admitted to a bounded queue and not yet taken; also the futex
  // word of producers waiting for room.
  int32_t queue_size_copy_ = 0;
  // [0]: producers sleeping for room; [1]: workers sleeping for work.
  int32_t sleeper_count_[2] = {0, 0};
  // Guards worker_id_set_.
  SpinLock sl_;
  std::unordered_set<ThreadId, ThreadIdHash> worker_id_set_;
  // Set by the first TerminateWorkers (destroying thread only).
  bool terminated_ = false;
  // How the worker CreateWorkers last started set up its thread-local data:
  // kWorkerStarting until it has, then 0 or the errno of its refusal; also
  // the futex word CreateWorkers waits on.
  static constexpr int32_t kWorkerStarting = -1;
  int32_t worker_start_report_ = kWorkerStarting;
};

}  // namespace thread
}  // namespace talvenor

#endif  // OPEN_UTIL_THREAD_THREAD_POOL_H_
