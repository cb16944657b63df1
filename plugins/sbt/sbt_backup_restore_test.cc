// Backup and restore through the host interface: pieces written and read
// back byte for byte over both transports, and what deduplication sends
// for repeated data and for archived-log pieces. Each scenario runs the C
// host program against the loopback storage service running in this
// process, and reads the service's files and byte counters.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/base/error.h"
#include "plugins/sbt/backup_restore_fixture_for_test.h"
#include "plugins/sbt/test_host_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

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
  StartServerWithSunRpc();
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

// A backup's memory follows the bytes it holds and has in flight, not the
// host's block size: the same bytes in 1-byte and 16-byte blocks take
// about what they take in 1 MiB blocks, whether they wait buffered for the
// close or wait in flight on a service that holds every Write. The host
// reports the heap memory it has in use before the backup and after its
// last write, while every byte is still held (by the allocator's count,
// which neither freed memory the allocator keeps nor threads move).
TEST_F(SbtBackupRestoreTest, SmallHostBlocksTakeTheMemoryOfLargeOnes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps its own figures, and the millions of
  // calls are slow there.
  GTEST_SKIP() << "the allocator's figures are a sanitizer's there";
#endif
  static constexpr int64_t kBytes = int64_t{2} << 20;
  // Buffered: the piece is one 4 MiB block, sent at the close. In flight:
  // 64 KiB blocks, every one started while the host goes on writing, and
  // each block's first Write held until the host has reported its memory.
  struct Case {
    std::string what;
    std::string extra;
    int held_writes;
  };
  const Case cases[] = {
      {"buffered", "", 0},
      {"in_flight", "sbt_max_write_size=65536", kBytes / 65536},
  };
  // Growth of the host's heap in use, in KiB, over the backup of kBytes in
  // blocks of `block_size` as piece `name`, up to its last write; nothing
  // on a failure.
  auto growth_kib = [this](const Case& c, const std::string& name,
                           size_t block_size) -> std::optional<int64_t> {
    const int count = static_cast<int>(kBytes / block_size);
    if (c.held_writes > 0) {
      loopback_storage::FaultRule hold;
      hold.set_method("Write");
      hold.set_call(server_->CallsOf("Write").size() + 1);
      hold.set_times(c.held_writes);
      hold.set_hold(true);
      server_->AddFault(hold);
    }
    const std::string measured = dir_.Path(name + "_measured");
    std::atomic<bool> host_done{false};
    std::vector<std::string> lines;
    std::thread host([&] {
      lines = Session({"heap-in-use", "piece-block-size " +
                                          std::to_string(block_size),
                       "piece-backup " + name,
                       "piece-write " + std::to_string(count) + " 1",
                       "heap-in-use", "touch " + measured, "close"},
                      c.extra);
      host_done = true;
    });
    // The held Writes go on once the host has measured.
    thread::WaitUntil([&] { return host_done || Exists(measured); });
    const bool all_held =
        c.held_writes == 0 ||
        server_->WaitForHeld(c.held_writes, std::chrono::seconds(60));
    server_->ReleaseHeld();
    host.join();
    server_->faults()->ClearRules();
    EXPECT_TRUE(all_held) << name << ": " << server_->faults()->num_held()
                          << " Writes held";
    EXPECT_EQ(FileSize(PiecePath(name)), kBytes) << name;
    int64_t before = -1;
    int64_t after = -1;
    if (lines.size() != 5 ||
        sscanf(lines[0].c_str(), "heap in use %ld", &before) != 1 ||
        sscanf(lines[3].c_str(), "heap in use %ld", &after) != 1) {
      ADD_FAILURE() << testing::PrintToString(lines);
      return std::nullopt;
    }
    EXPECT_THAT(std::vector<std::string>({lines[1], lines[2], lines[4]}),
                ElementsAreArray(BackedUp(count)));
    return (after - before) / 1024;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<int64_t> large_kib =
        growth_kib(c, c.what + "_large", 1 << 20);
    ASSERT_TRUE(large_kib.has_value());
    // The 2 MiB are held somewhere.
    const int64_t large = *large_kib;
    EXPECT_GE(large, kBytes / 1024);
    for (size_t block_size : {size_t{1}, size_t{16}}) {
      SCOPED_TRACE(block_size);
      const std::optional<int64_t> small_kib = growth_kib(
          c, c.what + "_" + std::to_string(block_size), block_size);
      ASSERT_TRUE(small_kib.has_value());
      const int64_t small = *small_kib;
      EXPECT_GE(small, kBytes / 1024);
      printf("%s: %zu-byte blocks %ld KiB, 1 MiB blocks %ld KiB\n",
             c.what.c_str(), block_size, small, large);
      // A small factor, and room for the allocator's own rounding.
      EXPECT_LT(small, 2 * large + 8192) << "1 MiB blocks: " << large
                                         << " KiB";
    }
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
