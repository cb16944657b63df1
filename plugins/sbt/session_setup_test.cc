/*
 * Checks the two helpers of session setup against fixed tables. CheckOptionCombinations gets
 * settings built from the defaults with only the view fields filled, and each case's refusal text
 * is compared whole. LogDirTraceFile runs with SBT_CONFIG pointing at a configuration file written
 * to a temporary folder, with the log_dir variable set or unset per case; the process's flags are
 * then checked to be back at their defaults.
 */
#include "plugins/sbt/session_setup.h"

#include <stdlib.h>

#include <string>

#include "gtest/gtest.h"
#include "open_util/base/flag_util.h"
#include "plugins/sbt/temp_dir_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// Which views a session names, each combination with the refusal it gets
// (empty: accepted).
TEST(CheckOptionCombinationsTest, RefusesEachInvalidCombinationWithItsText) {
  struct Case {
    const char* name;
    std::string vips, mount_path, data_view, catalog_view;
    bool enable_sbt_list;
    bool is_zdlra_copy_job;
    std::string refusal;
  };
  // The first six cases are accepted and the rest refused. Each refused case breaks one rule only:
  // the subdirectory case also has a data view, so only the "/" in the catalog view name can
  // refuse it.
  const Case kCases[] = {
      {"mount path", "v", "m", "", "", false, false, ""},
      {"data view", "v", "", "d", "", false, false, ""},
      {"catalog view", "v", "", "d", "c", false, false, ""},
      {"all from the configuration file", "", "", "", "", false, false, ""},
      {"sbt_list", "v", "m", "", "", true, false, ""},
      {"copy job", "v", "", "", "c", false, true, ""},
      {"sbt_list with a catalog view", "v", "m", "", "c", true, false,
       "sbt_init2: only one of enable_sbt_list and catalog_view can be "
       "configured."},
      {"sbt_list without vips", "", "m", "", "", true, false,
       "sbt_init2: vips is not set while enable_sbt_list is set."},
      {"sbt_list without mount path", "v", "", "d", "", true, false,
       "sbt_init2: mount_path is not set while enable_sbt_list is set."},
      {"copy job without catalog view", "v", "m", "", "", false, true,
       "sbt_init2: the catalog_view is not set for zdlra copy job."},
      {"mount path without vips", "", "m", "", "", false, false,
       "sbt_init2: vips is not set."},
      {"catalog view without vips", "", "", "", "c", false, false,
       "sbt_init2: vips is not set."},
      {"mount path and data view", "v", "m", "d", "", false, false,
       "sbt_init2: only one of mount_path and data_view can be configured."},
      {"vips alone", "v", "", "", "", false, false,
       "sbt_init2: none of mount_path, data_view or catalog_view is set."},
      {"catalog view with a subdirectory", "v", "", "d", "c/sub", false, false,
       "sbt_init2: subdir is not allowed in the catalog_view parameter c/sub"},
  };
  for (const Case& c : kCases) {
    SbtSessionSettings settings;
    settings.vips = c.vips;
    settings.mount_path = c.mount_path;
    settings.data_view = c.data_view;
    settings.catalog_view = c.catalog_view;
    settings.enable_sbt_list = c.enable_sbt_list;
    settings.is_zdlra_copy_job = c.is_zdlra_copy_job;
    // Streaming the case's name tags a failed comparison with the combination that broke.
    EXPECT_EQ(CheckOptionCombinations(settings), c.refusal) << c.name;
  }
}

// Where a session's trace goes when a log folder is set, as a session
// start decides it: the environment, then the parameter text, then the
// configuration file when the session reads it, unless the environment
// names a folder. The process's flags are as they were afterwards.
TEST(LogDirTraceFileTest, FollowsTheSessionsLogFolder) {
  TempDirForTest dir;
  // The file names a catalog view and its vips, so a session that reads it has valid views, and a
  // log folder "/file" that appears only when the file is read.
  const std::string config = dir.WriteFile(
      "sbt_config.cfg",
      "catalog_view: \"c\"\ncatalog_vips: \"127.0.0.1\"\nlog_dir: \"/file\"\n");
  // Vips with a mount path names the views, so the file is not read. Adding enable_sbt_list=true
  // makes the session read it, which is why the file's folder then wins over the parameters'.
  const std::string data_view = "vips=192.0.2.1,mount_path=h:/v";
  const struct {
    const char* what;
    std::string parms;
    const char* env_log_dir;  // null: unset
    std::string trace;
  } kCases[] = {
      {"no folder", data_view, nullptr, ""},
      {"the parameters'", data_view + ",log_dir=/parms", nullptr,
       "/parms/sbtio.log"},
      {"the environment's", data_view, "/env", "/env/sbtio.log"},
      {"the parameters' over the environment's", data_view + ",log_dir=/parms",
       "/env", "/parms/sbtio.log"},
      {"the file's, read without vips", "", nullptr, "/file/sbtio.log"},
      {"the file's over the parameters'",
       data_view + ",enable_sbt_list=true,log_dir=/parms", nullptr,
       "/file/sbtio.log"},
      {"the environment's over the file's", "", "/env", "/env/sbtio.log"},
  };
  // Set once for every case: whether a case uses the file depends only on its parameter text.
  setenv("SBT_CONFIG", config.c_str(), 1);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.env_log_dir != nullptr) {
      setenv("log_dir", c.env_log_dir, 1);
    } else {
      unsetenv("log_dir");
    }
    EXPECT_EQ(LogDirTraceFile(c.parms), c.trace);
    // Each case sets vips and a log folder on the way. Empty flags here show LogDirTraceFile put
    // them back before returning.
    EXPECT_EQ(GetStringFlag("log_dir"), "");
    EXPECT_EQ(GetStringFlag("vips"), "");
  }
  // Removed so that later tests in this process do not see them.
  unsetenv("log_dir");
  unsetenv("SBT_CONFIG");
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
