// Runs the driver binary as the main job does, against a loopback storage
// service in this process, and checks its output and exit status.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "boost/algorithm/string/predicate.hpp"
#include "boost/filesystem.hpp"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/base/string_util.h"
#include "open_util/net/refusing_port_for_test.h"
#include "plugins/sbt/perf/transfer_stats.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "plugins/sbt/view_files_for_test.h"
#include "testing/loopback_storage/loopback_service_process_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"
#include "testing/loopback_storage/storage_root.h"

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

// Runs the driver with `args` and this process's environment plus
// `extra_env` ("NAME=value" entries), killing it after `timeout`.
RunResult RunDriver(const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env = {},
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
  std::vector<std::string> env_entries(extra_env);
  for (char** e = environ; *e != nullptr; ++e) env_entries.push_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env_entries) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, SBT_PERF_DRIVER, &actions, nullptr,
                             argv.data(), envp.data());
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
    options.sunrpc_port = 0;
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

  // Runs two channels of 4 blocks with a catalog view "cat1" of the service
  // and the library settings `gflags` added; expects both to pass.
  RunResult RunTwoCatalogChannels(const std::string& gflags) {
    EXPECT_TRUE(server_->CreateView("cat1").Ok());
    std::vector<std::string> args = Args(2, 4, 65536);
    for (std::string& arg : args) {
      if (arg.rfind("--sbt_test_gflags=", 0) == 0) {
        arg += ",catalog_view=cat1" + gflags;
      }
    }
    const RunResult run = RunDriver(args);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr("4 blocks, verify ok"));
    EXPECT_THAT(run.output, Not(HasSubstr("FAILED")));
    return run;
  }

  TempDirForTest dir_;
  std::unique_ptr<loopback_storage::LoopbackStorageServer> server_;
};

// Whether the view's directory `path` holds nothing but the folder of
// claims, empty: every piece and every claim went.
bool HoldsNothing(const std::string& path) {
  return ViewFiles(path).empty() && ClaimFiles(path).empty();
}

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
  EXPECT_THAT(run.output, HasSubstr("write MiB/s log / phys"));
  // Each phase's 0.5 MiB with its rate and the process's faults, then the
  // whole run's.
  EXPECT_THAT(run.output, ::testing::ContainsRegex(
                              "\nphase +MiB +s +MiB/s log / phys +minor "
                              "faults +per MiB\n"));
  EXPECT_THAT(run.output,
              ::testing::ContainsRegex("\nbackup +0.5 +[0-9.]+ +[0-9.]+ / "
                                       "[0-9.]+ +[0-9]+ +[0-9.]+\n"));
  EXPECT_THAT(run.output,
              ::testing::ContainsRegex("\nrestore +0.5 +[0-9.]+ +[0-9.]+ / "
                                       "[0-9.]+ +[0-9]+ +[0-9.]+\n"));
  EXPECT_THAT(run.output, ::testing::ContainsRegex(
                              "\nrun +1.0 +[0-9.]+ +- +[0-9]+ +[0-9.]+ +peak "
                              "resident [1-9][0-9]* MiB\n"));
  // The logging library writes to the log file named once, not to the
  // console.
  const std::string log = dir_.Path("sbt_perf_driver.log");
  EXPECT_THAT(run.output, HasSubstr(", log " + log + "\n"));
  EXPECT_THAT(run.output,
              Not(::testing::ContainsRegex("(^|\n)[IWEF][0-9]{4,8} [0-9:.]+ ")));
  EXPECT_THAT(run.output, Not(HasSubstr("libssl_path")));
  EXPECT_GT(FileSizeOrZero(log), 0);
  // Every piece was removed again.
  std::string trace;
  ASSERT_TRUE(ReadFileFrom(dir_.Path("trace.txt"), 0, &trace));
  EXPECT_THAT(trace, HasSubstr("Write: file: sbt_bkp."));
  EXPECT_THAT(trace, HasSubstr("Read: file: sbt_bkp."));
  EXPECT_TRUE(HoldsNothing(server_->LocalPath("perf")));
}

// The same run with the pieces registered in a catalog view: every
// channel's session backs up, restores and removes through it.
TEST_F(SbtPerfDriverTest, TwoChannelsPassInCatalogMode) {
  RunTwoCatalogChannels(",sbt_disable_externally_triggered_backup=true");
  std::string trace;
  ASSERT_TRUE(ReadFileFrom(dir_.Path("trace.txt"), 0, &trace));
  EXPECT_THAT(trace, HasSubstr("sbt_metadata_proto: major_version: 1"));
  EXPECT_THAT(trace, HasSubstr("sbtinfo2: looking for files from catalog "
                               "views."));
  // The catalog files went with the pieces.
  EXPECT_TRUE(HoldsNothing(server_->LocalPath("cat1")));
}

// The regular files below the directory `path`, at any depth.
int RegularFilesBelow(const std::string& path) {
  int count = 0;
  boost::system::error_code error;
  for (boost::filesystem::recursive_directory_iterator it(path, error), end;
       !error && it != end; it.increment(error)) {
    count += boost::filesystem::is_regular_file(it->path()) ? 1 : 0;
  }
  return count;
}

// Catalog mode with the coordinator job: each channel's session starts its
// own job, writes into that job's snapshot view and ends it cleanly.
TEST_F(SbtPerfDriverTest, TwoChannelsPassInCatalogModeWithTheCoordinatorJob) {
  RunTwoCatalogChannels(",sbt_quorvel_keep_alive_seconds=1");
  const std::vector<loopback_storage::JobRecord> jobs = server_->Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  for (const loopback_storage::JobRecord& job : jobs) {
    EXPECT_EQ(job.view_name, "perf");
    EXPECT_TRUE(job.ended);
    EXPECT_FALSE(job.backup_error) << job.error_msg;
    // The session read its piece to the end: no failure text either.
    EXPECT_EQ(job.error_msg, "");
    // The piece went to the job's snapshot view (its marker directories
    // stay) and was removed from it.
    const std::string snapshot = server_->LocalPath(job.snapshot_view_name);
    EXPECT_TRUE(boost::filesystem::is_directory(
        snapshot + "/.sbt_marker_my_catalog_view_is_dir/cat1"));
    EXPECT_EQ(RegularFilesBelow(snapshot), 0);
  }
  EXPECT_TRUE(HoldsNothing(server_->LocalPath("perf")));
  EXPECT_TRUE(HoldsNothing(server_->LocalPath("cat1")));
}

// The same run with the storage calls over ProtoRPC on SunRPC.
TEST_F(SbtPerfDriverTest, TwoChannelsPassOverSunRpc) {
  std::vector<std::string> args = Args(2, 4, 65536);
  for (std::string& arg : args) {
    if (arg.rfind("--sbt_test_gflags=", 0) == 0) {
      arg = "--sbt_test_gflags=sbt_use_grpc=false,sbt_sunrpc_server_port=" +
            std::to_string(server_->sunrpc_port());
    }
  }
  const RunResult run = RunDriver(args);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("channel 0 done: sbt_bkp."));
  EXPECT_THAT(run.output, HasSubstr("channel 1 done: sbt_bkp."));
  EXPECT_THAT(run.output, HasSubstr("4 blocks, verify ok"));
  EXPECT_THAT(run.output, Not(HasSubstr("FAILED")));
  std::string trace;
  ASSERT_TRUE(ReadFileFrom(dir_.Path("trace.txt"), 0, &trace));
  EXPECT_THAT(trace, HasSubstr("Using sunrpc."));
  EXPECT_FALSE(server_->CallsOf("Write").empty());
  EXPECT_TRUE(HoldsNothing(server_->LocalPath("perf")));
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
                              "channel [01] FAILED: sbt_bkp\\.[0-9_]+: "
                              "sbtread2: \\[7501\\]"));
  EXPECT_THAT(run.output, ::testing::ContainsRegex("channel [01] done: "));
  // The failure is printed once.
  const size_t first = run.output.find("sbtread2: [7501]");
  EXPECT_EQ(run.output.find("sbtread2: [7501]", first + 1), std::string::npos)
      << run.output;
}

// One channel of one block whose storage service is a port nothing listens
// on; every storage call is sent 1 + `retries` times.
std::vector<std::string> UnreachableServiceArgs(const std::string& trace_file,
                                                int retries) {
  return {"--sbt_test_vips=127.0.0.1",
          "--sbt_test_mount_path=127.0.0.1:/perf",
          "--sbt_test_gflags=sbt_server_port=" +
              std::to_string(net::RefusingPort()) +
              ",sbt_num_rpc_retries=" + std::to_string(retries),
          "--sbt_test_block_count=1", "--sbt_test_block_size=4096",
          "--sbt_test_trace_file=" + trace_file};
}

// Whether `log` holds an ERROR line of the logging library that names a
// piece of the driver and goes on with `text`.
bool HasErrorLineOfPiece(const std::string& log, const std::string& text) {
  for (const std::string& line : Split(log, "\n", false, true)) {
    const size_t piece = line.find("] sbt_bkp.");
    if (line[0] == 'E' && piece != std::string::npos &&
        line.find(": " + text, piece) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A channel's failure reaches the driver's log in the driver's own words,
// although the library mutes the general log below FATAL from its first
// sbtinit on.
TEST_F(SbtPerfDriverTest, ChannelFailuresReachTheLog) {
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> logged;
  } cases[] = {
      {"unreachable service",
       UnreachableServiceArgs(dir_.Path("trace.txt"), 0),
       {"MMAPI error: err_code:7501 err_msg:sbtbackup: Error in "
        "LookupFileHandle: [kRetry]"}},
      {"session start refused",
       {"--sbt_test_vips=127.0.0.1", "--sbt_test_mount_path=127.0.0.1:/perf",
        "--sbt_test_gflags=data_view=dv", "--sbt_test_block_count=1",
        "--sbt_test_block_size=4096",
        "--sbt_test_trace_file=" + dir_.Path("trace.txt")},
       {"MMAPI error: err_code:7501 err_msg:sbt_init2: only one of "
        "mount_path and data_view",
        "Error in sbtinit/sbtinit2."}},
  };
  const std::string log_file = dir_.Path("sbt_perf_driver.log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t log_before = FileSizeOrZero(log_file);
    const RunResult run = RunDriver(c.args);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_THAT(run.output, HasSubstr("channel 0 FAILED: sbt_bkp."));
    std::string log;
    ASSERT_TRUE(ReadFileFrom(log_file, log_before, &log));
    for (const std::string& text : c.logged) {
      EXPECT_TRUE(HasErrorLineOfPiece(log, text)) << text << "\n" << log;
    }
  }
}

// The text between `before` and the next `after` in `text`; empty when
// either is missing.
std::string Between(const std::string& text, const std::string& before,
                    const std::string& after) {
  const size_t start = text.find(before);
  if (start == std::string::npos) return "";
  const size_t end = text.find(after, start + before.size());
  if (end == std::string::npos) return "";
  return text.substr(start + before.size(), end - start - before.size());
}

// A channel that waits on a service it cannot reach says so on its
// progress line while the library sends its calls again (every 5 s; the
// driver prints progress every 5 s when not on a terminal), and its failure
// line names the trace file that holds the whole cause.
TEST_F(SbtPerfDriverTest, AChannelWaitingOnAnUnreachableServiceIsRetrying) {
  const std::string trace = dir_.Path("trace.txt");
  const RunResult run = RunDriver(UnreachableServiceArgs(trace, 2));
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_THAT(run.output,
              ::testing::ContainsRegex("\nchannel 0: backup [^\n]*, retrying\n"))
      << run.output;
  const std::string failure =
      Between(run.output, "\nchannel 0 FAILED: ", "\n");
  EXPECT_THAT(failure, ::testing::ContainsRegex(
                           "^sbt_bkp\\.[0-9_]+: sbtbackup: \\[7501\\] "))
      << run.output;
  EXPECT_THAT(failure, ::testing::EndsWith(
                           " (cut; the whole text is in " + trace + ")"));
  std::string text;
  ASSERT_TRUE(ReadFileFrom(trace, 0, &text));
  EXPECT_THAT(text, HasSubstr("Connection refused"));
}

// Without --sbt_test_trace_file each driver makes a private folder of its
// own for its trace file and log, and names it; a run that passed leaves
// nothing to look at there, and removes it.
TEST_F(SbtPerfDriverTest, DriversStartedByDefaultNeverShareATraceFile) {
  const std::string tmp = dir_.Path("tmp");
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  std::vector<std::string> args = Args(1, 2, 4096);
  args.pop_back();  // --sbt_test_trace_file
  RunResult runs[2];
  std::thread other([&] { runs[1] = RunDriver(args, {"TMPDIR=" + tmp}); });
  runs[0] = RunDriver(args, {"TMPDIR=" + tmp});
  other.join();

  std::set<std::string> folders;
  for (const RunResult& run : runs) {
    EXPECT_EQ(run.exit_code, 0) << run.output;
    const std::string trace =
        Between(run.output, "sbt_perf_driver: trace ", ", log ");
    const std::string log = Between(run.output, ", log ", "\n");
    const std::string folder = trace.substr(0, trace.rfind('/'));
    EXPECT_THAT(folder, ::testing::StartsWith(tmp + "/sbt_perf_driver."))
        << run.output;
    EXPECT_EQ(trace, folder + "/trace.txt");
    EXPECT_EQ(log, folder + "/sbt_perf_driver.log");
    EXPECT_THAT(run.output, Not(HasSubstr("no transfer statistics")));
    EXPECT_THAT(run.output, Not(HasSubstr(" in " + tmp)));
    folders.insert(folder);
  }
  EXPECT_EQ(folders.size(), 2u);
  EXPECT_TRUE(boost::filesystem::is_empty(tmp));
}

// A run with a failed channel keeps its private folder (only this user may
// enter it), with the trace file that the failure line names and the log,
// and says so.
TEST_F(SbtPerfDriverTest, FailedRunKeepsItsPrivateFolderAndNamesIt) {
  loopback_storage::FaultRule rule;
  rule.set_method("Read");
  rule.set_call(1);
  rule.set_read_length_delta(-100);
  server_->AddFault(rule);
  const std::string tmp = dir_.Path("tmp");
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  std::vector<std::string> args = Args(1, 4, 65536);
  args.pop_back();  // --sbt_test_trace_file
  const RunResult run = RunDriver(args, {"TMPDIR=" + tmp});
  EXPECT_EQ(run.exit_code, 1) << run.output;
  const std::string trace =
      Between(run.output, "sbt_perf_driver: trace ", ", log ");
  const std::string folder = trace.substr(0, trace.rfind('/'));
  ASSERT_THAT(folder, ::testing::StartsWith(tmp + "/sbt_perf_driver."))
      << run.output;
  EXPECT_THAT(run.output,
              HasSubstr("sbt_perf_driver: the trace file and the log stay in " +
                        folder + "\n"));
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  EXPECT_EQ(st.st_uid, getuid());
  std::string text;
  ASSERT_TRUE(ReadFileFrom(trace, 0, &text));
  EXPECT_THAT(text, HasSubstr("Write: file: sbt_bkp."));
  EXPECT_GT(FileSizeOrZero(folder + "/sbt_perf_driver.log"), 0);
}

// The trace rotated while a channel's session runs, by renaming it or by
// copying and truncating it in place, the file holding an earlier run's
// lines: the driver still finds its pieces' statistics.
TEST_F(SbtPerfDriverTest, FindsTheStatisticsAcrossARotationOfTheTrace) {
  const struct {
    const char* what;
    bool rename;
  } kCases[] = {{"renamed", true}, {"truncated in place", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string trace = dir_.Path("trace.txt");
    dir_.WriteFile("trace.txt", std::string(1 << 16, '#') + "\n");
    // The restore's first Read waits until the trace has rotated.
    loopback_storage::FaultRule rule;
    rule.set_method("Read");
    rule.set_call(static_cast<int>(server_->CallsOf("Read").size()) + 1);
    rule.set_hold(true);
    server_->AddFault(rule);
    RunResult run;
    std::thread driver([&] { run = RunDriver(Args(1, 4, 65536)); });
    const bool held = server_->WaitForHeld(1, std::chrono::seconds(60));
    if (c.rename) {
      EXPECT_EQ(rename(trace.c_str(), (trace + ".1").c_str()), 0);
    } else {
      EXPECT_EQ(truncate(trace.c_str(), 0), 0);
    }
    server_->ReleaseHeld();
    driver.join();
    ASSERT_TRUE(held) << run.output;
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_THAT(run.output, Not(HasSubstr("no transfer statistics")));
    std::string rotated;
    ASSERT_TRUE(ReadFileFrom(c.rename ? trace + ".1" : trace, 0, &rotated));
    EXPECT_THAT(rotated, HasSubstr("Read: file: sbt_bkp."));
    unlink((trace + ".1").c_str());
  }
}

// A log folder that does not exist is made, with its parents; one that
// cannot be made is refused in one line before any session starts, and
// leaves no private trace folder behind.
TEST_F(SbtPerfDriverTest, LogFolderIsMadeOrRefusedInOneLine) {
  dir_.WriteFile("plain_file", "");
  const std::string made = dir_.Path("logs/of/today");
  const std::string unmakeable = dir_.Path("plain_file/logs");
  {
    std::vector<std::string> args = Args(1, 1, 4096);
    args.push_back("--sbt_test_log_dir=" + made);
    const RunResult run = RunDriver(args);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr(", log " + made + "/sbt_perf_driver.log\n"));
    EXPECT_GT(FileSizeOrZero(made + "/sbt_perf_driver.log"), 0);
    EXPECT_THAT(run.output, Not(HasSubstr("COULD NOT CREATE")));
  }
  {
    std::vector<std::string> args = Args(1, 1, 4096);
    args.push_back("--sbt_test_log_dir=" + unmakeable);
    const int64_t trace_before = FileSizeOrZero(dir_.Path("trace.txt"));
    const RunResult run = RunDriver(args);
    EXPECT_EQ(run.exit_code, 2) << run.output;
    EXPECT_THAT(run.output, ::testing::StartsWith(
                                "sbt_perf_driver: cannot make the log folder " +
                                unmakeable + ": "));
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1)
        << run.output;
    // No session started.
    EXPECT_EQ(FileSizeOrZero(dir_.Path("trace.txt")), trace_before);
  }
  {
    const std::string tmp = dir_.Path("tmp");
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    std::vector<std::string> args = Args(1, 1, 4096);
    args.pop_back();  // --sbt_test_trace_file
    args.push_back("--sbt_test_log_dir=" + unmakeable);
    const RunResult run = RunDriver(args, {"TMPDIR=" + tmp});
    EXPECT_EQ(run.exit_code, 2) << run.output;
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
  }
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
      {"--sbt_test_trace_file=", "--sbt_test_trace_file must name a file"},
      {"stray", "unexpected argument '<redacted>'"},
      {"cert_priv_key_encryption_kee=TOPSECRET",
       "unexpected argument 'cert_priv_key_encryption_kee=<redacted>'"},
      {"--sbt_test_chanels=2",
       "unknown flag --sbt_test_chanels; --help lists the driver's flags"},
      {"--sbt_server_port=1",
       "give a library setting in --sbt_test_gflags=sbt_server_port=VALUE"},
      {"--sbt_test_block_count=many",
       "--sbt_test_block_count=many is not a valid int32 value"},
      // The library's settings are checked against its own list and ranges
      // before any session starts, instead of failing every channel.
      {"--sbt_test_gflags=sbt_server_port=1,sbt_num_rpc_retries=5000",
       "sbt_perf_driver: --sbt_test_gflags: sbt_num_rpc_retries=5000 is out "
       "of range 0 to 1000\n"},
      {"--sbt_test_gflags=sbt_num_rpc_retrys=2",
       "sbt_perf_driver: --sbt_test_gflags: sbt_num_rpc_retrys is not a "
       "setting of the SBT library\n"},
      {"--sbt_test_gflags=gflag-name=sbt_server_port,gflag-value=0",
       "sbt_perf_driver: --sbt_test_gflags: sbt_server_port=0 is out of "
       "range 1 to 65535\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = Args(1, 1, 4096);
    args.push_back(c.flag);
    const RunResult run = RunDriver(args);
    EXPECT_EQ(run.exit_code, 2) << c.flag << ": " << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.message));
    EXPECT_THAT(run.output, Not(HasSubstr("TOPSECRET")));
    // One line, naming what to mend.
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1)
        << run.output;
  }
  // No session started, so nothing was traced.
  EXPECT_EQ(FileSizeOrZero(dir_.Path("trace.txt")), 0);
}

// A backup needs the service's addresses and a data view, which a
// configuration file cannot name: without them the driver says what to
// give, also when such a file is there.
TEST_F(SbtPerfDriverTest, WithoutADataViewSaysWhatToGive) {
  const std::string config =
      dir_.WriteFile("sbt_config.cfg",
                     "catalog_view: \"cat1\"\ncatalog_vips: \"127.0.0.1\"\n");
  const std::string refusal =
      "sbt_perf_driver: no view to back up into: give --sbt_test_vips and "
      "--sbt_test_mount_path (a configuration file names catalog views "
      "only)\n";
  for (const std::vector<std::string>& given :
       {std::vector<std::string>{},
        std::vector<std::string>{"--sbt_test_vips=127.0.0.1"},
        std::vector<std::string>{"--sbt_test_mount_path=" +
                                 server_->MountPath("perf")}}) {
    std::vector<std::string> args = given;
    args.push_back("--sbt_test_trace_file=" + dir_.Path("trace.txt"));
    const RunResult run = RunDriver(args, {"SBT_CONFIG=" + config});
    EXPECT_EQ(run.exit_code, 2) << run.output;
    EXPECT_EQ(run.output, refusal);
  }

  // The address given in the library's settings counts too; the two flags
  // the driver accepts and ignores change nothing.
  const RunResult given = RunDriver(
      {"--sbt_test_trace_file=" + dir_.Path("trace.txt"),
       "--sbt_test_block_count=1", "--sbt_test_block_size=4096",
       "--sbt_test_mount_point=/mnt", "--sbt_test_backup_dir=/backup",
       "--sbt_test_gflags= vips =127.0.0.1,mount_path=" +
           server_->MountPath("perf") +
           ",sbt_server_port=" + std::to_string(server_->port())},
      {"SBT_CONFIG=" + dir_.Path("no_such.cfg")});
  EXPECT_EQ(given.exit_code, 0) << given.output;
}

// Sessions that read the configuration file (enable_sbt_list) take its
// catalog view and its log folder: the library traces into sbtio.log
// there, and the driver names that file and reads its statistics from it.
TEST_F(SbtPerfDriverTest, ReadsTheStatisticsWhereALogFolderPutsTheTrace) {
  ASSERT_TRUE(server_->CreateView("cat1").Ok());
  const std::string logs = dir_.Path("logs");
  const std::string config =
      dir_.WriteFile("sbt_config.cfg",
                     "catalog_view: \"cat1\"\ncatalog_vips: \"127.0.0.1\"\n"
                     "log_dir: \"" +
                         logs + "\"\n");
  std::vector<std::string> args = Args(1, 4, 65536);
  for (std::string& arg : args) {
    if (arg.rfind("--sbt_test_gflags=", 0) == 0) {
      arg +=
          ",enable_sbt_list=true,sbt_disable_externally_triggered_backup="
          "true";
    }
  }
  // Where the logging library would put files of a log not yet in place.
  const std::string tmp = dir_.Path("tmp");
  ASSERT_TRUE(boost::filesystem::create_directory(tmp));
  const RunResult run =
      RunDriver(args, {"SBT_CONFIG=" + config, "TMPDIR=" + tmp});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_TRUE(boost::filesystem::is_empty(tmp));
  EXPECT_THAT(run.output, HasSubstr("4 blocks, verify ok"));
  EXPECT_THAT(run.output,
              HasSubstr("sbt_perf_driver: trace " + logs + "/sbtio.log, log " +
                        logs + "/sbt_perf_driver.log\n"));
  EXPECT_THAT(run.output, Not(HasSubstr("no transfer statistics")));
  std::string trace;
  ASSERT_TRUE(ReadFileFrom(logs + "/sbtio.log", 0, &trace));
  EXPECT_THAT(trace, HasSubstr("Write: file: sbt_bkp."));
  EXPECT_THAT(trace, HasSubstr("sbtinfo2: looking for files from catalog "
                               "views."));
}

TEST_F(SbtPerfDriverTest, HelpShowsTheDriversFlagsWithDefaults) {
  const RunResult run = RunDriver({"--help"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_THAT(run.output, ::testing::StartsWith("Usage: sbt_perf_driver "));
  EXPECT_THAT(run.output, HasSubstr("  --sbt_test_vips=ADDRESSES\n"));
  EXPECT_THAT(run.output, HasSubstr("(default: 262144)"));
  EXPECT_THAT(run.output,
              HasSubstr("sbt_server_port=39823,sbt_num_rpc_retries=2"));
  // Only the driver's own flags: neither the library's nor the unread ones.
  EXPECT_THAT(run.output, Not(HasSubstr("--sbt_server_port")));
  EXPECT_THAT(run.output, Not(HasSubstr("sbt_test_mount_point")));
  EXPECT_THAT(run.output, Not(HasSubstr("sbt_test_backup_dir")));
  EXPECT_LT(std::count(run.output.begin(), run.output.end(), '\n'), 60);
}

// The help text of `flag` in the driver's --help output, its wrapped lines
// joined again; empty when the flag is not listed.
std::string HelpTextOf(const std::string& help, const std::string& flag) {
  size_t at = help.find("\n  --" + flag);
  if (at == std::string::npos) return "";
  at = help.find('\n', at + 1);
  std::string text;
  while (at != std::string::npos && help.compare(at, 7, "\n      ") == 0) {
    const size_t end = help.find('\n', at + 1);
    text += (text.empty() ? "" : " ") + help.substr(at + 7, end - at - 7);
    at = end;
  }
  return text;
}

TEST_F(SbtPerfDriverTest, HelpTextsBeginWithTheDriversOwnWords) {
  const RunResult run = RunDriver({"--help"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const struct {
    std::string flag;
    std::string text;
  } cases[] = {
      {"sbt_test_vips", "Colon separated list of vips."},
      {"sbt_test_mount_path", "Remote mount path which is mounted."},
      {"sbt_test_block_size", "Size of write block."},
      {"sbt_test_gflags",
       "Comma separated strings to set gflag using sbt_params, where each "
       "string is of the form gflag-name=<gflag_name>,gflag-value=<gflag_value>"},
      {"sbt_test_block_count", "Number of blocks to write."},
      {"sbt_test_trace_file", "Name of trace file."},
      {"sbt_test_num_channels",
       "Number of channels to send data to sbt library in parallel."},
      {"sbt_test_validate_data", "Whether test should validate written data."},
      {"sbt_test_remove_file",
       "Whether test should remove files after completion."},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(HelpTextOf(run.output, c.flag), ::testing::StartsWith(c.text))
        << c.flag << "\n" << run.output;
  }
}

// The service claims every chunk of the first hashes-first Write and never
// writes them: the channel's restore does not match what it wrote, and the
// run fails.
TEST_F(SbtPerfDriverTest, ChunksClaimedButNeverWrittenFailTheVerify) {
  loopback_storage::FaultRule rule;
  rule.set_method("Write");
  rule.set_call(1);
  rule.set_dedup_shape(loopback_storage::FaultRule::NONE_MISSING);
  server_->AddFault(rule);
  const RunResult run = RunDriver(Args(1, 4, 65536));
  EXPECT_EQ(run.exit_code, 1) << run.output;
  // The verify column of the channel's row.
  EXPECT_THAT(run.output, ::testing::ContainsRegex(
                              "\n0 +sbt_bkp\\.[0-9_]+ +4 +262144 +FAILED "));
  EXPECT_THAT(run.output, HasSubstr("1 FAILED"));
}

// The driver against the service binary, over each storage transport:
// gRPC, and ProtoRPC on SunRPC (the gRPC port then points nowhere).
class SbtPerfDriverKillTest : public SbtPerfDriverTest,
                              public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Transports, SbtPerfDriverKillTest,
                         ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "SunRpc" : "Grpc";
                         });

// Eight channels while the service binary is killed (every channel's piece
// made, its Writes held by the service, so that none is done before the
// kill) and started again on its files and ports: every channel's calls are
// sent again and every piece verifies. Over gRPC the service comes back
// once a re-send is traced (the calls met the kill); over SunRPC at once.
TEST_P(SbtPerfDriverKillTest, EightChannelsLiveThroughAServiceKilledAndRestarted) {
  const bool sunrpc = GetParam();
  const std::string plan = dir_.WriteFile(
      "plan.json", R"({"rules": [{"method": "Write", "call": 1,
                                  "times": -1, "hold": true}]})");
  loopback_storage::LoopbackServiceProcess service(
      dir_.Path("root"), {"perf"}, {"--fault-plan", plan});
  if (sunrpc) service.ServeSunRpc();
  ASSERT_TRUE(service.Start()) << service.error();
  const std::string ports =
      sunrpc ? "sbt_use_grpc=false,sbt_server_port=1,sbt_sunrpc_server_port=" +
                   std::to_string(service.sunrpc_port())
             : "sbt_server_port=" + std::to_string(service.port());
  std::vector<std::string> args = {
      "--sbt_test_vips=127.0.0.1",
      "--sbt_test_mount_path=" +
          loopback_storage::LoopbackServiceProcess::MountPath("perf"),
      "--sbt_test_gflags=" + ports + ",sbt_num_rpc_retries=3",
      "--sbt_test_num_channels=8", "--sbt_test_block_count=16",
      "--sbt_test_block_size=262144",
      "--sbt_test_trace_file=" + dir_.Path("trace.txt")};
  RunResult run;
  std::atomic<bool> driver_done{false};
  std::thread driver([&] {
    run = RunDriver(args, {}, std::chrono::seconds(240));
    driver_done = true;
  });
  // Once every channel's piece is made and its create done (the service
  // has kept the create's verifier, a record under its final name in its
  // state directory, so that a create whose answer the kill cuts off is
  // known as a repeat), or the driver ended without. Each channel's Writes
  // are then on their way or held.
  auto creates_done = [&service] {
    int records = 0;
    for (const std::string& name :
         Entries(service.root() + "/" +
                 loopback_storage::StorageRoot::kStateDirName)) {
      records += !boost::algorithm::ends_with(name, ".new");
    }
    return records >= 8;
  };
  while (!(Entries(service.root() + "/perf").size() >= 8 && creates_done()) &&
         !driver_done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  service.Kill(SIGKILL);
  if (!sunrpc) {
    const std::regex resent("Retry [A-Za-z]");
    std::string trace;
    while (!driver_done &&
           !(ReadFileFrom(dir_.Path("trace.txt"), 0, &trace) &&
             std::regex_search(trace, resent))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  const bool restarted = service.Start();
  driver.join();
  ASSERT_TRUE(restarted) << service.error();
  EXPECT_EQ(run.exit_code, 0) << run.output;
  for (int channel = 0; channel < 8; ++channel) {
    EXPECT_THAT(run.output,
                ::testing::ContainsRegex("channel " + std::to_string(channel) +
                                         " done: .*verify ok"))
        << run.output;
  }
  EXPECT_THAT(run.output, Not(HasSubstr("FAILED")));
  std::string trace;
  ASSERT_TRUE(ReadFileFrom(dir_.Path("trace.txt"), 0, &trace));
  if (sunrpc) {
    // A call the kill cut off goes out again on the SunRPC client's next
    // connection, which finds the service back when it is made after the
    // pause that follows a reset one: then the library sees no failure and
    // does not send it again itself.
    EXPECT_THAT(trace, HasSubstr("Using sunrpc."));
  } else {
    // The calls the kill cut off were sent again: writes, or on a slow
    // machine the creates and lookups of pieces not yet open.
    EXPECT_THAT(trace, ::testing::ContainsRegex("Retry [A-Za-z]"));
  }
}

}  // namespace
}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
