// The copies sbtwrite2 takes of the host's blocks, through the exported
// entry points against the loopback storage service: a session copies the
// blocks of its later pieces into the memory its first piece used, as long
// as they hold no more of it at once than the settings let a piece's
// writes hold.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "open_util/base/block_copier.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/sbt/host_session_for_test.h"
#include "plugins/sbt/sbt_context.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// Over gRPC: the loopback service holds every Write a piece has in flight
// there (its SunRPC front end runs fewer calls at once). The copies are the
// session's whatever the transport.
class BlockCopyTest : public PieceNameTest {
 protected:
  static constexpr size_t kHostBlock = size_t{1} << 20;
  // Write blocks of 4 MiB (the default), all of a piece in flight at once.
  static constexpr int kWriteBlocks = 20;
  static constexpr int kHostBlocks = kWriteBlocks * 4;

  // Backs up `data` as piece `name` while every Write is held until the
  // piece's write blocks are all in flight, so that the piece holds all its
  // copies at once; then lets the Writes go. "" on success.
  std::string BackupAllInFlight(HostSession* session, const std::string& name,
                                const std::string& data) {
    std::string outcome = session->Backup(name, kHostBlock, 0);
    if (!outcome.empty()) return outcome;
    std::atomic<bool> done{false};
    std::thread host([&] {
      outcome = session->WriteAndClose(data, kHostBlock);
      done = true;
    });
    // The hash lists of the piece's blocks, each held by the service.
    EXPECT_TRUE(server_->WaitForHeld(kWriteBlocks, std::chrono::minutes(2)));
    while (!done) {
      server_->ReleaseHeld();
      server_->WaitForHeld(1, std::chrono::milliseconds(100));
    }
    host.join();
    return outcome;
  }
};

// Every block write of each piece is in flight at once, more than the
// 64 MiB a session kept before: the first piece makes a pool block for
// each host block, the second makes none, and both read back whole.
TEST_F(BlockCopyTest, ALaterPieceCopiesIntoTheMemoryOfTheFirst) {
  loopback_storage::FaultRule held;
  held.set_method("Write");
  held.set_call(1);
  held.set_times(-1);
  held.set_hold(true);
  server_->AddFault(held);

  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("sbtio.log"),
                          "sbt_max_pending_writes=" +
                              std::to_string(kWriteBlocks)),
            "");
  const SbtCtx* const ctx = static_cast<const SbtCtx*>(session.ctx());
  const std::string first = PseudoRandomBytes(kHostBlocks * kHostBlock, 1);
  const std::string second = PseudoRandomBytes(kHostBlocks * kHostBlock, 2);
  ASSERT_EQ(BackupAllInFlight(&session, "first", first), "");
  ASSERT_NE(ctx->block_copier, nullptr);
  const BlockCopier& copier = *ctx->block_copier;
  EXPECT_EQ(copier.blocks_made(), kHostBlocks);
  // The transport lets go of a Write's bytes around its answer.
  thread::WaitUntil([&] { return copier.held_count() == 0; });

  ASSERT_EQ(BackupAllInFlight(&session, "second", second), "");
  EXPECT_EQ(ctx->block_copier.get(), &copier);
  EXPECT_EQ(copier.blocks_made(), kHostBlocks);

  for (const auto& [name, data] : {std::make_pair("first", &first),
                                   std::make_pair("second", &second)}) {
    SCOPED_TRACE(name);
    std::string restored;
    ASSERT_EQ(session.Restore(name, kHostBlock), "");
    ASSERT_EQ(session.ReadAndClose(kHostBlock, &restored), "");
    EXPECT_TRUE(restored == *data);
  }
  EXPECT_TRUE(session.End());
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
