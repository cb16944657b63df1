// Tests of the storage accessor's write path (OpenForWrite, WriteToFile,
// FlushFile, CloseFile, MaybeCreateSubdirs, GetIOStats), against the
// in-process loopback storage service. The deduplicated block writes and
// the choice between them and plain ones are in file_writer_dedup_test.cc.

#include "plugins/sbt/file_writer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "gflags/gflags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/sbt/bridge_file_handle.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/loopback_accessor_for_test.h"
#include "plugins/sbt/remote_bridge_storage.h"
#include "plugins/sbt/storage_options_for_test.h"
#include "plugins/sbt/temp_file_names.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using loopback_storage::FaultRule;
using testing::ElementsAre;

// Writes files of sizes around the block size and a large one, plain or
// deduplicated, and checks that each reads back byte for byte.
void CheckContentReadsBackIdentical(LoopbackAccessor* env, bool dedup) {
  // Every block of the deduplicated files goes the deduplicated way.
  FLAGS_sbt_max_inflight_chunking_requests = 40;
  FLAGS_disable_source_side_dedup = !dedup;
  env->RenewAccessor();
  const int64_t kBlock = 4 * kMiB;
  const std::vector<int64_t> sizes = {0,      1,          kBlock - 1,
                                      kBlock, kBlock + 1, 100 * kMiB + 3};
  for (const int64_t size : sizes) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    const std::string name = "f" + std::to_string(size);
    const std::string data = RandomBytes(size, size * 2 + dedup);
    FileHandle::Ptr handle;
    ASSERT_TRUE(
        WriteWholeFile(env->accessor.get(), name, data, kMiB, &handle).Ok());
    EXPECT_TRUE(env->LocalFile(name) == data);
    const auto bridge =
        std::dynamic_pointer_cast<const BridgeFileHandle>(handle);
    EXPECT_EQ(bridge->write_state().logical_transferred_bytes(), size);
    EXPECT_EQ(bridge->write_state().non_chunked_transferred_bytes(),
              dedup ? 0 : size);
    EXPECT_EQ(bridge->write_state().physical_transferred_bytes(), size);
  }
}

TEST_F(RemoteBridgeStorageWriteTest, PlainContentReadsBackIdentical) {
  CheckContentReadsBackIdentical(&env_, /*dedup=*/false);
}

TEST_F(RemoteBridgeStorageWriteTest, DedupContentReadsBackIdentical) {
  CheckContentReadsBackIdentical(&env_, /*dedup=*/true);
}

// Blocks are cut at the write size; a short tail waits for the flush.
TEST_F(RemoteBridgeStorageWriteTest, BlocksAreCutAtTheWriteSize) {
  FLAGS_disable_source_side_dedup = true;
  env_.RenewAccessor();
  const std::string data = RandomBytes(6 * kMiB, 3);
  FileHandle::Ptr handle;
  ASSERT_TRUE(accessor()->OpenForWrite("cut", &handle, false).Ok());
  env_.server->ClearCalls();
  int32_t written = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        accessor()
            ->WriteToFile(handle, PagedBuffer(data, i * kMiB, kMiB), &written)
            .Ok());
    EXPECT_EQ(written, kMiB);
  }
  EXPECT_TRUE(env_.server->CallsOf("Write").empty());
  ASSERT_TRUE(
      accessor()
          ->WriteToFile(handle, PagedBuffer(data, 3 * kMiB, 3 * kMiB), &written)
          .Ok());
  thread::WaitUntil([&] { return env_.server->CallsOf("Write").size() == 1; });
  ASSERT_TRUE(accessor()->CloseFile(handle, false).Ok());
  const auto writes = PlainWrites(env_.server->CallsOf("Write"));
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0]->offset(), 0);
  EXPECT_EQ(writes[1]->offset(), 4 * kMiB);
  const auto calls = env_.server->CallsOf("Write");
  EXPECT_EQ(calls[0].request_data_bytes, 4 * kMiB);
  EXPECT_EQ(calls[1].request_data_bytes, 2 * kMiB);
  EXPECT_TRUE(env_.LocalFile("cut") == data);
}

// At most the handle's slots are in flight: with the first 40 Writes held
// by the service, the write that starts the 41st block waits.
TEST_F(RemoteBridgeStorageWriteTest, AtMostFortyBlocksInFlight) {
  FLAGS_disable_source_side_dedup = true;
  FLAGS_sbt_max_write_size = kSmallBlock;
  const int kSlots = FLAGS_sbt_max_pending_writes;
  env_.RenewAccessor();
  ASSERT_EQ(kSlots, 40);
  const std::string data = RandomBytes((kSlots + 1) * kSmallBlock, 5);
  FileHandle::Ptr handle;
  ASSERT_TRUE(accessor()->OpenForWrite("bounded", &handle, false).Ok());

  FaultRule hold;
  hold.set_method("Write");
  hold.set_call(1);
  hold.set_times(kSlots);
  hold.set_hold(true);
  env_.server->AddFault(hold);

  std::atomic<int> returned{0};
  std::thread session([&] {
    for (int i = 0; i <= kSlots; ++i) {
      int32_t written = 0;
      EXPECT_TRUE(
          accessor()
              ->WriteToFile(handle,
                            PagedBuffer(data, i * kSmallBlock, kSmallBlock),
                            &written)
              .Ok());
      returned.fetch_add(1);
    }
  });
  ASSERT_TRUE(env_.server->WaitForHeld(kSlots, std::chrono::seconds(20)));
  // The 41st write waits for a slot, so the 40 before it have returned.
  thread::WaitUntil(
      [&] { return AsBridge(handle)->write_state().slot_waiters() == 1; });
  EXPECT_EQ(env_.server->faults()->num_held(), kSlots);
  EXPECT_EQ(returned.load(), kSlots);
  env_.server->ReleaseHeld();
  session.join();
  EXPECT_EQ(returned.load(), kSlots + 1);
  ASSERT_TRUE(accessor()->CloseFile(handle, false).Ok());
  EXPECT_TRUE(env_.LocalFile("bounded") == data);
}

// A flush waits for the slots the handle was opened with, not for what the
// flag says when it runs.
TEST_F(RemoteBridgeStorageWriteTest, FlushWaitsForTheHandlesSlots) {
  FLAGS_disable_source_side_dedup = true;
  FLAGS_sbt_max_write_size = kSmallBlock;
  FLAGS_sbt_max_pending_writes = 4;
  env_.RenewAccessor();
  const std::string data = RandomBytes(4 * kSmallBlock, 9);
  FileHandle::Ptr handle;
  ASSERT_TRUE(accessor()->OpenForWrite("slots", &handle, false).Ok());
  FaultRule slow;
  slow.set_method("Write");
  slow.set_call(4);
  slow.set_delay_msecs(300);
  env_.server->AddFault(slow);
  ASSERT_TRUE(WriteSmallBlocks(handle, data, 4));
  FLAGS_sbt_max_pending_writes = 1;
  ASSERT_TRUE(accessor()->CloseFile(handle, false).Ok());
  // Every block, the slow one too, completed before the close returned.
  EXPECT_EQ(AsBridge(handle)->write_state().physical_transferred_bytes(),
            4 * kSmallBlock);
  EXPECT_TRUE(env_.LocalFile("slots") == data);
}

// A service that holds the first Write of a file: the write that waits for
// a slot, or the flush that waits for every block, stops waiting once one
// block's wait (cut to 1000 ms here) has passed; the file then fails with
// that timeout, which names the service's address, at every later call,
// its close included, and a discard waits again. Once the held Write has
// answered, the discard removes the file. Plain and deduplicated blocks
// alike.
TEST_F(RemoteBridgeStorageWriteTest, BlockWritesHeldPastTheirWaitFailTheFile) {
  FLAGS_sbt_max_write_size = kSmallBlock;
  const std::string data = RandomBytes(3 * kSmallBlock, 41);
  const std::string timed_out_start =
      "No answer from the storage service to the block writes of file f "
      "within 1000 ms (server 127.0.0.1:";
  struct Case {
    const char* what;
    bool dedup;
    int32_t pending_writes;  // 1: the second block waits for a slot
  };
  const Case kCases[] = {{"plain, waiting for a slot", false, 1},
                         {"plain, flushing", false, 2},
                         {"deduplicated, waiting for a slot", true, 1},
                         {"deduplicated, flushing", true, 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FLAGS_disable_source_side_dedup = !c.dedup;
    FLAGS_sbt_max_pending_writes = c.pending_writes;
    ScopedStorageTimings short_wait(TimingsWithCallWaitCap(1000));
    LoopbackAccessor env = LoopbackAccessor::Start();
    const std::string timed_out =
        timed_out_start + std::to_string(env.server->port()) + ")";
    FaultRule hold;
    hold.set_method("Write");
    hold.set_call(1);
    hold.set_hold(true);
    env.server->AddFault(hold);
    FileHandle::Ptr handle;
    ASSERT_TRUE(env.accessor->OpenForWrite("f", &handle, false).Ok());
    const auto bridge = AsBridge(handle);
    {
      int32_t written = 0;
      ASSERT_TRUE(env.accessor
                      ->WriteToFile(handle, PagedBuffer(data, 0, kSmallBlock),
                                    &written)
                      .Ok());
      ASSERT_TRUE(env.server->WaitForHeld(1, std::chrono::seconds(10)));
      Error error;
      if (c.pending_writes == 1) {
        error = env.accessor->WriteToFile(
            handle, PagedBuffer(data, kSmallBlock, kSmallBlock), &written);
        EXPECT_EQ(written, -1);
      } else {
        error = env.accessor->FlushFile(handle);
      }
      EXPECT_EQ(error.type(), ErrorProto::kTimeout);
      EXPECT_EQ(error.error_msg(), timed_out);
      // The file has failed: every later call says so at once.
      error = env.accessor->WriteToFile(
          handle, PagedBuffer(data, 2 * kSmallBlock, kSmallBlock), &written);
      EXPECT_EQ(error.error_msg(), timed_out);
      EXPECT_EQ(written, -1);
      EXPECT_EQ(env.accessor->FlushFile(handle).error_msg(), timed_out);
      EXPECT_EQ(env.accessor->DiscardFile(handle).error_msg(), timed_out);
    }
    EXPECT_EQ(env.server->faults()->num_held(), 1);
    EXPECT_TRUE(env.server->CallsOf("RemoveFile").empty());
    env.server->ReleaseHeld();
    thread::WaitUntil(
        [&] { return bridge->write_state().free_slots() == c.pending_writes; });
    EXPECT_EQ(env.accessor->CloseFile(handle, false).error_msg(), timed_out);
    EXPECT_TRUE(env.accessor->DiscardFile(handle).Ok());
    // The file, and its name's claim, under which it was removed.
    EXPECT_EQ(env.server->CallsOf("RemoveFile").size(), 2u);
  }
}

// A block that fails in the middle of a file: later writes are refused
// with its error, and the close reports it; a kRetry answer is re-sent and
// costs nothing.
TEST_F(RemoteBridgeStorageWriteTest, FailureInTheMiddleOfAFile) {
  FLAGS_sbt_max_write_size = kSmallBlock;
  const std::string data = RandomBytes(20 * kSmallBlock, 23);
  for (const bool dedup : {false, true}) {
    SCOPED_TRACE(dedup);
    FLAGS_disable_source_side_dedup = !dedup;
    LoopbackAccessor env = LoopbackAccessor::Start();
    FaultRule retry;
    retry.set_method("Write");
    retry.set_call(2);
    retry.set_storage_error(kStorageRetry);
    env.server->AddFault(retry);
    FaultRule fail;
    fail.set_method("Write");
    fail.set_call(6);
    fail.set_storage_error(kStorageOutOfSpace);
    env.server->AddFault(fail);

    FileHandle::Ptr handle;
    ASSERT_TRUE(env.accessor->OpenForWrite("f", &handle, false).Ok());
    const auto bridge = AsBridge(handle);
    Error error;
    int blocks = 0;
    for (; blocks < 20; ++blocks) {
      int32_t written = 0;
      error = env.accessor->WriteToFile(
          handle, PagedBuffer(data, blocks * kSmallBlock, kSmallBlock),
          &written);
      if (!error.Ok()) {
        EXPECT_EQ(written, -1);
        break;
      }
      // Let the failure arrive before the last blocks.
      if (blocks == 10) {
        thread::WaitUntil(
            [&] { return !bridge->write_state().StickyError().Ok(); });
      }
    }
    EXPECT_EQ(error.type(), ErrorProto::kIOError);
    EXPECT_LT(blocks, 20);
    error = env.accessor->CloseFile(handle, false);
    EXPECT_EQ(error.type(), ErrorProto::kIOError);
    EXPECT_NE(error.error_msg().find("kOutOfSpace"), std::string::npos)
        << error.ToString();
  }
}

// With one write slot, the write that completes the second block waits for
// the first block's Write. When that Write fails while the write waits, the
// waiting write still succeeds (its bytes were taken and its block goes
// out) and the next write reports the failure; when the failure came before
// the write that completes the second block, that write reports it. Host
// blocks of a sixteenth of a block each, as small host blocks arrive.
TEST_F(RemoteBridgeStorageWriteTest, FailedBlockIsReportedByTheNextWrite) {
  FLAGS_disable_source_side_dedup = true;
  FLAGS_sbt_max_write_size = kSmallBlock;
  FLAGS_sbt_max_pending_writes = 1;
  constexpr int kPieces = 16;  // per block
  constexpr int64_t kPiece = kSmallBlock / kPieces;
  const std::string data = RandomBytes(3 * kSmallBlock, 43);
  for (const bool fails_while_waiting : {true, false}) {
    SCOPED_TRACE(fails_while_waiting ? "fails while the write waits"
                                     : "fails before the write");
    LoopbackAccessor env = LoopbackAccessor::Start();
    FaultRule fail;
    fail.set_method("Write");
    fail.set_call(1);
    fail.set_hold(true);
    fail.set_storage_error(kStorageOutOfSpace);
    env.server->AddFault(fail);
    FileHandle::Ptr handle;
    ASSERT_TRUE(env.accessor->OpenForWrite("f", &handle, false).Ok());
    const auto bridge = AsBridge(handle);
    int64_t offset = 0;
    auto write_piece = [&] {
      int32_t written = 0;
      const Error error =
          env.accessor->WriteToFile(handle, PagedBuffer(data, offset, kPiece),
                                    &written);
      if (error.Ok()) offset += kPiece;
      return error;
    };
    // The first block goes out with the write that completes it, and is
    // held; the writes of the second block but its last go on meanwhile.
    for (int i = 0; i < kPieces; ++i) ASSERT_TRUE(write_piece().Ok());
    ASSERT_TRUE(env.server->WaitForHeld(1, std::chrono::seconds(60)));
    for (int i = 1; i < kPieces; ++i) ASSERT_TRUE(write_piece().Ok());
    EXPECT_EQ(bridge->write_state().free_slots(), 0);

    if (fails_while_waiting) {
      Error waited;
      std::thread completing([&] { waited = write_piece(); });
      thread::WaitUntil(
          [&] { return bridge->write_state().slot_waiters() == 1; });
      env.server->ReleaseHeld();
      completing.join();
      EXPECT_TRUE(waited.Ok()) << waited.ToString();
    } else {
      env.server->ReleaseHeld();
      thread::WaitUntil(
          [&] { return !bridge->write_state().StickyError().Ok(); });
    }
    const Error next = write_piece();
    EXPECT_EQ(next.type(), ErrorProto::kIOError) << next.ToString();
    EXPECT_EQ(offset, fails_while_waiting ? 2 * kSmallBlock
                                          : 2 * kSmallBlock - kPiece);
    const Error closed = env.accessor->CloseFile(handle, false);
    EXPECT_EQ(closed.type(), ErrorProto::kIOError) << closed.ToString();
    // The waiting write's block went out; no block after the failure did.
    const std::vector<loopback_storage::CallRecord> writes =
        env.server->CallsOf("Write");
    ASSERT_EQ(writes.size(), fails_while_waiting ? 2u : 1u);
    EXPECT_EQ(writes[0].request_data_bytes, kSmallBlock);
    if (fails_while_waiting) {
      EXPECT_EQ(
          writes[1].request_as<bridge::ddw_portal::stub::WriteArg>()->offset(),
          kSmallBlock);
    }
  }
}

// A plain Write that keeps failing with kRetry is sent 1 + retries times,
// then fails the file.
TEST_F(RemoteBridgeStorageWriteTest, PlainWriteRetriesThenFails) {
  FLAGS_disable_source_side_dedup = true;
  FLAGS_sbt_num_rpc_retries = 3;
  env_.RenewAccessor();
  FaultRule retry;
  retry.set_method("Write");
  retry.set_call(1);
  retry.set_times(-1);
  retry.set_storage_error(kStorageRetry);
  env_.server->AddFault(retry);
  const Error error = WriteWholeFile(accessor(), "f", RandomBytes(100, 1));
  EXPECT_EQ(error.type(), ErrorProto::kRetry);
  EXPECT_EQ(env_.server->CallsOf("Write").size(), 4u);
}

// Closing and destroying the accessor right after the last block, again
// and again: the writers never hold the last reference to the accessor's
// transport or event driver.
TEST_F(RemoteBridgeStorageWriteTest, CloseAndDestroyRightAfterLastBlock) {
  FLAGS_sbt_max_write_size = kSmallBlock;
  const std::string data = RandomBytes(3 * kSmallBlock + 1000, 31);
  env_.accessor.reset();
  for (int i = 0; i < 30; ++i) {
    RemoteBridgeStorage::Ptr accessor = env_.NewAccessor();
    FileHandle::Ptr handle;
    ASSERT_TRUE(WriteWholeFile(accessor.get(), "f" + std::to_string(i), data,
                               kSmallBlock, &handle)
                    .Ok());
    accessor.reset();
  }
  EXPECT_TRUE(env_.LocalFile("f29") == data);
}

TEST_F(RemoteBridgeStorageWriteTest, OpenForWriteCreatesParents) {
  ASSERT_TRUE(WriteWholeFile(accessor(), "a/b/c", "abc").Ok());
  EXPECT_EQ(env_.LocalFile("a/b/c"), "abc");
  // The parents exist now; the file itself does not count as created.
  FileHandle::Ptr handle;
  EXPECT_EQ(accessor()->OpenForWrite("a/b/c", &handle, false).type(),
            ErrorProto::kExists);
  EXPECT_EQ(handle, nullptr);
  ASSERT_TRUE(WriteWholeFile(accessor(), "a/b/d", "abd").Ok());
  EXPECT_EQ(env_.LocalFile("a/b/d"), "abd");

  const std::vector<std::string> refused = {"",       "/abs",  "a//b",
                                            "a/../b", "a/./b", "a/"};
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(accessor()->OpenForWrite(name, &handle, false).type(),
              ErrorProto::kInvalid);
  }

  accessor()->SetMountPath("no-colon");
  EXPECT_EQ(accessor()->OpenForWrite("x", &handle, false).type(),
            ErrorProto::kInvalid);
}

TEST_F(RemoteBridgeStorageWriteTest, WriteRefusesABufferBeyondItsCount) {
  FileHandle::Ptr handle;
  ASSERT_TRUE(accessor()->OpenForWrite("huge", &handle, false).Ok());
  // 2 GiB + 1 MiB of one shared page run: no memory of that size is used.
  const ZeroCopyBuffer::Ptr page = PagedBuffer(std::string(kMiB, 'x'), 0, kMiB);
  auto huge = std::make_shared<ZeroCopyBuffer>();
  for (int i = 0; i < 2049; ++i) huge->Append(*page);
  int32_t written = 0;
  EXPECT_EQ(accessor()->WriteToFile(handle, huge, &written).type(),
            ErrorProto::kInvalid);
  EXPECT_EQ(written, -1);
  // Nothing was taken: the file is still usable and stays empty.
  ASSERT_TRUE(
      accessor()->WriteToFile(handle, PagedBuffer("abc", 0, 3), &written).Ok());
  EXPECT_EQ(written, 3);
  ASSERT_TRUE(accessor()->CloseFile(handle, false).Ok());
  EXPECT_EQ(env_.LocalFile("huge"), "abc");
}

TEST_F(RemoteBridgeStorageWriteTest, MaybeCreateSubdirs) {
  const std::string mount = env_.server->MountPath("view1");
  accessor()->SetMountPath(mount + "/a/b");
  ASSERT_TRUE(accessor()->MaybeCreateSubdirs().Ok());
  EXPECT_EQ(accessor()->GetMountPath(), mount + "/a/b");
  ASSERT_TRUE(WriteWholeFile(accessor(), "f", "in b").Ok());
  EXPECT_EQ(env_.LocalFile("a/b/f"), "in b");
  // Once done, it returns at once.
  env_.server->ClearCalls();
  ASSERT_TRUE(accessor()->MaybeCreateSubdirs().Ok());
  EXPECT_TRUE(env_.server->Calls().empty());

  RemoteBridgeStorage::Ptr missing = env_.NewAccessor("view1");
  missing->SetMountPath(
      env_.server->address().substr(0, env_.server->address().find(':')) +
      ":/missingview/x");
  const Error error = missing->MaybeCreateSubdirs();
  EXPECT_EQ(error.type(), ErrorProto::kInvalid);
  EXPECT_EQ(error.error_msg(), "Non-existing view: missingview");
  EXPECT_EQ(missing->GetMountPath(),
            env_.server->address().substr(0, env_.server->address().find(':')) +
                ":/missingview/x");

  // A mount path with no directory at all, whose lookup answers "missing",
  // is refused and left as it was.
  const std::string root =
      env_.server->address().substr(0, env_.server->address().find(':')) + ":/";
  FaultRule not_found;
  not_found.set_method("LookupFileHandle");
  not_found.set_call(
      static_cast<int64_t>(env_.server->CallsOf("LookupFileHandle").size()) +
      1);
  not_found.set_times(-1);
  // The service's "no such entry" (talvenor.bridge.ErrorProto.kNonExistent).
  not_found.set_storage_error(4);
  env_.server->AddFault(not_found);
  missing->SetMountPath(root);
  const Error root_error = missing->MaybeCreateSubdirs();
  EXPECT_EQ(root_error.type(), ErrorProto::kInvalid) << root_error.ToString();
  EXPECT_EQ(missing->GetMountPath(), root);
}

TEST_F(RemoteBridgeStorageWriteTest, IOStatsFormat) {
  EXPECT_EQ(FileWriter::FormatIOStats("f", 10 * kMiB, 5 * kMiB, kMiB, 2000000),
            "file: f, Transferred (Logical/Physical): 10485760 / 5242880 "
            "bytes\nTransferred Non chunked bytes 1048576\nThroughput "
            "(Logical/Physical): 5.00 / 2.50 MB/s Elapsed: 2.00 seconds.");
  EXPECT_NE(FileWriter::FormatIOStats("f", 500000, 0, 0, 1000000)
                .find("0.48 / 0.00 MB/s"),
            std::string::npos);
  for (const int64_t elapsed : {int64_t{0}, int64_t{-5}}) {
    EXPECT_NE(FileWriter::FormatIOStats("f", 100, 100, 0, elapsed)
                  .find("Throughput (Logical/Physical): 0.00 / 0.00 MB/s"),
              std::string::npos);
  }
  EXPECT_EQ(accessor()->GetIOStats(nullptr), "");
  FileHandle::Ptr handle;
  ASSERT_TRUE(WriteWholeFile(accessor(), "f", "12345", kMiB, &handle).Ok());
  EXPECT_EQ(accessor()->GetIOStats(handle).rfind(
                "file: f, Transferred (Logical/Physical): 5 / 5 bytes\n", 0),
            0u);
}

// ---- Temporary names -------------------------------------------------------

// The file is written under a temporary name in its own directory, which
// keeps its name, and has its name only once it is closed.
TEST_F(RemoteBridgeStorageWriteTest, TemporaryNameUntilClosed) {
  const auto accessor = TempNameAccessor();
  ASSERT_NE(accessor, nullptr);
  const std::string data = RandomBytes(5 * kMiB + 7, 1);
  FileHandle::Ptr handle;
  ASSERT_TRUE(accessor->OpenForWrite("a/b/piece", &handle, false).Ok());
  const auto bridge = AsBridge(handle);
  ASSERT_NE(bridge, nullptr);
  EXPECT_TRUE(bridge->is_temp_file);
  EXPECT_TRUE(IsTempFileName(bridge->file_path)) << bridge->file_path;
  EXPECT_EQ(GetFileName(bridge->file_path), "a/b/piece");
  int32_t written = 0;
  ASSERT_TRUE(
      accessor->WriteToFile(handle, PagedBuffer(data, 0, data.size()), &written)
          .Ok());
  EXPECT_THAT(Entries(), ElementsAre("a"));
  EXPECT_THAT(Entries("a"), ElementsAre("b"));
  const std::string temp_name = bridge->file_path.substr(4);
  EXPECT_THAT(Entries("a/b"), ElementsAre(temp_name));

  ASSERT_TRUE(accessor->CloseFile(handle, false).Ok());
  EXPECT_THAT(Entries("a/b"), ElementsAre("piece"));
  EXPECT_TRUE(env_.LocalFile("a/b/piece") == data);
  // The statistics name the file by its name.
  EXPECT_EQ(accessor->GetIOStats(handle).rfind("file: a/b/piece, ", 0), 0u);
  const auto renames = env_.server->CallsOf("Rename");
  ASSERT_EQ(renames.size(), 1u);
  const auto* rename = renames[0].request_as<RemoteBridgeStorage::RenameArg>();
  ASSERT_NE(rename, nullptr);
  EXPECT_EQ(rename->src_parent_dir_name(), "/view1/a/b/");
  EXPECT_EQ(rename->src_entity_name(), temp_name);
  EXPECT_EQ(rename->target_parent_dir_name(), "/view1/a/b/");
  EXPECT_EQ(rename->target_entity_name(), "piece");
}

// A file never replaces another of its name: one that exists at the open
// is kExists before anything is created, one that appears before the close
// is kExists there, and the written file, kept under its temporary name,
// goes with DiscardFile.
TEST_F(RemoteBridgeStorageWriteTest, TemporaryNameNeverTakesAnExistingName) {
  const auto accessor = TempNameAccessor();
  ASSERT_NE(accessor, nullptr);
  ASSERT_TRUE(WriteWholeFile(accessor.get(), "old", "old data").Ok());
  const size_t creates = env_.server->CallsOf("CreateFile").size();
  FileHandle::Ptr handle;
  EXPECT_EQ(accessor->OpenForWrite("old", &handle, false).type(),
            ErrorProto::kExists);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(env_.server->CallsOf("CreateFile").size(), creates);

  ASSERT_TRUE(accessor->OpenForWrite("new", &handle, false).Ok());
  int32_t written = 0;
  ASSERT_TRUE(
      accessor->WriteToFile(handle, PagedBuffer("mine", 0, 4), &written).Ok());
  // Another writer finishes a file of the same name first.
  ASSERT_TRUE(WriteWholeFile(env_.accessor.get(), "new", "theirs").Ok());
  EXPECT_EQ(accessor->CloseFile(handle, false).type(), ErrorProto::kExists);
  EXPECT_EQ(env_.LocalFile("new"), "theirs");
  const std::string temp_name = AsBridge(handle)->file_path;
  EXPECT_THAT(Entries(), ElementsAre("new", temp_name, "old"));
  EXPECT_TRUE(accessor->DiscardFile(handle).Ok());
  EXPECT_THAT(Entries(), ElementsAre("new", "old"));
  // A file already gone is no failure.
  EXPECT_TRUE(accessor->DiscardFile(handle).Ok());
}

// Two writers of one name whose closes overlap, each past its open's check
// that the name is free: exactly one close succeeds and the name holds its
// whole file; the other is kExists and keeps its temporary name until it
// is discarded. Every rename is held until both closes have gone as far as
// they can without one, so that they overlap whatever the timing.
TEST_F(RemoteBridgeStorageWriteTest, OverlappingClosesOfOneNameOnlyOneWins) {
  const RemoteBridgeStorage::Ptr accessors[2] = {TempNameAccessor(),
                                                 TempNameAccessor()};
  ASSERT_NE(accessors[0], nullptr);
  ASSERT_NE(accessors[1], nullptr);
  const std::string data[2] = {RandomBytes(3 * kMiB + 1, 11),
                               RandomBytes(2 * kMiB + 5, 12)};
  FileHandle::Ptr handles[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(accessors[i]->OpenForWrite("p", &handles[i], false).Ok());
    int32_t written = 0;
    ASSERT_TRUE(accessors[i]
                    ->WriteToFile(handles[i],
                                  PagedBuffer(data[i], 0, data[i].size()),
                                  &written)
                    .Ok());
  }
  FaultRule hold;
  hold.set_method("Rename");
  hold.set_call(1);
  hold.set_times(-1);
  hold.set_hold(true);
  env_.server->AddFault(hold);

  Error closed[2];
  std::atomic<int> finished{0};
  std::thread closes[2];
  for (int i = 0; i < 2; ++i) {
    closes[i] = std::thread([&, i] {
      closed[i] = accessors[i]->CloseFile(handles[i], false);
      ++finished;
    });
  }
  thread::WaitUntil([&] {
    const int running = 2 - finished.load();
    return env_.server->WaitForHeld(running, std::chrono::milliseconds(1));
  });
  env_.server->ReleaseHeld();
  for (std::thread& close : closes) close.join();

  const int winner = closed[0].Ok() ? 0 : 1;
  const int loser = 1 - winner;
  EXPECT_TRUE(closed[winner].Ok()) << closed[winner].ToString();
  EXPECT_EQ(closed[loser].type(), ErrorProto::kExists)
      << closed[loser].ToString();
  EXPECT_TRUE(env_.LocalFile("p") == data[winner]);
  EXPECT_EQ(env_.server->CallsOf("Rename").size(), 1u);
  const std::string loser_temp = AsBridge(handles[loser])->file_path;
  EXPECT_THAT(Entries(), ElementsAre("p", loser_temp));
  EXPECT_TRUE(accessors[loser]->DiscardFile(handles[loser]).Ok());
  EXPECT_THAT(Entries(), ElementsAre("p"));
}

// How the close names its file when a step fails. The name is claimed (an
// exclusive create of its claim file) and checked free before the rename.
// A claim whose create's answers were lost is the close's when a repeat of
// the create shows it was made. A failed rename is settled by removing the
// temporary file: removed, the rename was not done; gone already, it was,
// and the close succeeds when the name holds the bytes written. The claim
// goes unless the rename's outcome could not be told; the final name is
// never removed. Claims left behind are removed by hand between cases (a
// live one would refuse the next case's close).
TEST_F(RemoteBridgeStorageWriteTest, CloseNamesTheFileOrLeavesTheNameFree) {
  constexpr int kStoragePermissionDenied = 11;  // kAccessDenied: not re-sent
  constexpr int kStorageBusy = 7;  // kRetry: sent again
  const std::string claim = "p.0000000000000000.tmp";
  // What the view holds after the close.
  enum Left {
    kTemporaryFile,
    kClaimAndTemporaryFile,
    kNamedFile,
    kOtherFile,
    kOtherFileAndTemporaryFile,
    kNothing
  };
  struct Case {
    const char* name;
    const char* method;
    int storage_error;
    int grpc_status;
    bool after_operation;
    // The rule covers every send of the call (the first one and its
    // re-sends), not only the first.
    bool every_send;
    // The file under the name grows by a byte while the rename's reply is
    // held back.
    bool name_changes;
    // Every removal after the failed step fails too.
    bool removal_fails;
    // Another backup gives the name a file between this one's open and its
    // close.
    bool name_taken;
    ErrorProto::Type closed;
    size_t renames;
    Left left;
  };
  const Case kCases[] = {
      {"claim refused", "CreateFile", kStorageOutOfSpace, 0, false, true, false,
       false, false, ErrorProto::kIOError, 0, kTemporaryFile},
      {"claim refused once (busy), made by the re-send", "CreateFile",
       kStorageBusy, 0, false, false, false, false, false,
       ErrorProto::kNoError, 1, kNamedFile},
      {"claim made, answer lost, the re-send finds it made", "CreateFile", 0,
       14, true, false, false, false, false, ErrorProto::kNoError, 1,
       kNamedFile},
      {"claim made, the answer of every send lost", "CreateFile", 0, 14, true,
       true, false, false, false, ErrorProto::kIOError, 0,
       kClaimAndTemporaryFile},
      {"name taken since the open", nullptr, 0, 0, false, false, false, false,
       true, ErrorProto::kExists, 0, kOtherFileAndTemporaryFile},
      {"rename refused", "Rename", kStoragePermissionDenied, 0, false, false,
       false, false, false, ErrorProto::kIOError, 1, kNothing},
      {"rename refused, temporary file not removed", "Rename",
       kStoragePermissionDenied, 0, false, false, false, true, false,
       ErrorProto::kIOError, 1, kClaimAndTemporaryFile},
      {"rename done, reply lost", "Rename", 0, 14, true, false, false, false,
       false, ErrorProto::kNoError, 2, kNamedFile},
      {"rename done, reply lost, name changed", "Rename", 0, 14, true, false,
       true, false, false, ErrorProto::kIOError, 2, kOtherFile},
  };
  const std::string data = RandomBytes(kMiB + 3, 21);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto accessor = TempNameAccessor();
    ASSERT_NE(accessor, nullptr);
    FileHandle::Ptr handle;
    ASSERT_TRUE(accessor->OpenForWrite("p", &handle, false).Ok());
    int32_t written = 0;
    ASSERT_TRUE(
        accessor
            ->WriteToFile(handle, PagedBuffer(data, 0, data.size()), &written)
            .Ok());
    // Calls count from the service's start: the case's is the next one.
    const size_t renames_before = env_.server->CallsOf("Rename").size();
    if (c.method != nullptr) {
      FaultRule rule;
      rule.set_method(c.method);
      rule.set_call(env_.server->CallsOf(c.method).size() + 1);
      rule.set_times(c.every_send ? 1 + FLAGS_sbt_num_rpc_retries : 1);
      rule.set_storage_error(c.storage_error);
      rule.set_grpc_status(c.grpc_status);
      rule.set_after_operation(c.after_operation);
      rule.set_hold(c.name_changes);
      env_.server->AddFault(rule);
    }
    if (c.removal_fails) {
      FaultRule removal;
      removal.set_method("RemoveFile");
      removal.set_call(env_.server->CallsOf("RemoveFile").size() + 1);
      removal.set_times(-1);
      removal.set_storage_error(kStoragePermissionDenied);
      env_.server->AddFault(removal);
    }
    if (c.name_taken) {
      std::ofstream(env_.server->LocalPath("view1/p"), std::ios::binary)
          << "other";
    }

    Error closed;
    std::thread close([&] { closed = accessor->CloseFile(handle, false); });
    if (c.name_changes) {
      ASSERT_TRUE(env_.server->WaitForHeld(1, std::chrono::seconds(30)));
      std::ofstream(env_.server->LocalPath("view1/p"),
                    std::ios::binary | std::ios::app)
          << 'x';
      env_.server->ReleaseHeld();
    }
    close.join();
    env_.server->faults()->ClearRules();

    EXPECT_EQ(closed.type(), c.closed) << closed.ToString();
    EXPECT_EQ(env_.server->CallsOf("Rename").size() - renames_before,
              c.renames);
    switch (c.left) {
      case kTemporaryFile:
        EXPECT_THAT(Entries(), ElementsAre(AsBridge(handle)->file_path));
        break;
      case kClaimAndTemporaryFile:
        EXPECT_THAT(Entries(), ElementsAre(AsBridge(handle)->file_path));
        EXPECT_THAT(ClaimEntries(), ElementsAre(claim));
        break;
      case kOtherFileAndTemporaryFile:
        EXPECT_THAT(Entries(), ElementsAre("p", AsBridge(handle)->file_path));
        EXPECT_EQ(env_.LocalFile("p"), "other");
        break;
      case kNamedFile:
        EXPECT_THAT(Entries(), ElementsAre("p"));
        EXPECT_TRUE(env_.LocalFile("p") == data);
        break;
      case kOtherFile:
        EXPECT_THAT(Entries(), ElementsAre("p"));
        EXPECT_TRUE(env_.LocalFile("p") == data + "x");
        break;
      case kNothing:
        EXPECT_THAT(Entries(), ElementsAre());
        break;
    }
    EXPECT_TRUE(accessor->DiscardFile(handle).Ok());
    // The next case starts without a claim, and without the file (whose
    // removal a claim left behind would refuse).
    std::remove(
        env_.server->LocalPath("view1/.sbt_claims/" + claim).c_str());
    const char* names[] = {"p", nullptr};
    EXPECT_TRUE(accessor->DeleteFiles(names).Ok());
    EXPECT_THAT(Entries(), ElementsAre());
  }
}

// Names of the temporary form are not finished files: they are not
// created, found or opened for reading, even when such a file exists. An
// accessor without temporary names takes them as any other name.
TEST_F(RemoteBridgeStorageWriteTest, TemporaryNamesAreNotFinishedFiles) {
  const auto accessor = TempNameAccessor();
  ASSERT_NE(accessor, nullptr);
  const std::string temp = "p.1765500000000000.tmp";
  ASSERT_TRUE(WriteWholeFile(env_.accessor.get(), temp, "partial").Ok());
  ASSERT_TRUE(WriteWholeFile(env_.accessor.get(), "p", "whole").Ok());

  FileHandle::Ptr handle;
  EXPECT_EQ(
      accessor->OpenForWrite("d/x.1765500000000001.tmp", &handle, false).type(),
      ErrorProto::kInvalid);
  EXPECT_EQ(accessor->OpenForRead(temp, &handle).type(), ErrorProto::kNotFound);
  EXPECT_EQ(handle, nullptr);
  const char* names[] = {temp.c_str(), "p", nullptr};
  std::vector<int32_t> marks;
  bool has_missing = false;
  EXPECT_TRUE(accessor->FindFiles(names, &marks, &has_missing).Ok());
  EXPECT_THAT(marks, ElementsAre(0, 1));
  EXPECT_TRUE(has_missing);

  marks.clear();
  has_missing = false;
  EXPECT_TRUE(env_.accessor->FindFiles(names, &marks, &has_missing).Ok());
  EXPECT_THAT(marks, ElementsAre(1, 1));
  EXPECT_FALSE(has_missing);
  EXPECT_TRUE(env_.accessor->OpenForRead(temp, &handle).Ok());

  // A mount path that does not split at ":" is refused before any call.
  const size_t lookups = env_.server->CallsOf("LookupFileHandle").size();
  accessor->SetMountPath("no-colon");
  EXPECT_EQ(accessor->OpenForWrite("q", &handle, false).type(),
            ErrorProto::kInvalid);
  EXPECT_EQ(env_.server->CallsOf("LookupFileHandle").size(), lookups);
}

// A temporary name the service already holds (another process made it in
// the same microsecond) is met by the exclusive create: the open takes
// another name, and gives up with kExists when its third name is taken too.
TEST_F(RemoteBridgeStorageWriteTest, TakenTemporaryNameGivesWayToAnother) {
  constexpr int kStorageAlreadyExists = 9;  // kExists
  const auto accessor = TempNameAccessor();
  ASSERT_NE(accessor, nullptr);
  for (const int64_t taken : {1, 2, 3}) {
    SCOPED_TRACE(taken);
    const size_t creates = env_.server->CallsOf("CreateFile").size();
    FaultRule rule;
    rule.set_method("CreateFile");
    rule.set_call(static_cast<int64_t>(creates) + 1);
    rule.set_times(taken);
    rule.set_storage_error(kStorageAlreadyExists);
    env_.server->AddFault(rule);
    FileHandle::Ptr handle;
    const Error opened = accessor->OpenForWrite("p", &handle, false);
    const auto calls = env_.server->CallsOf("CreateFile");
    if (taken < 3) {
      ASSERT_TRUE(opened.Ok()) << opened.ToString();
      ASSERT_EQ(calls.size(), creates + taken + 1);
      const auto* first = calls[creates].request_as<
          StubInterface::CreateFileOrDirArg>();
      const auto* used = calls.back().request_as<
          StubInterface::CreateFileOrDirArg>();
      ASSERT_NE(first, nullptr);
      ASSERT_NE(used, nullptr);
      EXPECT_NE(used->entity_name(), first->entity_name());
      EXPECT_EQ(AsBridge(handle)->file_path, used->entity_name());
      EXPECT_THAT(Entries(), ElementsAre(used->entity_name()));
      EXPECT_TRUE(accessor->DiscardFile(handle).Ok());
    } else {
      EXPECT_EQ(opened.type(), ErrorProto::kExists);
      EXPECT_EQ(handle, nullptr);
      EXPECT_EQ(calls.size(), creates + 3);
      EXPECT_THAT(Entries(), ElementsAre());
    }
  }
}

// A temporary file that was created but could not be looked up is removed
// again: nobody else knows its name.
TEST_F(RemoteBridgeStorageWriteTest, TemporaryFileNotOpenedIsRemoved) {
  FLAGS_sbt_lookup_retries = 0;
  const auto accessor = TempNameAccessor();
  ASSERT_NE(accessor, nullptr);
  FaultRule rule;
  rule.set_method("LookupFileHandle");
  rule.set_call(2);  // the name's lookup is the first
  rule.set_storage_error(kStorageOutOfSpace);
  env_.server->AddFault(rule);
  FileHandle::Ptr handle;
  EXPECT_FALSE(accessor->OpenForWrite("p", &handle, false).Ok());
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(env_.server->CallsOf("CreateFile").size(), 1u);
  EXPECT_EQ(env_.server->CallsOf("RemoveFile").size(), 1u);
  EXPECT_THAT(Entries(), ElementsAre());
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
