// Backup, restore, inventory and removal through the host interface: each
// scenario runs the C host program (plugins_sbt_test_host), which loads the
// shared library as a database host does, against the loopback storage
// service running in this process. The test reads the service's files,
// byte counters and call record, and injects the service's faults.

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "boost/filesystem.hpp"
#include "gtest/gtest.h"
#include "plugins/base/error.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "plugins/sbt/test_host_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"
#include "testing/loopback_storage/test_certificates.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using loopback_storage::FaultRule;
using loopback_storage::LoopbackStorageServer;
using loopback_storage::ServerOptions;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Runs the host program with `commands` (SBT_CONFIG pointing nowhere, so no
// configuration file of the machine is read); returns what it printed. Its
// standard error goes to `stderr_path` and is copied to this process's.
//
// The host must exit with 0; in sanitizer builds that includes the leak
// check at its exit. One failure of the sanitizer itself is let through:
// now and then the tracer thread that LeakSanitizer runs at exit crashes
// while it walks the threads of a process that loaded the library with
// dlopen ("Tracer caught signal 11", then "LeakSanitizer has encountered a
// fatal error"); no leak check ran, which says nothing about the library.
// A leak report fails the test.
std::string RunHost(const std::vector<std::string>& commands,
                    const std::string& stderr_path) {
  const HostRun run = RunTestHost(commands, {}, stderr_path);
  const bool sanitizer_failed =
      run.errors.find("LeakSanitizer has encountered a fatal error") !=
          std::string::npos &&
      run.errors.find("detected memory leaks") == std::string::npos;
  EXPECT_TRUE(ExitedWithZero(run) || sanitizer_failed) << run.out;
  return run.out;
}

class SbtBackupRestoreTest : public testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.views = {"view1"};
    Error error;
    server_ = LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error.ToString();
    trace_ = dir_.Path("sbtio.log");
  }

  // The parameter text of a session on view1 of the service, plus `extra`
  // items.
  std::string Parms(const std::string& extra = "") const {
    std::string parms = "vips=127.0.0.1,mount_path=" +
                        server_->MountPath("view1") +
                        ",sbt_server_port=" + std::to_string(server_->port());
    if (!extra.empty()) parms += "," + extra;
    return parms;
  }

  // Runs one session: sbtinit2 with the trace file and Parms(extra), the
  // commands, sbtend. Returns the lines the commands printed (without the
  // session's own first and last lines, which must be successes).
  std::vector<std::string> Session(const std::vector<std::string>& commands,
                                   const std::string& extra = "") {
    std::vector<std::string> all = {"trace " + trace_, "init2 " + Parms(extra)};
    all.insert(all.end(), commands.begin(), commands.end());
    all.push_back("end");
    std::vector<std::string> lines =
        Lines(RunHost(all, dir_.Path("host_stderr.log")));
    EXPECT_GE(lines.size(), 3u);
    if (lines.size() < 3) return lines;
    EXPECT_EQ(lines[0], "sbtinit2 0 | none");
    EXPECT_EQ(lines[1], "init2 output 9999");
    EXPECT_EQ(lines.back(), "sbtend 0 | none");
    return std::vector<std::string>(lines.begin() + 2, lines.end() - 1);
  }

  // Replaces the service by one whose files stay when it stops, so that it
  // can be started again on them (RestartServer).
  void StartServerOnOwnRoot() {
    const std::string root = dir_.Path("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    server_.reset();
    ServerOptions options;
    options.root_dir = root;
    options.views = {"view1"};
    Error error;
    server_ = LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error.ToString();
  }

  // Starts the service again on the same files and port.
  void RestartServer() {
    ServerOptions options;
    options.root_dir = server_->root_dir();
    options.port = server_->port();
    server_.reset();
    Error error;
    server_ = LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error.ToString();
  }

  // The service's local path of piece `name` in view1.
  std::string PiecePath(const std::string& name) const {
    return server_->LocalPath("view1/" + name);
  }

  // Commands that back up `count` blocks of content `seed` as `name`.
  static std::vector<std::string> BackupCommands(const std::string& name,
                                                 size_t block_size,
                                                 int count, int seed) {
    return {"piece-block-size " + std::to_string(block_size),
            "piece-backup " + name,
            "piece-write " + std::to_string(count) + " " +
                std::to_string(seed),
            "close"};
  }

  // Commands that restore `name` and compare it with content `seed`.
  static std::vector<std::string> RestoreCommands(const std::string& name,
                                                  size_t block_size,
                                                  int seed) {
    return {"piece-block-size " + std::to_string(block_size),
            "piece-restore " + name, "piece-read " + std::to_string(seed),
            "close"};
  }

  static std::vector<std::string> Concat(
      std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  }

  TempDirForTest dir_;
  std::string trace_;
  std::unique_ptr<LoopbackStorageServer> server_;
};

// What a successful backup of `count` blocks prints.
std::vector<std::string> BackedUp(int count) {
  return {"sbtbackup 0 | none",
          "wrote " + std::to_string(count) + " of " + std::to_string(count),
          "sbtclose2 0 | none"};
}

// What a successful restore of `count` blocks of `name` prints.
std::vector<std::string> Restored(const std::string& name, int count) {
  return {"sbtrestore 0 | none",
          "read " + std::to_string(count) + " mismatched 0",
          "sbtread2 -1 | 7504 sbtread2: end of file " + name,
          // sbtclose2 leaves the session's stored error as it is.
          "sbtclose2 0 | 7504 sbtread2: end of file " + name};
}

TEST_F(SbtBackupRestoreTest, PiecesRoundTripByteForByte) {
  struct Case {
    std::string name;
    size_t block_size;
    int count;
  };
  // Empty, one block, many blocks, and a block size that does not divide the
  // write pipeline's 4 MiB blocks.
  const std::vector<Case> cases = {{"empty", 8192, 0},
                                   {"one", 512, 1},
                                   {"many", 16384, 1000},
                                   {"odd/sizes", 3000, 1000}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const int seed = static_cast<int>(i) + 1;
    EXPECT_THAT(Session(BackupCommands(c.name, c.block_size, c.count, seed)),
                ElementsAreArray(BackedUp(c.count)));
    EXPECT_EQ(FileSize(PiecePath(c.name)),
              static_cast<int64_t>(c.block_size) * c.count);
    EXPECT_THAT(Session(RestoreCommands(c.name, c.block_size, seed)),
                ElementsAreArray(Restored(c.name, c.count)));
  }
  const std::string trace = Contents(trace_);
  EXPECT_THAT(trace, HasSubstr("sbtwrite2: starting writes now."));
  EXPECT_THAT(trace, HasSubstr("Write: file: many, Transferred (Logical/Physical): 16384000 / "));
  EXPECT_THAT(trace, HasSubstr("sbtread2: starting reads now."));
  EXPECT_THAT(trace, HasSubstr("Read: file: many, Transferred (Logical/Physical): 16384000 / 16384000 bytes"));

  // All four are found; after their removal none is.
  std::vector<std::string> found = {"sbtinfo2 0 | none"};
  for (const Case& c : cases) {
    const std::vector<std::string> items = {
        "  item 1 " + c.name, "  item 2 1", "  item 6 2", "  item 7 2",
        "  item 10 1", "  item 5 TalvenorVolume"};
    found.insert(found.end(), items.begin(), items.end());
  }
  found.push_back("  item 9999 null");
  EXPECT_THAT(Session({"piece-info empty one many odd/sizes"}),
              ElementsAreArray(found));
  EXPECT_THAT(Session({"piece-remove empty one many odd/sizes",
                       "piece-info empty one many odd/sizes"}),
              ElementsAre("sbtremove2 0 | none", "sbtinfo2 0 | none",
                          "  item 1 empty", "  item 8 null", "  item 1 one",
                          "  item 8 null", "  item 1 many", "  item 8 null",
                          "  item 1 odd/sizes", "  item 8 null",
                          "  item 9999 null"));
  for (const Case& c : cases) EXPECT_FALSE(Exists(PiecePath(c.name))) << c.name;
}

// With gRPC off, the same pieces travel over ProtoRPC on SunRPC: deduplicated
// and plain writes, read-ahead reads, removal.
TEST_F(SbtBackupRestoreTest, PiecesRoundTripOverSunRpc) {
  server_.reset();
  ServerOptions options;
  options.views = {"view1"};
  options.sunrpc_port = 0;
  Error error;
  server_ = LoopbackStorageServer::Start(options, &error);
  ASSERT_NE(server_, nullptr) << error.ToString();
  // The gRPC port points nowhere: only SunRPC reaches the service.
  const std::string extra =
      "sbt_use_grpc=false,sbt_server_port=1,sbt_sunrpc_server_port=" +
      std::to_string(server_->sunrpc_port());
  EXPECT_THAT(Session(BackupCommands("piece", 16384, 1000, 7), extra),
              ElementsAreArray(BackedUp(1000)));
  EXPECT_EQ(FileSize(PiecePath("piece")), 16384 * 1000);
  EXPECT_THAT(Session(RestoreCommands("piece", 16384, 7), extra),
              ElementsAreArray(Restored("piece", 1000)));
  // A second backup of the same content finds its chunks held.
  EXPECT_THAT(Session(BackupCommands("again", 16384, 1000, 7), extra),
              ElementsAreArray(BackedUp(1000)));
  std::ifstream first(PiecePath("piece"), std::ios::binary);
  std::ifstream second(PiecePath("again"), std::ios::binary);
  std::stringstream first_bytes, second_bytes;
  first_bytes << first.rdbuf();
  second_bytes << second.rdbuf();
  EXPECT_TRUE(first_bytes.str() == second_bytes.str());
  EXPECT_THAT(Session({"piece-remove piece again"}, extra),
              ElementsAre("sbtremove2 0 | none"));
  EXPECT_FALSE(Exists(PiecePath("piece")));

  EXPECT_THAT(Contents(trace_), HasSubstr("Using sunrpc."));
  EXPECT_FALSE(server_->CallsOf("Write").empty());
  EXPECT_FALSE(server_->CallsOf("Read").empty());
}

TEST_F(SbtBackupRestoreTest, InfoListsFoundAndMissingPiecesInOrder) {
  EXPECT_THAT(Session(BackupCommands("p1", 512, 2, 1)),
              ElementsAreArray(BackedUp(2)));
  // Twice in one session: the second list replaces the first. An empty name
  // list gives the end item alone.
  EXPECT_THAT(
      Session({"piece-info p1 nothere", "piece-info nothere", "piece-info"}),
      ElementsAre("sbtinfo2 0 | none", "  item 1 p1", "  item 2 1",
                  "  item 6 2", "  item 7 2", "  item 10 1",
                  "  item 5 TalvenorVolume", "  item 1 nothere",
                  "  item 8 null", "  item 9999 null", "sbtinfo2 0 | none",
                  "  item 1 nothere", "  item 8 null", "  item 9999 null",
                  "sbtinfo2 0 | none", "  item 9999 null"));
  // Removing a missing piece is no failure.
  EXPECT_THAT(Session({"piece-remove nothere"}),
              ElementsAre("sbtremove2 0 | none"));
}

TEST_F(SbtBackupRestoreTest, ExistingPieceIs7503AndMissingPieceIs7502) {
  EXPECT_THAT(Session(BackupCommands("p1", 512, 3, 1)),
              ElementsAreArray(BackedUp(3)));
  EXPECT_THAT(
      Session({"piece-backup p1", "piece-restore nothere"}),
      ElementsAre("sbtbackup -1 | 7503 sbtbackup: file p1 already exists",
                  testing::StartsWith(
                      "sbtrestore -1 | 7502 sbtrestore: file nothere does not "
                      "exist or cannot be accessed, error: [kNotFound]: ")));
  // The existing piece is untouched.
  EXPECT_THAT(Session(RestoreCommands("p1", 512, 1)),
              ElementsAreArray(Restored("p1", 3)));
}

TEST_F(SbtBackupRestoreTest, BlockSizeOutsideItsRangeIsRefused) {
  for (const std::string size : {"0", "-1", "2147483648", "1073741825"}) {
    SCOPED_TRACE(size);
    const std::vector<std::string> lines =
        Session({"piece-block-size " + size, "piece-backup p1",
                 "piece-restore p1"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], testing::StartsWith(
                              "sbtbackup -1 | 7501 sbtbackup: invalid block "
                              "size "));
    EXPECT_THAT(lines[1], testing::StartsWith(
                              "sbtrestore -1 | 7501 sbtrestore: invalid block "
                              "size "));
  }
  EXPECT_FALSE(Exists(PiecePath("p1")));
  // The largest size is accepted.
  EXPECT_THAT(Session({"piece-block-size 1073741824", "piece-backup p1",
                       "close"}),
              ElementsAre("sbtbackup 0 | none", "sbtclose2 0 | none"));
}

TEST_F(SbtBackupRestoreTest, RetryableWriteFailureIsSentAgain) {
  FaultRule rule;
  rule.set_method("Write");
  rule.set_call(2);
  rule.set_grpc_status(14);  // UNAVAILABLE: re-sent after the pause
  server_->AddFault(rule);
  EXPECT_THAT(Session(BackupCommands("p1", 1 << 20, 6, 3),
                      "disable_source_side_dedup=true"),
              ElementsAreArray(BackedUp(6)));
  EXPECT_THAT(Session(RestoreCommands("p1", 1 << 20, 3)),
              ElementsAreArray(Restored("p1", 6)));
  // Two 4 MiB blocks, the second sent twice.
  EXPECT_EQ(server_->CallsOf("Write").size(), 3u);
}

TEST_F(SbtBackupRestoreTest, FailedBackupLeavesNoPiece) {
  FaultRule rule;
  rule.set_method("Write");
  rule.set_call(2);
  rule.set_storage_error(14);  // out of space: not re-sent
  server_->AddFault(rule);
  const std::vector<std::string> lines = Session(
      {"piece-block-size 1048576", "piece-backup p1", "piece-write 12 1",
       "close", "piece-info p1", "piece-restore p1"},
      "disable_source_side_dedup=true");
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "sbtbackup 0 | none");
  // The failure surfaces at a later write or at the close; either way the
  // close fails.
  EXPECT_THAT(lines, testing::Contains(testing::StartsWith(
                         "sbtclose2 -1 | 7501 sbtclose2: Error in closing file "
                         "p1, error: ")));
  EXPECT_THAT(lines, testing::Contains("  item 8 null"));
  EXPECT_THAT(lines.back(), testing::StartsWith("sbtrestore -1 | 7502 "));
  // Neither the piece nor its temporary file is left.
  EXPECT_THAT(Entries(server_->LocalPath("view1")), ElementsAre());
  EXPECT_THAT(Contents(trace_),
              HasSubstr("sbtclose2: removed the incomplete backup file p1"));
}

// The piece was created, but looking it up failed: the empty piece goes,
// so that a later backup of the name is not refused as existing.
TEST_F(SbtBackupRestoreTest, PieceCreatedButNotOpenedIsRemoved) {
  FaultRule rule;
  rule.set_method("LookupFileHandle");
  // After the lookups of the mount path and of the piece's name (free):
  // the new piece's.
  rule.set_call(3);
  rule.set_storage_error(14);
  server_->AddFault(rule);
  const std::vector<std::string> lines = Session({"piece-backup p1"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::StartsWith(
                            "sbtbackup -1 | 7501 sbtbackup: Error in opening "
                            "file p1, error: "));
  EXPECT_EQ(server_->CallsOf("CreateFile").size(), 1u);
  EXPECT_THAT(Entries(server_->LocalPath("view1")), ElementsAre());
  EXPECT_THAT(Contents(trace_),
              HasSubstr("Removed the temporary file p1."));
  EXPECT_THAT(Session(BackupCommands("p1", 512, 1, 1)),
              ElementsAreArray(BackedUp(1)));
}

TEST_F(SbtBackupRestoreTest, UnclosedBackupIsRemovedAtSessionEnd) {
  EXPECT_THAT(Session({"piece-block-size 4096", "piece-backup p1",
                       "piece-write 100 1"}),
              ElementsAre("sbtbackup 0 | none", "wrote 100 of 100"));
  EXPECT_THAT(Entries(server_->LocalPath("view1")), ElementsAre());
  EXPECT_THAT(Contents(trace_),
              HasSubstr("sbtend: removed the incomplete backup file p1"));
  EXPECT_THAT(Session({"piece-info p1"}),
              ElementsAre("sbtinfo2 0 | none", "  item 1 p1", "  item 8 null",
                          "  item 9999 null"));
}

// The service goes away in the middle of a backup (its Writes are held,
// then it stops): the close fails, and so does the clean-up, which cannot
// reach the service. Started again on the same files, the service holds no
// partial piece under the piece's name: the piece is reported missing, and
// a new backup of the name succeeds although the old attempt's file is
// still there.
TEST_F(SbtBackupRestoreTest, PieceCutOffByAServiceStopIsNeverListed) {
  StartServerOnOwnRoot();
  FaultRule hold;
  hold.set_method("Write");
  hold.set_call(3);  // two plain 4 MiB blocks in
  hold.set_times(-1);
  hold.set_hold(true);
  server_->AddFault(hold);
  const std::vector<std::string> commands = {"piece-block-size 262144",
                                             "piece-backup p1",
                                             "piece-write 100 1", "close"};
  const std::string extra =
      "sbt_num_rpc_retries=0,disable_source_side_dedup=true";
  std::vector<std::string> lines;
  std::thread host([&] { lines = Session(commands, extra); });
  const bool held = server_->WaitForHeld(1, std::chrono::seconds(60));
  server_->Stop();
  host.join();
  ASSERT_TRUE(held);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "sbtbackup 0 | none");
  EXPECT_THAT(lines.back(),
              testing::StartsWith("sbtclose2 -1 | 7501 sbtclose2: Error in "
                                  "closing file p1, error: "));
  EXPECT_THAT(Contents(trace_),
              HasSubstr("sbtclose2: unable to remove the incomplete backup "
                        "file p1, error: "));
  // What the failed backup left: its file under a temporary name only.
  const std::vector<std::string> left = Entries(server_->LocalPath("view1"));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_THAT(left[0], testing::MatchesRegex("p1\\. *[0-9]+\\.tmp"));
  EXPECT_GE(FileSize(server_->LocalPath("view1/" + left[0])), 4 << 20);

  RestartServer();
  EXPECT_THAT(Session({"piece-info p1 " + left[0]}),
              ElementsAre("sbtinfo2 0 | none", "  item 1 p1", "  item 8 null",
                          "  item 1 " + left[0], "  item 8 null",
                          "  item 9999 null"));
  EXPECT_THAT(Session(BackupCommands("p1", 262144, 100, 2)),
              ElementsAreArray(BackedUp(100)));
  EXPECT_THAT(Session(RestoreCommands("p1", 262144, 2)),
              ElementsAreArray(Restored("p1", 100)));
  EXPECT_EQ(FileSize(PiecePath("p1")), int64_t{100} * 262144);
}

// A backup writes its piece under a temporary name and gives it the
// piece's name at the close: what a successful backup leaves is the piece
// under its name, its directories under theirs, and no temporary file.
// Names of the temporary form are never pieces: not listed, not restored,
// not backed up.
TEST_F(SbtBackupRestoreTest, TemporaryNamesAreNeverPieces) {
  // As a backup cut off by a failure leaves it.
  const std::string leftover = "p1.1765500000000000.tmp";
  std::ofstream(PiecePath(leftover)) << "partial";
  EXPECT_THAT(Session(Concat({BackupCommands("p1", 512, 3, 1),
                              BackupCommands("dir/p2", 512, 2, 2)})),
              ElementsAre("sbtbackup 0 | none", "wrote 3 of 3",
                          "sbtclose2 0 | none", "sbtbackup 0 | none",
                          "wrote 2 of 2", "sbtclose2 0 | none"));
  EXPECT_THAT(Entries(server_->LocalPath("view1")),
              ElementsAre("dir", "p1", leftover));
  EXPECT_THAT(Entries(server_->LocalPath("view1/dir")), ElementsAre("p2"));
  EXPECT_EQ(server_->CallsOf("Rename").size(), 2u);
  EXPECT_EQ(FileSize(PiecePath("p1")), 3 * 512);

  const std::vector<std::string> lines =
      Session({"piece-info " + leftover + " p1", "piece-restore " + leftover,
               "piece-backup " + leftover});
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 10),
              ElementsAre("sbtinfo2 0 | none", "  item 1 " + leftover,
                          "  item 8 null", "  item 1 p1", "  item 2 1",
                          "  item 6 2", "  item 7 2", "  item 10 1",
                          "  item 5 TalvenorVolume", "  item 9999 null"));
  EXPECT_THAT(lines[10], testing::StartsWith("sbtrestore -1 | 7502 sbtrestore: "
                                            "file " + leftover));
  EXPECT_THAT(lines[11],
              testing::StartsWith("sbtbackup -1 | 7501 sbtbackup: Error in "
                                  "opening file " + leftover +
                                  ", error: [kInvalid]"));
  EXPECT_EQ(Contents(PiecePath(leftover)), "partial");
}

TEST_F(SbtBackupRestoreTest, InfoWithTheServiceDownIsAFailureNotMissing) {
  EXPECT_THAT(Session(BackupCommands("p1", 512, 1, 1)),
              ElementsAreArray(BackedUp(1)));
  server_->Stop();
  const std::vector<std::string> lines =
      Session({"piece-info p1"}, "sbt_num_rpc_retries=0");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::StartsWith("sbtinfo2 -1 | 7501 sbtinfo2: "));
}

TEST_F(SbtBackupRestoreTest, SecondBackupOfTheSameDataSendsOnlyHashes) {
  EXPECT_THAT(Session(BackupCommands("first", 1 << 20, 8, 5)),
              ElementsAreArray(BackedUp(8)));
  const int64_t physical = server_->Stats().physical_bytes;
  EXPECT_GE(physical, int64_t{8} << 20);
  EXPECT_THAT(Session(BackupCommands("second", 1 << 20, 8, 5)),
              ElementsAreArray(BackedUp(8)));
  EXPECT_EQ(server_->Stats().physical_bytes, physical);
  EXPECT_EQ(Contents(PiecePath("second")), Contents(PiecePath("first")));
  EXPECT_THAT(Session(RestoreCommands("second", 1 << 20, 5)),
              ElementsAreArray(Restored("second", 8)));
}

TEST_F(SbtBackupRestoreTest, ArchivedLogPieceIsWrittenPlain) {
  EXPECT_THAT(Session(BackupCommands("first", 1 << 20, 4, 5)),
              ElementsAreArray(BackedUp(4)));
  const int64_t physical = server_->Stats().physical_bytes;
  // File type 2: an archived log piece, sent whole although the service
  // holds its data.
  std::vector<std::string> commands = {"piece-file-type 2"};
  const std::vector<std::string> backup = BackupCommands("log", 1 << 20, 4, 5);
  commands.insert(commands.end(), backup.begin(), backup.end());
  EXPECT_THAT(Session(commands),
              ElementsAre("sbtbackup 0 | none", "wrote 4 of 4",
                          "sbtclose2 0 | none"));
  EXPECT_EQ(server_->Stats().physical_bytes, physical + (int64_t{4} << 20));
}

// The host may mark a session's pieces as archived logs in its settings:
// they go whole until an sbtbackup names their file type, and a piece
// without a file type keeps the last one named.
TEST_F(SbtBackupRestoreTest, HostSettingMarksPiecesUntilAFileTypeComes) {
  EXPECT_THAT(Session(BackupCommands("first", 1 << 20, 4, 5)),
              ElementsAreArray(BackedUp(4)));
  const int64_t size = int64_t{4} << 20;
  const int64_t physical = server_->Stats().physical_bytes;
  std::vector<std::string> commands = BackupCommands("log1", 1 << 20, 4, 5);
  for (const std::string& command :
       {std::string("piece-file-type 1"), std::string("piece-backup data1"),
        std::string("piece-write 4 5"), std::string("close"),
        std::string("piece-file-type 0"), std::string("piece-backup data2"),
        std::string("piece-write 4 5"), std::string("close")}) {
    commands.push_back(command);
  }
  EXPECT_THAT(Session(commands, "sbt_is_log_backup=true"),
              ElementsAre("sbtbackup 0 | none", "wrote 4 of 4",
                          "sbtclose2 0 | none", "sbtbackup 0 | none",
                          "wrote 4 of 4", "sbtclose2 0 | none",
                          "sbtbackup 0 | none", "wrote 4 of 4",
                          "sbtclose2 0 | none"));
  // Only the first piece went whole.
  EXPECT_EQ(server_->Stats().physical_bytes, physical + size);
}

TEST_F(SbtBackupRestoreTest, ShortLastBlockFailsTheRestore) {
  EXPECT_THAT(Session(BackupCommands("p1", 1000, 3, 1)),
              ElementsAreArray(BackedUp(3)));
  // Read back in blocks of 2000 bytes: the second would be half a block.
  const std::vector<std::string> lines =
      Session({"piece-block-size 2000", "piece-restore p1", "piece-read 1",
               "piece-read 1", "close"});
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "sbtrestore 0 | none");
  EXPECT_THAT(lines[1], testing::StartsWith("read 1 "));
  EXPECT_THAT(lines[2], HasSubstr("sbtread2 -1 | 7501 sbtread2: file p1 ends "
                                  "with a short block of 1000 bytes"));
  EXPECT_EQ(lines[3], "read 0 mismatched 0");
  EXPECT_THAT(lines[4], testing::StartsWith("sbtread2 -1 | 7501 "));
  EXPECT_THAT(lines[5], testing::StartsWith("sbtclose2 0 | 7501 "));
}

TEST_F(SbtBackupRestoreTest, FailedReadFailsEveryLaterRead) {
  EXPECT_THAT(Session(BackupCommands("p1", 1 << 20, 4, 1)),
              ElementsAreArray(BackedUp(4)));
  struct Fault {
    std::string what;
    FaultRule rule;
  };
  std::vector<Fault> faults(2);
  faults[0].what = "failed read";
  faults[0].rule.set_storage_error(14);
  faults[1].what = "short read";
  faults[1].rule.set_read_length_delta(-100);
  int64_t reads = 0;
  for (Fault& fault : faults) {
    SCOPED_TRACE(fault.what);
    // The second Read call to reach the service: the calls of the first
    // blocks travel together, so which block it carries may vary.
    fault.rule.set_method("Read");
    fault.rule.set_call(reads + 2);
    server_->AddFault(fault.rule);
    const std::vector<std::string> lines =
        Session({"piece-block-size 1048576", "piece-restore p1", "piece-read 1",
                 "piece-read 1", "piece-read 1", "close"});
    // Reads sent ahead may reach the service after the host is gone.
    reads = SettledCount([&] { return server_->CallsOf("Read").size(); });
    // The first piece-read reads the blocks before the failed one (which
    // block it is depends on the order the calls reach the service), then
    // fails; every later read fails at once.
    ASSERT_EQ(lines.size(), 8u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "sbtrestore 0 | none");
    EXPECT_THAT(lines[1], testing::MatchesRegex("read [0-3] mismatched 0"));
    EXPECT_THAT(lines[2], testing::StartsWith(
                              "sbtread2 -1 | 7501 sbtread2: Error in reading "
                              "file p1, error: "));
    for (int k : {3, 5}) {
      EXPECT_EQ(lines[k], "read 0 mismatched 0");
      EXPECT_THAT(lines[k + 1],
                  testing::StartsWith("sbtread2 -1 | 7501 sbtread2: "));
    }
    EXPECT_THAT(lines[7], testing::StartsWith("sbtclose2 0 | 7501 "));
  }
}

TEST_F(SbtBackupRestoreTest, RemovalTriesEveryPieceAndReportsTheFailure) {
  EXPECT_THAT(Session(Concat({BackupCommands("a", 512, 1, 1),
                              BackupCommands("b", 512, 1, 2)})),
              ElementsAre("sbtbackup 0 | none", "wrote 1 of 1",
                          "sbtclose2 0 | none", "sbtbackup 0 | none",
                          "wrote 1 of 1", "sbtclose2 0 | none"));
  FaultRule rule;
  rule.set_method("RemoveFile");
  rule.set_call(1);
  rule.set_storage_error(11);  // permission denied
  server_->AddFault(rule);
  const std::vector<std::string> lines = Session({"piece-remove a b"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::StartsWith(
                            "sbtremove2 -1 | 7501 Error in removing files, "
                            "error: [kAccessDenied]: "));
  EXPECT_TRUE(Exists(PiecePath("a")));
  EXPECT_FALSE(Exists(PiecePath("b")));
}

// A storage service whose replies do not decode, or whose lookup reply
// lacks the file's handle, never makes a call report success: no backup is
// reported done with a piece of 0 bytes, no piece that was never written is
// reported found, no removal is reported done while the piece stays. (No
// re-sends, so that no 5 s pause passes in the host.)
class SbtUndecodableReplyTest : public SbtBackupRestoreTest {
 protected:
  static constexpr char kNoRetries[] = "sbt_num_rpc_retries=0";

  // From the next call of `method` on, every reply is `bytes`.
  void ReplaceReplies(const std::string& method, const std::string& bytes) {
    FaultRule rule;
    rule.set_method(method);
    rule.set_call(server_->CallsOf(method).size() + 1);
    rule.set_times(-1);
    rule.set_reply_bytes(bytes);
    server_->AddFault(rule);
  }

  const std::string undecodable_ = std::string(6, '\xff');
};

TEST_F(SbtUndecodableReplyTest, WritesThatDoNotDecodeFailTheBackup) {
  // Hashes first (deduplicated) and plain writes alike.
  const struct {
    const char* piece;
    const char* dedup;
  } cases[] = {{"hashed", "disable_source_side_dedup=false"},
               {"plain", "disable_source_side_dedup=true"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    server_->faults()->ClearRules();
    ReplaceReplies("Write", undecodable_);
    const std::vector<std::string> lines =
        Session(BackupCommands(c.piece, 1 << 20, 6, 1),
                std::string(kNoRetries) + "," + c.dedup);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "sbtbackup 0 | none");
    // The failure surfaces at a write or at the close; the close fails.
    EXPECT_THAT(lines.back(),
                testing::StartsWith("sbtclose2 -1 | 7501 sbtclose2: "));
    EXPECT_FALSE(Exists(PiecePath(c.piece)));
    server_->faults()->ClearRules();
    EXPECT_THAT(Session({std::string("piece-info ") + c.piece}, kNoRetries),
                ElementsAre("sbtinfo2 0 | none",
                            std::string("  item 1 ") + c.piece,
                            "  item 8 null", "  item 9999 null"));
  }
}

TEST_F(SbtUndecodableReplyTest, MalformedLookupRepliesNeverReportAPiece) {
  // The piece is not there; the service's lookup replies say "success"
  // without a handle, or do not decode.
  for (const std::string& reply : {std::string(), undecodable_}) {
    SCOPED_TRACE(reply.empty() ? "no handle" : "undecodable");
    server_->faults()->ClearRules();
    ReplaceReplies("LookupFileHandle", reply);
    const std::vector<std::string> lines =
        Session({"piece-info p1"}, kNoRetries);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines, Not(testing::Contains("  item 2 1")));
    EXPECT_THAT(lines[0], testing::StartsWith("sbtinfo2 -1 | 7501 sbtinfo2: "));
  }
}

TEST_F(SbtUndecodableReplyTest, RemovalFailsWhenItsReplyDoesNotDecode) {
  EXPECT_THAT(Session(BackupCommands("p1", 512, 1, 1)),
              ElementsAreArray(BackedUp(1)));
  ReplaceReplies("RemoveFile", undecodable_);
  const std::vector<std::string> lines =
      Session({"piece-remove p1"}, kNoRetries);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::StartsWith("sbtremove2 -1 | 7501 "));
  EXPECT_TRUE(Exists(PiecePath("p1")));
}

// gRPC's state does not survive fork(). A child forked after its parent's
// session talked to the service is refused a session at once instead of
// waiting for ever in its first call; the parent's session goes on. The
// child ends itself with SIGALRM after ten seconds, so a wait shows as
// "child killed by signal 14" instead of hanging the test.
TEST_F(SbtBackupRestoreTest, SessionInAForkedChildIsRefusedAtOnce) {
  const std::string parms =
      Parms("sbt_grpc_client_timeout_msecs=3000,sbt_num_rpc_retries=0");
  std::vector<std::string> commands = {"alarm 120", "trace " + trace_,
                                       "init2 " + parms};
  const std::vector<std::string> before = BackupCommands("before", 512, 2, 1);
  const std::vector<std::string> in_child = {
      "fork", "alarm 10", "fresh", "init2 " + parms, "piece-backup child",
      "end", "join"};
  const std::vector<std::string> after = BackupCommands("after", 512, 3, 2);
  for (const auto* part : {&before, &in_child, &after}) {
    commands.insert(commands.end(), part->begin(), part->end());
  }
  commands.push_back("end");
  const std::vector<std::string> lines =
      Lines(RunHost(commands, dir_.Path("host_stderr.log")));

  std::vector<std::string> expected = {"sbtinit2 0 | none",
                                       "init2 output 9999"};
  for (const std::string& line : BackedUp(2)) expected.push_back(line);
  ASSERT_GE(lines.size(), expected.size() + 4);
  EXPECT_EQ(std::vector<std::string>(lines.begin(),
                                     lines.begin() + expected.size()),
            expected);
  const size_t child = expected.size();
  EXPECT_THAT(lines[child],
              testing::MatchesRegex(
                  "child: sbtinit2 -1 \\| 7501 sbtinit2: this process was "
                  "forked from process [0-9]+ after that started gRPC, which a "
                  "forked process cannot use; start sessions in a new "
                  "program\\."));
  EXPECT_EQ(lines[child + 1], "child: sbtbackup -1 | 7501 sbtbackup: "
                              "sbtinit2 failed, the session cannot be used.")
      << "the refused session stays refused";
  EXPECT_THAT(lines, testing::Contains("child exited 0"));
  std::vector<std::string> last = BackedUp(3);
  last.push_back("sbtend 0 | none");
  ASSERT_GE(lines.size(), last.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - last.size(), lines.end()),
            last);
  EXPECT_EQ(FileSize(PiecePath("after")), 3 * 512);
  EXPECT_FALSE(Exists(PiecePath("child")));
}

// A TLS handshake that fails (the service's certificate is not signed by
// the authority the certificate file names) makes gRPC log an error line.
// It goes to the library's log, which the host's sbtinit limits to FATAL
// lines: the host's standard error stays clean.
TEST_F(SbtBackupRestoreTest, GrpcLinesStayOffTheHostsStandardError) {
  loopback_storage::TestCertificates served;
  loopback_storage::TestCertificates other;
  std::string why;
  ASSERT_TRUE(loopback_storage::TestCertificates::Make("Talvenor Inc Server",
                                                       &served, &why))
      << why;
  ASSERT_TRUE(loopback_storage::TestCertificates::Make("Talvenor Inc Server",
                                                       &other, &why))
      << why;
  ServerOptions options;
  options.views = {"view1"};
  options.tls.cert_chain = served.server_cert;
  options.tls.private_key = served.server_key;
  Error error;
  const auto tls_server = LoopbackStorageServer::Start(options, &error);
  ASSERT_NE(tls_server, nullptr) << error.ToString();
  std::string certificate_text = "connection_config_vec {\n  cluster_cert: \"";
  for (const char ch : other.ca_cert) {
    certificate_text += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  }
  certificate_text +=
      "\"\n  grpc_server_common_name: \"Talvenor Inc Server\"\n}\n";
  const std::string certificate = dir_.WriteFile("sbt.cert", certificate_text);

  const std::string parms =
      "vips=127.0.0.1,mount_path=" + tls_server->MountPath("view1") +
      ",sbt_secure_server_port=" + std::to_string(tls_server->port()) +
      ",sbt_certificate_file=" + certificate + ",sbt_num_rpc_retries=0";
  const std::string stderr_path = dir_.Path("host_stderr.log");
  const std::vector<std::string> lines =
      Lines(RunHost({"trace " + trace_, "init2 " + parms, "piece-backup p1",
                     "end"},
                    stderr_path));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "sbtinit2 0 | none");
  EXPECT_THAT(lines[2], testing::StartsWith("sbtbackup -1 | 7501 "));
  EXPECT_THAT(Contents(trace_), HasSubstr("Using secure grpc."));
  const std::string errors = Contents(stderr_path);
  EXPECT_THAT(errors, Not(HasSubstr("Handshake failed")));
  EXPECT_THAT(errors, Not(HasSubstr("certificate verify failed")));
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
