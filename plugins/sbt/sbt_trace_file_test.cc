#include "plugins/sbt/sbt_trace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "open_util/base/string_util.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/sbt_trace_log.h"
#include "plugins/sbt/temp_dir_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

class SbtTraceFileTest : public testing::Test {
 protected:
  void TearDown() override {
    SetSharedTraceFd(-1);
    EXPECT_EQ(OpenSharedTraceFileCount(), 0);
  }

  TempDirForTest dir_;
};

TEST_F(SbtTraceFileTest, ClosedOnlyWhenUnreferencedAndNoLongerNamed) {
  const int a = OpenSharedTraceFile(dir_.Path("a.log"));
  ASSERT_GE(a, 0);
  EXPECT_EQ(FLAGS_sbt_trace_file_fd, a);
  // The opener lets go while the flag still names it: stays open.
  ReleaseTraceFile(a);
  EXPECT_TRUE(IsOpen(a));

  // Another session moves the trace and a third only retains it.
  const int b = OpenSharedTraceFile(dir_.Path("b.log"));
  ASSERT_GE(b, 0);
  EXPECT_FALSE(IsOpen(a)) << "unreferenced and no longer named";
  EXPECT_EQ(RetainCurrentTraceFile(), b);
  ReleaseTraceFile(b);  // the opener's reference
  SetSharedTraceFd(-1);
  EXPECT_TRUE(IsOpen(b)) << "still retained";
  ReleaseTraceFile(b);  // the retainer's
  EXPECT_FALSE(IsOpen(b));
  EXPECT_EQ(OpenSharedTraceFileCount(), 0);
}

TEST_F(SbtTraceFileTest, ForeignDescriptorsAreNeverRetainedOrClosed) {
  const int foreign = open(dir_.Path("host.log").c_str(),
                           O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(foreign, 0);
  SetSharedTraceFd(foreign);
  EXPECT_EQ(RetainCurrentTraceFile(), -1);
  const int own = OpenSharedTraceFile(dir_.Path("own.log"));
  ASSERT_GE(own, 0);
  ReleaseTraceFile(own);
  SetSharedTraceFd(foreign);
  EXPECT_TRUE(IsOpen(foreign));
  EXPECT_FALSE(IsOpen(own));
  SetSharedTraceFd(-1);
  EXPECT_TRUE(IsOpen(foreign));
  close(foreign);
}

TEST_F(SbtTraceFileTest, FailedOpenLeavesTheTraceAsItWas) {
  const int a = OpenSharedTraceFile(dir_.Path("a.log"));
  ASSERT_GE(a, 0);
  EXPECT_EQ(OpenSharedTraceFile(dir_.Path("missing/dir/b.log")), -1);
  EXPECT_EQ(FLAGS_sbt_trace_file_fd, a);
  ReleaseTraceFile(a);
}

// A new trace file holds text, not a program: read and write for its owner,
// read for the others, less what the umask takes away. An existing file
// keeps its mode.
TEST_F(SbtTraceFileTest, NewFileIsCreatedReadableNotExecutable) {
  const struct {
    mode_t umask;
    mode_t mode;
  } kCases[] = {{022, 0644}, {077, 0600}, {0, 0644}};
  const mode_t saved_umask = umask(0);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.umask);
    umask(c.umask);
    const std::string path = dir_.Path("trace_" + std::to_string(c.umask));
    const int fd = OpenSharedTraceFile(path);
    ASSERT_GE(fd, 0);
    ReleaseTraceFile(fd);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
  const std::string kept = dir_.Path("kept");
  ASSERT_EQ(close(open(kept.c_str(), O_WRONLY | O_CREAT, 0640)), 0);
  umask(saved_umask);
  const int fd = OpenSharedTraceFile(kept);
  ASSERT_GE(fd, 0);
  ReleaseTraceFile(fd);
  struct stat st;
  ASSERT_EQ(stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640);
}

// Opens `path` on another thread and waits at most two seconds for it. An
// open still waiting then (a FIFO without a reader) is released by opening
// the FIFO's read end, and reported as -2.
int OpenWithin2Seconds(const std::string& path) {
  std::promise<int> opened;
  std::future<int> result = opened.get_future();
  std::thread opener(
      [&path, &opened] { opened.set_value(OpenSharedTraceFile(path)); });
  int fd = -2;
  if (result.wait_for(std::chrono::seconds(2)) == std::future_status::ready) {
    fd = result.get();
  } else {
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    const int late = result.get();
    if (late >= 0) ReleaseTraceFile(late);
    if (reader >= 0) close(reader);
  }
  opener.join();
  return fd;
}

// Only a regular file becomes the trace, and no open waits: a FIFO (with or
// without a reader), a directory and a device are refused at once and leave
// the trace as it was.
TEST_F(SbtTraceFileTest, OnlyARegularFileIsOpenedAndNothingWaits) {
  const std::string fifo = dir_.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string read_fifo = dir_.Path("read_fifo");
  ASSERT_EQ(mkfifo(read_fifo.c_str(), 0600), 0);
  const int reader = open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);

  const int before = OpenSharedTraceFile(dir_.Path("before.log"));
  ASSERT_GE(before, 0);
  for (const std::string& path :
       {fifo, read_fifo, dir_.Path(""), std::string("/dev/null")}) {
    EXPECT_EQ(OpenWithin2Seconds(path), -1) << path;
    EXPECT_EQ(FLAGS_sbt_trace_file_fd, before) << path;
  }
  close(reader);
  ReleaseTraceFile(before);

  // A regular file, new or existing, is taken and writes block as usual.
  for (int round = 0; round < 2; ++round) {
    const int fd = OpenWithin2Seconds(dir_.Path("trace.log"));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_NONBLOCK | O_APPEND), O_APPEND);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    SBT_TRACE_ERROR("line %d", round);
    ReleaseTraceFile(fd);
  }
  EXPECT_NE(Contents(dir_.Path("trace.log")).find("line 1"),
            std::string::npos);
}

// Threads trace all the time while sessions move the trace from file to
// file, and every closed number is taken at once by a data file. No trace
// text may ever land in a data file.
TEST_F(SbtTraceFileTest, TraceTextNeverLandsInAReusedDescriptor) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&stop, t] {
      while (!stop.load()) SBT_TRACE_ERROR("trace line from writer %d", t);
    });
  }
  constexpr int kSwitches = 200;
  std::vector<int> data_fds;
  int held = -1;
  for (int i = 0; i < kSwitches; ++i) {
    const int fd = OpenSharedTraceFile(dir_.Path(StringPrintf("t%d.log", i)));
    ASSERT_GE(fd, 0);
    ReleaseTraceFile(held);
    held = fd;
    const int data = open(dir_.Path(StringPrintf("data%d", i)).c_str(),
                          O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(data, 0);
    data_fds.push_back(data);
  }
  stop = true;
  for (std::thread& writer : writers) writer.join();
  ReleaseTraceFile(held);
  for (int i = 0; i < kSwitches; ++i) {
    close(data_fds[i]);
    EXPECT_EQ(Contents(dir_.Path(StringPrintf("data%d", i))), "") << i;
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
