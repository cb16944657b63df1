#include "open_util/thread/closure_runner.h"

#include <atomic>
#include <deque>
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

// Queues added closures until RunQueued; runs ExecuteOrAdd closures inline
// when `inline_allowed`. Records which entry point each closure came
// through.
class RecordingRunner : public ClosureRunner {
 public:
  explicit RecordingRunner(bool inline_allowed)
      : inline_allowed_(inline_allowed) {}

  using ClosureRunner::Add;

  void Add(Closure cb) override {
    calls_.push_back("Add");
    queued_.push_back(std::move(cb));
  }

  void ExecuteOrAdd(Closure cb) override {
    if (!inline_allowed_) {
      ClosureRunner::ExecuteOrAdd(std::move(cb));
      return;
    }
    calls_.push_back("inline");
    // Nothing of this object is touched after the closure: it may run while
    // the runner is being destroyed.
    cb();
  }

  std::pair<int, bool> MaxConcurrency() const override { return {1, false}; }

  void RunQueued() {
    while (!queued_.empty()) {
      Closure cb = std::move(queued_.front());
      queued_.pop_front();
      cb();
    }
  }

  const std::vector<std::string>& calls() const { return calls_; }
  size_t num_queued() const { return queued_.size(); }

 private:
  const bool inline_allowed_;
  std::vector<std::string> calls_;
  std::deque<Closure> queued_;
};

TEST(ClosureRunnerTest, BaseExecuteOrAddQueuesThroughAdd) {
  RecordingRunner runner(/*inline_allowed=*/false);
  bool ran = false;
  runner.ExecuteOrAdd([&ran] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(runner.calls(), std::vector<std::string>{"Add"});
  runner.RunQueued();
  EXPECT_TRUE(ran);
}

TEST(ClosureRunnerTest, DefaultsWithoutTimers) {
  RecordingRunner runner(/*inline_allowed=*/false);
  EXPECT_FALSE(runner.IsWorkerThread(ThreadId::Self()));
  EXPECT_FALSE(runner.StackExceedsThreshold());
  EXPECT_DEATH(runner.Add([] {}, 100), "Method not implemented");
  EXPECT_DEATH(runner.Cancel(1), "Method not implemented");
}

// Each form of Wrap: which entry point the call goes through, and that the
// copying forms may be invoked again.
TEST(ClosureRunnerTest, WrapFormsTable) {
  struct Case {
    bool can_execute_inline;
    bool run_once;
    const char* posted_with;
  };
  const Case cases[] = {
      {false, true, "Add"},
      {false, false, "Add"},
      {true, true, "inline"},
      {true, false, "inline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.posted_with) + (c.run_once ? " once" : ""));
    RecordingRunner runner(/*inline_allowed=*/true);
    std::vector<std::string> seen;
    std::function<void(std::string, std::shared_ptr<int>)> cb =
        [&seen](std::string text, std::shared_ptr<int> n) {
          seen.push_back(text + std::to_string(*n));
        };
    runner.Wrap(&cb, c.can_execute_inline, c.run_once,
                /*need_callback_muter_wrap=*/false);

    auto arg = std::make_shared<int>(1);
    cb("a", std::move(arg));
    if (!c.can_execute_inline) {
      EXPECT_TRUE(seen.empty());  // never on the invoking thread
      runner.RunQueued();
    }
    EXPECT_EQ(seen, std::vector<std::string>{"a1"});
    if (c.run_once) {
      EXPECT_EQ(runner.calls(), std::vector<std::string>{c.posted_with});
      continue;
    }
    cb("b", std::make_shared<int>(2));
    runner.RunQueued();
    EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b2"}));
    EXPECT_EQ(runner.calls(), std::vector<std::string>(2, c.posted_with));
  }
}

// The run-once forms move the callback into the first call: a second call
// reaches an empty callback.
TEST(ClosureRunnerTest, RunOnceWrapperCalledTwiceThrows) {
  RecordingRunner runner(/*inline_allowed=*/true);
  int runs = 0;
  std::function<void(int)> added = [&runs](int n) { runs += n; };
  std::function<void(int)> inlined = added;
  runner.Wrap(&added, /*can_execute_inline=*/false, /*run_once=*/true,
              /*need_callback_muter_wrap=*/false);
  runner.Wrap(&inlined, /*can_execute_inline=*/true, /*run_once=*/true,
              /*need_callback_muter_wrap=*/true);
  added(1);
  added(2);
  // The first queued call runs, the second throws.
  EXPECT_THROW(runner.RunQueued(), std::bad_function_call);
  EXPECT_EQ(runs, 1);
  inlined(10);
  EXPECT_EQ(runs, 11);
  EXPECT_THROW(inlined(20), std::bad_function_call);
  EXPECT_EQ(runs, 11);
}

TEST(ClosureRunnerTest, MutedWrapperDoesNothingOnceTheRunnerIsGone) {
  auto runner = std::make_unique<RecordingRunner>(/*inline_allowed=*/false);
  int runs = 0;
  std::function<void()> cb = [&runs] { ++runs; };
  runner->Wrap(&cb, /*can_execute_inline=*/false, /*run_once=*/false,
               /*need_callback_muter_wrap=*/true);
  cb();
  EXPECT_EQ(runner->num_queued(), 1u);
  runner->RunQueued();
  EXPECT_EQ(runs, 1);
  runner.reset();
  cb();  // AddressSanitizer reports a touch of the freed runner
  EXPECT_EQ(runs, 1);
}

// A wrapped callback running inline on another thread keeps the runner's
// destructor waiting until it has returned.
TEST(ClosureRunnerTest, DestructorWaitsForAWrappedCallInFlight) {
  auto runner = std::make_unique<RecordingRunner>(/*inline_allowed=*/true);
  Trigger entered;
  Trigger release;
  std::atomic<bool> finished{false};
  std::function<void()> cb = [&] {
    entered.Invoke(1);
    release.Wait(1);
    finished = true;
  };
  runner->Wrap(&cb, /*can_execute_inline=*/true, /*run_once=*/false,
               /*need_callback_muter_wrap=*/true);
  std::thread caller(cb);
  entered.Wait(1);
  std::thread releaser([&] { release.Invoke(1); });
  runner.reset();
  EXPECT_TRUE(finished);
  caller.join();
  releaser.join();
}

TEST(ClosureRunnerTest, ExceptionsPassThroughUnlessCaught) {
  EXPECT_THROW(ClosureRunner::DoWorkAndMaybeCatchException(
                   [] { throw std::runtime_error("x"); }, "log"),
               std::runtime_error);
  EXPECT_THROW(ClosureRunner::DoWorkAndMaybeCatchException(nullptr, "log"),
               std::bad_function_call);
  bool ran = false;
  ClosureRunner::DoWorkAndMaybeCatchException([&ran] { ran = true; }, "log");
  EXPECT_TRUE(ran);
}

TEST(ClosureRunnerTest, CaughtExceptionsEndTheProcessWithTheirText) {
  gflags::FlagSaver saver;
  FLAGS_closure_runner_catch_exceptions = true;
  const char* const kLog =
      "Exception received while executing work in ThreadPool";
  EXPECT_DEATH(ClosureRunner::DoWorkAndMaybeCatchException(
                   [] { throw std::runtime_error("disk on fire"); }, kLog),
               "Exception received while executing work in ThreadPool: "
               "disk on fire");
  EXPECT_DEATH(
      ClosureRunner::DoWorkAndMaybeCatchException([] { throw 7; }, kLog),
      "Exception received while executing work in ThreadPool");
  EXPECT_DEATH(ClosureRunner::DoWorkAndMaybeCatchException(nullptr, kLog),
               "Exception received while executing work in ThreadPool: "
               "bad_function_call");
  bool ran = false;
  ClosureRunner::DoWorkAndMaybeCatchException([&ran] { ran = true; }, kLog);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace thread
}  // namespace talvenor
