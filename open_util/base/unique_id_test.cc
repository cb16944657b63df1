#include "open_util/base/unique_id.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace talvenor {
namespace {

// Many threads draw at once, as the sessions of one host do when their
// creates go out in the same microsecond: no value is handed out twice.
TEST(UniqueIdTest, ThreadsDrawingAtOnceNeverRepeat) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 20000;
  std::vector<std::vector<uint64_t>> drawn(kThreads);
  std::vector<std::vector<int64_t>> positive(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        drawn[t].push_back(NewUniqueId());
        positive[t].push_back(NewPositiveUniqueId());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<uint64_t> all;
  for (const auto& ids : drawn) all.insert(all.end(), ids.begin(), ids.end());
  for (const auto& ids : positive) {
    for (const int64_t id : ids) {
      ASSERT_GT(id, 0);
      all.push_back(static_cast<uint64_t>(id));
    }
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), size_t{2} * kThreads * kPerThread);
}

// A forked child shares its parent's memory, counter included; it draws a
// key of its own, so its ids are not the ones its parent hands out next.
TEST(UniqueIdTest, ForkedChildDrawsOtherIds) {
  NewUniqueId();  // the parent's key is drawn
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  constexpr int kCount = 1000;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    for (int i = 0; i < kCount; ++i) {
      const uint64_t id = NewUniqueId();
      if (write(fds[1], &id, sizeof(id)) != sizeof(id)) _exit(1);
    }
    _exit(0);
  }
  close(fds[1]);
  std::vector<uint64_t> ids;
  for (int i = 0; i < kCount; ++i) ids.push_back(NewUniqueId());
  uint64_t id = 0;
  int received = 0;
  while (read(fds[0], &id, sizeof(id)) == sizeof(id)) {
    ids.push_back(id);
    ++received;
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(received, kCount);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

}  // namespace
}  // namespace talvenor
