#include "open_util/base/flag_util.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gflags/gflags.h"
#include "gtest/gtest.h"
#include "open_util/base/forked_child_for_test.h"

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

// A thread reads a flag without pause while this thread forks children
// that read and set flags through gflags: at no fork was the reader inside
// gflags, so every child finds gflags free and exits.
TEST_F(FlagUtilTest, ForkedChildrenFindGflagsFree) {
  if (kForkWhileThreadsAllocate != nullptr) {
    GTEST_SKIP() << kForkWhileThreadsAllocate;
  }
  constexpr int kChildren = 30;
  std::atomic<bool> done{false};
  std::atomic<int64_t> reads{0};
  std::thread reader([&] {
    while (!done) {
      GetStringFlag("flag_util_test_text");
      gflags::CommandLineFlagInfo info;
      FindFlag("flag-util-test-text", &info);
      ++reads;
    }
  });
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const int64_t seen = reads.load();
    while (reads.load() == seen) std::this_thread::yield();
    children.push_back(ForkChild(
        [] {
          gflags::SetCommandLineOption("flag_util_test_text", "child");
          gflags::CommandLineFlagInfo info;
          return FindFlag("flag_util_test_text", &info) &&
                         info.current_value == "child" &&
                         GetStringFlag("flag_util_test_text") == "child"
                     ? 0
                     : 1;
        },
        ChildExit::kImmediate));
  }
  done = true;
  reader.join();
  EXPECT_EQ(WaitForChildren(children), std::vector<std::string>(kChildren, "exited 0"));
}

TEST_F(FlagUtilTest, FindFlagResolvesTheSpelling) {
  gflags::CommandLineFlagInfo info;
  ASSERT_TRUE(FindFlag("flag-util-test-text", &info));
  EXPECT_EQ(info.name, "flag_util_test_text");
  EXPECT_EQ(info.type, "string");
  EXPECT_FALSE(FindFlag("no_such_flag_anywhere", &info));
}

TEST(FlagUtilDeathTest, UnknownNameIsFatal) {
  EXPECT_DEATH(GetStringFlag("no_such_flag_anywhere"),
               "No flag no_such_flag_anywhere");
}

}  // namespace
}  // namespace talvenor
