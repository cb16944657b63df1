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
  // Read between two exact readings, so that the time this thread may be
  // kept off the processor between the reads does not count.
  const int64_t before = MonotonicTime::NowUsecs();
  const int64_t approx = MonotonicTime::ApproxNowUsecs();
  const int64_t after = MonotonicTime::NowUsecs();
  // The coarse clock lags by at most a few timer ticks.
  EXPECT_LE(approx, after);
  EXPECT_LT(before - approx, 100000);
}

}  // namespace
}  // namespace talvenor
