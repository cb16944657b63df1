#include "plugins/sbt/perf/resend_lines.h"

#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "plugins/sbt/temp_dir_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace test {
namespace {

// A trace line of level `level` with `message`, as the library writes it.
std::string TraceLine(char level, const std::string& message) {
  return std::string("plugins/sbt/remote_bridge_storage.cc:68 ") + level +
         "1213 09:35:57.637855 25135 " + message + "\n";
}

TEST(ResendLinesTest, CountsTheInformationLinesOfReSends) {
  const struct {
    std::string text;
    int64_t count;
  } cases[] = {
      {TraceLine('I', "Retry lookupFileHandle, error: [kRetry]: [14]:failed "
                      "to connect. Retry :2"),
       1},
      {TraceLine('I', "Retry CreateFile, error: [kRetry]: x. Retries left: 3"),
       1},
      {TraceLine('I', "this: 0x1, offset: 0, Error: [kRetry]: x Retry send "
                      "dedup range : 2"),
       1},
      {TraceLine('I', "this: 0x1, Error: [kRetry]: x Retry ReadDir"), 1},
      {TraceLine('I', "Retry starting job, error: [kRetry]: x. Retries left: 1"),
       1},
      // Lines that tell of no re-send.
      {TraceLine('I', "vip: 127.0.0.1 Lookup arg: path_in_view: \".\""), 0},
      {TraceLine('I', "Error in LookupFileHandle: [kRetry]: [14]:refused"), 0},
      {TraceLine('E', "Retry lookupFileHandle, error: x. Retry :1"), 0},
      {TraceLine('D', "Retry lookupFileHandle, error: x. Retry :1"), 0},
      // The second line of a message of several lines.
      {TraceLine('I', "Write: file: p\nRetry lookupFileHandle, error: x"), 0},
      // A line not yet whole.
      {TraceLine('I', "Retry Read, error: x. Retry :1").substr(0, 70), 0},
      {TraceLine('I', "Retry Read, error: x. Retry :2") +
           TraceLine('I', "Sbtinit successful.") +
           TraceLine('I', "Retry Read, error: x. Retry :1"),
       2},
      {"", 0},
      {"no trace line at all\n", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CountResendLines(c.text), c.count) << c.text;
  }
}

TEST(ResendLinesTest, WatchCountsEachWholeLineOnce) {
  TempDirForTest dir;
  const std::string early = TraceLine('I', "Retry Read, error: x. Retry :3");
  const std::string path = dir.WriteFile("trace.txt", early);
  std::ofstream out(path, std::ios::app | std::ios::binary);
  auto Append = [&](const std::string& text) {
    out << text;
    out.flush();
  };

  // What stood in the file before the offset is not counted.
  ResendLineWatch watch(path, static_cast<int64_t>(early.size()));
  EXPECT_EQ(watch.NewLines(), 0);
  const std::string line = TraceLine('I', "Retry Read, error: x. Retry :2");
  Append(line + line.substr(0, 50));
  EXPECT_EQ(watch.NewLines(), 1);
  EXPECT_EQ(watch.NewLines(), 0);
  // The line that was not whole counts once it is.
  Append(line.substr(50) + TraceLine('I', "Sbtinit successful."));
  EXPECT_EQ(watch.NewLines(), 1);
  EXPECT_EQ(watch.NewLines(), 0);

  ResendLineWatch missing(dir.Path("no_such_trace.txt"), 0);
  EXPECT_EQ(missing.NewLines(), 0);
}

}  // namespace
}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
