#include "util/net/grpclib/grpc_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "absl/base/internal/sysinfo.h"
#include "gflags/gflags.h"
#include "glog/logging.h"
#include "grpc/support/log.h"
#include "gtest/gtest.h"
#include "open_util/base/forked_child_for_test.h"
#include "open_util/base/scoped_log_capture.h"
#include "plugins/base/error.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {
namespace {

// Makes the calling process (a test's child) a user of its own, as root is
// not held to RLIMIT_NPROC; returns false when it cannot.
bool BecomeAUserOfItsOwn() {
  const unsigned id = 2000000000u + static_cast<unsigned>(getpid());
  return setgroups(0, nullptr) == 0 && setgid(id) == 0 && setuid(id) == 0;
}

// gRPC's verbosity for the test's lifetime, put back to gRPC's default.
class ScopedGrpcVerbosity {
 public:
  explicit ScopedGrpcVerbosity(gpr_log_severity severity) {
    gpr_set_log_verbosity(severity);
  }
  ~ScopedGrpcVerbosity() { gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR); }
};

TEST(GrpcProcessTest, GrpcLinesReachGlogAtTheMatchingSeverity) {
  NoteGrpcUse();
  ScopedGrpcVerbosity verbosity(GPR_LOG_SEVERITY_DEBUG);
  struct Case {
    gpr_log_severity grpc_severity;
    int vlog;
    bool logged;
    google::LogSeverity glog_severity;
  };
  const Case kCases[] = {
      {GPR_LOG_SEVERITY_ERROR, 0, true, google::GLOG_ERROR},
      {GPR_LOG_SEVERITY_INFO, 0, true, google::GLOG_INFO},
      {GPR_LOG_SEVERITY_DEBUG, 0, false, google::GLOG_INFO},
      {GPR_LOG_SEVERITY_DEBUG, 1, true, google::GLOG_INFO},
  };
  for (const Case& c : kCases) {
    const std::string text = std::string("line of ") +
                             gpr_log_severity_string(c.grpc_severity) +
                             " at v=" + std::to_string(c.vlog);
    gflags::FlagSaver saver;
    FLAGS_v = c.vlog;
    ScopedLogCapture capture;
    gpr_log(__FILE__, __LINE__, c.grpc_severity, "%s", text.c_str());
    EXPECT_EQ(capture.Count(c.glog_severity, text), c.logged ? 1 : 0) << text;
    EXPECT_EQ(capture.AnyLineContains(text), c.logged) << text;
  }
}

// The room gRPC needs to start is there when the process may open
// kGrpcStartDescriptors more descriptors, and refused with the cause with
// one fewer; the check keeps none of them open.
TEST(GrpcProcessTest, RoomToStartGrpcCountsTheDescriptorsLeft) {
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const auto lowest_free = [] {
    const int desc = dup(2);
    close(desc);
    return desc;
  };
  // The limit below which `count` descriptor numbers are free.
  const auto limit_leaving = [](int count) {
    int desc = 0;
    for (int free = 0; free < count; ++desc) {
      if (fcntl(desc, F_GETFD) < 0 && errno == EBADF) ++free;
    }
    return desc;
  };
  const int lowest = lowest_free();
  for (const int more : {kGrpcStartDescriptors, kGrpcStartDescriptors - 1}) {
    SCOPED_TRACE(more);
    rlimit lowered = saved;
    lowered.rlim_cur = limit_leaving(more);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const plugins::Error error = CheckRoomToStartGrpc();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(error.ToString(),
              more == kGrpcStartDescriptors
                  ? "kNoError"
                  : "[kUnknownError]: unable to start gRPC: Too many open "
                    "files");
    EXPECT_EQ(lowest_free(), lowest);
  }
}

// gRPC's start under a real thread limit: a child of this test becomes a
// user of its own (root is not held to RLIMIT_NPROC) whose soft limit
// leaves it room for fewer threads than gRPC starts. StartGrpc refuses with
// the cause and starts nothing; with the limit lifted, the next call starts
// gRPC, and a call after that starts nothing more. The child's exit code
// tells which step failed; a child that waits for ever is killed at the
// bound and fails the test.
TEST(GrpcProcessTest, StartGrpcChecksTheRoomForItsThreadsUnderARealLimit) {
  if (kChildCannotStartThreads != nullptr) {
    GTEST_SKIP() << kChildCannotStartThreads;
  }
  const std::string outcome = RunInChild(
      [] {
        if (!BecomeAUserOfItsOwn()) return 10;
        rlimit limit;
        if (getrlimit(RLIMIT_NPROC, &limit) != 0) return 11;
        const rlim_t lifted = limit.rlim_cur;
        // This thread and three more.
        limit.rlim_cur = 4;
        if (setrlimit(RLIMIT_NPROC, &limit) != 0) return 12;
        if (StartGrpc().ToString() !=
            "[kUnknownError]: unable to start a thread for gRPC: Resource "
            "temporarily unavailable") {
          return 1;
        }
        limit.rlim_cur = lifted;
        if (setrlimit(RLIMIT_NPROC, &limit) != 0) return 13;
        if (!StartGrpc().Ok()) return 2;
        // Started: the room is not asked for again.
        limit.rlim_cur = 1;
        if (setrlimit(RLIMIT_NPROC, &limit) != 0) return 14;
        return StartGrpc().Ok() ? 0 : 3;
      },
      ChildExit::kImmediate);
  EXPECT_EQ(outcome, "exited 0");
}

// A start that was refused started nothing: a child forked after it
// (once the limit is lifted) does not count as forked after gRPC started,
// and neither does its parent. Each case runs in a child of the test, which
// has not started gRPC yet (the tests below do); its exit code tells which
// step failed.
TEST(GrpcProcessTest, ARefusedStartIsNoStartForAForkedChild) {
  if (kChildCannotStartThreads != nullptr) {
    GTEST_SKIP() << kChildCannotStartThreads;
  }
  struct Case {
    const char* label;
    int resource;
    // Sets the limit that refuses the start; false when it cannot.
    bool (*limit)(rlimit* limit);
    const char* refusal;
  };
  const Case kCases[] = {
      {"descriptors", RLIMIT_NOFILE,
       [](rlimit* limit) {
         // Below the lowest free descriptor: none can be opened.
         const int desc = dup(2);
         if (desc < 0) return false;
         close(desc);
         limit->rlim_cur = desc;
         return true;
       },
       "[kUnknownError]: unable to start gRPC: Too many open files"},
      {"threads", RLIMIT_NPROC,
       [](rlimit* limit) {
         if (!BecomeAUserOfItsOwn()) return false;
         limit->rlim_cur = 2;
         return true;
       },
       "[kUnknownError]: unable to start a thread for gRPC: Resource "
       "temporarily unavailable"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string outcome = RunInChild(
        [&c] {
          rlimit saved;
          if (getrlimit(c.resource, &saved) != 0) return 10;
          rlimit lowered = saved;
          if (!c.limit(&lowered) || setrlimit(c.resource, &lowered) != 0) {
            return 11;
          }
          const std::string refused = StartGrpc().ToString();
          if (setrlimit(c.resource, &saved) != 0) return 12;
          if (refused != c.refusal) return 1;
          if (GrpcStartedByAnotherProcess() != 0) return 2;
          const pid_t grandchild = fork();
          if (grandchild < 0) return 13;
          if (grandchild == 0) {
            _exit(GrpcStartedByAnotherProcess() == 0 ? 0 : 1);
          }
          int status = 0;
          if (waitpid(grandchild, &status, 0) != grandchild) return 14;
          return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 3;
        },
        ChildExit::kImmediate);
    EXPECT_EQ(outcome, "exited 0");
  }
}

// The threads of this process, as the system counts them for its limit.
long ThreadsOfThisProcess() {
  long threads = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++threads;
  }
  closedir(dir);
  return threads;
}

// A channel is opened only with room for every thread gRPC's executors may
// add and the library's own: under a limit that leaves room for fewer,
// OpenGrpcChannelUse refuses with the cause, though gRPC itself is started
// and StartGrpc asks nothing more; once the limit is lifted the channel
// opens. Runs in a child of the test, as a user of its own for the thread
// limit; its exit code tells which step failed.
TEST(GrpcProcessTest, AChannelOpensOnlyWithRoomForTheExecutorsThreads) {
  if (kChildCannotStartThreads != nullptr) {
    GTEST_SKIP() << kChildCannotStartThreads;
  }
  const std::string outcome = RunInChild(
      [] {
        if (!BecomeAUserOfItsOwn()) return 10;
        if (!StartGrpc().Ok()) return 11;
        rlimit limit;
        if (getrlimit(RLIMIT_NPROC, &limit) != 0) return 12;
        const rlim_t lifted = limit.rlim_cur;
        const long threads = ThreadsOfThisProcess();
        if (threads < 1) return 13;
        limit.rlim_cur = threads + GrpcExecutorThreadsAtMost() + 1;
        if (setrlimit(RLIMIT_NPROC, &limit) != 0) return 14;
        if (OpenGrpcChannelUse().ToString() !=
            "[kUnknownError]: unable to start a thread for gRPC: Resource "
            "temporarily unavailable") {
          return 1;
        }
        if (!StartGrpc().Ok()) return 2;
        limit.rlim_cur = lifted;
        if (setrlimit(RLIMIT_NPROC, &limit) != 0) return 15;
        if (!OpenGrpcChannelUse().Ok()) return 3;
        CloseGrpcChannelUse();
        return 0;
      },
      ChildExit::kImmediate);
  EXPECT_EQ(outcome, "exited 0");
}

// A child forked from the process that started gRPC sees its parent as the
// starter, also after noting a use of its own; the parent sees none.
TEST(GrpcProcessTest, OnlyAForkedChildSeesGrpcStartedElsewhere) {
  ASSERT_TRUE(StartGrpc().Ok());
  ASSERT_TRUE(StartGrpc().Ok());
  EXPECT_EQ(GrpcStartedByAnotherProcess(), 0);
  const pid_t parent = getpid();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe work here: exit code 0 when the child sees its
    // parent as the starter, also after noting a use of its own.
    const bool seen = GrpcStartedByAnotherProcess() == parent;
    NoteGrpcUse();
    _exit(seen && GrpcStartedByAnotherProcess() == parent ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Abseil looks up the processor's nominal frequency once per process, by
// opening files under /sys that many machines (this one included) lack, and
// the failed open leaves ENOENT in errno. gRPC reads errno after taking a
// lock whose first contention runs that lookup, so a connection attempt in
// progress could be taken for a failed one. The first noted use makes the
// lookup itself: later it leaves errno alone. (Where the files exist, the
// lookup never touches errno and the test passes either way.)
TEST(GrpcProcessTest, FirstUseMakesAbseilsOneTimeLookupBeforeAnyConnection) {
  NoteGrpcUse();
  errno = 0;
  absl::base_internal::NominalCPUFrequency();
  EXPECT_EQ(errno, 0) << strerror(errno);
}

}  // namespace
}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor
