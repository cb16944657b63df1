#include "open_util/thread/compute_pool.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "gflags/gflags.h"
#include "gtest/gtest.h"
#include "open_util/base/forked_child_for_test.h"
#include "open_util/base/machine_info.h"
#include "open_util/thread/refusal_budget.h"
#include "open_util/thread/refusal_limit_for_test.h"
#include "open_util/thread/thread_id.h"
#include "open_util/thread/thread_pool.h"
#include "open_util/thread/trigger.h"
#include "plugins/base/error.h"

#if defined(__SANITIZE_ADDRESS__)
namespace {
const pid_t test_process = getpid();
}  // namespace

// LeakSanitizer's check at exit cannot run in a child forked from this
// multi-threaded process: it still counts the parent's threads, cannot stop
// them and fails. The children made here skip it; this process's own check
// runs.
extern "C" int __lsan_is_turned_off() { return getpid() != test_process; }
#endif

namespace talvenor {
namespace thread {
namespace {

// Runs `count` closures on the pool and waits until all have run, each on
// a worker of the pool; false when one ran elsewhere.
bool RunOnPool(const std::shared_ptr<ClosureRunner>& pool, int count) {
  std::atomic<int> on_worker{0};
  Trigger done;
  for (int i = 0; i < count; ++i) {
    pool->Add([&]() {
      if (pool->IsWorkerThread(ThreadId::Self())) ++on_worker;
      done.Invoke(1);
    });
  }
  done.Wait(count);
  return on_worker.load() == count;
}

// The process's pool; null (a test failure) when it could not be made.
std::shared_ptr<ClosureRunner> PoolOrNull() {
  std::shared_ptr<ClosureRunner> pool;
  const plugins::Error error = ComputePool(&pool);
  EXPECT_TRUE(error.Ok()) << error.ToString();
  return pool;
}

TEST(ComputePoolTest, SizeFromFlagOrProcessors) {
  const struct {
    int32_t flag;
    int32_t processors;
    int32_t size;
  } cases[] = {{0, 8, 8},     {0, 1, 1},     {4, 64, 4},   {0, 0, 1},
               {0, 1000, kMaxComputePoolThreads},         {256, 2, 256},
               {1, 8, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(ComputePoolSize(c.flag, c.processors), c.size)
        << c.flag << "/" << c.processors;
  }
}

TEST(ComputePoolTest, FlagIsRangeChecked) {
  gflags::FlagSaver saver;
  for (const char* bad : {"-1", "257", "100000"}) {
    EXPECT_EQ(gflags::SetCommandLineOption("compute_pool_threads", bad), "")
        << bad;
    EXPECT_EQ(FLAGS_compute_pool_threads, 0) << bad;
  }
  for (const char* good : {"0", "1", "256"}) {
    EXPECT_NE(gflags::SetCommandLineOption("compute_pool_threads", good), "")
        << good;
    EXPECT_EQ(std::to_string(FLAGS_compute_pool_threads), good);
  }
}

TEST(ComputePoolTest, OneSharedPoolRunsWorkOnItsWorkers) {
  std::shared_ptr<ClosureRunner> pool = PoolOrNull();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(PoolOrNull(), pool);
  EXPECT_EQ(
      pool->MaxConcurrency().first,
      ComputePoolSize(FLAGS_compute_pool_threads, MachineInfo::NumCPUCores()));
  EXPECT_FALSE(pool->IsWorkerThread(ThreadId::Self()));
  EXPECT_TRUE(RunOnPool(pool, 200));
}

// Keeps every worker of a pool inside a closure of its own until it goes,
// so that a fork meanwhile finds them all busy and none of them inside the
// allocator (which AddressSanitizer does not hold across fork()).
class HeldWorkers {
 public:
  explicit HeldWorkers(ClosureRunner* pool)
      : count_(pool->MaxConcurrency().first) {
    for (int i = 0; i < count_; ++i) {
      pool->Add([this] {
        std::unique_lock<std::mutex> lock(mu_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        --held_;
        changed_.notify_all();
      });
    }
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return held_ == count_; });
  }

  ~HeldWorkers() {
    std::unique_lock<std::mutex> lock(mu_);
    released_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return held_ == 0; });
  }

 private:
  const int count_;
  std::mutex mu_;
  std::condition_variable changed_;
  int held_ = 0;
  bool released_ = false;
};

// The pool's workers exist only in the process that made them. A child
// forked while all of them are busy returns from main without using the
// pool: it exits cleanly (no join of its parent's workers at exit), and the
// parent's pool goes on.
TEST(ComputePoolTest, ForkedChildThatNeverUsesThePoolExitsCleanly) {
  const std::shared_ptr<ClosureRunner> pool = PoolOrNull();
  ASSERT_NE(pool, nullptr);
  std::string child;
  {
    HeldWorkers held(pool.get());
    child = RunInChild([] { return 0; }, ChildExit::kExit);
  }
  EXPECT_EQ(child, "exited 0");
  EXPECT_TRUE(RunOnPool(pool, 10));
}

// A forked child that uses the pool gets one of its own, whose work runs,
// and which it stops at exit.
TEST(ComputePoolTest, ForkedChildGetsAPoolOfItsOwn) {
  if (kChildCannotStartThreads != nullptr) {
    GTEST_SKIP() << kChildCannotStartThreads;
  }
  const std::shared_ptr<ClosureRunner> pool = PoolOrNull();
  ASSERT_NE(pool, nullptr);
  std::string child;
  {
    HeldWorkers held(pool.get());
    child = RunInChild(
        [] {
          std::shared_ptr<ClosureRunner> own;
          std::shared_ptr<ClosureRunner> again;
          if (!ComputePool(&own).Ok() || !ComputePool(&again).Ok()) return 2;
          return RunOnPool(own, 100) && again == own ? 0 : 1;
        },
        ChildExit::kExit);
  }
  EXPECT_EQ(child, "exited 0");
  EXPECT_TRUE(RunOnPool(pool, 10));
}

// A pool whose threads the system refuses is not made: the call fails with
// the cause and keeps nothing, and the next call makes the pool. Run in a
// child, whose first call makes a pool of its own whether or not this
// process has one.
TEST(ComputePoolTest, RefusedThreadsFailTheCallAndTheNextCallMakesThePool) {
  if (kChildCannotStartThreads != nullptr) {
    GTEST_SKIP() << kChildCannotStartThreads;
  }
  const std::shared_ptr<ClosureRunner> pool = PoolOrNull();
  ASSERT_NE(pool, nullptr);
  std::string child;
  {
    HeldWorkers held(pool.get());
    child = RunInChild(
        [] {
          FLAGS_compute_pool_threads = 4;
          const auto starts = std::make_shared<RefusalBudget>();
          std::shared_ptr<ClosureRunner> refused;
          {
            // The third worker is refused.
            ScopedRefusalLimit limit(starts, 2);
            const plugins::Error error = ComputePool(&refused, starts);
            if (error.ToString() !=
                "[kUnknownError]: unable to start a thread: Resource "
                "temporarily unavailable") {
              return 1;
            }
            if (refused != nullptr || limit.refused() != 1) return 2;
          }
          std::shared_ptr<ClosureRunner> made;
          if (!ComputePool(&made, starts).Ok()) return 3;
          return made->MaxConcurrency().first == 4 && RunOnPool(made, 100) ? 0
                                                                           : 4;
        },
        ChildExit::kExit);
  }
  EXPECT_EQ(child, "exited 0");
}

}  // namespace
}  // namespace thread
}  // namespace talvenor
