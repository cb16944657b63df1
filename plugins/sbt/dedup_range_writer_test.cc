// Tests of DedupRangeWriter run directly on a storage accessor's event
// driver and transport, against the in-process loopback storage service.

#include "plugins/sbt/dedup_range_writer.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gflags/gflags.h"
#include "gtest/gtest.h"
#include "open_util/thread/atomic.h"
#include "open_util/thread/trigger.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/loopback_accessor_for_test.h"
#include "plugins/sbt/remote_bridge_storage_test_peer.h"
#include "plugins/sbt/storage_options.h"
#include "plugins/sbt/storage_options_for_test.h"
#include "plugins/sbt/storage_retry.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using bridge::ddw_portal::stub::WriteArg;
using loopback_storage::FaultRule;

constexpr int64_t kBlock = 100000;

class DedupRangeWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = LoopbackAccessor::Start();
    ASSERT_TRUE(
        env_.accessor->OpenForWrite("f", &file_handle_, /*is_dir=*/false).Ok());
    handle_ = std::dynamic_pointer_cast<const BridgeFileHandle>(file_handle_);
    env_.server->ClearCalls();
  }

  const thread::EventDriver::Ptr& ed() {
    return RemoteBridgeStorageTestPeer::ed(*env_.accessor);
  }
  const std::shared_ptr<int32_t>& counter() {
    return RemoteBridgeStorageTestPeer::outstanding_chunking_count(
        *env_.accessor);
  }

  DedupRangeWriter* NewWriter(const std::string& data, int64_t offset) {
    ResendPolicy resends;
    resends.refused_resends = num_rpc_retries_;
    resends.pause_msecs = kResendPauseMsecs;
    return DedupRangeWriter::CreatePtr(
        handle_, PagedBuffer(data, 0, data.size()), offset, ed(),
        RemoteBridgeStorageTestPeer::stub(*env_.accessor), counter(), resends,
        live_writers_);
  }

  struct Outcome {
    Error error;
    int32_t bytes = -1;
    // Writers still alive when the completion ran.
    int64_t live_at_completion = -1;
  };

  // Starts `writer` on the accessor's worker; `done` fires with its outcome.
  void Start(DedupRangeWriter* writer, Outcome* outcome,
             thread::Trigger* done) {
    ed()->Add([this, writer, outcome, done] {
      writer->WriteToRemoteFile([this, outcome, done](Error e, int32_t n) {
        outcome->error = e;
        outcome->bytes = n;
        outcome->live_at_completion = live_writers_->count();
        done->Invoke(1);
      });
    });
  }

  Outcome Run(const std::string& data, int64_t offset) {
    Outcome outcome;
    thread::Trigger done;
    Start(NewWriter(data, offset), &outcome, &done);
    done.Wait(1);
    return outcome;
  }

  gflags::FlagSaver flag_saver_;
  static constexpr int32_t kResendPauseMsecs = 2;
  ScopedStorageTimings short_resend_delay_{
      TimingsWithResendPause(kResendPauseMsecs)};
  LoopbackAccessor env_;
  FileHandle::Ptr file_handle_;
  BridgeFileHandle::PtrConst handle_;
  std::shared_ptr<DedupRangeWriter::LiveWriters> live_writers_ =
      std::make_shared<DedupRangeWriter::LiveWriters>();
  // Re-sends of each Write of the writers NewWriter makes.
  int32_t num_rpc_retries_ = StorageOptions().num_rpc_retries;
};

// New data: the hash list, then every range with its data. The same data
// again: the hash list only. The writer is gone before its completion runs.
TEST_F(DedupRangeWriterTest, SendsOnlyWhatIsMissing) {
  const std::string data = RandomBytes(kBlock, 1);
  Outcome first = Run(data, 0);
  ASSERT_TRUE(first.error.Ok()) << first.error.ToString();
  EXPECT_EQ(first.bytes, kBlock);
  EXPECT_EQ(first.live_at_completion, 0);
  auto writes = env_.server->CallsOf("Write");
  ASSERT_EQ(writes.size(), 2u);
  const auto* hashes = writes[0].request_as<WriteArg>();
  ASSERT_NE(hashes, nullptr);
  EXPECT_EQ(writes[0].ranges, 5);
  EXPECT_EQ(writes[0].ranges_with_data, 0);
  EXPECT_FALSE(hashes->has_offset());
  EXPECT_EQ(writes[0].request_data_bytes, 0);
  EXPECT_EQ(writes[1].ranges, 5);
  EXPECT_EQ(writes[1].ranges_with_data, 5);
  EXPECT_EQ(writes[1].request_data_bytes, kBlock);

  env_.server->ClearCalls();
  Outcome second = Run(data, kBlock);
  ASSERT_TRUE(second.error.Ok());
  EXPECT_EQ(second.bytes, 0);
  EXPECT_EQ(env_.server->CallsOf("Write").size(), 1u);
  std::string expected = data + data;
  EXPECT_TRUE(env_.LocalFile("f") == expected);
  EXPECT_EQ(thread::Atomic::Load(counter().get()), 0);
}

// The chunking count rises when a writer is created and falls once its
// hashes are ready, before its first Write has been answered.
TEST_F(DedupRangeWriterTest, ChunkingCountFallsBeforeTheFirstWrite) {
  FaultRule hold;
  hold.set_method("Write");
  hold.set_call(1);
  hold.set_hold(true);
  env_.server->AddFault(hold);
  DedupRangeWriter* writer = NewWriter(RandomBytes(kBlock, 2), 0);
  EXPECT_EQ(thread::Atomic::Load(counter().get()), 1);
  EXPECT_EQ(live_writers_->count(), 1);
  Outcome outcome;
  thread::Trigger done;
  Start(writer, &outcome, &done);
  ASSERT_TRUE(env_.server->WaitForHeld(1, std::chrono::seconds(20)));
  EXPECT_EQ(thread::Atomic::Load(counter().get()), 0);
  env_.server->ReleaseHeld();
  done.Wait(1);
  EXPECT_TRUE(outcome.error.Ok());
  EXPECT_EQ(live_writers_->count(), 0);
}

// Only kRetry is re-sent, 1 + retries times; other errors end the writer
// at once.
TEST_F(DedupRangeWriterTest, HashListFailures) {
  num_rpc_retries_ = 10;
  FaultRule retry;
  retry.set_method("Write");
  retry.set_call(1);
  retry.set_times(11);
  retry.set_storage_error(5);  // kRetry
  env_.server->AddFault(retry);
  FaultRule invalid;
  invalid.set_method("Write");
  invalid.set_call(12);
  invalid.set_storage_error(10);  // kInvalid
  env_.server->AddFault(invalid);

  Outcome outcome = Run(RandomBytes(kBlock, 3), 0);
  EXPECT_EQ(outcome.error.type(), ErrorProto::kRetry);
  EXPECT_EQ(outcome.bytes, 0);
  EXPECT_EQ(env_.server->CallsOf("Write").size(), 11u);

  outcome = Run(RandomBytes(kBlock, 4), 0);
  EXPECT_EQ(outcome.error.type(), ErrorProto::kInvalid);
  EXPECT_EQ(env_.server->CallsOf("Write").size(), 12u);
  EXPECT_EQ(thread::Atomic::Load(counter().get()), 0);
}

// A failure of the data Write fails the block with the bytes it planned.
TEST_F(DedupRangeWriterTest, DataWriteFailure) {
  FaultRule fail;
  fail.set_method("Write");
  fail.set_call(2);
  fail.set_storage_error(14);  // kOutOfSpace
  env_.server->AddFault(fail);
  const Outcome outcome = Run(RandomBytes(kBlock, 5), 0);
  EXPECT_EQ(outcome.error.type(), ErrorProto::kIOError);
  EXPECT_EQ(outcome.bytes, kBlock);
}

// Another block's failure stops the writer at its next reply, with that
// failure and without a second Write.
TEST_F(DedupRangeWriterTest, StickyErrorStopsTheWriter) {
  FaultRule hold;
  hold.set_method("Write");
  hold.set_call(1);
  hold.set_hold(true);
  env_.server->AddFault(hold);
  Outcome outcome;
  thread::Trigger done;
  Start(NewWriter(RandomBytes(kBlock, 6), 0), &outcome, &done);
  ASSERT_TRUE(env_.server->WaitForHeld(1, std::chrono::seconds(20)));
  const Error failed(ErrorProto::kIOError, "another block failed");
  BridgeFileHandleTestPeer::write_state(*handle_).KeepFirstError(failed);
  env_.server->ReleaseHeld();
  done.Wait(1);
  EXPECT_EQ(outcome.error.type(), ErrorProto::kIOError);
  EXPECT_EQ(outcome.error.error_msg(), "another block failed");
  EXPECT_EQ(env_.server->CallsOf("Write").size(), 1u);
}

// A cancelled set stops its writers at their next step.
TEST_F(DedupRangeWriterTest, CancelledWritersStop) {
  live_writers_->Cancel();
  const Outcome outcome = Run(RandomBytes(kBlock, 7), 0);
  EXPECT_EQ(outcome.error.type(), ErrorProto::kCancelled);
  EXPECT_TRUE(env_.server->CallsOf("Write").empty());
  ASSERT_TRUE(live_writers_->WaitForNone(kMaxStorageCallWaitMsecs));
  EXPECT_EQ(thread::Atomic::Load(counter().get()), 0);
}

// Many writers at once hash on the shared pool and send from the worker:
// every block lands, each completion runs once, the chunking count returns
// to 0. Then a set cancelled while its writers are still hashing: each
// writer still ends exactly once, and WaitForNone returns only when the
// pool no longer runs anything of theirs.
TEST_F(DedupRangeWriterTest, ManyWritersHashOnThePoolAndEndOnce) {
  constexpr int kWriters = 40;
  for (bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed" : "content-defined");
    FLAGS_use_fixed_dedup_chunking = fixed;
    std::vector<std::string> blocks;
    for (int i = 0; i < kWriters; ++i) {
      // Every fourth block repeats the one before it.
      blocks.push_back(i % 4 == 3 ? blocks.back()
                                  : RandomBytes(kBlock, 100 + i));
    }
    std::vector<Outcome> outcomes(kWriters);
    thread::Trigger done;
    const int64_t base = fixed ? 0 : kWriters * kBlock;
    for (int i = 0; i < kWriters; ++i) {
      Start(NewWriter(blocks[i], base + i * kBlock), &outcomes[i], &done);
    }
    done.Wait(kWriters);
    std::string expected;
    for (int i = 0; i < kWriters; ++i) {
      EXPECT_TRUE(outcomes[i].error.Ok()) << i << outcomes[i].error.ToString();
      expected += blocks[i];
    }
    EXPECT_TRUE(env_.LocalFile("f").substr(base) == expected);
    EXPECT_EQ(thread::Atomic::Load(counter().get()), 0);
    EXPECT_EQ(live_writers_->count(), 0);
  }

  std::vector<Outcome> outcomes(kWriters);
  thread::Trigger done;
  for (int i = 0; i < kWriters; ++i) {
    Start(NewWriter(RandomBytes(kBlock, 200 + i), i * kBlock), &outcomes[i],
          &done);
  }
  live_writers_->Cancel();
  ASSERT_TRUE(live_writers_->WaitForNone(kMaxStorageCallWaitMsecs));
  done.Wait(kWriters);
  for (const Outcome& outcome : outcomes) {
    EXPECT_TRUE(outcome.error.Ok() ||
                outcome.error.type() == ErrorProto::kCancelled)
        << outcome.error.ToString();
  }
  EXPECT_EQ(thread::Atomic::Load(counter().get()), 0);
}

// The reply check on its own. The block: ranges at 100 (10 bytes), 110 (a
// plain range of 20), 130 (5 bytes, all zero, no data).
class MatchMissingRangesTest : public ::testing::Test {
 protected:
  MatchMissingRangesTest() {
    AddRange(100, 10, /*is_zero=*/false, /*plain=*/false);
    AddRange(110, 20, /*is_zero=*/false, /*plain=*/true);
    AddRange(130, 5, /*is_zero=*/true, /*plain=*/false);
  }

  void AddRange(int64_t offset, int64_t length, bool is_zero, bool plain) {
    bridge::snap_fs::RangeInfo* range = ranges_.add_range_vec();
    range->set_offset(offset);
    range->set_is_zero(is_zero);
    if (plain) {
      range->set_is_dedup_chunk(false);
      range->set_range_len(static_cast<int32_t>(length));
      range->set_chunk_len(16384);
    } else {
      range->set_chunk_len(length);
    }
    if (is_zero) {
      buffers_.push_back(nullptr);
    } else {
      auto bytes = std::make_shared<ZeroCopyBuffer>();
      bytes->Append(std::string(length, static_cast<char>('a' + offset % 26)));
      buffers_.push_back(std::move(bytes));
    }
  }

  // MatchMissingRanges of the block at 4096 and a reply naming `offsets`
  // and `lengths`.
  Error Match(const std::vector<int64_t>& offsets,
              const std::vector<int64_t>& lengths) {
    DedupRangeWriter::WriteResult reply;
    for (int64_t offset : offsets) reply.add_missing_range_offset_vec(offset);
    for (int64_t length : lengths) reply.add_missing_range_length_vec(length);
    missing_.Clear();
    bytes_ = std::make_unique<ZeroCopyBuffer>();
    return MatchMissingRanges(4096, reply, ranges_, buffers_, &missing_,
                              bytes_.get());
  }

  bridge::snap_fs::DedupRange ranges_;
  std::vector<ZeroCopyBuffer::PtrConst> buffers_;
  // What the last Match planned to send.
  bridge::snap_fs::DedupRange missing_;
  std::unique_ptr<ZeroCopyBuffer> bytes_;
};

TEST_F(MatchMissingRangesTest, NamedRangesAscendingOnce) {
  const struct {
    const char* name;
    std::vector<int64_t> offsets;
    std::vector<int64_t> lengths;
    std::vector<int64_t> sent_offsets;
    int64_t sent_bytes;
  } kCases[] = {
      {"nothing missing", {}, {}, {}, 0},
      {"one", {110}, {20}, {110}, 20},
      {"descending", {110, 100}, {20, 10}, {100, 110}, 30},
      {"repeated, last mention's length", {100, 100}, {7, 10}, {100}, 10},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Error error = Match(c.offsets, c.lengths);
    ASSERT_TRUE(error.Ok()) << error.ToString();
    std::vector<int64_t> sent;
    for (const auto& range : missing_.range_vec()) {
      EXPECT_TRUE(range.has_data());
      sent.push_back(range.offset());
    }
    EXPECT_EQ(sent, c.sent_offsets);
    EXPECT_EQ(bytes_->size(), c.sent_bytes);
  }
}

TEST_F(MatchMissingRangesTest, MalformedRepliesFail) {
  const struct {
    std::vector<int64_t> offsets;
    std::vector<int64_t> lengths;
    const char* what;
  } kCases[] = {
      {{100, 110}, {10}, "2 offsets but 1 lengths"},
      {{100}, {0}, "range at offset 100 has length 0"},
      {{100}, {-5}, "range at offset 100 has length -5"},
      {{101}, {10}, "range (offset 101, length 10) was not asked for"},
      {{100}, {11}, "range (offset 100, length 11) was not asked for"},
      {{110}, {16384}, "range (offset 110, length 16384) was not asked for"},
      {{200}, {1}, "range (offset 200, length 1) was not asked for"},
      {{130}, {5}, "range at offset 130 is all zero and has no data"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Error error = Match(c.offsets, c.lengths);
    EXPECT_EQ(error.type(), ErrorProto::kIOError);
    EXPECT_EQ(error.error_msg(),
              std::string("Malformed missing-range reply for the block at "
                          "offset 4096: ") +
                  c.what);
  }
}

// A range whose bytes the block does not hold is refused like a zero range.
TEST_F(MatchMissingRangesTest, RangeWithoutBytesFails) {
  buffers_.resize(1);
  EXPECT_EQ(Match({110}, {20}).error_msg(),
            "Malformed missing-range reply for the block at offset 4096: "
            "range at offset 110 is all zero and has no data");
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
