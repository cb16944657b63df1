#include "open_util/base/fork_safe_log.h"

#include <string>

#include "gtest/gtest.h"
#include "open_util/base/forked_child_for_test.h"

namespace talvenor {
namespace {

// In this process a line is made as LOG makes it; in a forked child (and
// its own children) none is, and nothing of it is evaluated, so no time is
// taken for it.
TEST(ForkSafeLogTest, ForkedChildMakesNoLine) {
  int evaluated = 0;
  const auto count = [&evaluated] { return ++evaluated; };
  FORK_SAFE_LOG(INFO) << "made in the parent " << count();
  EXPECT_FALSE(InForkedChild());
  EXPECT_EQ(evaluated, 1);

  const pid_t child = ForkChild(
      [&] {
        const int before = evaluated;
        FORK_SAFE_LOG(WARNING) << "never made " << count();
        FORK_SAFE_PLOG(ERROR) << "never made " << count();
        if (!InForkedChild() || evaluated != before) return 1;
        const pid_t grandchild = ForkChild(
            [] { return InForkedChild() ? 0 : 1; }, ChildExit::kImmediate);
        return WaitForChild(grandchild, std::chrono::steady_clock::now() +
                                            kChildBound) == "exited 0"
                   ? 0
                   : 1;
      },
      ChildExit::kImmediate);
  EXPECT_EQ(WaitForChild(child, std::chrono::steady_clock::now() + kChildBound),
            "exited 0");
  EXPECT_FALSE(InForkedChild());
}

}  // namespace
}  // namespace talvenor
