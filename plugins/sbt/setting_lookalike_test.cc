#include "plugins/sbt/setting_lookalike.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "plugins/sbt/flags.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// Against the settings a host may set, as a session start compares them:
// the misspellings a host may make are caught, the names an ordinary
// environment holds (a shell's, the database's, the logging library's)
// are not.
TEST(LooksLikeSettingNameTest, MisspellingsCaughtOrdinaryNamesNot) {
  const std::vector<std::string> settings = HostSettableGflagNames();
  const struct {
    const char* name;
    bool looks_like;
  } kCases[] = {
      // The prefix of the library's settings, in any case.
      {"sbt_certificate_fle", true},
      {"SBT_NUM_RPC_RETRIES", true},
      {"sbt-use-grpc", true},
      {"Sbt_anything", true},
      // Near misses of the settings without the prefix.
      {"VIPS", true},
      {"vip", true},
      {"vpis", true},
      {"mount-path", true},
      {"MOUNT_PATH", true},
      {"mountpath", true},
      {"log_levle", true},
      {"loglevel", true},
      {"LOG_DIR", true},
      {"logdir", true},
      {"data_veiw", true},
      {"catalog_viewz", true},
      {"min_log_level", true},
      {"cert_priv_key_encrytion_key", true},
      // An exact name is a setting's: the caller leaves those out.
      {"vips", true},
      // What an environment holds besides.
      {"PATH", false},
      {"HOME", false},
      {"USER", false},
      {"LOGNAME", false},
      {"SHELL", false},
      {"TERM", false},
      {"LANG", false},
      {"PWD", false},
      {"TZ", false},
      {"_", false},
      {"TMPDIR", false},
      {"ORACLE_HOME", false},
      {"ORACLE_SID", false},
      {"ORACLE_BASE", false},
      {"LD_LIBRARY_PATH", false},
      {"NLS_LANG", false},
      {"TNS_ADMIN", false},
      {"LS_COLORS", false},
      {"GLOG_minloglevel", false},
      {"GLOG_log_dir", false},
      {"DATA_DIR", false},
      {"MAIL", false},
      {"sbt", false},
      {"", false},
      {"a_setting_name_far_longer_than_any_setting_of_the_library_at_all_x",
       false},
      {"SBT_A_SETTING_NAME_FAR_LONGER_THAN_ANY_SETTING_OF_THE_LIBRARY_AT_ALL",
       true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(LooksLikeSettingName(c.name, settings), c.looks_like) << c.name;
  }
}

// The bound grows with the setting's length: one edit for a short name,
// two for a longer one, never three.
TEST(LooksLikeSettingNameTest, EditBoundFollowsTheSettingsLength) {
  const std::vector<std::string> settings = {"abcdef", "abcdefghij"};
  const struct {
    const char* name;
    bool looks_like;
  } kCases[] = {
      {"abcdex", true},       // one change of the short name
      {"abcxex", false},      // two
      {"bacdef", true},       // one swap of neighbours
      {"abcdefghxx", true},   // two changes of the long name
      {"abcdefgxxx", false},  // three
      {"abcdefgh", true},     // two deletions
      {"abcdefg", true},      // one more than the short name
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(LooksLikeSettingName(c.name, settings), c.looks_like) << c.name;
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
