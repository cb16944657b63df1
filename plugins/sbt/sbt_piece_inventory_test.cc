// Inventory and removal through the host interface, and the pieces a
// session refuses: found and missing pieces, existing and missing names,
// block sizes out of range, temporary names, and removal that meets a
// failure. Each scenario runs the C host program against the loopback
// storage service running in this process.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/sbt/backup_restore_fixture_for_test.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "plugins/sbt/test_host_for_test.h"
#include "plugins/sbt/view_files_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using loopback_storage::FaultRule;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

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

TEST_F(SbtBackupRestoreTest, TemporaryNamesAreNeverPieces) {
  // As a backup cut off by a failure leaves it.
  const std::string leftover = "p1.1765500000000000.tmp";
  std::ofstream(PiecePath(leftover)) << "partial";
  EXPECT_THAT(Session(Concat({BackupCommands("p1", 512, 3, 1),
                              BackupCommands("dir/p2", 512, 2, 2)})),
              ElementsAre("sbtbackup 0 | none", "wrote 3 of 3",
                          "sbtclose2 0 | none", "sbtbackup 0 | none",
                          "wrote 2 of 2", "sbtclose2 0 | none"));
  EXPECT_THAT(ViewFiles(server_->LocalPath("view1")),
              ElementsAre("dir", "p1", leftover));
  EXPECT_THAT(ViewFiles(server_->LocalPath("view1/dir")), ElementsAre("p2"));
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
  EXPECT_EQ(lines[11], "sbtbackup -1 | 7501 sbtbackup: File " + leftover +
                           " has the form of a temporary file name, not of "
                           "a finished file");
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

// Session settings under which sbtremove2 removes its names one at a time,
// so that the service gets their calls in the list's order.
const char kOneRemovalAtATime[] = "sbt_max_outstanding_find_files_calls=1";

TEST_F(SbtBackupRestoreTest, RemovalTriesEveryPieceAndReportsTheFailure) {
  EXPECT_THAT(Session(Concat({BackupCommands("a", 512, 1, 1),
                              BackupCommands("b", 512, 1, 2)})),
              ElementsAre("sbtbackup 0 | none", "wrote 1 of 1",
                          "sbtclose2 0 | none", "sbtbackup 0 | none",
                          "wrote 1 of 1", "sbtclose2 0 | none"));
  // The removal of a is the next RemoveFile call: the session removes one
  // name at a time, in the list's order.
  FaultRule rule;
  rule.set_method("RemoveFile");
  rule.set_call(static_cast<int64_t>(server_->CallsOf("RemoveFile").size()) +
                1);
  rule.set_storage_error(11);  // permission denied
  server_->AddFault(rule);
  const std::vector<std::string> lines =
      Session({"piece-remove a b"}, kOneRemovalAtATime);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::StartsWith(
                            "sbtremove2 -1 | 7501 Error in removing files, "
                            "error: [kAccessDenied]: "));
  EXPECT_TRUE(Exists(PiecePath("a")));
  EXPECT_FALSE(Exists(PiecePath("b")));
}

// Every removal fails, each with its own error: the host's text is the
// one of the first, whole, so that the cause survives the cut to 160
// characters; the trace has each failure and the count.
TEST_F(SbtBackupRestoreTest, RemovalReportsTheFirstFailure) {
  EXPECT_THAT(Session(Concat({BackupCommands("a", 512, 1, 1),
                              BackupCommands("b", 512, 1, 2)})),
              ElementsAre("sbtbackup 0 | none", "wrote 1 of 1",
                          "sbtclose2 0 | none", "sbtbackup 0 | none",
                          "wrote 1 of 1", "sbtclose2 0 | none"));
  // The next RemoveFile calls remove a, release a's claim, remove b and
  // release b's claim: each piece goes under its name's claim, one name at
  // a time.
  const int64_t removals =
      static_cast<int64_t>(server_->CallsOf("RemoveFile").size());
  for (const int storage_error : {11, 13}) {  // permission, quota
    FaultRule rule;
    rule.set_method("RemoveFile");
    rule.set_call(removals + (storage_error == 11 ? 1 : 3));
    rule.set_storage_error(storage_error);
    server_->AddFault(rule);
  }
  const std::vector<std::string> lines =
      Session({"piece-remove a b"}, kOneRemovalAtATime);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "sbtremove2 -1 | 7501 Error in removing files, error: "
            "[kAccessDenied]: Error in RemoveFile: [kAccessDenied]: type: "
            "kPermissionDenied error_detail: \"injected fault\"");
  const std::string trace = Contents(trace_);
  EXPECT_THAT(trace, HasSubstr("sbtremove2: unable to remove file a, error: "
                               "[kAccessDenied]: "));
  EXPECT_THAT(trace, HasSubstr("sbtremove2: unable to remove file b, error: "));
  EXPECT_THAT(trace, HasSubstr("sbtremove2: 2 of 2 files not removed\n"));
  EXPECT_TRUE(Exists(PiecePath("a")));
  EXPECT_TRUE(Exists(PiecePath("b")));
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
