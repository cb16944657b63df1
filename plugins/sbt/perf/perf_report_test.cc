#include "plugins/sbt/perf/perf_report.h"

#include <chrono>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace test {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int64_t kMiB = 1 << 20;

// Two pieces of 4 blocks of 1 MiB as the library traces their closes (each
// statistics text over three lines). piece_0 sent 1 MiB plain.
constexpr char kTrace[] =
    "I1212 10:00:00.1 Write: file: piece_0, Transferred (Logical/Physical): "
    "4194304 / 2097152 bytes\nTransferred Non chunked bytes 1048576\n"
    "Throughput (Logical/Physical): 1000.25 / 500.12 MB/s Elapsed: 0.00 "
    "seconds.\n"
    "I1212 10:00:00.2 Write: file: piece_1, Transferred (Logical/Physical): "
    "4194304 / 1048576 bytes\nTransferred Non chunked bytes 0\n"
    "Throughput (Logical/Physical): 999.75 / 249.94 MB/s Elapsed: 0.00 "
    "seconds.\n"
    "I1212 10:00:00.3 Read: file: piece_0, Transferred (Logical/Physical): "
    "4194304 / 4194304 bytes\nTransferred Non chunked bytes 0\n"
    "Throughput (Logical/Physical): 400.00 / 400.00 MB/s Elapsed: 0.01 "
    "seconds.\n";

// A phase from `start` to `end` seconds after an arbitrary origin, with
// the process's fault count at either end.
PhaseSpan Span(double start, double end, int64_t start_faults = 0,
               int64_t end_faults = 0) {
  const std::chrono::steady_clock::time_point origin;
  PhaseSpan span;
  span.start_minor_faults = start_faults;
  span.end_minor_faults = end_faults;
  span.start = origin + std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::duration<double>(start));
  span.end = origin + std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::duration<double>(end));
  span.ended = true;
  return span;
}

// Channel 0 backs up from 0 s to 1 s (the process's faults counted 100,
// then 300) and restores from 2 s to 3 s (700, then 956); channel 1 backs
// up from 0.5 s to 2 s (150, then 612) and its restore ends without a
// close.
ChannelReport FromTrace(int channel, int64_t blocks_read) {
  ChannelReport report;
  report.result.backup_span =
      channel == 0 ? Span(0, 1, 100, 300) : Span(0.5, 2, 150, 612);
  if (channel == 0) report.result.restore_span = Span(2, 3, 700, 956);
  report.channel = channel;
  report.result.piece_name = "piece_" + std::to_string(channel);
  report.result.blocks_written = 4;
  report.result.blocks_read = blocks_read;
  report.result.succeeded = blocks_read == 4;
  report.result.verify =
      report.result.succeeded ? VerifyResult::kPassed : VerifyResult::kFailed;
  if (!report.result.succeeded) {
    report.result.failure = "sbtread2: [7501] sbtread2: Error in reading file";
  }
  report.has_write_stats =
      FindTransferStats(kTrace, TransferKind::kWrite, report.result.piece_name,
                        &report.write_stats);
  report.has_read_stats =
      FindTransferStats(kTrace, TransferKind::kRead, report.result.piece_name,
                        &report.read_stats);
  return report;
}

// The row of the table that starts with `first`.
std::string RowOf(const std::string& table, const std::string& first) {
  const size_t at = table.find("\n" + first + " ");
  if (at == std::string::npos) return "";
  return table.substr(at + 1, table.find('\n', at + 1) - at - 1);
}

TEST(PerfReportTest, TableFromAKnownTrace) {
  // Channel 1 failed its restore: no read statistics.
  const std::string table =
      FormatSummary({FromTrace(0, 4), FromTrace(1, 1)}, kMiB, 10.0);
  EXPECT_THAT(table, HasSubstr("write MiB/s log / phys"));
  EXPECT_THAT(table, HasSubstr("read MiB/s log / phys"));
  EXPECT_THAT(table, HasSubstr("sent plain"));
  EXPECT_THAT(table, Not(HasSubstr("MB/s")));

  // Each channel: its own rates and the bytes it sent plain.
  EXPECT_THAT(RowOf(table, "0"),
              ContainsRegex("piece_0 +4 +4194304 +ok +1000.25 / 500.12 +0.00 "
                            "+1048576 +400.00 / 400.00 +0.01 +ok$"));
  EXPECT_THAT(RowOf(table, "1"),
              ContainsRegex("piece_1 +4 +4194304 +FAILED +999.75 / 249.94 "
                            "+0.00 +0 +- +- +FAILED$"));
  // The total: each phase's bytes over the phase's own span, from the first
  // channel's start to the last channel's end (8 MiB logical, 3 MiB
  // physical written in 2 s; 4 MiB read in 1 s), and the plain bytes.
  EXPECT_THAT(RowOf(table, "total"),
              ContainsRegex("2 channels in 10.00 s +8 +8388608 +4.00 / 1.50 "
                            "+2.00 +1048576 +4.00 / 4.00 +1.00 +1 FAILED$"));
  // The channels' rates added, labelled.
  EXPECT_THAT(RowOf(table, "sum"),
              ContainsRegex("of the channels' rates +2000.00 / 750.06 +400.00 "
                            "/ 400.00 *$"));
  EXPECT_THAT(table, HasSubstr("\nMiB/s: 2^20 bytes per second while the "
                               "piece was open; logical: "));
  EXPECT_THAT(table, HasSubstr("total: each phase's bytes over its span, from "
                               "the first channel's start of it to the last "
                               "channel's end"));
  // The failure itself was printed when the channel finished, not again.
  EXPECT_THAT(table, Not(HasSubstr("Error in reading file")));
}

TEST(PerfReportTest, NoStatisticsShowDashesAndARunWithoutTimeHasNoRate) {
  ChannelReport report;
  report.result.piece_name = "p";
  report.result.succeeded = true;
  const std::string table = FormatSummary({report}, kMiB, 0);
  EXPECT_THAT(RowOf(table, "0"), ContainsRegex("p +0 +0 +- +- +- +- +- +- "
                                               "+ok$"));
  EXPECT_THAT(RowOf(table, "total"), ContainsRegex(" +- +- +- +- +- +ok$"));
}

TEST(PerfReportTest, PhasesGiveThroughputAndFaultsPerMiB) {
  RunUsage usage;
  usage.secs = 10;
  usage.minor_faults = 2048;
  usage.peak_resident_bytes = int64_t{300} * kMiB;
  const std::string phases =
      FormatPhases({FromTrace(0, 4), FromTrace(1, 1)}, usage);
  EXPECT_THAT(phases, ContainsRegex("^phase +MiB +s +MiB/s log / phys +minor "
                                    "faults +per MiB\n"));
  // The backup: 8 MiB over its span of 2 s, as in the total row; the
  // process faulted 612 - 100 times from the first start to the last end.
  EXPECT_THAT(RowOf(phases, "backup"),
              ContainsRegex("^backup +8.0 +2.00 +4.00 / 1.50 +512 +64.0$"));
  // The restore: channel 0 alone ended it.
  EXPECT_THAT(RowOf(phases, "restore"),
              ContainsRegex("^restore +4.0 +1.00 +4.00 / 4.00 +256 +64.0$"));
  // The whole run: both phases' 12 MiB.
  EXPECT_THAT(RowOf(phases, "run"),
              ContainsRegex("^run +12.0 +10.00 +- +2048 +170.7 +peak resident "
                            "300 MiB$"));
  EXPECT_THAT(phases, HasSubstr("\nminor faults: pages the kernel mapped into "
                                "the driver's process on their first touch"));
}

TEST(PerfReportTest, PhasesWithoutStatisticsShowDashes) {
  ChannelReport report;
  report.result.piece_name = "p";
  const std::string phases = FormatPhases({report}, RunUsage());
  EXPECT_THAT(RowOf(phases, "backup"),
              ContainsRegex("^backup +- +- +- +- +-$"));
  EXPECT_THAT(RowOf(phases, "restore"),
              ContainsRegex("^restore +- +- +- +- +-$"));
  EXPECT_THAT(RowOf(phases, "run"),
              ContainsRegex("^run +0.0 +- +- +- +- +peak resident 0 MiB$"));
}

TEST(PerfReportTest, ChannelDoneLineSaysHowTheChannelEnded) {
  EXPECT_EQ(FormatChannelDone(FromTrace(0, 4)),
            "channel 0 done: piece_0, 4 blocks, verify ok\n");
  ChannelReport off = FromTrace(3, 4);
  off.result.verify = VerifyResult::kOff;
  EXPECT_EQ(FormatChannelDone(off),
            "channel 3 done: piece_3, 4 blocks, verify off\n");
  EXPECT_EQ(FormatChannelDone(FromTrace(1, 1)),
            "channel 1 FAILED: piece_1: sbtread2: [7501] sbtread2: Error in "
            "reading file\n");
}

TEST(PerfReportTest, ProgressLineShowsPhaseBytesAndRate) {
  const struct {
    ChannelPhase phase;
    std::string line;
  } cases[] = {
      {ChannelPhase::kStarting, "channel 2: starting"},
      {ChannelPhase::kBackup, "channel 2: backup 96 of 256 MiB, 12.5 MiB/s"},
      {ChannelPhase::kLookup, "channel 2: lookup"},
      {ChannelPhase::kRestore, "channel 2: restore 96 of 256 MiB, 12.5 MiB/s"},
      {ChannelPhase::kRemove, "channel 2: remove"},
      {ChannelPhase::kDone, "channel 2: done"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatChannelProgress(2, c.phase, 96 * kMiB, 256 * kMiB, 12.5,
                                    /*closing=*/false, /*retrying=*/false),
              c.line);
  }
  // Without a known rate none is shown.
  EXPECT_EQ(FormatChannelProgress(0, ChannelPhase::kBackup, 0, kMiB, -1, false,
                                  false),
            "channel 0: backup 0 of 1 MiB");
}

// While the piece's sbtclose2 runs no bytes move: the line names the close
// instead of a rate.
TEST(PerfReportTest, ProgressLineNamesTheCloseInsteadOfARate) {
  EXPECT_EQ(FormatChannelProgress(0, ChannelPhase::kBackup, 512 * kMiB,
                                  512 * kMiB, 0, /*closing=*/true,
                                  /*retrying=*/false),
            "channel 0: backup 512 of 512 MiB, closing");
  EXPECT_EQ(FormatChannelProgress(3, ChannelPhase::kRestore, 4 * kMiB, 4 * kMiB,
                                  1.5, true, /*retrying=*/true),
            "channel 3: restore 4 of 4 MiB, closing, retrying");
}

TEST(PerfReportTest, ProgressLineSaysAChannelIsRetrying) {
  EXPECT_EQ(FormatChannelProgress(1, ChannelPhase::kBackup, 0, 4 * kMiB, 0,
                                  /*closing=*/false, /*retrying=*/true),
            "channel 1: backup 0 of 4 MiB, 0.0 MiB/s, retrying");
  EXPECT_EQ(FormatChannelProgress(1, ChannelPhase::kRestore, kMiB, 4 * kMiB, -1,
                                  false, true),
            "channel 1: restore 1 of 4 MiB, retrying");
  EXPECT_EQ(
      FormatChannelProgress(1, ChannelPhase::kLookup, 0, 0, -1, false, true),
      "channel 1: lookup, retrying");
}

}  // namespace
}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
