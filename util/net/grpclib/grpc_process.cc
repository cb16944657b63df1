#include "util/net/grpclib/grpc_process.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/base/internal/sysinfo.h"
#include "glog/logging.h"
#include "grpc/grpc.h"
#include "grpc/support/cpu.h"
#include "grpc/support/log.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "open_util/thread/thread_pool.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {
namespace {

// The process that started gRPC; 0 before. A forked child inherits the
// value and so knows it did not start gRPC itself.
std::atomic<pid_t> started_by{0};

// gRPC calls this from any of its threads, one line per call; it keeps the
// site of the line (gRPC's source file and line).
void LogToGlog(gpr_log_func_args* args) {
  const char* const file = args->file != nullptr ? args->file : "grpc";
  const char* const message = args->message != nullptr ? args->message : "";
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      if (VLOG_IS_ON(1)) {
        google::LogMessage(file, args->line, google::GLOG_INFO).stream()
            << message;
      }
      return;
    case GPR_LOG_SEVERITY_INFO:
      google::LogMessage(file, args->line, google::GLOG_INFO).stream()
          << message;
      return;
    default:
      google::LogMessage(file, args->line, google::GLOG_ERROR).stream()
          << message;
      return;
  }
}

// Threads gRPC starts at grpc_init (two executors, a timer thread) and
// with its event engine besides the engine's pool (a timer thread).
constexpr int kGrpcFixedThreads = 4;
// Threads gRPC may start later while it is busy (more timer threads; the
// executors' are checked for each channel); its shut-down never comes, so
// these need only be likely.
constexpr int kGrpcLaterThreads = 2;

// Threads started by CheckRoomForGrpcThreads that wait, all alive, until
// the check lets them end.
class ParkedThreads {
 public:
  ~ParkedThreads() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    for (const pthread_t thread : threads_) pthread_join(thread, nullptr);
  }

  // Starts one more parked thread; 0 or the system's refusal.
  int StartOne() {
    pthread_t thread;
    const int error = pthread_create(&thread, nullptr, &Park, this);
    if (error == 0) threads_.push_back(thread);
    return error;
  }

 private:
  static void* Park(void* arg) {
    ParkedThreads* self = static_cast<ParkedThreads*>(arg);
    std::unique_lock<std::mutex> lock(self->mu_);
    self->cv_.wait(lock, [self] { return self->released_; });
    return nullptr;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<pthread_t> threads_;
};

// Whether the system lets this process start `threads` more threads now.
// They are started with the thread library's defaults, as gRPC's are, so a
// stack the memory limits refuse counts too; and with pthread_create itself,
// not through the thread pools, whose refusals for tests gRPC's own threads
// never meet.
plugins::Error CheckRoomForGrpcThreads(int threads) {
  ParkedThreads parked;
  for (int i = 0; i < threads; ++i) {
    const int error = parked.StartOne();
    if (error != 0) {
      return plugins::SystemRefusal("unable to start a thread for gRPC", error);
    }
  }
  return plugins::Error();
}

// The threads of this library that go with each open channel: its client's
// poller and a session's event-driver worker.
constexpr int kThreadsPerChannel = 2;

// Guarded by start_mutex (below). Channels of this library's clients open
// now (OpenGrpcChannelUse to CloseGrpcChannelUse).
int open_channels = 0;

// Guards kept_channel and the start; held across fork() (below).
std::mutex start_mutex;
// Null until gRPC was started; a forked child inherits it. A channel holds
// gRPC's event engine, which the channels share while one of them lives:
// this one, never asked to connect (it takes no socket and sends nothing),
// lives as long as the process. It is never let go, nor destroyed at exit.
std::shared_ptr<grpc::Channel>* kept_channel = nullptr;

// A completion queue kept by KeepUndrainedQueue, with the deleter of its
// tags.
struct UndrainedQueue {
  std::shared_ptr<grpc::CompletionQueue> cq;
  std::function<void(void*)> delete_tag;
};
// Guarded by start_mutex. Made at the first queue kept and never destroyed:
// a queue destroyed with completions to come ends the process, at its exit
// too.
std::vector<UndrainedQueue>* undrained_queues = nullptr;

// A tag taken off a kept queue, with its queue's deleter.
struct TakenTag {
  void* tag;
  std::function<void(void*)> delete_tag;
};

// Takes what has come off each kept queue, without waiting, into `taken`,
// and lets go of the queues drained. Called under start_mutex; the caller
// deletes the tags once it has let the mutex go, as a context's deletion
// may end a client, which takes the mutex.
void TakeFromKeptQueues(std::vector<TakenTag>* taken) {
  if (undrained_queues == nullptr) return;
  std::vector<UndrainedQueue>& queues = *undrained_queues;
  for (auto it = queues.begin(); it != queues.end();) {
    grpc::CompletionQueue::NextStatus status;
    void* tag = nullptr;
    bool ok = false;
    while ((status = it->cq->AsyncNext(&tag, &ok,
                                       std::chrono::system_clock::now())) ==
           grpc::CompletionQueue::GOT_EVENT) {
      if (tag != nullptr) taken->push_back({tag, it->delete_tag});
    }
    it = status == grpc::CompletionQueue::SHUTDOWN ? queues.erase(it) : it + 1;
  }
}

// start_mutex is held across fork() by the forking thread, so that a child
// finds gRPC either started (and its starter recorded) or not started at
// all, never half way, and never finds the mutex held by a thread it does
// not have; the forking thread lets it go in both processes. A plain mutex
// has no owner to check, so the child may unlock it.
void LockForFork() { start_mutex.lock(); }
void UnlockAfterFork() { start_mutex.unlock(); }

// Registered while the library is loaded, before any thread can start gRPC.
[[maybe_unused]] const bool fork_handlers_registered =
    (pthread_atfork(&LockForFork, &UnlockAfterFork, &UnlockAfterFork), true);

// StartGrpc under start_mutex.
plugins::Error StartGrpcLocked() {
  NoteGrpcUse();
  plugins::Error error = CheckRoomToStartGrpc();
  if (!error.Ok()) return error;
  if (kept_channel == nullptr) {
    error = CheckRoomForGrpcThreads(GrpcStartThreads());
    if (!error.Ok()) return error;
    // Only a start that goes ahead counts: a child forked after a refusal
    // may use gRPC. Recorded before gRPC's first step, under the lock a
    // fork waits for.
    started_by.store(getpid());
    // Held for good, so gRPC is never shut down.
    grpc_init();
    kept_channel = new std::shared_ptr<grpc::Channel>(
        grpc::CreateChannel("127.0.0.1:9", grpc::InsecureChannelCredentials()));
  }
  return plugins::Error();
}

// StartGrpc, or OpenGrpcChannelUse when `open_channel`: StartGrpcLocked
// under start_mutex (for a channel, then the room for the executors' threads
// and its count), then the deletion of the tags taken from the kept queues.
plugins::Error StartGrpcAndTakeFromKeptQueues(bool open_channel) {
  std::vector<TakenTag> taken;
  plugins::Error error;
  {
    std::lock_guard<std::mutex> lock(start_mutex);
    error = StartGrpcLocked();
    if (error.Ok() && open_channel) {
      // gRPC's executors add threads as the channels keep them busy, and
      // a thread they cannot add strands their work (see the header).
      error = CheckRoomForGrpcThreads(GrpcExecutorThreadsAtMost() +
                                      kThreadsPerChannel * (open_channels + 1));
      if (error.Ok()) ++open_channels;
    }
    if (error.Ok()) TakeFromKeptQueues(&taken);
  }
  for (const TakenTag& done : taken) done.delete_tag(done.tag);
  return error;
}

}  // namespace

void NoteGrpcUse() {
  // Routed before the first gRPC object exists, so that none of its lines
  // reaches standard error; the static makes concurrent first calls wait
  // until it is done.
  static const bool routed = (gpr_set_log_function(&LogToGlog), true);
  (void)routed;
  // Abseil finds the processor's nominal frequency once per process, the
  // first time one of its locks is contended, by opening files under /sys
  // that many machines lack; the failed open leaves ENOENT in errno. gRPC
  // takes such a lock between a connection's connect() and its look at
  // errno, so when that first contention falls there, an attempt whose
  // connect() was in progress is taken for one that failed with "No such
  // file or directory" and the channel backs off for a second. Made here,
  // before any channel, the one-time lookup cannot fall into that window.
  static const double frequency = absl::base_internal::NominalCPUFrequency();
  (void)frequency;
}

plugins::Error CheckRoomToStartGrpc() {
  // Event descriptors, the kind gRPC's engine takes; they need no file.
  int descs[kGrpcStartDescriptors];
  int opened = 0;
  int refusal = 0;
  while (opened < kGrpcStartDescriptors) {
    const int desc = eventfd(0, EFD_CLOEXEC);
    if (desc < 0) {
      refusal = errno;
      break;
    }
    descs[opened++] = desc;
  }
  for (int i = 0; i < opened; ++i) close(descs[i]);
  if (refusal == 0) return plugins::Error();
  return plugins::SystemRefusal("unable to start gRPC", refusal);
}

int GrpcStartThreads() {
  // gRPC's event engine has a thread per processor, at least two.
  return kGrpcFixedThreads + std::max(2u, gpr_cpu_num_cores()) +
         kGrpcLaterThreads;
}

int GrpcExecutorThreadsAtMost() {
  // Each starts with one and adds more, up to twice the processors.
  return 2 * static_cast<int>(std::max(1u, 2 * gpr_cpu_num_cores()));
}

plugins::Error StartGrpc() { return StartGrpcAndTakeFromKeptQueues(false); }

plugins::Error OpenGrpcChannelUse() {
  return StartGrpcAndTakeFromKeptQueues(true);
}

void CloseGrpcChannelUse() {
  std::lock_guard<std::mutex> lock(start_mutex);
  // An unmatched close is a fault of the caller's; the host is not ended
  // for it, and the count never goes below zero.
  if (open_channels > 0) --open_channels;
}

void KeepUndrainedQueue(std::shared_ptr<grpc::CompletionQueue> cq,
                        std::function<void(void*)> delete_tag) {
  std::lock_guard<std::mutex> lock(start_mutex);
  if (undrained_queues == nullptr) {
    undrained_queues = new std::vector<UndrainedQueue>();
  }
  undrained_queues->push_back({std::move(cq), std::move(delete_tag)});
}

int UndrainedQueuesKept() {
  std::lock_guard<std::mutex> lock(start_mutex);
  return undrained_queues == nullptr
             ? 0
             : static_cast<int>(undrained_queues->size());
}

pid_t GrpcStartedByAnotherProcess() {
  const pid_t starter = started_by.load();
  return starter != 0 && starter != getpid() ? starter : 0;
}

}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor
