/*
 * Tests the SBT performance channel: random block generation, range checks on channel settings,
 * and whole channel runs against a loopback storage server started inside the test process. The
 * fixture starts that server with one view, "perf", and builds settings whose sbt_parms point at
 * the server's mount path and port. It then reads back the piece files the server stores and the
 * per-test trace file. Each channel test runs SbtTest, which these tests expect to return 0 on
 * success and 1 on failure. It then checks the ChannelResult, the transfer statistics parsed from
 * the trace, and that LiveSessionCount is back to 0.
 */
#include "plugins/sbt/perf/sbt_perf_test.h"

#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/net/refusing_port_for_test.h"
#include "plugins/sbt/perf/transfer_stats.h"
#include "plugins/sbt/session_flags.h"
#include "plugins/sbt/storage_options_for_test.h"
#include "plugins/sbt/storage_retry.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(SbtPerfTestTest, RandomBlockHasExactlyTheSizeAsked) {
  // The sizes sit on both sides of the 4096-byte boundary and include a multiple and a
  // non-multiple of it, so any rounding of the block shows as a size mismatch.
  for (const int64_t size : {1, 7, 4095, 4096, 4097, 3 * 4096, 65536 + 123}) {
    // Whatever the buffer starts with, its size after generation must equal the requested size
    // exactly.
    auto zcbuf = std::make_shared<ZeroCopyBuffer>(5);
    ACMRandom random(42);
    EXPECT_EQ(GenerateRandomData(zcbuf, size, &random), size);
    EXPECT_EQ(zcbuf->size(), size) << size;
    // A block of random bytes must not read as all zero.
    EXPECT_FALSE(zcbuf->IsZeroFilled()) << size;
  }
  auto empty = std::make_shared<ZeroCopyBuffer>(5);
  ACMRandom random(42);
  // A request for zero bytes returns 0 and leaves the buffer empty.
  EXPECT_EQ(GenerateRandomData(empty, 0, &random), 0);
  EXPECT_EQ(empty->size(), 0);
}

TEST(SbtPerfTestTest, EachGeneratorDrawsItsOwnBlock) {
  auto Block = [](int32_t seed) {
    auto zcbuf = std::make_shared<ZeroCopyBuffer>();
    ACMRandom random(seed);
    GenerateRandomData(zcbuf, 10000, &random);
    return zcbuf->Sha1Checksum();
  };
  // The same seed gives the same bytes, and another seed gives other bytes, compared through the
  // SHA-1 of 10000 bytes.
  EXPECT_EQ(Block(7), Block(7));
  EXPECT_NE(Block(7), Block(8));
}

TEST(SbtPerfTestTest, SettingsOutOfRangeAreRefused) {
  struct Case {
    int64_t block_size;
    int64_t block_count;
    const char* refusal;  // empty: accepted
  };
  const Case cases[] = {
      {1, 1, ""},
      {5000, 3, ""},
      {kMaxBlockSize, 1, ""},
      {0, 1, "block size 0 is out of range"},
      {-4096, 1, "block size -4096 is out of range"},
      {kMaxBlockSize + 1, 1, "is out of range: 1 to 1073741824 bytes"},
      {4096, 0, "block count 0 is out of range: at least 1"},
      {4096, -2, "block count -2 is out of range"},
  };
  for (const Case& c : cases) {
    ChannelSettings settings;
    settings.block_size = c.block_size;
    settings.block_count = c.block_count;
    const std::string refusal = CheckChannelSettings(settings);
    if (c.refusal[0] == '\0') {
      EXPECT_EQ(refusal, "") << c.block_size << " x " << c.block_count;
    } else {
      // Only a substring is pinned, so the rest of the refusal text may change.
      EXPECT_THAT(refusal, HasSubstr(c.refusal));
    }
  }
}

// Channels against a loopback storage service in this process.
class SbtPerfChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loopback_storage::ServerOptions options;
    options.views = {"perf"};
    Error error;
    server_ = loopback_storage::LoopbackStorageServer::Start(options, &error);
    // An ASSERT in SetUp ends the test before any channel runs against a missing server.
    ASSERT_NE(server_, nullptr) << error.ToString();
  }

  // The trace file sits in this test's own temporary directory, so Trace() sees only lines from
  // this test's sessions.
  ChannelSettings Settings(int64_t block_size, int64_t block_count) const {
    ChannelSettings settings;
    settings.env = SessionEnvForTest();
    settings.trace_file = dir_.Path("trace.txt");
    settings.sbt_parms = "vips=127.0.0.1,mount_path=" +
                         server_->MountPath("perf") +
                         ",sbt_server_port=" + std::to_string(server_->port());
    settings.block_size = block_size;
    settings.block_count = block_count;
    return settings;
  }

  // Stats the file the server keeps for the piece under the "perf" view; `size` is filled only
  // when the file exists and the pointer is given.
  bool PieceExists(const std::string& name, int64_t* size = nullptr) const {
    struct stat st;
    if (stat(server_->LocalPath("perf/" + name).c_str(), &st) != 0) {
      return false;
    }
    if (size != nullptr) *size = st.st_size;
    return true;
  }

  std::string Trace() const {
    std::string text;
    // ReadFileFrom clears the text first, so a missing trace file gives an empty string.
    ReadFileFrom(dir_.Path("trace.txt"), 0, &text);
    return text;
  }

  TempDirForTest dir_;
  std::unique_ptr<loopback_storage::LoopbackStorageServer> server_;
};

TEST_F(SbtPerfChannelTest, BacksUpRestoresVerifiesAndRemovesThePiece) {
  // A block size that is no multiple of the 4096-byte pages.
  const int64_t block_size = 65536 + 123;
  SbtPerfTest channel("piece_a", Settings(block_size, 5), 11);
  // On a nonzero return, the channel's failure text is printed with the mismatch.
  EXPECT_EQ(channel.SbtTest(), 0) << channel.result().failure;

  const ChannelResult& result = channel.result();
  EXPECT_TRUE(result.succeeded);
  EXPECT_EQ(result.failure, "");
  EXPECT_EQ(result.piece_name, "piece_a");
  EXPECT_EQ(result.blocks_written, 5);
  EXPECT_EQ(result.blocks_read, 5);
  EXPECT_EQ(result.verify, VerifyResult::kPassed);
  EXPECT_TRUE(result.removed);
  // The backup's span ends before the restore's begins.
  ASSERT_TRUE(result.backup_span.ended);
  ASSERT_TRUE(result.restore_span.ended);
  EXPECT_LT(result.backup_span.start, result.backup_span.end);
  // The backup must end before the restore starts; equal timestamps are allowed.
  EXPECT_LE(result.backup_span.end, result.restore_span.start);
  EXPECT_LT(result.restore_span.start, result.restore_span.end);
  EXPECT_FALSE(PieceExists("piece_a"));
  // Zero means every session the channel opened was also ended.
  EXPECT_EQ(LiveSessionCount(), 0);

  TransferStats written, read;
  ASSERT_TRUE(
      FindTransferStats(Trace(), TransferKind::kWrite, "piece_a", &written));
  // 5 blocks of 65536 + 123 = 65659 bytes give 328295 logical bytes in the write statistics.
  EXPECT_EQ(written.logical_bytes, 5 * block_size);
  ASSERT_TRUE(FindTransferStats(Trace(), TransferKind::kRead, "piece_a", &read));
  EXPECT_EQ(read.logical_bytes, 5 * block_size);
}

TEST_F(SbtPerfChannelTest, KeepsThePieceWhenToldAndSkipsValidation) {
  ChannelSettings settings = Settings(8192, 3);
  settings.remove_file = false;
  // Without validation the blocks are still read back (blocks_read is 3); only the comparison is
  // skipped, which gives kOff.
  settings.validate_data = false;
  SbtPerfTest channel("piece_kept", settings, 12);
  EXPECT_EQ(channel.SbtTest(), 0) << channel.result().failure;
  EXPECT_EQ(channel.result().verify, VerifyResult::kOff);
  EXPECT_EQ(channel.result().blocks_read, 3);
  EXPECT_FALSE(channel.result().removed);
  int64_t size = 0;
  ASSERT_TRUE(PieceExists("piece_kept", &size));
  // 3 blocks of 8192 bytes leave a 24576-byte piece on the server.
  EXPECT_EQ(size, 3 * 8192);
}

TEST_F(SbtPerfChannelTest, ShortRestoreReadFailsTheChannelAndEndsItsSession) {
  loopback_storage::FaultRule rule;
  rule.set_method("Read");
  rule.set_call(1);
  // This server fault makes a Read call return 100 bytes fewer than were asked for.
  rule.set_read_length_delta(-100);
  server_->AddFault(rule);

  SbtPerfTest channel("piece_short", Settings(16384, 4), 13);
  EXPECT_EQ(channel.SbtTest(), 1);
  const ChannelResult& result = channel.result();
  EXPECT_FALSE(result.succeeded);
  // The failure text starts with the name of the call that failed.
  EXPECT_THAT(result.failure, StartsWith("sbtread2"));
  EXPECT_EQ(result.blocks_written, 4);
  EXPECT_LT(result.blocks_read, 4);
  EXPECT_NE(result.verify, VerifyResult::kPassed);
  // The restore's piece was closed after the failure, which ends its span.
  EXPECT_TRUE(result.restore_span.ended);
  // The session was closed and ended before its memory went.
  EXPECT_EQ(LiveSessionCount(), 0);
  EXPECT_THAT(Trace(), HasSubstr("Read: file: piece_short"));

  // The next channel of the process is not affected.
  SbtPerfTest next("piece_after", Settings(16384, 4), 14);
  // A failed channel leaves nothing behind that breaks a later channel against the same server.
  EXPECT_EQ(next.SbtTest(), 0) << next.result().failure;
}

TEST_F(SbtPerfChannelTest, RefusalsNameTheCallAndTheLibrarysError) {
  // The piece exists already: the library refuses the backup with 7503.
  {
    // The piece file is created on the server first, so the backup finds it already there.
    std::ofstream out(server_->LocalPath("perf/piece_there"));
    out << "old";
  }
  SbtPerfTest exists("piece_there", Settings(4096, 1), 15);
  EXPECT_EQ(exists.SbtTest(), 1);
  EXPECT_THAT(exists.result().failure,
              StartsWith("sbtbackup: [7503] sbtbackup: file piece_there"));
  // A text the library did not cut is whole.
  EXPECT_THAT(exists.result().failure, Not(HasSubstr("(cut;")));
  EXPECT_EQ(exists.result().blocks_written, 0);
  // No piece was opened: the backup never ended.
  EXPECT_FALSE(exists.result().backup_span.ended);
  EXPECT_EQ(LiveSessionCount(), 0);

  // A parameter text the session start refuses.
  ChannelSettings settings = Settings(4096, 1);
  // The parameters lack mount_path, so the session start is refused.
  settings.sbt_parms = "vips=127.0.0.1";
  SbtPerfTest refused("piece_refused", settings, 16);
  EXPECT_EQ(refused.SbtTest(), 1);
  EXPECT_THAT(refused.result().failure,
              StartsWith("sbtinit2: [7501] sbt_init2: none of mount_path"));
  EXPECT_EQ(LiveSessionCount(), 0);
}

// The library shortens a long failure text for the host; the channel's
// failure says where the whole text is.
TEST_F(SbtPerfChannelTest, ShortenedFailureNamesTheTraceFileThatHoldsItWhole) {
  // Shortens the pause between resends while this scope lasts, so the refused connection fails
  // quickly.
  ScopedStorageTimings short_pause(TimingsWithResendPause(1));
  ChannelSettings settings = Settings(4096, 1);
  const std::string port = std::to_string(net::RefusingPort());
  // The port refuses connections, and zero RPC retries let the lookup fail on its first attempt.
  settings.sbt_parms = "vips=127.0.0.1,mount_path=127.0.0.1:/perf,"
                       "sbt_num_rpc_retries=0,sbt_server_port=" +
                       port;
  SbtPerfTest channel("piece_unreachable", settings, 17);
  EXPECT_EQ(channel.SbtTest(), 1);
  // The shortened text ends with "(cut; the whole text is in <trace file>)", while the trace keeps
  // the longer message that the next check looks for.
  EXPECT_EQ(channel.result().failure,
            "sbtbackup: [7501] sbtbackup: Error in LookupFileHandle: "
            "[kRetry]: [14]:Connection refused (server 127.0.0.1:" +
                port + ") (cut; the whole text is in " + settings.trace_file +
                ")");
  EXPECT_THAT(Trace(), ::testing::HasSubstr(
                           "sbtbackup: Error in LookupFileHandle: [kRetry]: "
                           "[14]:failed to connect to all addresses; last "
                           "error: "));
}

TEST_F(SbtPerfChannelTest, ParallelChannelsEachPass) {
  constexpr int kChannels = 4;
  std::vector<std::unique_ptr<SbtPerfTest>> channels;
  // Each channel gets its own piece name, so the parallel backups never collide on one file.
  for (int i = 0; i < kChannels; ++i) {
    channels.push_back(std::make_unique<SbtPerfTest>(
        "piece_par_" + std::to_string(i), Settings(32768, 6), 100 + i));
  }
  std::vector<std::thread> threads;
  // Each code starts at -1, so a thread that never stored a result cannot pass as 0.
  std::vector<int> codes(kChannels, -1);
  for (int i = 0; i < kChannels; ++i) {
    // Only i is captured by value; channels and codes are captured by reference and are read only
    // after every thread has been joined.
    threads.emplace_back([&, i] { codes[i] = channels[i]->SbtTest(); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kChannels; ++i) {
    EXPECT_EQ(codes[i], 0) << channels[i]->result().failure;
    EXPECT_EQ(channels[i]->result().verify, VerifyResult::kPassed);
  }
  EXPECT_EQ(LiveSessionCount(), 0);
}

}  // namespace
}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
