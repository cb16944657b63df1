#include "plugins/sbt/perf/perf_report.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

ChannelReport Passed(int channel, double write_mbps, double read_mbps) {
  ChannelReport report;
  report.channel = channel;
  report.result.piece_name = "piece_" + std::to_string(channel);
  report.result.succeeded = true;
  report.result.blocks_written = 4;
  report.result.blocks_read = 4;
  report.result.verify = VerifyResult::kPassed;
  report.has_write_stats = true;
  report.write_stats.logical_mbps = write_mbps;
  report.write_stats.physical_mbps = 1.5;
  report.write_stats.elapsed_secs = 0.25;
  report.has_read_stats = true;
  report.read_stats.logical_mbps = read_mbps;
  report.read_stats.physical_mbps = read_mbps;
  report.read_stats.elapsed_secs = 0.5;
  return report;
}

TEST(PerfReportTest, TableSumsTheChannelsAndListsFailures) {
  ChannelReport failed;
  failed.channel = 2;
  failed.result.piece_name = "piece_2";
  failed.result.blocks_written = 4;
  failed.result.blocks_read = 1;
  failed.result.verify = VerifyResult::kFailed;
  failed.result.failure = "sbtread2: [7501] sbtread2: Error in reading file";
  failed.has_write_stats = true;
  failed.write_stats.logical_mbps = 100;
  failed.write_stats.physical_mbps = 1;

  const std::string table = FormatSummary(
      {Passed(0, 1000.25, 500), Passed(1, 999.75, 400), failed}, 1024);
  EXPECT_THAT(table, HasSubstr("piece_0"));
  EXPECT_THAT(table, HasSubstr("1000.25 / 1.50"));
  // Totals: 12 blocks of 1024 bytes; rates summed over the channels.
  EXPECT_THAT(table, HasSubstr("3 channels"));
  EXPECT_THAT(table, HasSubstr("12288"));
  EXPECT_THAT(table, HasSubstr("2100.00 / 4.00"));
  EXPECT_THAT(table, HasSubstr("900.00 / 900.00"));
  EXPECT_THAT(table, HasSubstr("1 FAILED"));
  EXPECT_THAT(table, HasSubstr("channel 2 failed: sbtread2: [7501] sbtread2: "
                               "Error in reading file\n"));
  // The failed channel never closed its restore: no read figures.
  EXPECT_THAT(table, HasSubstr("FAILED  "));
  EXPECT_THAT(table, HasSubstr(" - "));
}

TEST(PerfReportTest, ProgressLineSaysHowTheChannelEnded) {
  EXPECT_EQ(FormatChannelDone(Passed(3, 1, 1)),
            "channel 3 done: piece_3, 4 blocks, verify ok\n");
  ChannelReport off = Passed(0, 1, 1);
  off.result.verify = VerifyResult::kOff;
  EXPECT_THAT(FormatChannelDone(off), HasSubstr("verify off"));

  ChannelReport failed;
  failed.channel = 1;
  failed.result.piece_name = "p";
  failed.result.failure = "sbtbackup: [7503] sbtbackup: file p already exists";
  EXPECT_EQ(FormatChannelDone(failed),
            "channel 1 FAILED: p: sbtbackup: [7503] sbtbackup: file p already "
            "exists\n");
  const std::string table = FormatSummary({Passed(0, 1, 1)}, 1);
  EXPECT_THAT(table, Not(HasSubstr("failed")));
}

}  // namespace
}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
