#include "open_util/thread/callback_muter.h"

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "open_util/thread/trigger.h"

namespace talvenor {
namespace thread {
namespace {

using Closure = std::function<void()>;

TEST(CallbackMuterTest, MutedWrapperDoesNotRun) {
  CallbackMuter muter;
  int closure_runs = 0;
  std::string seen;
  Closure closure = [&closure_runs] { ++closure_runs; };
  std::function<void(const std::string&, std::shared_ptr<int>)> with_args =
      [&seen](const std::string& text, std::shared_ptr<int> n) {
        seen = text + std::to_string(*n);
      };
  muter.Wrap(&closure);
  muter.Wrap(&with_args);

  closure();
  with_args("x", std::make_shared<int>(7));
  EXPECT_EQ(closure_runs, 1);
  EXPECT_EQ(seen, "x7");
  EXPECT_EQ(muter.TrackedThreads(), 0);

  EXPECT_FALSE(muter.CallbacksMuted());
  muter.MuteCallbacks();
  EXPECT_TRUE(muter.CallbacksMuted());
  closure();
  with_args("y", std::make_shared<int>(8));
  EXPECT_EQ(closure_runs, 1);
  EXPECT_EQ(seen, "x7");
}

// The owner pattern: mute, wait, die. A wrapper held elsewhere is invoked
// afterwards and must neither run nor touch the dead owner.
TEST(CallbackMuterTest, WrapperOutlivingItsMuterIsSafe) {
  struct Owner {
    ~Owner() {
      muter.MuteCallbacks();
      muter.WaitForCompletion(__FILE__, __LINE__);
    }
    int runs = 0;
    CallbackMuter muter;
  };
  auto owner = std::make_unique<Owner>();
  Closure cb = [o = owner.get()] { ++o->runs; };
  owner->muter.Wrap(&cb);
  cb();
  EXPECT_EQ(owner->runs, 1);
  owner.reset();
  cb();  // AddressSanitizer reports a touch of the freed owner
}

TEST(CallbackMuterTest, EmptyCallbackThrowsAndIsUntracked) {
  CallbackMuter muter;
  Closure empty;
  muter.Wrap(&empty);
  EXPECT_THROW(empty(), std::bad_function_call);
  EXPECT_EQ(muter.TrackedThreads(), 0);

  Closure throws = [] { throw std::runtime_error("boom"); };
  muter.Wrap(&throws);
  EXPECT_THROW(throws(), std::runtime_error);
  EXPECT_EQ(muter.TrackedThreads(), 0);
  EXPECT_EQ(muter.CurrentThreadTrackedExecutions(), 0);
}

TEST(CallbackMuterTest, NestedCallbacksCountTheThreadOnce) {
  CallbackMuter muter;
  int64_t inner_executions = 0;
  int inner_threads = 0;
  Closure inner = [&] {
    inner_executions = muter.CurrentThreadTrackedExecutions();
    inner_threads = muter.TrackedThreads();
  };
  muter.Wrap(&inner);
  Closure outer = [&] { inner(); };
  muter.Wrap(&outer);
  outer();
  EXPECT_EQ(inner_executions, 2);
  EXPECT_EQ(inner_threads, 1);
  EXPECT_EQ(muter.TrackedThreads(), 0);
  EXPECT_EQ(muter.CurrentThreadTrackedExecutions(), 0);
}

TEST(CallbackMuterTest, UntrackOutermostStopsCountingTheCurrentExecution) {
  CallbackMuter muter;
  int after_untrack = -1;
  Closure cb = [&] {
    muter.UntrackOutermost();
    after_untrack = muter.TrackedThreads();
    muter.UntrackOutermost();  // nothing left to untrack
  };
  muter.Wrap(&cb);
  cb();
  EXPECT_EQ(after_untrack, 0);
  EXPECT_EQ(muter.TrackedThreads(), 0);  // not undone twice
}

// An outer callback stays counted while this thread passes through more
// short-lived muters than the per-thread table keeps empty entries for, so
// the table is swept under it.
TEST(CallbackMuterTest, SweepingDeadMutersKeepsLiveCounts) {
  CallbackMuter outer_muter;
  int64_t executions_after_sweep = 0;
  Closure outer = [&] {
    for (int i = 0; i < 1500; ++i) {
      CallbackMuter short_lived;
      Closure cb = [] {};
      short_lived.Wrap(&cb);
      cb();
    }
    executions_after_sweep = outer_muter.CurrentThreadTrackedExecutions();
  };
  outer_muter.Wrap(&outer);
  outer();
  EXPECT_EQ(executions_after_sweep, 1);
  EXPECT_EQ(outer_muter.TrackedThreads(), 0);
}

// A callback blocked on another thread keeps WaitForCompletion waiting; it
// may only return once the callback has finished.
TEST(CallbackMuterTest, WaitForCompletionWaitsForACallbackOnAnotherThread) {
  CallbackMuter muter;
  Trigger entered;
  Trigger release;
  std::atomic<bool> finished{false};
  Closure cb = [&] {
    entered.Invoke(1);
    release.Wait(1);
    finished = true;
  };
  muter.Wrap(&cb);
  std::thread caller(cb);
  entered.Wait(1);
  EXPECT_EQ(muter.TrackedThreads(), 1);
  muter.MuteCallbacks();
  std::thread releaser([&] { release.Invoke(1); });
  muter.WaitForCompletion(__FILE__, __LINE__);
  EXPECT_TRUE(finished);
  EXPECT_EQ(muter.TrackedThreads(), 0);
  caller.join();
  releaser.join();
}

// A callback that destroys its own owner does not wait for itself.
TEST(CallbackMuterTest, WaitForCompletionInsideOwnCallbackReturnsAtOnce) {
  auto muter = std::make_unique<CallbackMuter>();
  bool returned = false;
  Closure cb = [&] {
    muter->MuteCallbacks();
    muter->WaitForCompletion(__FILE__, __LINE__);
    muter.reset();
    returned = true;
  };
  muter->Wrap(&cb);
  cb();
  EXPECT_TRUE(returned);
  cb();  // muted: does nothing
}

TEST(CallbackMuterTest, CrashOnSpinPatternEndsAWaitThatMustSleep) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
      {
        FLAGS_callback_muter_crash_on_spin_file_pattern = "muter_owner";
        CallbackMuter muter;
        Trigger entered;
        Trigger never;
        Closure cb = [&] {
          entered.Invoke(1);
          never.Wait(1);
        };
        muter.Wrap(&cb);
        std::thread(cb).detach();
        entered.Wait(1);
        muter.MuteCallbacks();
        muter.WaitForCompletion("src/muter_owner.cc", 42);
      },
      "Waiting for completion of other threads in file=src/muter_owner.cc "
      "line=42");

  // Nothing to wait for: the pattern does not matter.
  gflags::FlagSaver saver;
  FLAGS_callback_muter_crash_on_spin_file_pattern = "muter_owner";
  CallbackMuter muter;
  muter.MuteCallbacks();
  muter.WaitForCompletion("src/muter_owner.cc", 42);
}

// Several threads keep invoking wrappers while the muter is muted. When
// WaitForCompletion returns no callback is running and none starts after.
TEST(CallbackMuterTest, MutingUnderConcurrentInvocationsStopsEveryCallback) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  constexpr int kCallsBeforeMute = 200;
  constexpr int kCallsAfterWait = 500;
  for (int round = 0; round < kRounds; ++round) {
    CallbackMuter muter;
    std::atomic<int> started{0};
    std::atomic<int> running{0};
    std::atomic<bool> waited{false};
    std::atomic<int> late_starts{0};
    std::atomic<int> calls_after_wait{0};
    Closure cb = [&] {
      ++running;
      if (waited) ++late_starts;
      ++started;
      --running;
    };
    muter.Wrap(&cb);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, cb] {
        while (calls_after_wait < kCallsAfterWait) {
          cb();
          if (waited) ++calls_after_wait;
        }
      });
    }
    while (started < kCallsBeforeMute) std::this_thread::yield();
    muter.MuteCallbacks();
    muter.WaitForCompletion(__FILE__, __LINE__);
    EXPECT_EQ(running, 0);
    const int started_at_wait = started;
    waited = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(late_starts, 0);
    EXPECT_EQ(started, started_at_wait);
    EXPECT_EQ(muter.TrackedThreads(), 0);
  }
}

}  // namespace
}  // namespace thread
}  // namespace talvenor
