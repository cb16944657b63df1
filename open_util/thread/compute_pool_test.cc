#include "open_util/thread/compute_pool.h"

#include <atomic>
#include <string>

#include "gflags/gflags.h"
#include "gtest/gtest.h"
#include "open_util/base/machine_info.h"
#include "open_util/thread/thread_id.h"
#include "open_util/thread/trigger.h"

namespace talvenor {
namespace thread {
namespace {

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
  std::shared_ptr<ClosureRunner> pool = ComputePool();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(ComputePool(), pool);
  EXPECT_EQ(pool->MaxConcurrency().first,
            ComputePoolSize(FLAGS_compute_pool_threads,
                            MachineInfo::NumCPUCores()));
  EXPECT_FALSE(pool->IsWorkerThread(ThreadId::Self()));

  constexpr int kClosures = 200;
  std::atomic<int> on_worker{0};
  Trigger done;
  for (int i = 0; i < kClosures; ++i) {
    pool->Add([&]() {
      if (pool->IsWorkerThread(ThreadId::Self())) ++on_worker;
      done.Invoke(1);
    });
  }
  done.Wait(kClosures);
  EXPECT_EQ(on_worker.load(), kClosures);
}

}  // namespace
}  // namespace thread
}  // namespace talvenor
