/*
 * Checks that ScopedRunner runs its closure at most once: after an explicit Run or on destruction,
 * never for a closure dropped by Reset, never for an empty runner, and that a closure may install
 * a new closure in its own runner.
 */
#include "open_util/base/scoped_runner.h"

#include "gtest/gtest.h"

namespace talvenor {
namespace {

TEST(ScopedRunnerTest, RunsOnceOnRunOrDestruction) {
  int runs = 0;
  {
    ScopedRunner runner([&runs] { ++runs; });
    EXPECT_FALSE(runner.IsEmpty());
    runner.Run();
    EXPECT_TRUE(runner.IsEmpty());
    // The first Run emptied the runner, so this call and the destructor run nothing, and runs
    // stays 1.
    runner.Run();
  }
  EXPECT_EQ(runs, 1);
  {
    ScopedRunner runner([&runs] { ++runs; });
  }
  EXPECT_EQ(runs, 2);
}

TEST(ScopedRunnerTest, ResetDropsOldClosure) {
  int old_runs = 0;
  int new_runs = 0;
  {
    ScopedRunner runner([&old_runs] { ++old_runs; });
    runner.Reset([&new_runs] { ++new_runs; });
  }
  EXPECT_EQ(old_runs, 0);
  EXPECT_EQ(new_runs, 1);
  ScopedRunner empty;
  EXPECT_TRUE(empty.IsEmpty());
  empty.Run();
}

TEST(ScopedRunnerTest, ClosureMayResetItsRunner) {
  int runs = 0;
  ScopedRunner runner;
  runner.Reset([&] {
    ++runs;
    // Run has moved the closure out before calling it, so this Reset installs a new closure, which
    // only the next Run executes: 1, then 1 + 10 = 11.
    runner.Reset([&runs] { runs += 10; });
  });
  runner.Run();
  EXPECT_EQ(runs, 1);
  runner.Run();
  EXPECT_EQ(runs, 11);
}

}  // namespace
}  // namespace talvenor
