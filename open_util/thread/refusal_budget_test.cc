#include "open_util/thread/refusal_budget.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace talvenor {
namespace thread {
namespace {

// Without a limit every attempt goes through; with one, exactly the
// allowed attempts do, however many threads try at once, and the rest are
// counted as refused; once lifted, every attempt goes through again.
TEST(RefusalBudgetTest, LetsExactlyTheAllowedAttemptsThrough) {
  RefusalBudget budget;
  EXPECT_FALSE(budget.Refuses());
  constexpr int kThreads = 8;
  constexpr int kAttempts = 100;
  for (const int allowed : {0, 3, 250}) {
    SCOPED_TRACE(allowed);
    budget.Limit(allowed);
    std::atomic<int> through{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kAttempts; ++i) {
          if (!budget.Refuses()) ++through;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(through.load(), allowed);
    EXPECT_EQ(budget.refused(), kThreads * kAttempts - allowed);
    budget.Lift();
    EXPECT_FALSE(budget.Refuses());
  }
}

TEST(RefusalBudgetDeathTest, LimitsDoNotNest) {
  RefusalBudget budget;
  budget.Limit(1);
  EXPECT_DEATH(budget.Limit(1), "limits do not nest");
}

}  // namespace
}  // namespace thread
}  // namespace talvenor
