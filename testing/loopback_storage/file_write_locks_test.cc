#include "testing/loopback_storage/file_write_locks.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace talvenor {
namespace loopback_storage {
namespace {

struct stat FileStat(dev_t device, ino_t inode) {
  struct stat st = {};
  st.st_dev = device;
  st.st_ino = inode;
  return st;
}

// Threads holding one file's lock never overlap; the table forgets the
// file once nobody holds or waits for it.
TEST(FileWriteLocksTest, OneFilesWritersTakeTurns) {
  FileWriteLocks locks;
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        FileWriteLocks::Hold hold(&locks, FileStat(1, 42));
        const int now = ++inside;
        int most = most_inside.load();
        while (now > most && !most_inside.compare_exchange_weak(most, now)) {
        }
        --inside;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_EQ(locks.num_files(), 0);
}

// A file's lock keeps no other file waiting: the same inode number on
// another device is another file.
TEST(FileWriteLocksTest, OtherFilesDoNotWait) {
  FileWriteLocks locks;
  FileWriteLocks::Hold held(&locks, FileStat(1, 42));
  std::atomic<int> done{0};
  std::thread other_inode([&] {
    FileWriteLocks::Hold hold(&locks, FileStat(1, 43));
    ++done;
  });
  std::thread other_device([&] {
    FileWriteLocks::Hold hold(&locks, FileStat(2, 42));
    ++done;
  });
  other_inode.join();
  other_device.join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(locks.num_files(), 1);
}

// A writer of a held file waits until the holder lets go.
TEST(FileWriteLocksTest, AWriterWaitsForTheHolder) {
  FileWriteLocks locks;
  std::atomic<bool> got{false};
  std::thread waiter;
  {
    FileWriteLocks::Hold held(&locks, FileStat(1, 42));
    waiter = std::thread([&] {
      FileWriteLocks::Hold hold(&locks, FileStat(1, 42));
      got = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());
  }
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(locks.num_files(), 0);
}

}  // namespace
}  // namespace loopback_storage
}  // namespace talvenor
