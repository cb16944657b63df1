// What a session's trace file shows, through the host interface: the
// library's own texts as they stand (the version line's tabs, the three
// lines of a piece's transfer statistics) and every outside text escaped
// once, the same on every line that carries it; the peak-memory lines that
// sbt_dump_memory_usage asks for. Each scenario runs the C
// host program against the loopback storage service running in this
// process.

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/sbt/backup_restore_fixture_for_test.h"
#include "plugins/sbt/test_host_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using testing::ContainsRegex;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;

// How often `part` occurs in `text`.
int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos;
       pos = text.find(part, pos + part.size())) {
    ++n;
  }
  return n;
}

// Every line of `trace` that holds `stem` (the start of a name) holds the
// name in its escaped form `escaped` as often as it holds the stem: the
// name is never raw, never escaped twice, never escaped another way.
// Lines that quote the service's error record are left out: the service's
// text names the path in protobuf's text form, which the line escapes
// again as any text of a peer. Returns how many lines carry the name.
int LinesCarryingTheName(const std::string& trace, const std::string& stem,
                         const std::string& escaped) {
  int carrying = 0;
  for (const std::string& line : Lines(trace)) {
    if (line.find("error_detail: ") != std::string::npos) continue;
    const int stems = Occurrences(line, stem);
    if (stems == 0) continue;
    ++carrying;
    EXPECT_EQ(Occurrences(line, escaped), stems) << line;
  }
  return carrying;
}

TEST_F(SbtBackupRestoreTest, TraceHoldsOwnTextsAsTheyStandAndOutsideTextEscaped) {
  // A name with a backslash, a line feed and a tab: refused, as a name
  // with a control character is. A name with a backslash only: backed up.
  const std::string odd = "zq\\b\nc\td";
  const std::string odd_escaped = "zq\\\\b\\x0ac\\x09d";
  const std::string slash = "zb\\slash";
  const std::string slash_escaped = "zb\\\\slash";
  const std::vector<std::string> lines = Session(
      {"piece-block-size 512", "piece-backup " + odd, "piece-backup " + slash,
       "piece-write 3 1", "close"});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], testing::StartsWith("sbtbackup -1 | 7501 "));
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()),
              ElementsAre("sbtbackup 0 | none", "wrote 3 of 3",
                          "sbtclose2 0 | none"));
  const std::string trace = Contents(trace_);

  // The version line is tab-separated.
  EXPECT_THAT(trace, ContainsRegex(" Program version: [^\t\n\\\\]+\tlast "
                                   "commit time: [^\t\n\\\\]+\tsoftware "
                                   "version: [^\t\n\\\\]+\n"));
  // The statistics of the backed-up piece are three lines, the name in
  // the first escaped.
  EXPECT_THAT(trace,
              ContainsRegex(" Write: file: zb\\\\\\\\slash, Transferred "
                            "\\(Logical/Physical\\): 1536 / [0-9]+ bytes\n"
                            "Transferred Non chunked bytes [0-9]+\n"
                            "Throughput \\(Logical/Physical\\): [0-9.]+ / "
                            "[0-9.]+ MB/s Elapsed: [0-9.]+ seconds\\.\n"));
  // No line holds an escaped line feed or tab of the library's own.
  EXPECT_THAT(trace, Not(HasSubstr("\\n")));
  EXPECT_THAT(trace, Not(HasSubstr("\\t")));

  // The refused name: on the call's entry line and the call's failure,
  // refused before anything is sent; the other one on many more.
  EXPECT_GE(LinesCarryingTheName(trace, "zq", odd_escaped), 2);
  EXPECT_GE(LinesCarryingTheName(trace, "zb", slash_escaped), 4);
  EXPECT_THAT(trace, HasSubstr("sbtbackup: file name:" + odd_escaped +
                               ", write block size: 512\n"));
  EXPECT_THAT(trace, HasSubstr("sbtbackup: Invalid piece name \"" +
                               odd_escaped +
                               "\": the name holds a control character\n"));
}

// The first line `command` prints, without its line feed; "" when it
// fails or prints nothing.
std::string FirstLineOf(const std::string& command) {
  FILE* const out = popen(command.c_str(), "r");
  if (out == nullptr) return "";
  char line[512] = "";
  const bool read = fgets(line, sizeof(line), out) != nullptr;
  const int status = pclose(out);
  if (!read || status != 0) return "";
  std::string text = line;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The version line names the commit the library was built from and its
// time, as git tells them for the source now (the build stamps them at
// every build); "unknown" for a source that is not a git checkout.
TEST_F(SbtBackupRestoreTest, VersionLineNamesTheBuildsCommit) {
  const std::string source = TALVENOR_SOURCE_DIR;
  const bool checkout =
      FirstLineOf("git -C '" + source + "' rev-parse --show-toplevel "
                  "2>/dev/null | xargs realpath") ==
      FirstLineOf("realpath '" + source + "'");
  std::string commit = "unknown";
  std::string time = "unknown";
  if (checkout) {
    commit = FirstLineOf("git -C '" + source + "' log -1 --format=%H");
    time = FirstLineOf("git -C '" + source + "' log -1 --format=%cI");
    ASSERT_THAT(commit, testing::MatchesRegex("[0-9a-f]{40}"));
  }
  EXPECT_THAT(Session({}), testing::IsEmpty());
  EXPECT_THAT(Contents(trace_),
              HasSubstr(" Program version: " + commit +
                        "\tlast commit time: " + time +
                        "\tsoftware version: 1.0.0\n"));
}

// With sbt_dump_memory_usage the trace tells the process's peak memory as
// each deduplicated block is written, over either transport; without it,
// never.
TEST_F(SbtBackupRestoreTest, MemoryUsageLineAsEachDeduplicatedBlockIsWritten) {
  StartServerWithSunRpc();
  const std::string sunrpc =
      "sbt_use_grpc=false,sbt_sunrpc_server_port=" +
      std::to_string(server_->sunrpc_port());
  int piece = 0;
  for (const bool over_sunrpc : {false, true}) {
    for (const bool dump : {false, true}) {
      SCOPED_TRACE(std::string(over_sunrpc ? "SunRPC" : "gRPC") +
                   (dump ? ", dumping" : ""));
      unlink(trace_.c_str());
      // One Write of each 64 KiB block: three deduplicated blocks.
      std::string extra = "sbt_max_write_size=65536";
      if (over_sunrpc) extra += "," + sunrpc;
      if (dump) extra += ",sbt_dump_memory_usage=true";
      const std::string name = "mem" + std::to_string(++piece);
      EXPECT_THAT(Session(BackupCommands(name, 65536, 3, piece), extra),
                  ElementsAreArray(BackedUp(3)));
      const std::string trace = Contents(trace_);
      EXPECT_THAT(trace, HasSubstr("Transferred Non chunked bytes 0\n"));
      int usage_lines = 0;
      for (const std::string& line : Lines(trace)) {
        if (line.find(" Usage: ") == std::string::npos) continue;
        ++usage_lines;
        EXPECT_THAT(line, ContainsRegex(" Usage: offset: (0|65536|131072) "
                                        "Wrote dedup range\\. "
                                        "max_res:[1-9][0-9]* swaps:[0-9]+$"));
      }
      EXPECT_EQ(usage_lines, dump ? 3 : 0) << trace;
    }
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
