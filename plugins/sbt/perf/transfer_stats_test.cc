#include "plugins/sbt/perf/transfer_stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "gtest/gtest.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace test {
namespace {

// A trace line as the library writes it when it closes a piece: the
// statistics text as it is, over three lines of the file.
std::string StatsLine(const std::string& kind, const std::string& name,
                      const std::string& numbers) {
  return "plugins/sbt/sbt_lib_impl.cc:612 I1212 19:30:01.000123 4242 " + kind +
         ": file: " + name + numbers + "\n";
}

const char kNumbers[] =
    ", Transferred (Logical/Physical): 268435456 / 1048576 bytes\n"
    "Transferred Non chunked bytes 0\n"
    "Throughput (Logical/Physical): 1234.56 / 4.82 MB/s Elapsed: 0.21 "
    "seconds.";

TEST(TransferStatsTest, FindsEachPiecesWriteAndReadLine) {
  const std::string trace =
      "plugins/sbt/sbt_lib_impl.cc:100 I1212 19:30:00.000001 4242 sbtbackup: "
      "file name:p_1, write block size: 1048576\n" +
      StatsLine("Write", "p_1", kNumbers) +
      StatsLine("Write", "p_10",
                ", Transferred (Logical/Physical): 10 / 20 bytes\n"
                "Transferred Non chunked bytes 30\n"
                "Throughput (Logical/Physical): 0.48 / 0.00 MB/s Elapsed: 1.00 "
                "seconds.") +
      StatsLine("Read", "p_1",
                ", Transferred (Logical/Physical): 268435456 / 268435456 "
                "bytes\nTransferred Non chunked bytes 0\n"
                "Throughput (Logical/Physical): 800.00 / 800.00 MB/s Elapsed: "
                "0.32 seconds.");

  TransferStats stats;
  ASSERT_TRUE(FindTransferStats(trace, TransferKind::kWrite, "p_1", &stats));
  EXPECT_EQ(stats.logical_bytes, 268435456);
  EXPECT_EQ(stats.physical_bytes, 1048576);
  EXPECT_EQ(stats.non_chunked_bytes, 0);
  EXPECT_DOUBLE_EQ(stats.logical_mbps, 1234.56);
  EXPECT_DOUBLE_EQ(stats.physical_mbps, 4.82);
  EXPECT_DOUBLE_EQ(stats.elapsed_secs, 0.21);

  // A name that is the start of another name finds only its own line.
  ASSERT_TRUE(FindTransferStats(trace, TransferKind::kWrite, "p_10", &stats));
  EXPECT_EQ(stats.logical_bytes, 10);
  EXPECT_EQ(stats.non_chunked_bytes, 30);

  ASSERT_TRUE(FindTransferStats(trace, TransferKind::kRead, "p_1", &stats));
  EXPECT_DOUBLE_EQ(stats.logical_mbps, 800.0);
  EXPECT_FALSE(FindTransferStats(trace, TransferKind::kRead, "p_10", &stats));
  EXPECT_FALSE(FindTransferStats(trace, TransferKind::kWrite, "p", &stats));
}

TEST(TransferStatsTest, LastCompleteLineWinsAndBrokenLinesAreSkipped) {
  const std::string older = StatsLine("Write", "p", kNumbers);
  const std::string newer = StatsLine(
      "Write", "p",
      ", Transferred (Logical/Physical): 5 / 6 bytes\n"
      "Transferred Non chunked bytes 7\n"
      "Throughput (Logical/Physical): 1.00 / 2.00 MB/s Elapsed: 3.00 "
      "seconds.");
  // Another writer's line, of another process.
  const std::string plain =
      "x I1212 19:30:02.000000 1 Write: file: q" + std::string(kNumbers) + "\n";
  // Cut before its closing word, as when the trace file was being written.
  const std::string cut =
      "x I1212 19:30:02.000000 1 Write: file: p, Transferred "
      "(Logical/Physical): 9 / 9 bytes\nTransferred Non chunked bytes 9\n"
      "Throughput (Logical/Physical): 9.00 / 9.00 MB/s Elapsed: 9.00";

  TransferStats stats;
  ASSERT_TRUE(FindTransferStats(older + newer + cut, TransferKind::kWrite, "p",
                                &stats));
  EXPECT_EQ(stats.logical_bytes, 5);
  EXPECT_DOUBLE_EQ(stats.elapsed_secs, 3.0);
  ASSERT_TRUE(FindTransferStats(plain + cut, TransferKind::kWrite, "q", &stats));
  EXPECT_EQ(stats.logical_bytes, 268435456);

  TransferStats untouched;
  untouched.logical_bytes = -1;
  EXPECT_FALSE(FindTransferStats(cut, TransferKind::kWrite, "p", &untouched));
  EXPECT_FALSE(FindTransferStats(
      StatsLine("Write", "p", ", Transferred (Logical/Physical): x / 1 bytes"),
      TransferKind::kWrite, "p", &untouched));
  EXPECT_FALSE(FindTransferStats("", TransferKind::kWrite, "p", &untouched));
  // The statistics are three lines: a text whose line feeds stand escaped
  // on one line is no statistics of the library.
  std::string one_line;
  for (const char c : std::string(kNumbers)) {
    one_line += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  one_line = StatsLine("Write", "p", one_line);
  EXPECT_FALSE(
      FindTransferStats(one_line, TransferKind::kWrite, "p", &untouched));
  EXPECT_EQ(untouched.logical_bytes, -1);
}

TEST(TransferStatsTest, ReadsTheFileFromAnOffset) {
  char path[] = "/tmp/transfer_stats_test.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string body(100000, 'a');
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  ASSERT_EQ(write(fd, body.data(), body.size()),
            static_cast<ssize_t>(body.size()));
  close(fd);

  EXPECT_EQ(FileSizeOrZero(path), 100010);
  std::string text = "old";
  ASSERT_TRUE(ReadFileFrom(path, 10, &text));
  EXPECT_EQ(text, body);
  ASSERT_TRUE(ReadFileFrom(path, 200000, &text));
  EXPECT_EQ(text, "");

  unlink(path);
  EXPECT_EQ(FileSizeOrZero(path), 0);
  EXPECT_FALSE(ReadFileFrom(path, 0, &text));
}

// Appends `text` to the file at `path`, as a session's trace line does.
void Append(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  close(fd);
}

// What a run added to its trace, whichever way the trace rotated during
// the run: renamed (sessions running go on in the renamed file, later ones
// make the file again), truncated in place, or not at all; a missing file
// is made at the start.
TEST(TransferStatsTest, FollowsTheRunsTraceAcrossARotation) {
  char dir[] = "/tmp/transfer_stats_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/trace.txt";
  const std::string rotated = path + ".1";
  struct Case {
    const char* what;
    std::function<void()> rotate;
    std::string expected;
  };
  const Case kCases[] = {
      {"not rotated", [] {}, "run1\nrun2\n"},
      {"renamed, made again",
       [&] {
         ASSERT_EQ(rename(path.c_str(), rotated.c_str()), 0);
         Append(path, "new1\n");
       },
       "run1\nrun2\nnew1\n"},
      {"renamed only",
       [&] { ASSERT_EQ(rename(path.c_str(), rotated.c_str()), 0); },
       "run1\nrun2\n"},
      {"truncated in place", [&] { ASSERT_EQ(truncate(path.c_str(), 0), 0); },
       "run2\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    unlink(path.c_str());
    unlink(rotated.c_str());
    Append(path, "before the run\n");
    const RunTraceFollower follower(path);
    Append(path, "run1\n");
    c.rotate();
    // A running session's descriptor follows its file.
    Append(access(rotated.c_str(), F_OK) == 0 ? rotated : path, "run2\n");
    std::string text = "old";
    ASSERT_TRUE(follower.ReadAdded(&text));
    EXPECT_EQ(text, c.expected);
  }
  unlink(path.c_str());
  unlink(rotated.c_str());
  const RunTraceFollower made(path);
  EXPECT_EQ(FileSizeOrZero(path), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
