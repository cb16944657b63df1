#include "open_util/thread/atomic.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace talvenor {
namespace thread {
namespace {

TEST(AtomicTest, CompareAndSwapReturnsValueFound) {
  struct Case {
    int32_t initial;
    int32_t expected_old;
    int32_t new_value;
    int32_t after;
  };
  const Case cases[] = {
      {0, 0, -1, -1},  // matches: swapped
      {5, 0, -1, 5},   // differs: untouched
      {-1, -1, 0, 0},
  };
  for (const Case& c : cases) {
    int32_t word = c.initial;
    EXPECT_EQ(Atomic::CompareAndSwap(&word, c.expected_old, c.new_value),
              c.initial);
    EXPECT_EQ(word, c.after);
  }
}

TEST(AtomicTest, IncrementReturnsNewValueAndLosesNoUpdate) {
  int32_t word = 0;
  EXPECT_EQ(Atomic::Increment(&word, 3), 3);
  EXPECT_EQ(Atomic::Increment(&word, -4), -1);

  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  word = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&word] {
      for (int i = 0; i < kRounds; ++i) Atomic::Increment(&word, 1);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Atomic::Load(&word), kThreads * kRounds);
}

}  // namespace
}  // namespace thread
}  // namespace talvenor
