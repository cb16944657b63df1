#include "open_util/base/flag_util.h"

#include <atomic>
#include <string>
#include <thread>

#include "gflags/gflags.h"
#include "gtest/gtest.h"

DEFINE_string(flag_util_test_text, "initial", "A string flag for the tests.");

namespace talvenor {
namespace {

class FlagUtilTest : public testing::Test {
 protected:
  gflags::FlagSaver saver_;
};

TEST_F(FlagUtilTest, ReadsTheCurrentValue) {
  EXPECT_EQ(GetStringFlag("flag_util_test_text"), "initial");
  gflags::SetCommandLineOption("flag_util_test_text", "through gflags");
  EXPECT_EQ(GetStringFlag("flag_util_test_text"), "through gflags");
  FLAGS_flag_util_test_text = "";
  EXPECT_EQ(GetStringFlag("flag_util_test_text"), "");
}

// A set rewrites the flag's string (both values are too long to live inside
// the string object): an unlocked copy may see a mix of two values or freed
// storage. The locked copy always sees one whole value.
TEST_F(FlagUtilTest, ConcurrentSettersNeverTearAValue) {
  const std::string kShort(24, 's');
  const std::string kLong(200, 'l');
  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (int i = 0; i < 20000; ++i) {
      gflags::SetCommandLineOption("flag_util_test_text",
                                   (i % 2 ? kShort : kLong).c_str());
    }
    done = true;
  });
  int reads = 0;
  int torn = 0;
  while (!done || reads == 0) {
    const std::string value = GetStringFlag("flag_util_test_text");
    torn += value != kShort && value != kLong && value != "initial";
    ++reads;
  }
  setter.join();
  EXPECT_EQ(torn, 0);
}

TEST(FlagUtilDeathTest, UnknownNameIsFatal) {
  EXPECT_DEATH(GetStringFlag("no_such_flag_anywhere"),
               "No flag no_such_flag_anywhere");
}

}  // namespace
}  // namespace talvenor
