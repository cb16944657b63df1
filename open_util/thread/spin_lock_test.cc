#include "open_util/thread/spin_lock.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "open_util/thread/trigger.h"
#include "open_util/thread/wait_until_for_test.h"

namespace talvenor {
namespace thread {
namespace {

TEST(SpinLockTest, TryAcquireTable) {
  enum class Held { kFree, kShared, kExclusive };
  struct Case {
    Held held;
    bool try_exclusive;
    bool try_shared;
  };
  const Case cases[] = {
      {Held::kFree, true, true},
      {Held::kShared, false, true},
      {Held::kExclusive, false, false},
  };
  for (const Case& c : cases) {
    for (const bool exclusive : {true, false}) {
      SpinLock sl("try");
      if (c.held == Held::kShared) sl.SharedAcquire();
      if (c.held == Held::kExclusive) sl.ExclusiveAcquire();
      const bool got = sl.TryAcquire(exclusive);
      EXPECT_EQ(got, exclusive ? c.try_exclusive : c.try_shared)
          << static_cast<int>(c.held) << " " << exclusive;
      if (got) sl.Release();
      if (c.held != Held::kFree) sl.Release();
      EXPECT_FALSE(sl.IsAcquired());
    }
  }
}

TEST(SpinLockTest, EachReaderReleaseLowersTheCount) {
  SpinLock sl("readers");
  for (int i = 0; i < 3; ++i) sl.SharedAcquire();
  bool exclusive = true;
  EXPECT_TRUE(sl.IsAcquired(&exclusive));
  EXPECT_FALSE(exclusive);
  sl.Release();
  EXPECT_FALSE(sl.TryUpgrade());  // two readers left
  sl.Release();
  EXPECT_TRUE(sl.IsAcquired());
  EXPECT_FALSE(sl.TryExclusiveAcquire());
  sl.Release();
  EXPECT_FALSE(sl.IsAcquired());
  EXPECT_TRUE(sl.TryExclusiveAcquire());
  sl.Release();
}

TEST(SpinLockTest, TryUpgradeTable) {
  struct Case {
    int readers;  // shared holds before the upgrade; 0 = held exclusively
    bool upgraded;
  };
  const Case cases[] = {{1, true}, {2, false}, {3, false}, {0, false}};
  for (const Case& c : cases) {
    SpinLock sl("upgrade");
    if (c.readers == 0) sl.ExclusiveAcquire();
    for (int i = 0; i < c.readers; ++i) sl.SharedAcquire();
    EXPECT_EQ(sl.TryUpgrade(), c.upgraded) << c.readers;
    bool exclusive = false;
    EXPECT_TRUE(sl.IsAcquired(&exclusive));
    EXPECT_EQ(exclusive, c.upgraded || c.readers == 0) << c.readers;
    for (int i = 0; i < std::max(1, c.readers); ++i) sl.Release();
    EXPECT_FALSE(sl.IsAcquired());
  }
}

TEST(SpinLockTest, DowngradeLetsReadersIn) {
  SpinLock sl("downgrade");
  sl.ExclusiveAcquire();
  EXPECT_FALSE(sl.TrySharedAcquire());
  sl.Downgrade();
  bool exclusive = true;
  EXPECT_TRUE(sl.IsAcquired(&exclusive));
  EXPECT_FALSE(exclusive);
  EXPECT_TRUE(sl.TrySharedAcquire());
  EXPECT_FALSE(sl.TryExclusiveAcquire());
  sl.Release();
  sl.Release();
  EXPECT_FALSE(sl.IsAcquired());
}

TEST(SpinLockTest, DestroyingAHeldLockIsFatal) {
  EXPECT_DEATH(
      {
        SpinLock sl("held");
        sl.SharedAcquire();
      },
      "Check failed: !value_ ");
}

// Three readers hold the lock while a writer waits. Every reader release
// wakes the writer, which must go back to sleep until the last one leaves.
TEST(SpinLockTest, WriterBehindReadersIsGrantedWhenTheLastLeaves) {
  for (int round = 0; round < 20; ++round) {
    SpinLock sl("writer");
    for (int i = 0; i < 3; ++i) sl.SharedAcquire();
    std::atomic<bool> writer_in{false};
    std::thread writer([&] {
      sl.ExclusiveAcquire();
      writer_in = true;
      sl.Release();
    });
    for (int i = 0; i < 2; ++i) {
      std::this_thread::yield();
      sl.Release();
      EXPECT_FALSE(writer_in);
    }
    sl.Release();
    writer.join();
    EXPECT_TRUE(writer_in);
  }
}

// Readers asleep behind a writer are all woken by its release: each one
// keeps its hold until all three hold the lock together, which a single
// wake-up could not achieve.
TEST(SpinLockTest, ReleaseWakesAllSleepingReaders) {
  SpinLock sl("sleeping readers");
  sl.ExclusiveAcquire();
  std::atomic<int> holding{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      sl.SharedAcquire();
      ++holding;
      WaitUntil([&] { return holding == 3; });
      sl.Release();
    });
  }
  std::this_thread::yield();
  sl.Release();
  for (std::thread& t : readers) t.join();
  EXPECT_FALSE(sl.IsAcquired());
}

// Writers keep two plain counters equal under the exclusive hold; readers
// check them under the shared hold, some upgrading to write. Occupancy
// counters check that a writer is always alone.
TEST(SpinLockTest, ReadersAndWritersExcludeEachOtherUnderStress) {
  constexpr int kWriters = 2;
  constexpr int kReaders = 4;
  constexpr int kRounds = 5000;
  SpinLock sl("stress");
  int64_t a = 0;
  int64_t b = 0;
  std::atomic<int> writers_inside{0};
  std::atomic<int> readers_inside{0};
  std::atomic<int> violations{0};
  int64_t upgraded_writes = 0;

  auto write = [&](int64_t* extra) {
    if (++writers_inside != 1 || readers_inside != 0) ++violations;
    ++a;
    ++b;
    if (extra != nullptr) ++*extra;
    --writers_inside;
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ScopedSpinLocker locker(&sl, /*is_exclusive=*/true);
        write(nullptr);
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < kRounds; ++i) {
        sl.SharedAcquire();
        ++readers_inside;
        if (writers_inside != 0 || a != b) ++violations;
        --readers_inside;
        if ((i + r) % 16 == 0 && sl.TryUpgrade()) {
          write(&upgraded_writes);
        }
        sl.Release();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(violations, 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, kWriters * kRounds + upgraded_writes);
  EXPECT_FALSE(sl.IsAcquired());
}

TEST(ScopedSpinLockerTest, ReleasesOnScopeExitUnlessReleased) {
  SpinLock sl("scoped");
  {
    ScopedSpinLocker locker(&sl, /*is_exclusive=*/false);
    EXPECT_TRUE(locker.acquired());
    EXPECT_FALSE(locker.exclusive());
    EXPECT_FALSE(sl.TryExclusiveAcquire());
  }
  EXPECT_FALSE(sl.IsAcquired());

  sl.ExclusiveAcquire();
  {
    ScopedSpinLocker locker(&sl, /*is_exclusive=*/true,
                            /*already_acquired=*/true);
    EXPECT_EQ(locker.sl(), &sl);
    locker.Release();
    EXPECT_FALSE(sl.IsAcquired());
    locker.Acquire(/*is_exclusive=*/false);
    EXPECT_TRUE(locker.TryUpgrade());  // the sole reader upgrades in place
    locker.Downgrade();
    EXPECT_TRUE(sl.TrySharedAcquire());
    sl.Release();
  }
  EXPECT_FALSE(sl.IsAcquired());

  {
    ScopedSpinLocker locker = sl.GetScopedLocker(/*is_exclusive=*/true);
    EXPECT_TRUE(sl.IsAcquired());
    sl.Release();
    locker.set_acquired(false);
  }
  EXPECT_FALSE(sl.IsAcquired());
}

// Whether the upgrade is atomic depends on whether the other reader has
// left yet; either way the holder ends up alone and exclusive.
TEST(ScopedSpinLockerTest, TryUpgradeAlwaysEndsExclusive) {
  for (int round = 0; round < 100; ++round) {
    SpinLock sl("upgrade");
    Trigger reader_in;
    std::thread other([&] {
      sl.SharedAcquire();
      reader_in.Invoke(1);
      std::this_thread::yield();
      sl.Release();
    });
    ScopedSpinLocker locker(&sl, /*is_exclusive=*/false);
    reader_in.Wait(1);
    locker.TryUpgrade();
    EXPECT_TRUE(locker.exclusive());
    bool exclusive = false;
    EXPECT_TRUE(sl.IsAcquired(&exclusive));
    EXPECT_TRUE(exclusive);
    other.join();
  }
}

}  // namespace
}  // namespace thread
}  // namespace talvenor
