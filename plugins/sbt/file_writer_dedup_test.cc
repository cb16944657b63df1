// Tests of the write path's deduplicated block writes through the storage
// accessor: when a block goes deduplicated or plain, what travels, the
// service's missing-range replies, re-sends and the accessor going away
// with writers in flight; against the in-process loopback storage service.

#include "plugins/sbt/file_writer.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gflags/gflags.h"
#include "gtest/gtest.h"
#include "open_util/base/forked_child_for_test.h"
#include "open_util/thread/atomic.h"
#include "open_util/thread/trigger.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/sbt/accessor_parts.h"
#include "plugins/sbt/bridge_file_handle.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/loopback_accessor_for_test.h"
#include "plugins/sbt/remote_bridge_storage.h"
#include "plugins/sbt/remote_bridge_storage_test_peer.h"
#include "plugins/sbt/storage_options_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using loopback_storage::FaultRule;

// All-zero blocks are written as zero ranges and read back as zeros.
TEST_F(RemoteBridgeStorageWriteTest, ZeroBlocksReadBackAsZeros) {
  const std::string data(5 * kMiB + 7, '\0');
  FileHandle::Ptr handle;
  ASSERT_TRUE(WriteWholeFile(accessor(), "zeros", data, kMiB, &handle).Ok());
  EXPECT_TRUE(env_.LocalFile("zeros") == data);
  EXPECT_EQ(AsBridge(handle)->write_state().physical_transferred_bytes(), 0);
}

// Writing the same data a second time sends only hashes for the blocks
// that went the deduplicated way: what the service receives is exactly
// what went plain.
TEST_F(RemoteBridgeStorageWriteTest, SecondWriteOfSameDataSendsOnlyHashes) {
  const std::string data = RandomBytes(16 * kMiB + 5, 7);
  // Every chunk of the first copy reaches the service's store.
  FLAGS_sbt_max_inflight_chunking_requests = FLAGS_sbt_max_pending_writes;
  env_.RenewAccessor();
  ASSERT_TRUE(WriteWholeFile(accessor(), "first", data).Ok());

  // With the default chunking limit some blocks may go plain.
  FLAGS_sbt_max_inflight_chunking_requests = 25;
  env_.RenewAccessor();
  int64_t before = env_.server->Stats().physical_bytes;
  FileHandle::Ptr handle;
  ASSERT_TRUE(WriteWholeFile(accessor(), "second", data, kMiB, &handle).Ok());
  EXPECT_TRUE(env_.LocalFile("second") == data);
  const auto second = AsBridge(handle);
  EXPECT_EQ(env_.server->Stats().physical_bytes - before,
            second->write_state().non_chunked_transferred_bytes());
  EXPECT_EQ(second->write_state().physical_transferred_bytes(),
            second->write_state().non_chunked_transferred_bytes());

  // With the limit at the slot count no block goes plain: no data at all.
  FLAGS_sbt_max_inflight_chunking_requests = FLAGS_sbt_max_pending_writes;
  env_.RenewAccessor();
  before = env_.server->Stats().physical_bytes;
  ASSERT_TRUE(WriteWholeFile(accessor(), "third", data, kMiB, &handle).Ok());
  EXPECT_TRUE(env_.LocalFile("third") == data);
  EXPECT_EQ(env_.server->Stats().physical_bytes - before, 0);
  EXPECT_EQ(AsBridge(handle)->write_state().physical_transferred_bytes(), 0);
}

// Writers still hashing are counted from their creation until their hashes
// are ready: at 25 a block still goes deduplicated, at 26 it goes plain.
// The accessor's worker is stalled so that no writer finishes hashing.
TEST_F(RemoteBridgeStorageWriteTest, ChunkingLimitSendsBlocksPlain) {
  FLAGS_sbt_max_write_size = kSmallBlock;
  ASSERT_EQ(FLAGS_sbt_max_inflight_chunking_requests, 25);
  env_.RenewAccessor();
  const int kBlocks = 27;
  const std::string data = RandomBytes(kBlocks * kSmallBlock, 11);
  FileHandle::Ptr handle;
  ASSERT_TRUE(accessor()->OpenForWrite("limit", &handle, false).Ok());
  env_.server->ClearCalls();

  const auto& count =
      RemoteBridgeStorageTestPeer::outstanding_chunking_count(*accessor());
  thread::Trigger stalled;
  thread::Trigger release;
  RemoteBridgeStorageTestPeer::ed(*accessor())->Add([&] {
    stalled.Invoke(1);
    release.Wait(1);
  });
  stalled.Wait(1);
  ASSERT_TRUE(WriteSmallBlocks(handle, data, kBlocks));
  EXPECT_EQ(thread::Atomic::Load(count.get()), 26);
  release.Invoke(1);
  ASSERT_TRUE(accessor()->CloseFile(handle, false).Ok());
  EXPECT_EQ(thread::Atomic::Load(count.get()), 0);
  const auto plain = PlainWrites(env_.server->CallsOf("Write"));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0]->offset(), 26 * kSmallBlock);
  EXPECT_EQ(AsBridge(handle)->write_state().non_chunked_transferred_bytes(),
            kSmallBlock);
  EXPECT_TRUE(env_.LocalFile("limit") == data);
}

// Each way a plain-path choice is made.
TEST_F(RemoteBridgeStorageWriteTest, PlainWhenDedupIsOff) {
  FLAGS_sbt_max_write_size = kSmallBlock;
  const std::string data = RandomBytes(3 * kSmallBlock + 5, 13);
  struct Case {
    const char* name;
    bool disable_dedup;
    bool log_backup;
    bool service_dedup;
    // Chunk sizes the lookup reply names; 0: none.
    int32_t min_chunk;
    int32_t max_chunk;
  };
  const Case cases[] = {
      {"flag", true, false, true, 0, 0},
      {"log", false, true, true, 0, 0},
      {"service", false, false, false, 0, 0},
      {"min_above_max", false, false, true, 16384, 8192},
      {"tiny_min", false, false, true, 32, 8192},
      {"zero_max", false, false, true, 8192, 0},
      {"negative_min", false, false, true, -1, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FLAGS_disable_source_side_dedup = c.disable_dedup;
    env_.RenewAccessor();
    const WriteMode mode =
        c.log_backup ? WriteMode::kArchivedLog : WriteMode::kDedupAllowed;
    const std::string name = c.name;
    FileHandle::Ptr opened;
    ASSERT_TRUE(accessor()->OpenForWrite(name, &opened, false, mode).Ok());
    EXPECT_EQ(AsBridge(opened)->write_mode, mode);
    // The service's reply as the lookup gave it, with the case's settings.
    auto reply = std::make_shared<RemoteBridgeStorage::LookupFileHandleResult>(
        *AsBridge(opened)->lookup_result);
    reply->set_use_dedup_chunks(c.service_dedup);
    if (c.min_chunk != 0 || c.max_chunk != 0) {
      reply->mutable_dedup_algo_params()->set_min_chunk_size(c.min_chunk);
      reply->mutable_dedup_algo_params()->set_max_chunk_size(c.max_chunk);
    }
    auto handle = std::make_shared<BridgeFileHandle>(name, reply, false, mode);
    env_.server->ClearCalls();
    for (int64_t offset = 0; offset < static_cast<int64_t>(data.size());
         offset += kSmallBlock) {
      const int64_t n = std::min<int64_t>(kSmallBlock, data.size() - offset);
      int32_t written = 0;
      ASSERT_TRUE(
          accessor()
              ->WriteToFile(handle, PagedBuffer(data, offset, n), &written)
              .Ok());
    }
    ASSERT_TRUE(accessor()->CloseFile(handle, false).Ok());
    EXPECT_EQ(handle->write_state().non_chunked_transferred_bytes(),
              static_cast<int64_t>(data.size()));
    EXPECT_EQ(handle->write_state().physical_transferred_bytes(),
              static_cast<int64_t>(data.size()));
    EXPECT_EQ(PlainWrites(env_.server->CallsOf("Write")).size(), 4u);
    EXPECT_TRUE(env_.LocalFile(name) == data);
  }
}

// The write mode is the handle's own: an archived-log file and a datafile
// written side by side each keep theirs, whatever the process flag of
// archived logs says meanwhile.
TEST_F(RemoteBridgeStorageWriteTest, WriteModeIsPerHandle) {
  FLAGS_sbt_max_write_size = kSmallBlock;
  const std::string data = RandomBytes(4 * kSmallBlock, 29);
  for (const bool flag : {false, true}) {
    SCOPED_TRACE(flag ? "flag set" : "flag clear");
    FLAGS_sbt_is_log_backup = flag;
    env_.RenewAccessor();
    const std::string suffix = flag ? "_1" : "_0";
    FileHandle::Ptr log;
    FileHandle::Ptr datafile;
    ASSERT_TRUE(accessor()
                    ->OpenForWrite("log" + suffix, &log, false,
                                   WriteMode::kArchivedLog)
                    .Ok());
    ASSERT_TRUE(
        accessor()->OpenForWrite("datafile" + suffix, &datafile, false).Ok());
    for (int64_t offset = 0; offset < static_cast<int64_t>(data.size());
         offset += kSmallBlock) {
      for (const FileHandle::Ptr& handle : {log, datafile}) {
        int32_t written = 0;
        ASSERT_TRUE(accessor()
                        ->WriteToFile(handle,
                                      PagedBuffer(data, offset, kSmallBlock),
                                      &written)
                        .Ok());
      }
    }
    ASSERT_TRUE(accessor()->CloseFile(log, false).Ok());
    ASSERT_TRUE(accessor()->CloseFile(datafile, false).Ok());
    EXPECT_EQ(AsBridge(log)->write_state().non_chunked_transferred_bytes(),
              static_cast<int64_t>(data.size()));
    EXPECT_EQ(AsBridge(datafile)->write_state().non_chunked_transferred_bytes(),
              0);
    EXPECT_TRUE(env_.LocalFile("log" + suffix) == data);
    EXPECT_TRUE(env_.LocalFile("datafile" + suffix) == data);
  }
}

// A malformed missing-range reply fails its block with kIOError: never
// read as "nothing missing". The failure surfaces at the next write and at
// the close.
TEST_F(RemoteBridgeStorageWriteTest, MalformedMissingRangeRepliesFail) {
  FLAGS_sbt_max_write_size = kSmallBlock;
  struct Case {
    const char* name;
    FaultRule::DedupShape shape;
    bool zero_block;
  };
  const Case cases[] = {
      {"range_not_asked", FaultRule::RANGE_NOT_ASKED, false},
      {"unequal_lists", FaultRule::UNEQUAL_LISTS, false},
      {"zero_length", FaultRule::ZERO_LENGTH, false},
      {"zero_range_data", FaultRule::ALL_MISSING, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackAccessor env = LoopbackAccessor::Start();
    FileHandle::Ptr handle;
    ASSERT_TRUE(env.accessor->OpenForWrite("f", &handle, false).Ok());
    FaultRule rule;
    rule.set_method("Write");
    rule.set_call(1);
    rule.set_dedup_shape(c.shape);
    env.server->AddFault(rule);

    const std::string data = c.zero_block ? std::string(kSmallBlock, '\0')
                                          : RandomBytes(kSmallBlock, 17);
    int32_t written = 0;
    ASSERT_TRUE(
        env.accessor
            ->WriteToFile(handle, PagedBuffer(data, 0, kSmallBlock), &written)
            .Ok());
    const auto bridge = AsBridge(handle);
    thread::WaitUntil(
        [&] { return !bridge->write_state().StickyError().Ok(); });
    EXPECT_EQ(bridge->write_state().StickyError().type(), ErrorProto::kIOError);

    Error error = env.accessor->WriteToFile(
        handle, PagedBuffer(data, 0, kSmallBlock), &written);
    EXPECT_EQ(error.type(), ErrorProto::kIOError);
    EXPECT_EQ(written, -1);
    error = env.accessor->CloseFile(handle, false);
    EXPECT_EQ(error.type(), ErrorProto::kIOError);
    // The block's data was never sent.
    EXPECT_EQ(env.server->CallsOf("Write").size(), 1u);
  }
}

// Missing ranges named in descending order, or more than once, are valid:
// each is sent once, ascending, and the file is complete.
TEST_F(RemoteBridgeStorageWriteTest, ValidMissingRangeReplyShapes) {
  FLAGS_sbt_max_write_size = kSmallBlock;
  FLAGS_sbt_max_inflight_chunking_requests = 40;
  for (const auto shape : {FaultRule::DESCENDING, FaultRule::REPEATED}) {
    SCOPED_TRACE(shape);
    LoopbackAccessor env = LoopbackAccessor::Start();
    FaultRule rule;
    rule.set_method("Write");
    rule.set_call(1);
    rule.set_times(-1);
    rule.set_dedup_shape(shape);
    env.server->AddFault(rule);
    const std::string data = RandomBytes(5 * kSmallBlock + 100, 19);
    FileHandle::Ptr handle;
    ASSERT_TRUE(
        WriteWholeFile(env.accessor.get(), "f", data, kSmallBlock, &handle)
            .Ok());
    EXPECT_TRUE(env.LocalFile("f") == data);
    EXPECT_EQ(env.server->Stats().physical_bytes,
              static_cast<int64_t>(data.size()));
    for (const auto& call : env.server->CallsOf("Write")) {
      EXPECT_TRUE(call.ranges_ascending) << call.ToString();
    }
  }
}

// The deduplicated path's two Writes are each re-sent on kRetry.
TEST_F(RemoteBridgeStorageWriteTest, DedupWritesAreResentOnRetry) {
  FLAGS_sbt_max_write_size = kSmallBlock;
  env_.RenewAccessor();
  FaultRule retry;
  retry.set_method("Write");
  retry.set_call(1);
  retry.set_times(2);
  retry.set_storage_error(kStorageRetry);
  env_.server->AddFault(retry);
  FaultRule retry_data;
  retry_data.set_method("Write");
  retry_data.set_call(4);
  retry_data.set_storage_error(kStorageRetry);
  env_.server->AddFault(retry_data);
  const std::string data = RandomBytes(kSmallBlock, 29);
  ASSERT_TRUE(WriteWholeFile(accessor(), "f", data).Ok());
  EXPECT_TRUE(env_.LocalFile("f") == data);
  EXPECT_EQ(env_.server->CallsOf("Write").size(), 5u);
}

// Re-sends are the accessor's setting, taken when it was made: a flag
// changed later reaches neither the deduplicating writers nor the plain
// writes.
TEST_F(RemoteBridgeStorageWriteTest, ResendsFollowTheAccessorsSetting) {
  FLAGS_sbt_max_write_size = kSmallBlock;
  for (const bool dedup : {true, false}) {
    SCOPED_TRACE(dedup ? "deduplicated" : "plain");
    FLAGS_disable_source_side_dedup = !dedup;
    FLAGS_sbt_num_rpc_retries = 1;
    LoopbackAccessor env = LoopbackAccessor::Start();
    FLAGS_sbt_num_rpc_retries = 10;
    FaultRule retry;
    retry.set_method("Write");
    retry.set_call(1);
    retry.set_times(-1);
    retry.set_storage_error(kStorageRetry);
    env.server->AddFault(retry);
    const Error error = WriteWholeFile(env.accessor.get(), "f",
                                       RandomBytes(kSmallBlock, 41));
    EXPECT_EQ(error.type(), ErrorProto::kRetry) << error.ToString();
    // The block's first Write, sent once and re-sent once.
    EXPECT_EQ(env.server->CallsOf("Write").size(), 2u);
  }
}

// Destroying the accessor while deduplicated blocks are in flight waits
// for their writers, which stop instead of going on.
TEST_F(RemoteBridgeStorageWriteTest, DestroyWithBlocksInFlight) {
  FLAGS_sbt_max_write_size = kSmallBlock;
  env_.RenewAccessor();
  FaultRule hold;
  hold.set_method("Write");
  hold.set_call(1);
  hold.set_times(3);
  hold.set_hold(true);
  env_.server->AddFault(hold);
  const std::string data = RandomBytes(3 * kSmallBlock, 37);
  FileHandle::Ptr handle;
  ASSERT_TRUE(accessor()->OpenForWrite("f", &handle, false).Ok());
  ASSERT_TRUE(WriteSmallBlocks(handle, data, 3));
  ASSERT_TRUE(env_.server->WaitForHeld(3, std::chrono::seconds(20)));
  // The replies come once the destruction has cancelled the writers.
  const std::shared_ptr<DedupRangeWriter::LiveWriters> writers =
      RemoteBridgeStorageTestPeer::live_writers(*accessor());
  EXPECT_EQ(writers->count(), 3);
  std::thread releaser([&] {
    thread::WaitUntil([&] { return writers->cancelled(); });
    env_.server->ReleaseHeld();
  });
  env_.accessor.reset();
  releaser.join();
  EXPECT_EQ(writers->count(), 0);
  // Only the hash lists went out; the writers stopped at their replies.
  EXPECT_EQ(env_.server->CallsOf("Write").size(), 3u);
}

// A writer whose Write is not answered holds the destruction no longer than
// the calls' wait: the destruction returns, keeping the transport and the
// driver the writer holds, and the next accessor releases them on its own
// thread once the writer has ended; a child forked meanwhile never does.
TEST_F(RemoteBridgeStorageWriteTest, DestroyKeepsWhatAWriterNotAnsweredHolds) {
  FLAGS_sbt_max_write_size = kSmallBlock;
  ScopedStorageTimings short_wait(TimingsWithCallWaitCap(1000));
  env_.RenewAccessor();
  FaultRule hold;
  hold.set_method("Write");
  hold.set_call(1);
  hold.set_times(1);
  hold.set_hold(true);
  env_.server->AddFault(hold);
  FileHandle::Ptr handle;
  ASSERT_TRUE(accessor()->OpenForWrite("f", &handle, false).Ok());
  ASSERT_TRUE(WriteSmallBlocks(handle, RandomBytes(kSmallBlock, 38), 1));
  ASSERT_TRUE(env_.server->WaitForHeld(1, std::chrono::seconds(20)));
  const std::shared_ptr<DedupRangeWriter::LiveWriters> writers =
      RemoteBridgeStorageTestPeer::live_writers(*accessor());
  const int kept_before = AccessorParts::KeptForWriters();
  env_.accessor.reset();
  EXPECT_EQ(writers->count(), 1);
  EXPECT_EQ(AccessorParts::KeptForWriters(), kept_before + 1);

  env_.server->ReleaseHeld();
  thread::WaitUntil([&] { return writers->count() == 0; });
  // A child forked now has none of the kept threads: it releases nothing.
  EXPECT_EQ(RunInChild(
                [kept_before] {
                  AccessorParts::ReleaseKeptForWriters();
                  return AccessorParts::KeptForWriters() == kept_before + 1
                             ? 0
                             : 1;
                },
                ChildExit::kImmediate),
            "exited 0");
  env_.RenewAccessor();
  EXPECT_EQ(AccessorParts::KeptForWriters(), kept_before);
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
