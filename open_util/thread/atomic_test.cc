/*
 * Tests the atomic wrappers. Compare-and-swap returns the value it found and writes only on a
 * match. Increment returns the new value and loses no updates across threads. The 16-byte swap
 * changes both halves at once under contention.
 */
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
  // For example, {5, 0, -1, 5}: the word holds 5, not the expected 0, so the call returns 5 and
  // leaves the word at 5.
  const Case cases[] = {
      {0, 0, -1, -1},  // matches: swapped
      {5, 0, -1, 5},   // differs: untouched
      {-1, -1, 0, 0},
  };
  for (const Case& c : cases) {
    int32_t word = c.initial;
    // The result equals the initial value whether or not the swap happened.
    EXPECT_EQ(Atomic::CompareAndSwap(&word, c.expected_old, c.new_value),
              c.initial);
    EXPECT_EQ(word, c.after);
  }
}

TEST(AtomicTest, IncrementReturnsNewValueAndLosesNoUpdate) {
  int32_t word = 0;
  EXPECT_EQ(Atomic::Increment(&word, 3), 3);
  // 3 + (-4) gives -1, the new value, not the old 3.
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
  // Four threads doing 20000 increments each give 80000 only if no update is lost.
  EXPECT_EQ(Atomic::Load(&word), kThreads * kRounds);
}

// Four threads bump both halves of one 16-byte word together; a torn read
// or a lost swap would leave the halves unequal or the count short.
TEST(AtomicTest, CompareAndSwap128UpdatesBothHalvesAtOnce) {
  // Stops here on a processor without cx16, where the 16-byte operations cannot be used.
  ASSERT_TRUE(Atomic::HasCompareAndSwap128());
  using U128 = unsigned __int128;
  const auto pack = [](uint64_t hi, uint64_t lo) {
    return (static_cast<U128>(hi) << 64) | lo;
  };
  // CompareAndSwap128 requires 16-byte alignment.
  alignas(16) U128 word = pack(1, 2);
  EXPECT_EQ(Atomic::CompareAndSwap128(&word, pack(0, 2), pack(5, 5)),
            pack(1, 2));  // differs in the high half: untouched
  EXPECT_EQ(word, pack(1, 2));
  EXPECT_TRUE(Atomic::BoolCompareAndSwap128(&word, pack(1, 2), pack(0, 0)));
  // After the successful swap the word is 0, and Load128 reads it by swapping 0 for 0.
  EXPECT_EQ(Atomic::Load128(&word), 0u);

  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        U128 seen = Atomic::Load128(&word);
        // On a failed swap, the value returned becomes the next expectation, so no separate load
        // is needed.
        for (;;) {
          const uint64_t n = static_cast<uint64_t>(seen);
          // Every swap writes n+1 into both halves, so a read that mixed two states would show
          // unequal halves.
          EXPECT_EQ(static_cast<uint64_t>(seen >> 64), n);
          const U128 found =
              Atomic::CompareAndSwap128(&word, seen, pack(n + 1, n + 1));
          if (found == seen) break;
          seen = found;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Each half ends at 4 × 20000 = 80000.
  EXPECT_EQ(word, pack(kThreads * kRounds, kThreads * kRounds));
}

}  // namespace
}  // namespace thread
}  // namespace talvenor
