/*
 * Checks which threads the runtime marks: closures run on a ThreadPool or an EventDriver see the
 * mark, but the test thread, a plain std::thread and a pool with marks_workers false do not. Also
 * checks that nested marks last until the outermost ends, and that DCheckNotOnWorker kills the
 * process on a marked worker.
 */
#include "open_util/thread/worker_mark.h"

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "open_util/thread/event_driver.h"
#include "open_util/thread/thread_pool.h"

namespace talvenor {
namespace thread {
namespace {

// Whether a closure run by `runner` finds its thread marked.
bool MarkedOn(ClosureRunner* runner) {
  // The future's get() blocks until the closure has called set_value, so the promise on this stack
  // outlives the closure's use of it.
  std::promise<bool> marked;
  runner->Add([&marked] { marked.set_value(WorkerMark::OnWorker()); });
  return marked.get_future().get();
}

TEST(WorkerMarkTest, MarksTheRuntimesWorkersOnly) {
  EXPECT_FALSE(WorkerMark::OnWorker()) << "the test's own thread";
  bool on_plain_thread = true;
  std::thread([&] { on_plain_thread = WorkerMark::OnWorker(); }).join();
  EXPECT_FALSE(on_plain_thread);

  {
    ThreadPool pool(1);
    EXPECT_TRUE(MarkedOn(&pool)) << "a pool's worker";
  }
  {
    ThreadPool::Params params;
    params.marks_workers = false;
    ThreadPool pool(1, params);
    EXPECT_FALSE(MarkedOn(&pool)) << "a pool whose jobs may block";
  }
  {
    EventDriver driver(1, "worker mark", 1);
    EXPECT_TRUE(MarkedOn(&driver)) << "an event driver's worker";
  }
}

TEST(WorkerMarkTest, NestedMarksLastUntilTheOutermostEnds) {
  {
    WorkerMark outer;
    {
      WorkerMark inner;
      EXPECT_TRUE(WorkerMark::OnWorker());
    }
    EXPECT_TRUE(WorkerMark::OnWorker());
  }
  EXPECT_FALSE(WorkerMark::OnWorker());
}

TEST(WorkerMarkDeathTest, ABlockingWaitOnAWorkerIsCaught) {
  if (!WorkerChecksAreOn()) GTEST_SKIP() << "this build drops the worker check";
  // The threadsafe style re-executes the binary for the child instead of forking a process that
  // already runs threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Off a worker the check passes.
  DCheckNotOnWorker("a test's wait");
  // The DCHECK fires on the pool's worker thread, inside the queued job, and the child dies with
  // its message.
  EXPECT_DEATH(
      {
        ThreadPool pool(1);
        MarkedOn(&pool);
        pool.Add([] { DCheckNotOnWorker("a test's wait"); });
      },
      "a test's wait blocks, and must not run on a worker");
  EXPECT_DEATH(
      {
        EventDriver driver(1, "worker mark", 1);
        driver.Add([] { DCheckNotOnWorker("a driver's wait"); });
        MarkedOn(&driver);
      },
      "a driver's wait blocks");
}

}  // namespace
}  // namespace thread
}  // namespace talvenor
