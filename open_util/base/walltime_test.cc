#include "open_util/base/walltime.h"

#include <time.h>

#include "gtest/gtest.h"

namespace talvenor {
namespace {

TEST(WallTimeTest, SecondsAndMicrosecondsAgree) {
  const int64_t before = time(nullptr);
  const int64_t usecs = WallTime::NowUsecs();
  const int64_t secs = WallTime::NowSecs();
  EXPECT_GE(usecs / 1000000, before);
  // time(2) reads the kernel's coarse clock, which lags CLOCK_REALTIME by
  // up to a scheduler tick: just after a second begins it may still give
  // the one before.
  EXPECT_LE(usecs / 1000000, secs + 1);
  EXPECT_GE(usecs / 1000000, secs - 1);
  EXPECT_GT(secs, 1700000000);  // Sanity: after 2023.
}

}  // namespace
}  // namespace talvenor
