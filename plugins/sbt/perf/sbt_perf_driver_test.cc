// Runs the driver binary as the main job does, against a loopback storage
// service in this process, and checks its output and exit status.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/sbt/perf/transfer_stats.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"

extern char** environ;

namespace talvenor {
namespace plugins {
namespace sbt {
namespace test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct RunResult {
  int exit_code = -1;  // -1: killed or not run
  std::string output;  // standard output and standard error, interleaved
};

// Runs the driver with `args`, killing it after `timeout`.
RunResult RunDriver(const std::vector<std::string>& args,
                    std::chrono::seconds timeout = std::chrono::seconds(120)) {
  RunResult result;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<std::string> all = {SBT_PERF_DRIVER};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, SBT_PERF_DRIVER, &actions, nullptr,
                             argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      result.output += "\n[killed after the time-out]\n";
      break;
    }
    pollfd p = {pipe_fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(pipe_fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

class SbtPerfDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loopback_storage::ServerOptions options;
    options.views = {"perf"};
    Error error;
    server_ = loopback_storage::LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error.ToString();
  }

  std::vector<std::string> Args(int channels, int blocks, int block_size) const {
    return {"--sbt_test_vips=127.0.0.1",
            "--sbt_test_mount_path=" + server_->MountPath("perf"),
            "--sbt_test_gflags=sbt_server_port=" +
                std::to_string(server_->port()),
            "--sbt_test_num_channels=" + std::to_string(channels),
            "--sbt_test_block_count=" + std::to_string(blocks),
            "--sbt_test_block_size=" + std::to_string(block_size),
            "--sbt_test_trace_file=" + dir_.Path("trace.txt")};
  }

  TempDirForTest dir_;
  std::unique_ptr<loopback_storage::LoopbackStorageServer> server_;
};

TEST_F(SbtPerfDriverTest, TwoChannelsPassAndPrintTheirThroughput) {
  const RunResult run = RunDriver(Args(2, 4, 65536));
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("channel 0 done: sbt_bkp."));
  EXPECT_THAT(run.output, HasSubstr("channel 1 done: sbt_bkp."));
  EXPECT_THAT(run.output, HasSubstr("4 blocks, verify ok"));
  // Both channels' rows and the total: 8 blocks of 64 KiB.
  EXPECT_THAT(run.output, HasSubstr("2 channels"));
  EXPECT_THAT(run.output, HasSubstr(" 524288 "));
  EXPECT_THAT(run.output, Not(HasSubstr("FAILED")));
  EXPECT_THAT(run.output, Not(HasSubstr("no transfer statistics")));
  // Every piece was removed again.
  std::string trace;
  ASSERT_TRUE(ReadFileFrom(dir_.Path("trace.txt"), 0, &trace));
  EXPECT_THAT(trace, HasSubstr("Write: file: sbt_bkp."));
  EXPECT_THAT(trace, HasSubstr("Read: file: sbt_bkp."));
  EXPECT_TRUE(boost::filesystem::is_empty(server_->LocalPath("perf")));
}

TEST_F(SbtPerfDriverTest, ShortRestoreReadOfOneChannelFailsTheRun) {
  loopback_storage::FaultRule rule;
  rule.set_method("Read");
  rule.set_call(1);
  rule.set_read_length_delta(-100);
  server_->AddFault(rule);

  const RunResult run = RunDriver(Args(2, 4, 65536));
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr("1 FAILED"));
  EXPECT_THAT(run.output, ::testing::ContainsRegex(
                              "channel [01] failed: sbtread2: \\[7501\\]"));
  EXPECT_THAT(run.output, ::testing::ContainsRegex("channel [01] done: "));
}

TEST_F(SbtPerfDriverTest, RefusedSettingsStartNoSession) {
  struct Case {
    std::string flag;
    std::string message;
  };
  const Case cases[] = {
      {"--sbt_test_block_size=0", "block size 0 is out of range"},
      {"--sbt_test_block_size=-1", "block size -1 is out of range"},
      {"--sbt_test_block_count=0", "block count 0 is out of range"},
      {"--sbt_test_num_channels=0", "--sbt_test_num_channels=0 is out of range"},
      {"--sbt_test_vips=a,b", "--sbt_test_vips must not hold a comma"},
      {"stray", "unexpected argument 'stray'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = Args(1, 1, 4096);
    args.push_back(c.flag);
    const RunResult run = RunDriver(args);
    EXPECT_EQ(run.exit_code, 2) << c.flag << ": " << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.message));
  }
  // No session started, so nothing was traced.
  EXPECT_EQ(FileSizeOrZero(dir_.Path("trace.txt")), 0);
}

}  // namespace
}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
