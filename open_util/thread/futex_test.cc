/*
 * Checks the futex wrappers: a wait on a word that already differs returns at once, WakeAll frees
 * every sleeper once the word changes, and SpinUntil stops early on true or gives up after its
 * bounded rounds.
 */
#include "open_util/thread/futex.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace talvenor {
namespace thread {
namespace {

TEST(FutexTest, WaitReturnsAtOnceWhenWordDiffers) {
  int32_t word = 1;
  Futex::Wait(&word, 0);     // would sleep for ever if it compared wrongly
  Futex::WakeSingle(&word);  // nobody sleeps: harmless
}

TEST(FutexTest, WakeAllReleasesEverySleeper) {
  int32_t word = 0;
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 3; ++i) {
    sleepers.emplace_back([&word] {
      while (Atomic::Load(&word) == 0) Futex::Wait(&word, 0);
    });
  }
  // Storing before waking means a sleeper that missed the wake still reads 1 and leaves its loop.
  Atomic::Store(&word, 1);
  Futex::WakeAll(&word);
  for (std::thread& t : sleepers) t.join();
}

TEST(FutexTest, SpinUntilIsBounded) {
  int calls = 0;
  EXPECT_FALSE(Futex::SpinUntil([&calls] {
    ++calls;
    return false;
  }));
  // One call per round, plus the final check after the loop.
  EXPECT_EQ(calls, Futex::kMaxSpinRounds + 1);

  calls = 0;
  EXPECT_TRUE(Futex::SpinUntil([&calls] { return ++calls == 3; }));
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace thread
}  // namespace talvenor
