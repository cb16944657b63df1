#include "open_util/thread/thread_pool.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "glog/logging.h"
#include "open_util/thread/futex.h"
#include "open_util/thread/refusal_budget.h"
#include "open_util/thread/thread_memory.h"
#include "open_util/thread/worker_mark.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer runtimes keep large per-thread state in static thread-local
// storage at the top of every stack (ThreadSanitizer's is close to 1 MiB,
// and its pthread_create refuses smaller stacks) and need deeper frames.
constexpr int32_t kDefaultStackBytes = 2 << 20;
#else
constexpr int32_t kDefaultStackBytes = 98304;
#endif

}  // namespace

DEFINE_int32(threadpool_per_thread_default_stack_size, kDefaultStackBytes,
             "Stack size for each of the worker threads created by the thread "
             "pool.");
DEFINE_bool(threadpool_set_stack_attr, true,
            "If true, then sets stack space attribute for each thread, else "
            "does not set it.");

// A worker's stack holds the C library's static thread-local storage (tens
// of KiB with glog) below its frames: 64 KiB to 1 GiB.
static bool ValidateStackSize(const char* /*flagname*/, int32_t value) {
  return value >= (64 << 10) && value <= (1 << 30);
}
DEFINE_validator(threadpool_per_thread_default_stack_size, &ValidateStackSize);

namespace talvenor {
namespace thread {

using plugins::Error;
using plugins::ErrorProto;
using plugins::SystemRefusal;

namespace {

// Where the calling thread's outermost worker loop began; null on threads
// that are not pool workers.
thread_local char* outermost_stack_ptr = nullptr;
// Stack depth in bytes, from outermost_stack_ptr, below which closures may
// run inline.
thread_local int32_t thread_stack_size_threshold = 0;

constexpr char kExceptionLog[] =
    "Exception received while executing work in ThreadPool";

// Stack use counted for the inline threshold is capped here, so the
// threshold is at most 6 MiB.
constexpr size_t kMaxStackForThreshold = 8 << 20;

// A thread's name holds at most 15 bytes and its terminating zero.
constexpr size_t kMaxThreadNameBytes = 15;

// The smallest stack the C library accepts for a thread made with attr that
// still leaves PTHREAD_STACK_MIN for frames once the static thread-local
// storage of the process (placed at the top of the stack) is taken off.
// glibc answers it through an internal entry point; without it only the
// thread creation itself can refuse.
size_t MinimumStackBytes(const pthread_attr_t* attr) {
  using MinStackFunc = size_t (*)(const pthread_attr_t*);
  static const MinStackFunc min_stack_func = reinterpret_cast<MinStackFunc>(
      dlsym(RTLD_DEFAULT, "__pthread_get_minstack"));
  return min_stack_func != nullptr ? min_stack_func(attr) : 0;
}

}  // namespace

ThreadPool::Params::Params()
    : stack_bytes(FLAGS_threadpool_per_thread_default_stack_size) {}

ThreadPool::ThreadPool(Unstarted, int worker_count, const Params& params)
    : worker_count_(worker_count),
      worker_name_(params.worker_name),
      marks_workers_(params.marks_workers),
      stack_bytes_(params.stack_bytes),
      max_queue_size_(params.max_queue_size),
      common_start_work_(params.common_start_work),
      common_stop_work_(params.common_stop_work),
      thread_starts_(params.thread_starts),
      queue_(std::make_shared<ConcurrentQueue<Closure>>(
          FLAGS_concurrent_queue_default_GC_threshold)) {
  Atomic::MemoryBarrier();
  CHECK(worker_count_ > 0);
  CHECK(16384 <= stack_bytes_);
  CHECK(stack_bytes_ % getpagesize() == 0);
}

ThreadPool::ThreadPool(int worker_count, const Params& params)
    : ThreadPool(Unstarted(), worker_count, params) {
  const Error error = Start(params);
  CHECK(error.Ok()) << error.error_msg();
}

Error ThreadPool::Create(int worker_count, const Params& params, Ptr* pool) {
  // The constructor is private; make_shared cannot reach it.
  Ptr made(new ThreadPool(Unstarted(), worker_count, params));
  // A failed start is undone by the destructor: it joins the workers that
  // started and gives the stack block back.
  const Error error = made->Start(params);
  if (!error.Ok()) return error;
  *pool = std::move(made);
  return Error();
}

Error ThreadPool::Start(const Params& params) {
  if (FLAGS_threadpool_set_stack_attr) {
    const Error error = ReserveStacks();
    if (!error.Ok()) return error;
  }
  if (!params.automatic_worker_creation) return Error();
  return CreateWorkers(Closure());
}

Error ThreadPool::ReserveStacks() {
  // n stacks and n + 1 guard pages: guard k at k * (p + s), stack i at
  // p + i * (p + s).
  const int page_size = getpagesize();
  const size_t stride = static_cast<size_t>(page_size) + stack_bytes_;
  const size_t stack_storage_bytes =
      static_cast<size_t>(worker_count_) * stride + page_size;
  void* memptr = nullptr;
  const int error = posix_memalign(&memptr, page_size, stack_storage_bytes);
  if (error != 0) {
    return SystemRefusal("unable to reserve " +
                             std::to_string(stack_storage_bytes) +
                             " bytes of thread stacks",
                         error);
  }
  stack_storage_.Reset(memptr, stack_storage_bytes);
  for (int guard = 0; guard <= worker_count_; ++guard) {
    // Each guard page splits the block's mapping, which a limit on the
    // number of mappings may refuse. The destructor makes the whole block
    // writable again before it is freed.
    if (mprotect(stack_storage_.data_str() + guard * stride, page_size,
                 PROT_NONE) != 0) {
      return SystemRefusal("unable to protect a guard page of thread stacks",
                           errno);
    }
  }
  return Error();
}

ThreadPool::~ThreadPool() {
  mutable_callback_muter()->MuteCallbacks();
  mutable_callback_muter()->WaitForCompletion(__FILE__, __LINE__);
  TerminateWorkers();
}

Error ThreadPool::CreateWorkers(const Closure& common_start_work) {
  if (common_start_work) common_start_work_ = common_start_work;
  // A closure of a worker may unwind an exception through the C library's
  // frames; the unwinder is loaded while memory can still be had.
  PrepareUnwinder();
  const int page_size = getpagesize();
  const size_t stride = static_cast<size_t>(page_size) + stack_bytes_;
  for (int i = 0; i < worker_count_; ++i) {
    pthread_attr_t attr;
    CHECK(pthread_attr_init(&attr) == 0);
    // Stacks were reserved when the pool was made.
    if (stack_storage_.data() != nullptr) {
      char* stack_addr = stack_storage_.data_str() + page_size + i * stride;
      CHECK(pthread_attr_setstack(&attr, stack_addr, stack_bytes_) == 0);
      // The C library accepts stacks that leave almost nothing below its
      // thread-local storage; such a worker would overflow at its first
      // calls. Refuse them here, while a clear message can still be given.
      const size_t min_stack_bytes = MinimumStackBytes(&attr);
      if (static_cast<size_t>(stack_bytes_) < min_stack_bytes) {
        pthread_attr_destroy(&attr);
        return Error(ErrorProto::kUnknownError,
                     "unable to start a thread: a worker stack of " +
                         std::to_string(stack_bytes_) +
                         " bytes is too small: the thread-local storage of "
                         "this process needs stacks of at least " +
                         std::to_string(min_stack_bytes) + " bytes");
      }
    }
    pthread_t thread_id;
    ScopedSpinLocker locker(&sl_, /*is_exclusive=*/true);
    Atomic::Store(&worker_start_report_, kWorkerStarting);
    // EAGAIN, as at a process's or cgroup's limit on threads.
    int error =
        thread_starts_ != nullptr && thread_starts_->Refuses() ? EAGAIN : 0;
    if (error == 0) error = pthread_create(&thread_id, &attr, Worker, this);
    if (error == 0) worker_id_set_.insert(ThreadId(thread_id));
    locker.Release();
    pthread_attr_destroy(&attr);
    if (error != 0) return SystemRefusal("unable to start a thread", error);
    // Counted as started only once it has its thread-local data: one that
    // could not get the memory for it has ended without touching any.
    for (;;) {
      const int32_t report = Atomic::Load(&worker_start_report_);
      if (report != kWorkerStarting) {
        error = report;
        break;
      }
      Futex::Wait(&worker_start_report_, kWorkerStarting);
    }
    if (error != 0) {
      CHECK(pthread_join(thread_id, nullptr) == 0);
      locker.Acquire(/*is_exclusive=*/true);
      worker_id_set_.erase(ThreadId(thread_id));
      locker.Release();
      return SystemRefusal("unable to start a thread", error);
    }
    VLOG(10) << "Started a worker thread: id=" << thread_id;
  }
  return Error();
}

size_t ThreadPool::UsableStackBytes(const char* frame) {
  pthread_attr_t attr;
  CHECK(pthread_getattr_np(pthread_self(), &attr) == 0);
  void* stack_addr = nullptr;
  size_t stack_size = 0;
  CHECK(pthread_attr_getstack(&attr, &stack_addr, &stack_size) == 0);
  CHECK(pthread_attr_destroy(&attr) == 0);
  // The reported range is the whole stack, including the static
  // thread-local storage at its top; frames grow down from below it.
  const char* low = static_cast<const char*>(stack_addr);
  CHECK(frame > low && frame <= low + stack_size);
  return frame - low;
}

void* ThreadPool::Worker(void* arg) {
  ThreadPool* pool = static_cast<ThreadPool*>(arg);
  // First of all: the thread-local data below (and of every library this
  // worker calls) would end the process if its memory could not be had.
  const int prepared = PrepareThreadLocalStorage();
  Atomic::Store(&pool->worker_start_report_, prepared);
  Futex::WakeAll(&pool->worker_start_report_);
  if (prepared != 0) return nullptr;
  const bool outermost = outermost_stack_ptr == nullptr;
  if (outermost) {
    // The frame address, not a local's: AddressSanitizer may move locals to
    // a stack of its own.
    char* frame = static_cast<char*>(__builtin_frame_address(0));
    outermost_stack_ptr = frame;
    const size_t usable =
        std::min(UsableStackBytes(frame), kMaxStackForThreshold);
    thread_stack_size_threshold = static_cast<int32_t>(usable * 3 / 4);
    CHECK(thread_stack_size_threshold > 0);
  }

  // Wait until CreateWorkers has recorded this thread's id.
  pool->sl_.SharedAcquire();
  pool->sl_.Release();
  if (!pool->worker_name_.empty()) {
    pthread_setname_np(
        pthread_self(),
        pool->worker_name_.substr(0, kMaxThreadNameBytes).c_str());
  }

  pool->RunStartWork();
  pool->WorkLoop();
  if (pool->common_stop_work_) pool->common_stop_work_();

  if (outermost) outermost_stack_ptr = nullptr;
  return nullptr;
}

void ThreadPool::RunStartWork() {
  Atomic::Increment(&started_workers_, 1);
  if (common_start_work_) common_start_work_();
  // Workers run the start work at the same time and some may not have
  // begun it yet when another finishes; only the last one out may release
  // it (and whatever it holds).
  if (Atomic::Increment(&finished_start_work_, 1) == worker_count_) {
    common_start_work_ = nullptr;
  }
}

void ThreadPool::WorkLoop() {
  std::optional<WorkerMark> mark;
  if (marks_workers_) mark.emplace();
  for (;;) {
    std::shared_ptr<Closure> work = queue_->PopFront();
    if (work == nullptr) {
      // Sequentially consistent count-then-sleep pairs with the producer's
      // push-then-read: either it sees us counted or the futex sees the
      // size move off 0.
      Atomic::Increment(&sleeper_count_[1], 1);
      Futex::Wait(QueueSizeWord(), 0);
      Atomic::Increment(&sleeper_count_[1], -1);
      continue;
    }
    if (max_queue_size_ > 0) {
      Atomic::Increment(&queue_size_copy_, -1);
      if (Atomic::Load(&sleeper_count_[0]) > 0) {
        Futex::WakeSingle(&queue_size_copy_);
      }
    }
    if (!*work) return;  // end marker
    DoWorkAndMaybeCatchException(std::move(*work), kExceptionLog);
  }
}

void ThreadPool::Add(Closure cb) {
  QueueWork(std::move(cb), /*can_block=*/true);
}

bool ThreadPool::QueueWork(Closure work, bool can_block) {
  CHECK(work);
  if (max_queue_size_ > 0) {
    for (;;) {
      const int32_t before = Atomic::Increment(&queue_size_copy_, 1) - 1;
      if (before < max_queue_size_) break;
      Atomic::Increment(&queue_size_copy_, -1);
      if (!can_block) return false;
      Atomic::Increment(&sleeper_count_[0], 1);
      Futex::Wait(&queue_size_copy_, before);
      Atomic::Increment(&sleeper_count_[0], -1);
    }
  }
  queue_->PushBack(std::move(work));
  if (Atomic::Load(&sleeper_count_[1]) > 0) Futex::WakeSingle(QueueSizeWord());
  return true;
}

void ThreadPool::ExecuteOrAdd(Closure cb) {
  if (IsWorkerThread(ThreadId::Self())) {
    const char* frame = static_cast<const char*>(__builtin_frame_address(0));
    const int64_t depth = std::abs(outermost_stack_ptr - frame);
    if (depth < thread_stack_size_threshold) {
      cb();
      return;
    }
  }
  Add(std::move(cb));
}

bool ThreadPool::IsWorkerThread(ThreadId id) {
  ScopedSpinLocker locker(&sl_, /*is_exclusive=*/false);
  return worker_id_set_.count(id) > 0;
}

std::pair<int, bool> ThreadPool::MaxConcurrency() const {
  return {worker_count_, false};
}

void ThreadPool::TerminateWorkers() {
  CHECK(!IsWorkerThread(ThreadId::Self()));
  if (terminated_) return;
  terminated_ = true;

  // One end marker per worker started (all of them, unless the system
  // refused one), counted as admitted to a bounded queue. Each worker takes
  // exactly one; what was queued before runs first.
  int32_t started;
  {
    ScopedSpinLocker locker(&sl_, /*is_exclusive=*/false);
    started = static_cast<int32_t>(worker_id_set_.size());
  }
  if (max_queue_size_ > 0) Atomic::Increment(&queue_size_copy_, started);
  for (int i = 0; i < started; ++i) queue_->PushBack(Closure());
  Futex::WakeAll(QueueSizeWord());

  for (;;) {
    ScopedSpinLocker locker(&sl_, /*is_exclusive=*/false);
    if (worker_id_set_.empty()) break;
    const ThreadId worker = *worker_id_set_.begin();
    locker.Release();
    CHECK(pthread_join(worker.native_handle(), nullptr) == 0);
    locker.Acquire(/*is_exclusive=*/true);
    worker_id_set_.erase(worker);
  }

  // free() may write into the block, guard pages included. Over the whole
  // block the protection joins mappings again and needs no new one.
  if (stack_storage_.data() != nullptr) {
    PCHECK(mprotect(stack_storage_.data(), stack_storage_.size(),
                    PROT_READ | PROT_WRITE) == 0);
  }
}

}  // namespace thread
}  // namespace talvenor
