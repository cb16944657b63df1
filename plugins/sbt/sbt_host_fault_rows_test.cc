// Answers of the storage service that would hand the host wrong data, met
// through the host interface (the C host program against the in-process
// loopback storage service): the host either gets a failure or the bytes it
// wrote, never short, shifted or missing data reported as read.

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "plugins/sbt/test_host_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using loopback_storage::FaultRule;
using loopback_storage::LoopbackStorageServer;
using loopback_storage::ServerOptions;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Three 4 MiB write blocks.
constexpr int kBlockSize = 1 << 20;
constexpr int kBlocks = 12;

class SbtHostFaultRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.views = {"view1"};
    Error error;
    server_ = LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error.ToString();
  }

  // One session with `commands`; the lines between sbtinit2's and sbtend's.
  std::vector<std::string> Session(const std::vector<std::string>& commands) {
    std::vector<std::string> all = {
        "alarm 60", "trace " + dir_.Path("trace"),
        "init2 vips=127.0.0.1,mount_path=" + server_->MountPath("view1") +
            ",sbt_server_port=" + std::to_string(server_->port()),
        "piece-block-size " + std::to_string(kBlockSize)};
    all.insert(all.end(), commands.begin(), commands.end());
    all.push_back("end");
    return SessionBody(RunTestHost(all));
  }

  std::vector<std::string> Backup() {
    return Session({"piece-backup p1",
                    "piece-write " + std::to_string(kBlocks) + " 9", "close"});
  }

  TempDirForTest dir_;
  std::unique_ptr<LoopbackStorageServer> server_;
};

// The service claims to hold every chunk of the first hashes-first Write
// (the piece's first 4 MiB) and never writes them: the backup looks
// complete, and the restore shows the loss.
TEST_F(SbtHostFaultRowsTest, ChunksClaimedButNeverWrittenAreSeenAtRestore) {
  FaultRule rule;
  rule.set_method("Write");
  rule.set_call(1);
  rule.set_dedup_shape(FaultRule::NONE_MISSING);
  server_->AddFault(rule);
  EXPECT_THAT(Backup(), ElementsAre("sbtbackup 0 | none", "wrote 12 of 12",
                                    "sbtclose2 0 | none"));
  const std::vector<std::string> lines =
      Session({"piece-restore p1", "piece-read 9", "close"});
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "sbtrestore 0 | none");
  EXPECT_THAT(lines[1], MatchesRegex("read [0-9]+ mismatched [1-9][0-9]*"));
}

// A Read answered with 100 bytes fewer or more than the file holds fails
// the restore; every block handed over before is the one written.
TEST_F(SbtHostFaultRowsTest, ReadOfTheWrongLengthFailsTheRestore) {
  EXPECT_THAT(Backup(), ElementsAre("sbtbackup 0 | none", "wrote 12 of 12",
                                    "sbtclose2 0 | none"));
  for (const int64_t delta : {-100, 100}) {
    SCOPED_TRACE(delta);
    // Every Read from the row's first on: reads the previous row's restore
    // had sent ahead may still reach the service after its host is gone,
    // and take call numbers of this row's.
    FaultRule rule;
    rule.set_method("Read");
    rule.set_call(server_->faults()->Received("Read") + 1);
    rule.set_times(-1);
    rule.set_read_length_delta(delta);
    server_->AddFault(rule);
    const std::vector<std::string> lines =
        Session({"piece-restore p1", "piece-read 9", "close"});
    server_->faults()->ClearRules();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "sbtrestore 0 | none");
    EXPECT_THAT(lines[1], MatchesRegex("read ([0-9]|1[01]) mismatched 0"));
    EXPECT_THAT(lines[2], StartsWith("sbtread2 -1 | 7501 "));
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
