// Backup and restore through the host interface: pieces written and read
// back byte for byte over both transports, and what deduplication sends
// for repeated data and for archived-log pieces. Each scenario runs the C
// host program against the loopback storage service running in this
// process, and reads the service's files and byte counters.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/base/error.h"
#include "plugins/sbt/backup_restore_fixture_for_test.h"
#include "plugins/sbt/test_host_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using loopback_storage::LoopbackStorageServer;
using loopback_storage::ServerOptions;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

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

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
