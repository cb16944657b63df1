#include "open_util/base/monotonic_time.h"

#include <unistd.h>

#include "gtest/gtest.h"

namespace talvenor {
namespace {

TEST(MonotonicTimeTest, NeverGoesBackAndCoarseIsClose) {
  int64_t last = MonotonicTime::NowUsecs();
  for (int i = 0; i < 1000; ++i) {
    const int64_t now = MonotonicTime::NowUsecs();
    ASSERT_GE(now, last);
    last = now;
  }
  usleep(1000);
  const int64_t approx = MonotonicTime::ApproxNowUsecs();
  const int64_t exact = MonotonicTime::NowUsecs();
  // The coarse clock lags by at most a few timer ticks.
  EXPECT_LE(approx, exact);
  EXPECT_LT(exact - approx, 100000);
}

}  // namespace
}  // namespace talvenor
