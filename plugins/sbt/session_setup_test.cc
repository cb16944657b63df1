#include "plugins/sbt/session_setup.h"

#include <string>

#include "gtest/gtest.h"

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
    EXPECT_EQ(CheckOptionCombinations(settings), c.refusal) << c.name;
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
