/*
 * Tests ThreadId's equality and hash, the kernel thread-id listing and the thread-group id lookup.
 * The listing test keeps two helper threads parked so that their ids must appear in the list.
 * Parsing is tested on text in memory: ParseText opens the text as a read-only stream and hands it
 * to ParseStatus, so the file is never read.
 */
#include "open_util/thread/thread_id.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>

#include "gtest/gtest.h"
#include "open_util/thread/trigger.h"

namespace talvenor {
namespace thread {
namespace {

TEST(ThreadIdTest, SelfIsStableOnAThreadAndDistinctAcrossThreads) {
  const ThreadId a = ThreadId::Self();
  const ThreadId b = ThreadId::Self();
  EXPECT_EQ(a, b);
  EXPECT_EQ(ThreadIdHash()(a), ThreadIdHash()(b));
  EXPECT_EQ(ThreadIdHash()(a), static_cast<size_t>(a.native_handle()));

  ThreadId other = a;
  // The main thread is still alive when the helper records itself, so their handles must differ.
  std::thread([&other] { other = ThreadId::Self(); }).join();
  EXPECT_NE(a, other);

  // a and b are equal, so the set keeps only two entries.
  std::unordered_set<ThreadId, ThreadIdHash> set = {a, b, other};
  EXPECT_EQ(set.size(), 2u);
}

// Two extra threads stay alive while the list is taken. The process may
// hold more threads than ours (sanitizer helpers), so only inclusion and a
// lower bound are checked.
TEST(ThreadIdTest, KernelValListHoldsEveryLiveThread) {
  Trigger started;
  Trigger finish;
  pid_t tids[2] = {0, 0};
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      tids[i] = ThreadId::KernelVal();
      started.Invoke(1);
      finish.Wait(1);
    });
  }
  // The list is taken only after both threads have recorded their ids, and before finish releases
  // them, so both are alive in it.
  started.Wait(2);
  const std::vector<int> list = ThreadId::KernelValList();
  finish.Invoke(2);
  for (std::thread& t : threads) t.join();

  EXPECT_GE(list.size(), 3u);
  for (const pid_t tid : {ThreadId::KernelVal(), tids[0], tids[1]}) {
    EXPECT_NE(std::find(list.begin(), list.end(), tid), list.end()) << tid;
  }
  EXPECT_EQ(ThreadId::KernelVal(), getpid());  // the main thread
}

TEST(ThreadGroupIdTest, IsTheProcessIdOnEveryThread) {
  EXPECT_EQ(ThreadGroupId::Get(), getpid());
  pid_t on_other_thread = 0;
  std::thread([&] { on_other_thread = ThreadGroupId::Get(); }).join();
  EXPECT_EQ(on_other_thread, getpid());
}

pid_t ParseText(const std::string& text) {
  // The size excludes the terminator, so the stream ends exactly at the text's end, as the
  // unterminated "tgid:\t5" case needs.
  FILE* fp = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  EXPECT_NE(fp, nullptr);
  const pid_t tgid = ThreadGroupId::ParseStatus(fp);
  fclose(fp);
  return tgid;
}

TEST(ThreadGroupIdTest, ParseStatusTable) {
  struct Case {
    const char* text;
    pid_t tgid;
  };
  const Case cases[] = {
      {"Name:\tx\nUmask:\t0022\nState:\tS\nTgid:\t1234\nNgid:\t0\n", 1234},
      {"TGID: 77 \n", 77},
      {"tgid:\t5", 5},
      // A value that does not parse is skipped; the search goes on.
      {"Tgid:\tabc\nTgid:\t42\n", 42},
      {"Pid:\t9\nTgid:\t8\nTgid:\t7\n", 8},
  };
  // "TGID: 77 " is matched because the key is lower-cased and the trailing space trimmed; the last
  // case yields 8 because the search stops at the first value that parses.
  for (const Case& c : cases) EXPECT_EQ(ParseText(c.text), c.tgid) << c.text;
}

TEST(ThreadGroupIdTest, ParseStatusFailuresAreFatal) {
  EXPECT_DEATH(ParseText("Name:\tx\nPid:\t3\n"),
               "Could not find thread group id in /proc/self/status.");
  EXPECT_DEATH(ParseText("Tgid:\tabc\n"),
               "Could not find thread group id in /proc/self/status.");
  // A value of 0 parses, so it fails the positivity check before the search can end.
  EXPECT_DEATH(ParseText("Tgid:\t0\n"), "Check failed: result > 0");
  EXPECT_DEATH(ParseText("Tgid:\t1 2\n"),
               "Check failed: tokens.size\\(\\) == 2");
}

}  // namespace
}  // namespace thread
}  // namespace talvenor
