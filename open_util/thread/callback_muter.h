// CallbackMuter protects an object that hands out callbacks against those
// callbacks firing after the object is gone. The owner wraps every callback
// it gives away with Wrap; first thing in its destructor it calls
// MuteCallbacks and then WaitForCompletion. From then on a wrapped callback
// that is invoked does nothing (and touches nothing of the owner), and
// WaitForCompletion has returned only after every wrapped callback of this
// muter already running on another thread has finished.
//
// The muter's state lives in a WrapperState shared by the muter and every
// wrapper, so wrappers that outlive the owner stay safe to invoke. Wrappers
// may be invoked from any thread, concurrently and nested; no lock is taken.
// WaitForCompletion is meant for one thread per muter (the owner's
// destructor). Called from inside a wrapped callback of the same muter it
// does not wait for itself, but the caller must not touch the owner once the
// owner's destructor has returned.

#ifndef OPEN_UTIL_THREAD_CALLBACK_MUTER_H_
#define OPEN_UTIL_THREAD_CALLBACK_MUTER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "gflags/gflags.h"
#include "open_util/thread/atomic.h"

DECLARE_string(callback_muter_crash_on_spin_file_pattern);

namespace talvenor {
namespace thread {

class CallbackMuter {
 public:
  class WrapperState;

  CallbackMuter();

  CallbackMuter(const CallbackMuter&) = delete;
  CallbackMuter& operator=(const CallbackMuter&) = delete;

  // Replaces *cb in place by a wrapper that runs the old *cb unless this
  // muter has been muted. The caller owns *cb during the call. Serves
  // closures (no Args) and callbacks with arguments alike.
  template <typename... Args>
  void Wrap(std::function<void(Args...)>* cb) const;

  // From now on wrapped callbacks of this muter do not run.
  void MuteCallbacks();
  bool CallbacksMuted() const;

  // Returns once no other thread is inside a wrapped callback of this muter
  // (after MuteCallbacks, none can enter again). Spins briefly, then sleeps.
  // file_name (may be null) and line_num name the caller in the warning
  // logged when the wait took more than 2 ms, and are matched against the
  // flag callback_muter_crash_on_spin_file_pattern: if the file name
  // contains the flag's non-empty text and the wait has to sleep, the
  // process ends, to find the owner that waits.
  void WaitForCompletion(const char* file_name, int line_num) const;

  // Threads currently inside at least one wrapped callback of this muter.
  int TrackedThreads() const;

  // How many wrapped callbacks of this muter the calling thread is nested
  // in.
  int64_t CurrentThreadTrackedExecutions() const;

  // Stops counting the calling thread's innermost wrapped execution (of
  // whatever muter), so that a waiter need not wait for the rest of it.
  void UntrackOutermost() const;

  // The body of every wrapper: runs cb with the arguments unless muted, with
  // the calling thread tracked meanwhile. An empty cb throws
  // std::bad_function_call when not muted.
  template <typename... Args>
  static void MaybeRunCallback(
      const std::shared_ptr<WrapperState>& wrapper_state,
      const std::function<void(Args...)>& cb, Args&&... args);

 private:
  std::shared_ptr<WrapperState> wrapper_state_;
};

class CallbackMuter::WrapperState {
 public:
  // Tracks the calling thread as inside a wrapped callback of its owner for
  // its lifetime (unless the owner was already muted at construction).
  class ThreadExecutionTracker {
   public:
    explicit ThreadExecutionTracker(WrapperState* owner);
    ~ThreadExecutionTracker();

    ThreadExecutionTracker(const ThreadExecutionTracker&) = delete;
    ThreadExecutionTracker& operator=(const ThreadExecutionTracker&) = delete;

    void Track();
    // Does nothing unless this is the thread's innermost active tracker.
    void Untrack();

   private:
    WrapperState* const owner_;
    // This thread's nesting count for owner_; null until tracked.
    int64_t* cached_track_count_ = nullptr;
  };

  WrapperState();

  WrapperState(const WrapperState&) = delete;
  WrapperState& operator=(const WrapperState&) = delete;

  int64_t CurrentThreadTrackedExecutions() const;
  static void UntrackOutermost();

  int32_t tracked_threads() const { return Atomic::Load(&tracked_threads_); }
  int32_t* mutable_tracked_threads() { return &tracked_threads_; }
  bool muted() const { return Atomic::Load(&muted_); }
  void set_muted(bool val) { Atomic::Store(&muted_, val); }
  bool need_wakeup() const { return Atomic::Load(&need_wakeup_); }
  void set_need_wakeup(bool val) { Atomic::Store(&need_wakeup_, val); }

 private:
  // Threads inside at least one wrapped callback; the futex word
  // WaitForCompletion sleeps on. Changed only by atomic increments.
  int32_t tracked_threads_ = 0;
  // Set by MuteCallbacks, never cleared.
  bool muted_ = false;
  // Set once a waiter may sleep, never cleared: from then on every untrack
  // wakes it.
  bool need_wakeup_ = false;
};

template <typename... Args>
void CallbackMuter::Wrap(std::function<void(Args...)>* cb) const {
  *cb = [state = wrapper_state_, inner = std::move(*cb)](Args&&... args) {
    MaybeRunCallback<Args...>(state, inner, std::forward<Args>(args)...);
  };
}

template <typename... Args>
void CallbackMuter::MaybeRunCallback(
    const std::shared_ptr<WrapperState>& wrapper_state,
    const std::function<void(Args...)>& cb, Args&&... args) {
  // Keep the state for the whole call: the callback may destroy the wrapper
  // that holds the caller's reference.
  const std::shared_ptr<WrapperState> state = wrapper_state;
  // Track first, then check muted_ again: with both sides sequentially
  // consistent, either this sees the mute or the waiter sees us tracked.
  WrapperState::ThreadExecutionTracker tracker(state.get());
  if (!state->muted()) cb(std::forward<Args>(args)...);
}

}  // namespace thread
}  // namespace talvenor

#endif  // OPEN_UTIL_THREAD_CALLBACK_MUTER_H_
