#include "open_util/thread/thread_pool.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gflags/gflags.h"
#include "gtest/gtest.h"
#include "open_util/thread/refusal_budget.h"
#include "open_util/thread/refusal_limit_for_test.h"
#include "open_util/thread/trigger.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/base/error.h"

namespace talvenor {
namespace thread {
namespace {

// Sets a flag for the scope of a test.
class ScopedFlag {
 public:
  ScopedFlag(bool* flag, bool value) : flag_(flag), saved_(*flag) {
    *flag = value;
  }
  ~ScopedFlag() { *flag_ = saved_; }

 private:
  bool* const flag_;
  const bool saved_;
};

TEST(ThreadPoolTest, OneWorkerRunsClosuresInOrder) {
  std::vector<int> order;
  Trigger done;
  {
    ThreadPool pool(1);
    EXPECT_EQ(pool.MaxConcurrency(), std::make_pair(1, false));
    for (int i = 0; i < 1000; ++i) {
      pool.Add([&order, i] { order.push_back(i); });
    }
    pool.Add([&done] { done.Invoke(1); });
    done.Wait(1);
  }
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(order[i], i);
}

TEST(ThreadPoolTest, WorkerThreadsAreKnown) {
  ThreadPool pool(3);
  EXPECT_FALSE(pool.IsWorkerThread(ThreadId::Self()));
  std::atomic<int> inside{0};
  Trigger done;
  for (int i = 0; i < 3; ++i) {
    pool.Add([&] {
      if (pool.IsWorkerThread(ThreadId::Self())) inside.fetch_add(1);
      done.Invoke(1);
    });
  }
  done.Wait(3);
  EXPECT_EQ(inside.load(), 3);
}

// Workers carry the pool's worker name, cut to what a thread name holds.
TEST(ThreadPoolTest, WorkersAreNamedAfterThePool) {
  ThreadPool::Params params;
  params.worker_name = "named_pool_worker";
  ThreadPool pool(2, params);
  std::vector<std::string> names(2);
  Trigger done;
  for (int i = 0; i < 2; ++i) {
    pool.Add([&, i] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      names[i] = name;
      done.Invoke(1);
    });
  }
  done.Wait(2);
  EXPECT_EQ(names[0], "named_pool_work");
  EXPECT_EQ(names[1], "named_pool_work");
}

TEST(ThreadPoolTest, ExecuteOrAddRunsInlineOnlyOnAWorker) {
  ThreadPool pool(1);
  Trigger release;
  Trigger done;
  // On a worker: the inner closure has run when ExecuteOrAdd returns.
  std::atomic<bool> inline_ran{false};
  pool.Add([&] {
    bool ran = false;
    pool.ExecuteOrAdd([&ran] { ran = true; });
    inline_ran.store(ran);
    release.Wait(1);  // keep the only worker busy
    done.Invoke(1);
  });
  WaitUntil([&] { return inline_ran.load(); });

  // Outside the pool: queued behind the busy worker.
  std::atomic<bool> outside_ran{false};
  std::atomic<bool> outside_on_worker{false};
  pool.ExecuteOrAdd([&] {
    outside_on_worker.store(pool.IsWorkerThread(ThreadId::Self()));
    outside_ran.store(true);
    done.Invoke(1);
  });
  EXPECT_FALSE(outside_ran.load());
  release.Invoke(1);
  done.Wait(2);
  EXPECT_TRUE(outside_on_worker.load());
}

// A chain of closures, each calling ExecuteOrAdd for the next and holding
// a kilobyte of stack meanwhile, runs inline until the worker's stack depth
// reaches its threshold, then queues, and never overflows the stack the
// worker really has (part of a small stack is taken by thread-local storage).
class RecursionTest : public ::testing::Test {
 protected:
  static constexpr int kMaxLevels = 100000;

  void Step(int level) {
    volatile char pad[1024];
    pad[0] = static_cast<char>(level);
    const char* frame = static_cast<const char*>(__builtin_frame_address(0));
    if (level == 0) {
      base_frame_ = frame;
      usable_below_base_ = ThreadPool::UsableStackBytes(frame);
    }
    deepest_ = std::max<int64_t>(deepest_, base_frame_ - frame);
    if (first_queued_level_ >= 0) {
      done_.Invoke(1);
      return;
    }
    returned_[level].store(false);
    pool_.ExecuteOrAdd([this, level] {
      if (returned_[level].load()) {
        first_queued_level_ = level + 1;
      } else {
        ++inline_levels_;
      }
      if (level + 1 < kMaxLevels) Step(level + 1);
    });
    returned_[level].store(true);
    (void)pad[0];
  }

  ThreadPool pool_{1};
  std::vector<std::atomic<bool>> returned_ =
      std::vector<std::atomic<bool>>(kMaxLevels);
  const char* base_frame_ = nullptr;
  size_t usable_below_base_ = 0;
  int64_t deepest_ = 0;
  int inline_levels_ = 0;
  int first_queued_level_ = -1;
  Trigger done_;
};

TEST_F(RecursionTest, DeepRecursionStopsInliningAtTheThreshold) {
  pool_.Add([this] { Step(0); });
  done_.Wait(1);
  EXPECT_GT(inline_levels_, 10);
  EXPECT_EQ(first_queued_level_, inline_levels_ + 1);
  // It went most of the way down, and stayed within the stack.
  EXPECT_GT(static_cast<size_t>(deepest_), usable_below_base_ / 2);
  EXPECT_LT(static_cast<size_t>(deepest_), usable_below_base_);
}

TEST(ThreadPoolTest, BoundedQueueBlocksTheExtraAdd) {
  ThreadPool::Params params;
  params.max_queue_size = 2;
  ThreadPool pool(1, params);
  Trigger release;
  std::atomic<bool> busy{false};
  std::atomic<int> ran{0};
  pool.Add([&] {
    busy.store(true);
    release.Wait(1);
  });
  WaitUntil([&] { return busy.load(); });  // the worker took it: 0 queued

  pool.Add([&ran] { ran.fetch_add(1); });
  pool.Add([&ran] { ran.fetch_add(1); });
  EXPECT_FALSE(pool.QueueWork([&ran] { ran.fetch_add(1); }, false));

  std::atomic<bool> third_added{false};
  std::thread producer([&] {
    pool.Add([&ran] { ran.fetch_add(1); });
    third_added.store(true);
  });
  // Whatever the timing, the producer cannot get in before the worker
  // takes an item.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(third_added.load());
  release.Invoke(1);
  producer.join();
  WaitUntil([&] { return ran.load() == 3; });
  EXPECT_EQ(pool.QueueSize(), 0u);
}

TEST(ThreadPoolTest, TerminationRunsWhatWasQueuedAndJoinsEveryWorker) {
  auto pool = std::make_unique<ThreadPool>(2);
  Trigger release;
  std::vector<ThreadId> workers;
  std::atomic<int> blocked{0};
  std::mutex workers_mu;
  for (int i = 0; i < 2; ++i) {
    pool->Add([&] {
      {
        std::lock_guard<std::mutex> lock(workers_mu);
        workers.push_back(ThreadId::Self());
      }
      blocked.fetch_add(1);
      release.Wait(1);
    });
  }
  WaitUntil([&] { return blocked.load() == 2; });
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) pool->Add([&ran] { ran.fetch_add(1); });
  release.Invoke(2);
  pool->TerminateWorkers();
  EXPECT_EQ(ran.load(), 100);
  for (const ThreadId& id : workers) EXPECT_FALSE(pool->IsWorkerThread(id));
  pool.reset();  // a second termination does nothing
}

TEST(ThreadPoolTest, DestructionDropsClosuresQueuedAfterTermination) {
  std::atomic<int> ran{0};
  auto dropped = std::make_shared<int>(0);
  {
    ThreadPool pool(1);
    pool.TerminateWorkers();
    pool.Add([&ran, dropped] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(dropped.use_count(), 1);
}

// Every worker runs the start work once, before it takes work. The workers
// are inside it at the same time and leave it one by one, the last to come
// in first; the pool must keep the closure (and what it holds) until the
// last of them has left.
TEST(ThreadPoolTest, StartWorkRunsOncePerWorkerAndLivesUntilAllAreDone) {
  constexpr int kWorkers = 4;
  struct Probe {
    std::atomic<int> runs{0};
    std::atomic<int> inside{0};
    std::atomic<int> leave_turn{kWorkers - 1};
    std::atomic<bool> released_while_inside{false};
  };
  // Held by the start closure; notes whether a copy of it goes away while
  // a worker is still running the closure.
  struct Capture {
    ~Capture() {
      if (probe->inside.load() > 0) probe->released_while_inside.store(true);
    }
    std::shared_ptr<Probe> probe;
  };
  static thread_local bool started = false;
  auto probe = std::make_shared<Probe>();

  ThreadPool::Params params;
  params.automatic_worker_creation = false;
  params.common_start_work = [capture = Capture{probe}] {
    Probe* p = capture.probe.get();
    p->inside.fetch_add(1);
    const int me = p->runs.fetch_add(1);
    started = true;
    WaitUntil([p] { return p->runs.load() == kWorkers; });
    WaitUntil([p, me] { return p->leave_turn.load() == me; });
    // Give a closure released too early the time to go (it does not have
    // to for the test to pass).
    if (me != kWorkers - 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    capture.probe->inside.fetch_sub(1);
    capture.probe->leave_turn.fetch_sub(1);
  };
  ThreadPool pool(kWorkers, params);
  params.common_start_work = nullptr;  // the pool's copy is the last one
  pool.CreateWorkers();

  Trigger done;
  std::atomic<int> started_before_work{0};
  for (int i = 0; i < kWorkers * 4; ++i) {
    pool.Add([&] {
      if (started) started_before_work.fetch_add(1);
      done.Invoke(1);
    });
  }
  done.Wait(kWorkers * 4);
  EXPECT_EQ(started_before_work.load(), kWorkers * 4);
  EXPECT_EQ(pool.started_workers(), kWorkers);
  // Released once every worker has left it, and not before.
  WaitUntil([&probe] { return probe.use_count() == 1; });
  EXPECT_EQ(probe->runs.load(), kWorkers);
  EXPECT_FALSE(probe->released_while_inside.load());
}

TEST(ThreadPoolTest, StopWorkRunsOncePerWorker) {
  std::atomic<int> stops{0};
  ThreadPool::Params params;
  params.common_stop_work = [&stops] { stops.fetch_add(1); };
  { ThreadPool pool(3, params); }
  EXPECT_EQ(stops.load(), 3);
}

TEST(ThreadPoolDeathTest, RefusedStackSizesAreFatal) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  const int page_size = getpagesize();
  ThreadPool::Params params;
  params.automatic_worker_creation = false;

  params.stack_bytes = 16383;
  EXPECT_DEATH(ThreadPool(1, params), "16384 <= stack_bytes_");
  params.stack_bytes = 16384 + page_size / 2;
  EXPECT_DEATH(ThreadPool(1, params), "stack_bytes_ % getpagesize\\(\\) == 0");
  EXPECT_DEATH(ThreadPool(0), "worker_count_ > 0");
}

// The highest number of mappings this process may have.
int MaxMapCount() {
  FILE* file = fopen("/proc/sys/vm/max_map_count", "r");
  int count = 65530;
  if (file != nullptr) {
    if (fscanf(file, "%d", &count) != 1) count = 65530;
    fclose(file);
  }
  return count;
}

// What the system refuses a pool fails Create with the refusal and its
// cause; the workers that had started are stopped and joined before it
// returns, and no pool is handed out.
TEST(ThreadPoolTest, RefusalsFailCreateAndStopTheWorkersStarted) {
  ScopedFlag set_stack(&FLAGS_threadpool_set_stack_attr, true);
  const struct {
    const char* label;
    int workers;
    int stack_bytes;     // 0: the default
    int starts_allowed;  // -1: no limit
    bool skip_under_sanitizers;
    const char* error_start;
    int started;
  } kCases[] = {
      {"first thread refused", 3, 0, 0, false,
       "[kUnknownError]: unable to start a thread: Resource temporarily "
       "unavailable",
       0},
      {"third of four threads refused", 4, 0, 2, false,
       "[kUnknownError]: unable to start a thread: Resource temporarily "
       "unavailable",
       2},
      // The thread-local storage of this process does not fit 16 KiB.
      {"stack too small", 2, 16384, -1, false,
       "[kUnknownError]: unable to start a thread: a worker stack of 16384 "
       "bytes is too small",
       0},
      // 2^61 bytes: more than any address space. The sanitizers' allocators
      // end the process on such a size instead of failing it.
      {"stack block refused", (1 << 30) - 1, 1 << 30, -1, true,
       "[kUnknownError]: unable to reserve ", 0},
      // Each guard page is a mapping of its own.
      {"guard pages refused", MaxMapCount() / 2 + 1000, 16384, -1, false,
       "[kUnknownError]: unable to protect a guard page of thread stacks: "
       "Cannot allocate memory",
       0},
  };
  const auto starts = std::make_shared<RefusalBudget>();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (c.skip_under_sanitizers) continue;
#endif
    std::atomic<int> stops{0};
    ThreadPool::Params params;
    if (c.stack_bytes != 0) params.stack_bytes = c.stack_bytes;
    params.common_stop_work = [&stops] { stops.fetch_add(1); };
    params.thread_starts = starts;
    std::unique_ptr<ScopedRefusalLimit> limit;
    if (c.starts_allowed >= 0) {
      limit = std::make_unique<ScopedRefusalLimit>(starts, c.starts_allowed);
    }
    ThreadPool::Ptr pool;
    const plugins::Error error = ThreadPool::Create(c.workers, params, &pool);
    EXPECT_EQ(error.ToString().rfind(c.error_start, 0), 0u) << error.ToString();
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(stops.load(), c.started);
    if (limit != nullptr) {
      EXPECT_EQ(limit->refused(), 1);
    }
  }
  // Nothing is left refused.
  ThreadPool::Params params;
  params.thread_starts = starts;
  ThreadPool::Ptr pool;
  ASSERT_TRUE(ThreadPool::Create(2, params, &pool).Ok());
  Trigger done;
  pool->Add([&done] { done.Invoke(1); });
  done.Wait(1);
}

TEST(ThreadPoolTest, SmallStackRunsOnDefaultStacksWithoutStackAttr) {
  ScopedFlag set_stack(&FLAGS_threadpool_set_stack_attr, false);
  ThreadPool::Params params;
  params.stack_bytes = 16384;
  ThreadPool pool(2, params);
  Trigger done;
  pool.Add([&done] { done.Invoke(1); });
  done.Wait(1);
}

}  // namespace
}  // namespace thread
}  // namespace talvenor
