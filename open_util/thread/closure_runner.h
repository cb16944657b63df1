// ClosureRunner: the executor interface. Anything that runs closures
// (callables without arguments or result) on threads of its own implements
// it: thread pools, event drivers and their components. Code that only needs
// a place to run work holds a shared pointer to a ClosureRunner.
//
// Every operation may be called from any thread, concurrently; each
// implementation provides its own locking. The interface also carries the
// exception policy for running a closure and Wrap, which turns a callback
// into one that runs on this runner.

#ifndef OPEN_UTIL_THREAD_CLOSURE_RUNNER_H_
#define OPEN_UTIL_THREAD_CLOSURE_RUNNER_H_

#include <cstdint>
#include <functional>
#include <tuple>
#include <utility>

#include "gflags/gflags.h"
#include "open_util/thread/callback_muter.h"
#include "open_util/thread/thread_id.h"

DECLARE_bool(closure_runner_catch_exceptions);

namespace talvenor {
namespace thread {

class ClosureRunner {
 public:
  using Closure = std::function<void()>;

  // Result of Cancel.
  enum CancelResult {
    // No pending delayed event has this id (never issued, an immediate
    // event's -1, already finished or already cancelled).
    kNonExistent = 0,
    // The event has started and not yet finished; it runs to its end.
    kExecuting = 1,
    // The event was removed before it started and will never run.
    kCanceled = 2,
  };

  ClosureRunner() = default;

  // Runs after the implementation's destructor has stopped its threads:
  // mutes the runner's callback muter and waits until no other thread is
  // inside a callback wrapped with it, so such callbacks never reach the
  // destroyed runner.
  virtual ~ClosureRunner();

  ClosureRunner(const ClosureRunner&) = delete;
  ClosureRunner& operator=(const ClosureRunner&) = delete;

  // Runs cb once, later, on a thread of the runner; never on the caller's
  // thread before Add returns. The runner takes ownership of cb.
  virtual void Add(Closure cb) = 0;

  // Runs cb at once on the calling thread when the implementation's inline
  // rule allows it, otherwise as Add. The default always adds.
  virtual void ExecuteOrAdd(Closure cb);

  // Runs cb once after at least interval_msecs milliseconds; returns an
  // event id for Cancel. Runners without timers end the process ("Method not
  // implemented").
  virtual int64_t Add(Closure cb, int interval_msecs);

  // Withdraws a delayed event. Runners without timers end the process.
  virtual CancelResult Cancel(int64_t event_id);

  // Whether the thread `id` is one of the runner's threads. Default false.
  virtual bool IsWorkerThread(ThreadId id);

  // Whether the calling thread has used more of its stack than the runner
  // allows for inline execution. Default false.
  virtual bool StackExceedsThreshold();

  // How many closures of this runner can run at the same time, and whether
  // that figure may grow (true) or is a hard cap (false).
  virtual std::pair<int, bool> MaxConcurrency() const = 0;

  // Runs work on the calling thread. Memory the system refused work
  // (std::bad_alloc) ends nothing: the work is dropped with an error line
  // of the general log ("<exception_log>: out of memory, the work was
  // dropped") and DoWorkAndMaybeCatchException returns; work that must
  // report its outcome catches std::bad_alloc itself, as only it can. With
  // the flag closure_runner_catch_exceptions false (the default) any other
  // exception leaves through the caller. With it true, it ends the process
  // through a fatal log line: exception_log, ": " and what() for a standard
  // exception, exception_log alone for any other. An empty work throws
  // std::bad_function_call either way.
  static void DoWorkAndMaybeCatchException(Closure work,
                                           const char* exception_log);

  CallbackMuter* mutable_callback_muter() { return &cb_muter_; }

  // Replaces *cb_ptr in place by a callback that, when invoked with its
  // arguments, binds them (moved in) to the old callback and hands the bound
  // call to this runner: through ExecuteOrAdd if can_execute_inline, else
  // Add. With run_once the old callback is moved into the first bound call,
  // so the wrapper may be invoked only once; otherwise it is copied into
  // each. With need_callback_muter_wrap the result is wrapped once more with
  // the runner's muter (outermost), so that invoking it after the runner is
  // destroyed does nothing. Not synchronised: the caller owns *cb_ptr
  // meanwhile. The runner (not owned) must outlive the wrapper unless
  // need_callback_muter_wrap is set.
  template <typename... Args>
  void Wrap(std::function<void(Args...)>* cb_ptr, bool can_execute_inline,
            bool run_once, bool need_callback_muter_wrap);

 private:
  // A closure that calls f with the arguments stored by value.
  template <typename F, typename... Args>
  static Closure Bind(F&& f, Args&&... args) {
    return
        [f = std::forward<F>(f),
         bound_args = std::make_tuple(std::forward<Args>(args)...)]() mutable {
          std::apply(f, std::move(bound_args));
        };
  }

  void Post(bool can_execute_inline, Closure cb) {
    if (can_execute_inline) {
      ExecuteOrAdd(std::move(cb));
    } else {
      Add(std::move(cb));
    }
  }

  CallbackMuter cb_muter_;
};

template <typename... Args>
void ClosureRunner::Wrap(std::function<void(Args...)>* cb_ptr,
                         bool can_execute_inline, bool run_once,
                         bool need_callback_muter_wrap) {
  std::function<void(Args...)> cb = *cb_ptr;
  if (run_once) {
    *cb_ptr = [this, can_execute_inline,
               cb = std::move(cb)](Args&&... args) mutable {
      Post(can_execute_inline,
           Bind(std::move(cb), std::forward<Args>(args)...));
    };
  } else {
    *cb_ptr = [this, can_execute_inline, cb = std::move(cb)](Args&&... args) {
      Post(can_execute_inline, Bind(cb, std::forward<Args>(args)...));
    };
  }
  if (need_callback_muter_wrap) cb_muter_.Wrap(cb_ptr);
}

}  // namespace thread
}  // namespace talvenor

#endif  // OPEN_UTIL_THREAD_CLOSURE_RUNNER_H_
