// The rename wrapper and the resource-usage trace line.

#include "plugins/sbt/utils.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "gflags/gflags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/trace_file_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

TEST(UtilsTest, RenamePath) {
  const std::string from = testing::TempDir() + "sbt_utils_rename_XXXXXX";
  std::string path = from;
  // mkstemp replaces the XXXXXX suffix in place, so path holds the name of the file it created,
  // while from keeps the template.
  const int fd = mkstemp(&path[0]);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string to = path + ".renamed";
  EXPECT_TRUE(RenamePath(path, to));
  EXPECT_EQ(access(to.c_str(), F_OK), 0);
  // The first rename moved the source away, so a second one fails and errno is ENOENT, passed
  // through by the wrapper.
  EXPECT_FALSE(RenamePath(path, to));
  EXPECT_EQ(errno, ENOENT);
  unlink(to.c_str());
}

TEST(UtilsTest, DumpMemoryUsageFollowsItsFlag) {
  gflags::FlagSaver saver;
  TraceFileForTest trace;
  // While the flag is unset, nothing reaches the trace.
  DumpMemoryUsage("off");
  EXPECT_EQ(trace.Contents(), "");

  FLAGS_sbt_dump_memory_usage = true;
  // The regex expects the tag verbatim on one information line, followed by a nonzero max_res and
  // a swap count.
  DumpMemoryUsage("offset: 4096 Retry send dedup range.");
  const std::string text = trace.Contents();
  EXPECT_THAT(text, testing::MatchesRegex(
                        ".* I[0-9]{4} .* Usage: offset: 4096 Retry send dedup "
                        "range\\. max_res:[1-9][0-9]* swaps:[0-9]+\n"));
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
