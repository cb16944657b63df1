#include "open_util/thread/thread_memory.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "open_util/base/forked_child_for_test.h"

namespace talvenor {
namespace thread {
namespace {

// Children forked while other threads prepare their thread-local data
// each prepare their own at once: every child ends, none waits for a lock
// of the C library that a thread it does not have held at the fork.
TEST(ThreadMemoryTest, ChildrenForkedDuringPreparationsPrepareTheirOwn) {
  if (kForkWhileThreadsAllocate != nullptr) {
    GTEST_SKIP() << kForkWhileThreadsAllocate;
  }
  constexpr int kThreads = 3;
  constexpr int kChildren = 200;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&stop] {
      while (!stop.load()) PrepareThreadLocalStorage();
    });
  }
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(
        ForkChild([] { return PrepareThreadLocalStorage(); },
                  ChildExit::kImmediate));
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(WaitForChildren(children), std::vector<std::string>(kChildren, "exited 0"));
}

}  // namespace
}  // namespace thread
}  // namespace talvenor
