#include "open_util/base/sliding_window_stat.h"

#include "gtest/gtest.h"

namespace talvenor {
namespace {

constexpr int64_t kWindow = 1000000;  // 1 s in 10 intervals of 100 ms.

TEST(SlidingWindowStatTest, EmptyIsZero) {
  SlidingWindowStat stat(kWindow, 10);
  EXPECT_EQ(stat.Get(0), 0);
  EXPECT_EQ(stat.Get(5000000), 0);
}

TEST(SlidingWindowStatTest, ValuesLandInTheirIntervals) {
  SlidingWindowStat stat(kWindow, 10);
  stat.AddValue(5, 250000);  // Interval [200000, 300000).
  stat.AddValue(7, 299999);  // Same interval.
  stat.AddValue(1, 900000);  // Newest interval.
  // The window ending at the newest interval's last microsecond covers all.
  EXPECT_EQ(stat.Get(999999), 13);
  // A value older than everything kept is dropped, after enough evictions.
  for (int64_t t = 1000000; t <= 2000000; t += 100000) stat.AddValue(1, t);
  stat.AddValue(100, 250000);
  EXPECT_EQ(stat.Get(2099999), 10);
}

TEST(SlidingWindowStatTest, OutOfOrderValueInsertedInPlace) {
  SlidingWindowStat stat(kWindow, 10);
  stat.AddValue(1, 900000);
  stat.AddValue(2, 500000);  // Older than the newest, newer than the zeros.
  stat.AddValue(4, 500001);
  EXPECT_EQ(stat.Get(999999), 7);
}

TEST(SlidingWindowStatTest, AddTimeValueSpreadsHalfIntervals) {
  SlidingWindowStat stat(kWindow, 10);
  // 50000 at 930000, 50000 at 980000, 20000 at 1000000.
  stat.AddTimeValue(120000, 1000000);
  EXPECT_EQ(stat.Get(999999), 100000);
  EXPECT_EQ(stat.Get(1099999), 120000);
  SlidingWindowStat none(kWindow, 10);
  none.AddTimeValue(0, 1000000);
  none.AddTimeValue(-5, 1000000);
  EXPECT_EQ(none.Get(999999), 0);
}

TEST(SlidingWindowStatTest, PartialIntervalsCountProRataRoundedUp) {
  struct Case {
    int64_t time;
    int64_t expected;
  };
  SlidingWindowStat stat(kWindow, 10);
  for (int64_t start = 0; start < kWindow; start += 100000)
    stat.AddValue(10, start);
  const Case cases[] = {
      {999999, 100},   // Exactly the kept intervals.
      {949999, 95},    // Right edge cuts the newest interval in half.
      {1049999, 95},   // Past the newest: the left edge cuts the oldest.
      {1000001, 100},  // Two microseconds past: ceil of 99.99998.
      {5000000, 0},    // Far past every interval.
  };
  for (const Case& c : cases) EXPECT_EQ(stat.Get(c.time), c.expected) << c.time;
}

TEST(SlidingWindowStatTest, WindowInsideOneInterval) {
  // Window 100 us, one interval of 100 us: the window always lies within
  // (or at the edge of) the single interval.
  SlidingWindowStat stat(100, 1);
  stat.AddValue(10, 250);  // Interval [200, 300).
  EXPECT_EQ(stat.Get(299), 10);
  EXPECT_EQ(stat.Get(249), 5);  // Covers [200, 249]: 50 of 100.
  EXPECT_EQ(stat.Get(250), 6);  // 51 of 100, rounded up.
  EXPECT_EQ(stat.Get(300), 10);
}

}  // namespace
}  // namespace talvenor
