// The README's example host, built from the README as it stands there, run
// as the README runs it against the loopback storage service binary, over
// gRPC and over SunRPC: it backs a piece up, looks it up, restores it to its
// end, removes it and looks it up again, prints exactly what the README
// shows and leaves nothing in the view; a failing call prints the code and
// text sbterror hands over and exits 1; a wrong command line exits 2.

#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "plugins/sbt/test_host_for_test.h"
#include "plugins/sbt/view_files_for_test.h"
#include "testing/loopback_storage/loopback_service_process_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using loopback_storage::LoopbackServiceProcess;
using testing::HasSubstr;

// The parameter: false runs the sessions over gRPC, true over SunRPC.
class ReadmeHostExampleTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    service_ = std::make_unique<LoopbackServiceProcess>(
        dir_.Path("root"), std::vector<std::string>{"data"});
    service_->ServeSunRpc();
    ASSERT_TRUE(service_->Start()) << service_->error();
  }

  // The parameter text of the README's runs, for the view `view`.
  std::string Parms(const std::string& view) const {
    const std::string parms =
        "vips=127.0.0.1,mount_path=" + LoopbackServiceProcess::MountPath(view);
    return GetParam() ? parms + ",sbt_use_grpc=false,sbt_sunrpc_server_port=" +
                            std::to_string(service_->sunrpc_port())
                      : parms + ",sbt_server_port=" +
                            std::to_string(service_->port());
  }

  // Runs the example with `args`; no configuration file of the machine is
  // read.
  HostRun RunExample(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {README_HOST_EXAMPLE};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {"SBT_CONFIG=/nonexistent/sbt_config.cfg"},
                      dir_.Path("stderr.log"));
  }

  TempDirForTest dir_;
  std::unique_ptr<LoopbackServiceProcess> service_;
};

std::string TransportName(const testing::TestParamInfo<bool>& info) {
  return info.param ? "SunRpc" : "Grpc";
}

INSTANTIATE_TEST_SUITE_P(Transports, ReadmeHostExampleTest, testing::Bool(),
                         TransportName);

// How often `part` occurs in `text`.
int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

int ExitStatus(const HostRun& run) {
  return WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
}

// Twice in a row, as a reader may run it: each run prints the README's
// output, exits with 0 and leaves the view as it found it (no piece, claim
// or temporary file); the trace holds each session from its start to its
// end.
TEST_P(ReadmeHostExampleTest, RunsAsTheReadmeShows) {
  const std::string readme_output = Contents(README_HOST_EXAMPLE_OUTPUT);
  ASSERT_FALSE(readme_output.empty()) << README_HOST_EXAMPLE_OUTPUT;
  const std::string trace = dir_.Path("trace.txt");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const HostRun host = RunExample({TALVENOR_SBT_LIBRARY, Parms("data"), trace});
    EXPECT_EQ(ExitStatus(host), 0);
    EXPECT_EQ(host.out, readme_output);
    EXPECT_THAT(ViewFiles(dir_.Path("root/data")), testing::IsEmpty());
    EXPECT_THAT(ClaimFiles(dir_.Path("root/data")), testing::IsEmpty());
  }
  const std::string lines = Contents(trace);
  EXPECT_EQ(Count(lines, " sbtinit2: sbt_parms: " + Parms("data") + "\n"), 2);
  EXPECT_EQ(Count(lines, " sbtinfo2: backup file example_piece not found\n"),
            2);
  EXPECT_EQ(Count(lines, " sbtend: pid "), 2);
}

// What the example prints and its exit status when it cannot do its work.
TEST_P(ReadmeHostExampleTest, ReportsFailuresThroughSbterror) {
  const struct {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string out;
  } kCases[] = {
      {"a view the service does not have",
       {TALVENOR_SBT_LIBRARY, Parms("missing"), dir_.Path("trace.txt")},
       1,
       "sbtbackup failed: 7501 sbtbackup: Non-existing view: missing\n"},
      {"a catalog view the service does not have",
       {TALVENOR_SBT_LIBRARY,
        Parms("data") +
            ",catalog_view=nosuch,sbt_disable_externally_triggered_backup=true",
        dir_.Path("trace.txt")},
       1,
       "sbtbackup failed: 7501 sbtbackup: Non-existing view: nosuch\n"},
      {"a trace file in a missing folder",
       {TALVENOR_SBT_LIBRARY, Parms("data"), dir_.Path("none/trace.txt")},
       1,
       "sbtinit2 failed: 7501 sbtinit2: unable to open the trace file " +
           dir_.Path("none/trace.txt") + ": No such file or directory.\n"},
      {"no trace file argument",
       {TALVENOR_SBT_LIBRARY, Parms("data")},
       2,
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const HostRun host = RunExample(c.args);
    EXPECT_EQ(ExitStatus(host), c.status);
    EXPECT_EQ(host.out, c.out);
  }
  EXPECT_THAT(ViewFiles(dir_.Path("root/data")), testing::IsEmpty());
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
