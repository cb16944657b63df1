#include "plugins/sbt/session_flags.h"

#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "gflags/gflags.h"
#include "glog/logging.h"
#include "gtest/gtest.h"
#include "open_util/base/forked_child_for_test.h"
#include "open_util/base/string_util.h"
#include "plugins/sbt/flags.h"

// A flag of the host program's own, which sessions must not reset to its
// default when the host had set it.
DEFINE_string(session_flags_test_host_setting, "default",
              "A host program's flag.");

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

std::string FlagValue(const char* name) {
  std::string value;
  CHECK(gflags::GetCommandLineOption(name, &value)) << name;
  return value;
}

class SessionFlagsTest : public testing::Test {
 protected:
  void TearDown() override {
    while (LiveSessionCount() > 0) LeaveSessionFlags();
  }
};

TEST_F(SessionFlagsTest, LastSessionRestoresTheValuesFromBeforeTheFirst) {
  // The host set its own flag and a library flag before any session.
  gflags::SetCommandLineOption("session_flags_test_host_setting", "host");
  gflags::SetCommandLineOption("sbt_max_pending_reads", "5");

  SbtSessionSettings first;
  JoinSessionFlags();
  SessionFlagsResult result = ApplySessionFlags(
      "vips=1.1.1.1,mount_path=h:/a,session_flags_test_host_setting=s1,"
      "sbt_max_pending_reads=6,sbt_use_ipv6=true",
      &first);
  EXPECT_EQ(result.env_error, "");
  EXPECT_EQ(result.parms_error, "");
  EXPECT_EQ(first.vips, "1.1.1.1");
  EXPECT_EQ(first.mount_path, "h:/a");
  EXPECT_TRUE(first.sbt_use_ipv6);
  EXPECT_EQ(LiveSessionCount(), 1);

  SbtSessionSettings second;
  JoinSessionFlags();
  result = ApplySessionFlags("vips=2.2.2.2,data_view=dv", &second);
  EXPECT_EQ(result.parms_error, "");
  EXPECT_EQ(second.vips, "2.2.2.2");
  EXPECT_EQ(second.data_view, "dv");
  // Flags are process-wide: the second session sees the first's too.
  EXPECT_EQ(second.mount_path, "h:/a");
  // The first session's copies stay as they were.
  EXPECT_EQ(first.vips, "1.1.1.1");
  EXPECT_EQ(LiveSessionCount(), 2);

  // The first end leaves every flag as the sessions set them. The host's
  // own flag is not a setting the parameter text reaches.
  LeaveSessionFlags();
  EXPECT_EQ(FlagValue("vips"), "2.2.2.2");
  EXPECT_EQ(FlagValue("sbt_max_pending_reads"), "6");
  EXPECT_EQ(FlagValue("session_flags_test_host_setting"), "host");

  // The last end puts back what the host had, not the defaults.
  LeaveSessionFlags();
  EXPECT_EQ(LiveSessionCount(), 0);
  EXPECT_EQ(FlagValue("vips"), "");
  EXPECT_EQ(FlagValue("data_view"), "");
  EXPECT_EQ(FlagValue("sbt_use_ipv6"), "false");
  EXPECT_EQ(FlagValue("sbt_max_pending_reads"), "5");
  EXPECT_EQ(FlagValue("session_flags_test_host_setting"), "host");

  gflags::SetCommandLineOption("session_flags_test_host_setting", "default");
  gflags::SetCommandLineOption("sbt_max_pending_reads", "20");
}

// The catalog settings a session decides its backups with are its own
// copies: defaults when the parameters leave them, the parameters' values
// otherwise.
TEST_F(SessionFlagsTest, CatalogSettingsAreCopied) {
  SbtSessionSettings defaults;
  JoinSessionFlags();
  EXPECT_EQ(ApplySessionFlags("vips=1.1.1.1", &defaults).parms_error, "");
  EXPECT_FALSE(defaults.sbt_use_catalog_view);
  EXPECT_FALSE(defaults.sbt_disable_externally_triggered_backup);
  EXPECT_EQ(defaults.sbt_metadata_dir, ".sbt_metadata_dir");
  EXPECT_EQ(defaults.sbt_metadata_dir_for_et, ".sbt_metadata_dir_for_et");
  EXPECT_EQ(defaults.sbt_marker_my_catalog_view_is_dir,
            ".sbt_marker_my_catalog_view_is_dir");
  LeaveSessionFlags();

  SbtSessionSettings set;
  JoinSessionFlags();
  EXPECT_EQ(ApplySessionFlags("sbt_use_catalog_view=true,"
                              "sbt_disable_externally_triggered_backup=true,"
                              "sbt_metadata_dir=m,sbt_metadata_dir_for_et=e,"
                              "sbt_marker_my_catalog_view_is_dir=k",
                              &set)
                .parms_error,
            "");
  EXPECT_TRUE(set.sbt_use_catalog_view);
  EXPECT_TRUE(set.sbt_disable_externally_triggered_backup);
  EXPECT_EQ(set.sbt_metadata_dir, "m");
  EXPECT_EQ(set.sbt_metadata_dir_for_et, "e");
  EXPECT_EQ(set.sbt_marker_my_catalog_view_is_dir, "k");
}

TEST_F(SessionFlagsTest, FailedLoadsStillCountAndEnvironmentFailureSkipsParms) {
  setenv("gflag-name", "vips", 1);
  unsetenv("gflag-value");
  SbtSessionSettings settings;
  JoinSessionFlags();
  const SessionFlagsResult result =
      ApplySessionFlags("mount_path=h:/never", &settings);
  unsetenv("gflag-name");
  EXPECT_NE(result.env_error, "");
  EXPECT_EQ(result.parms_error, "");
  EXPECT_EQ(FlagValue("mount_path"), "");
  EXPECT_EQ(LiveSessionCount(), 1);

  SbtSessionSettings other;
  JoinSessionFlags();
  EXPECT_NE(ApplySessionFlags("sbt_num_rpc_retries=many", &other).parms_error,
            "");
  EXPECT_EQ(LiveSessionCount(), 2);
  LeaveSessionFlags();
  LeaveSessionFlags();
  EXPECT_EQ(LiveSessionCount(), 0);
  // An unbalanced leave does nothing.
  LeaveSessionFlags();
  EXPECT_EQ(LiveSessionCount(), 0);
}

TEST_F(SessionFlagsTest, DerivedFlagsAreSetButNeverTheTraceDescriptor) {
  EXPECT_TRUE(SetSessionGflag("sbt_local_hostname", "host-a"));
  EXPECT_EQ(FlagValue("sbt_local_hostname"), "host-a");
  EXPECT_FALSE(SetSessionGflag("sbt_trace_file_fd", "1"));
  EXPECT_EQ(FlagValue("sbt_trace_file_fd"), "-1");
  EXPECT_FALSE(SetSessionGflag("no_such_flag_anywhere", "1"));
  EXPECT_TRUE(SetSessionGflag("sbt_local_hostname", ""));
}

// Sessions starting and ending at once in many threads: each sees its own
// parameter text applied whole, and the last end restores every flag.
TEST_F(SessionFlagsTest, ConcurrentSessionsNeverTearTheirSettings) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  std::vector<int> torn(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &torn] {
      const std::string vips = StringPrintf("10.0.0.%d:10.0.1.%d", t, t);
      const std::string mount = StringPrintf("host%d:/view%d/dir", t, t);
      for (int round = 0; round < kRounds; ++round) {
        SbtSessionSettings settings;
        JoinSessionFlags();
        const SessionFlagsResult result = ApplySessionFlags(
            "vips=" + vips + ",mount_path=" + mount, &settings);
        if (!result.parms_error.empty() || settings.vips != vips ||
            settings.mount_path != mount) {
          ++torn[t];
        }
        LeaveSessionFlags();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(torn[t], 0) << t;
  EXPECT_EQ(LiveSessionCount(), 0);
  EXPECT_EQ(FlagValue("vips"), "");
  EXPECT_EQ(FlagValue("mount_path"), "");
}

// A forked child does not count its parent's live session, which cannot
// end there: the child's own session is its only one, and its end puts back
// the values the flags had before the parent's session. The parent's count
// and flags stay its own.
TEST_F(SessionFlagsTest, ForkedChildCountsOnlyItsOwnSessions) {
  SbtSessionSettings parents;
  JoinSessionFlags();
  ASSERT_EQ(ApplySessionFlags("vips=1.1.1.1,mount_path=h:/a", &parents)
                .parms_error,
            "");
  const std::string child = RunInChild(
      [] {
        if (LiveSessionCount() != 0) return 1;
        SbtSessionSettings own;
        JoinSessionFlags();
        ApplySessionFlags("vips=2.2.2.2", &own);
        // Flags are process-wide: the parent's settings were inherited.
        if (own.vips != "2.2.2.2" || own.mount_path != "h:/a") return 2;
        LeaveSessionFlags();
        return LiveSessionCount() == 0 && FlagValue("vips").empty() &&
                       FlagValue("mount_path").empty()
                   ? 0
                   : 3;
      },
      ChildExit::kImmediate);
  EXPECT_EQ(child, "exited 0");
  EXPECT_EQ(LiveSessionCount(), 1);
  EXPECT_EQ(FlagValue("vips"), "1.1.1.1");
  LeaveSessionFlags();
  EXPECT_EQ(FlagValue("vips"), "");
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
