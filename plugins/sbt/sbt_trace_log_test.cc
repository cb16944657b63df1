#include "plugins/sbt/sbt_trace_log.h"

#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gflags/gflags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/base/acmrandom.h"
#include "open_util/base/forked_child_for_test.h"
#include "open_util/base/string_util.h"
#include "open_util/base/walltime.h"
#include "plugins/sbt/trace_file_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

class SbtTraceLogTest : public testing::Test {
 protected:
  std::string Contents() const { return trace_.Contents(); }

  gflags::FlagSaver saver_;
  TraceFileForTest trace_;
  const int fd_ = trace_.fd();
};

// A trace line names its source file as the compiler was given it: from
// the source root, or with leading "../" steps when a compiler cache hands
// it a path relative to the build folder. Drops those steps.
std::string FromSourceRoot(const std::string& line) {
  size_t pos = 0;
  while (line.compare(pos, 3, "../") == 0) pos += 3;
  return line.substr(pos);
}

int Count(const std::string& text, char c) {
  int n = 0;
  for (char x : text) n += (x == c);
  return n;
}

TEST_F(SbtTraceLogTest, GateOpensByDescriptorAndLevel) {
  const SbtLogLevel kLevels[] = {kSbtError, kSbtInfo, kSbtDebug};
  for (bool fd_open : {false, true}) {
    for (int log_level : {-1, 0, 1, 2, 3}) {
      for (SbtLogLevel level : kLevels) {
        SCOPED_TRACE(testing::Message()
                     << "fd_open=" << fd_open << " log_level=" << log_level
                     << " level=" << level);
        FLAGS_sbt_trace_file_fd = fd_open ? fd_ : -1;
        FLAGS_log_level = log_level;
        const bool expected = fd_open && log_level >= level;
        EXPECT_EQ(SbtTraceEnabled(level), expected);

        const size_t before = Contents().size();
        int evaluations = 0;
        SBT_TRACE(level, "message %d", ++evaluations);
        SbtTraceLog(level, "direct.cc", 1, "direct");
        const std::string added = Contents().substr(before);
        // The macro builds its message only behind an open gate.
        EXPECT_EQ(evaluations, expected ? 1 : 0);
        EXPECT_EQ(Count(added, '\n'), expected ? 2 : 0) << added;
      }
    }
  }
}

// Microseconds since the epoch denoted by a line's month, day and time,
// taking the year from `reference` (the line carries none).
int64_t LineTimeUsecs(int month, int day, int hour, int minute, int second,
                      int usecs, int64_t reference_usecs) {
  const time_t ref = reference_usecs / 1000000;
  struct tm ref_tm;
  gmtime_r(&ref, &ref_tm);
  struct tm t = {};
  t.tm_year = ref_tm.tm_year - (month - 1 > ref_tm.tm_mon ? 1 : 0);
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<int64_t>(timegm(&t)) * 1000000 + usecs;
}

TEST_F(SbtTraceLogTest, LineFormat) {
  FLAGS_log_level = 1;
  const int64_t before = WallTime::NowUsecs();
  const int line = __LINE__ + 1;
  SBT_TRACE_INFO("hello %d %s", 42, "world");
  const int64_t after = WallTime::NowUsecs();

  const std::string text = FromSourceRoot(Contents());
  ASSERT_THAT(text, testing::MatchesRegex(
                        "plugins/sbt/sbt_trace_log_test\\.cc:[0-9]+ I[0-9]{4} "
                        "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} [0-9]+ "
                        "hello 42 world\n"));
  int file_line, month, day, hour, minute, second, usec, pid;
  ASSERT_EQ(
      sscanf(text.c_str(),
             "plugins/sbt/sbt_trace_log_test.cc:%d I%2d%2d "
             "%2d:%2d:%2d.%6d %d ",
             &file_line, &month, &day, &hour, &minute, &second, &usec, &pid),
      8);
  EXPECT_EQ(file_line, line);
  EXPECT_EQ(pid, getpid());
  const int64_t usecs =
      LineTimeUsecs(month, day, hour, minute, second, usec, after);
  EXPECT_LE(before, usecs);
  EXPECT_LE(usecs, after);
}

// A line written for another source file names that file, with the line
// it was written at, and passes the same gate.
TEST_F(SbtTraceLogTest, LineInFileNamesTheGivenFile) {
  FLAGS_log_level = 0;
  SBT_TRACE_IN_FILE("plugins/sbt/other.cc", kSbtInfo, "closed gate %d", 1);
  EXPECT_EQ(Contents(), "");
  FLAGS_log_level = 1;
  const int line = __LINE__ + 1;
  SBT_TRACE_IN_FILE("plugins/sbt/other.cc", kSbtInfo, "moved %s", "code");
  const std::string text = Contents();
  EXPECT_EQ(text.rfind("plugins/sbt/other.cc:" + std::to_string(line) + " I",
                       0),
            0u)
      << text;
  EXPECT_THAT(text, testing::EndsWith(" moved code\n"));
}

TEST_F(SbtTraceLogTest, MessageIsNeverAFormat) {
  FLAGS_log_level = 0;
  SbtTraceLog(kSbtError, "f.cc", 3, "100% %s %n %d");
  const std::string text = Contents();
  ASSERT_EQ(text.substr(0, 8), "f.cc:3 E");
  EXPECT_THAT(text, testing::EndsWith(" 100% %s %n %d\n"));
}

// The message is the library's own: its line feeds and tabs are written as
// they stand, so a message may span lines.
TEST_F(SbtTraceLogTest, MessageIsWrittenAsItStands) {
  FLAGS_log_level = 0;
  SbtTraceLog(kSbtError, "f.cc", 3, "first\tpart\nsecond part");
  SBT_TRACE_ERROR("a: %s\tb: %d\nthird part", "x", 7);
  const std::string text = Contents();
  EXPECT_EQ(Count(text, '\n'), 4) << text;
  EXPECT_THAT(text, testing::HasSubstr(" first\tpart\nsecond part\n"));
  EXPECT_THAT(text, testing::HasSubstr(" a: x\tb: 7\nthird part\n"));
}

// Outside text goes into a line through the macros' arguments, escaped: it
// can neither break the line nor forge one, and a text that holds the
// escape's own characters is told apart from one that holds what they
// stand for. The library's own text (TraceOwnText) goes in as it is.
TEST_F(SbtTraceLogTest, TextArgumentsCannotForgeLines) {
  FLAGS_log_level = 0;
  const std::string forged =
      "1.1.1.1\nf.cc:1 E1212 00:00:00.000000 1 forged\r\t" +
      std::string("\0\x1b\x7f end", 7);
  char writable[] = "a\\x0a\nb";
  const std::string own = "own\ntext";
  SBT_TRACE_ERROR("vips=%s %s %s %d %p", forged.c_str(), writable,
                  OwnText(own), 5, static_cast<void*>(nullptr));
  const std::string text = Contents();
  EXPECT_EQ(Count(text, '\n'), 2) << text;
  EXPECT_THAT(text,
              testing::HasSubstr(
                  " vips=1.1.1.1\\x0af.cc:1 E1212 00:00:00.000000 1 "
                  "forged\\x0d\\x09 a\\\\x0a\\x0ab own\ntext 5 (nil)\n"))
      << text;

  const struct {
    std::string text;
    std::string escaped;
  } kCases[] = {
      {"plain text \xc3\xa9", "plain text \xc3\xa9"},
      {"back\\slash", "back\\\\slash"},
      {std::string("a\0b\x1f\x7f", 5), "a\\x00b\\x1f\\x7f"},
      {"\n\r\t", "\\x0a\\x0d\\x09"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(EscapeControlCharacters(c.text), c.escaped);
  }
}

TEST_F(SbtTraceLogTest, LongLineIsWrittenWhole) {
  FLAGS_log_level = 0;
  std::string message;
  for (int i = 0; i < 500; ++i) message += StringPrintf("%d%% ", i);
  SbtTraceLog(kSbtError, "long.cc", 9, message);
  const std::string text = Contents();
  ASSERT_EQ(text.substr(0, 11), "long.cc:9 E");
  EXPECT_EQ(Count(text, '\n'), 1);
  ASSERT_GT(text.size(), message.size() + 1);
  EXPECT_EQ(text.substr(text.size() - message.size() - 2),
            " " + message + "\n");
}

TEST_F(SbtTraceLogTest, ForkedChildWritesItsOwnPid) {
  FLAGS_log_level = 1;
  SBT_TRACE_INFO("parent");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SBT_TRACE_INFO("child");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const std::string text = Contents();
  EXPECT_NE(text.find(StringPrintf(" %d parent\n", getpid())),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(StringPrintf(" %d child\n", child)), std::string::npos)
      << text;
}

// A thread writes lines and holds the descriptor lock exclusively, as a
// switch of the trace does, without pause, while this thread forks
// children that write a line and take the lock both ways: whatever the
// thread held at a fork, every child finds the lock free.
TEST_F(SbtTraceLogTest, ForkedChildrenFindTheLockFree) {
  if (kForkWhileThreadsAllocate != nullptr) {
    GTEST_SKIP() << kForkWhileThreadsAllocate;
  }
  constexpr int kChildren = 30;
  FLAGS_log_level = 1;
  std::atomic<bool> done{false};
  std::atomic<int64_t> rounds{0};
  std::thread tracer([&] {
    while (!done) {
      SBT_TRACE_INFO("parent");
      {
        std::unique_lock<TraceFdLock> lock(TraceDescriptorLock());
      }
      ++rounds;
    }
  });
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const int64_t seen = rounds.load();
    while (rounds.load() == seen) std::this_thread::yield();
    children.push_back(ForkChild(
        [] {
          SBT_TRACE_INFO("child");
          { std::unique_lock<TraceFdLock> lock(TraceDescriptorLock()); }
          { std::shared_lock<TraceFdLock> lock(TraceDescriptorLock()); }
          return 0;
        },
        ChildExit::kImmediate));
  }
  done = true;
  tracer.join();
  EXPECT_EQ(WaitForChildren(children), std::vector<std::string>(kChildren, "exited 0"));
  int child_lines = 0;
  std::istringstream lines(Contents());
  for (std::string line; std::getline(lines, line);) {
    child_lines += line.size() >= 6 &&
                   line.compare(line.size() - 6, 6, " child") == 0;
  }
  EXPECT_EQ(child_lines, kChildren);
}

TEST_F(SbtTraceLogTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  const std::string padding(300, 'x');
  FLAGS_log_level = 2;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &padding] {
      for (int i = 0; i < kLines; ++i) {
        SBT_TRACE_DEBUG("thread %d line %d %s", t, i, padding.c_str());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::map<int, int> next_line;  // Per thread, lines arrive in order.
  std::istringstream in(Contents());
  std::string line;
  int total = 0;
  while (std::getline(in, line)) {
    line = FromSourceRoot(line);
    ASSERT_THAT(line, testing::MatchesRegex(
                          "plugins/sbt/sbt_trace_log_test\\.cc:[0-9]+ "
                          "D[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} "
                          "[0-9]+ thread [0-9]+ line [0-9]+ x{300}"));
    int t, i;
    ASSERT_EQ(sscanf(line.c_str() + line.find(" thread "), " thread %d line %d",
                     &t, &i),
              2);
    EXPECT_EQ(i, next_line[t]++);
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

struct UtcCase {
  int64_t secs;
  int year, mon, mday, hour, min, sec, wday, yday;
};

TEST(GetUTCTimeTest, KnownDates) {
  const UtcCase kCases[] = {
      {0, 70, 0, 1, 0, 0, 0, 4, 0},                  // 1970-01-01 Thursday
      {951782400, 100, 1, 29, 0, 0, 0, 2, 59},       // 2000-02-29
      {978220800, 100, 11, 31, 0, 0, 0, 0, 365},     // 2000-12-31
      {978307199, 100, 11, 31, 23, 59, 59, 0, 365},  // its last second
      {4107542399, 200, 1, 28, 23, 59, 59, 0, 58},   // 2100 is no leap year
      {4107542400, 200, 2, 1, 0, 0, 0, 1, 59},
  };
  for (const UtcCase& c : kCases) {
    SCOPED_TRACE(c.secs);
    struct tm t = {};
    t.tm_gmtoff = 12345;
    t.tm_zone = "untouched";
    GetUTCTime(&c.secs, &t);
    EXPECT_EQ(t.tm_year, c.year);
    EXPECT_EQ(t.tm_mon, c.mon);
    EXPECT_EQ(t.tm_mday, c.mday);
    EXPECT_EQ(t.tm_hour, c.hour);
    EXPECT_EQ(t.tm_min, c.min);
    EXPECT_EQ(t.tm_sec, c.sec);
    EXPECT_EQ(t.tm_wday, c.wday);
    EXPECT_EQ(t.tm_yday, c.yday);
    EXPECT_EQ(t.tm_isdst, 0);
    EXPECT_EQ(t.tm_gmtoff, 12345);
    EXPECT_STREQ(t.tm_zone, "untouched");
  }
}

TEST(GetUTCTimeTest, AgreesWithGmtime) {
  ACMRandom rnd(301);
  constexpr int64_t kRange = int64_t{1} << 33;  // Into the 23rd century.
  for (int i = 0; i < 200000; ++i) {
    const int64_t secs = static_cast<int64_t>(rnd.Next64() & (kRange - 1));
    struct tm mine = {};
    GetUTCTime(&secs, &mine);
    const time_t t = secs;
    struct tm expected;
    ASSERT_NE(gmtime_r(&t, &expected), nullptr);
    ASSERT_EQ(mine.tm_year, expected.tm_year) << secs;
    ASSERT_EQ(mine.tm_mon, expected.tm_mon) << secs;
    ASSERT_EQ(mine.tm_mday, expected.tm_mday) << secs;
    ASSERT_EQ(mine.tm_hour, expected.tm_hour) << secs;
    ASSERT_EQ(mine.tm_min, expected.tm_min) << secs;
    ASSERT_EQ(mine.tm_sec, expected.tm_sec) << secs;
    ASSERT_EQ(mine.tm_wday, expected.tm_wday) << secs;
    ASSERT_EQ(mine.tm_yday, expected.tm_yday) << secs;
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
