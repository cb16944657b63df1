#include "plugins/sbt/dedup_range_writer.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <new>
#include <utility>

#include "bridge/ddw_portal/stub/rpc_service_args.pb.h"
#include "glog/logging.h"
#include "open_util/base/string_util.h"
#include "open_util/thread/atomic.h"
#include "open_util/thread/compute_pool.h"
#include "open_util/thread/thread_id.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/sbt_trace_log.h"
#include "plugins/sbt/storage_retry.h"
#include "plugins/sbt/utils.h"

namespace talvenor {
namespace plugins {
namespace sbt {

using bridge::snap_fs::DedupRange;
using bridge::snap_fs::DedupRangeUtil;
using bridge::snap_fs::RangeInfo;

namespace {

// Spacing of the cuts in a block shorter than the minimum chunk size.
constexpr int32_t kNonDedupChunkSize = 16384;

// The length of a range as the service names it in a missing-range reply.
int64_t MissingRangeLength(const RangeInfo& range) {
  if (!range.is_dedup_chunk() && range.has_range_len()) {
    return range.range_len();
  }
  return range.chunk_len();
}

// Offset of the first range of a Write, for trace lines; -1 without one.
int64_t FirstRangeOffset(const StubInterface::WriteArg& arg) {
  return arg.dedup_range().range_vec_size() > 0
             ? arg.dedup_range().range_vec(0).offset()
             : -1;
}

// The options of a writer's own stub: only the re-send policy is used.
RetryingStub::Options WriteOptions(const ResendPolicy& resends) {
  RetryingStub::Options options;
  options.policy = resends;
  return options;
}

}  // namespace

Error MatchMissingRanges(int64_t block_offset,
                         const StubInterface::WriteResult& reply,
                         const DedupRange& ranges,
                         const std::vector<ZeroCopyBuffer::PtrConst>& buffers,
                         DedupRange* missing_ranges, ZeroCopyBuffer* data) {
  // Every malformed reply fails the block: reading it as "nothing missing"
  // would leave ranges of the file unwritten while the block succeeds.
  const auto malformed = [block_offset](const std::string& what) {
    return Error(ErrorProto::kIOError,
                 StringPrintf("Malformed missing-range reply for the block at "
                              "offset %ld: %s",
                              block_offset, what.c_str()));
  };
  const int num_offsets = reply.missing_range_offset_vec_size();
  const int num_lengths = reply.missing_range_length_vec_size();
  if (num_offsets != num_lengths) {
    return malformed(
        StringPrintf("%d offsets but %d lengths", num_offsets, num_lengths));
  }

  // Ascending by offset; a repeated offset keeps its last mention.
  std::map<int64_t, int> missing;
  for (int i = 0; i < num_offsets; ++i) {
    missing[reply.missing_range_offset_vec(i)] = i;
  }

  // One forward pass: both lists are ascending by offset.
  int j = 0;
  for (const auto& [offset, position] : missing) {
    const int64_t length = reply.missing_range_length_vec(position);
    if (length <= 0) {
      return malformed(
          StringPrintf("range at offset %ld has length %ld", offset, length));
    }
    while (j < ranges.range_vec_size() && ranges.range_vec(j).offset() < offset) {
      ++j;
    }
    if (j == ranges.range_vec_size() || ranges.range_vec(j).offset() != offset ||
        MissingRangeLength(ranges.range_vec(j)) != length) {
      return malformed(StringPrintf(
          "range (offset %ld, length %ld) was not asked for", offset, length));
    }
    const RangeInfo& range = ranges.range_vec(j);
    if (range.is_zero() || j >= static_cast<int>(buffers.size()) ||
        buffers[j] == nullptr) {
      return malformed(StringPrintf(
          "range at offset %ld is all zero and has no data", offset));
    }
    RangeInfo* copy = missing_ranges->add_range_vec();
    *copy = range;
    copy->set_has_data(true);
    data->Append(*buffers[j]);
  }
  return Error(ErrorProto::kNoError, "");
}

// ===========================================================================
// LiveWriters
// ===========================================================================

int64_t DedupRangeWriter::LiveWriters::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

void DedupRangeWriter::LiveWriters::Cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
}

bool DedupRangeWriter::LiveWriters::cancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

bool DedupRangeWriter::LiveWriters::WaitForNone(int64_t wait_msecs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return none_left_.wait_for(
      lock,
      std::chrono::milliseconds(
          std::clamp<int64_t>(wait_msecs, 0, kMaxStorageCallWaitMsecs)),
      [this] { return count_ == 0; });
}

void DedupRangeWriter::LiveWriters::Add() {
  std::lock_guard<std::mutex> lock(mu_);
  ++count_;
}

void DedupRangeWriter::LiveWriters::Remove() {
  std::lock_guard<std::mutex> lock(mu_);
  CHECK_GT(count_, 0);
  // Notified under the lock: the waiter may destroy its reference as soon
  // as it sees 0, while this writer still holds its own.
  if (--count_ == 0) none_left_.notify_all();
}

DedupRangeWriter::LiveToken::LiveToken(
    std::shared_ptr<LiveWriters> live_writers)
    : live_writers_(std::move(live_writers)) {
  if (live_writers_ != nullptr) live_writers_->Add();
}

DedupRangeWriter::LiveToken::~LiveToken() {
  if (live_writers_ != nullptr) live_writers_->Remove();
}

// ===========================================================================
// DedupRangeWriter
// ===========================================================================

Error DedupRangeWriter::ParamsForFile(const BridgeFileHandle& file_handle,
                                      DedupRangeUtil::Params* params) {
  // A missing reply or field reads as the message's defaults.
  const auto& algo_params =
      file_handle.lookup_result != nullptr
          ? file_handle.lookup_result->dedup_algo_params()
          : bridge::ddw_portal::stub::
                LookupFileHandleResult_DeDupAlgorithmParams::default_instance();
  DedupRangeUtil::Params candidate;
  Error error = DedupRangeUtil::ParamsFromServiceChunkSizes(
      algo_params.min_chunk_size(), algo_params.max_chunk_size(), &candidate);
  if (!error.Ok()) return error;
  candidate.non_dedup_chunk_size = kNonDedupChunkSize;
  *params = candidate;
  return Error();
}

DedupRangeWriter* DedupRangeWriter::CreatePtr(
    BridgeFileHandle::PtrConst file_handle, ZeroCopyBuffer::Ptr zcbuf,
    int64_t file_offset, thread::EventDriver::Ptr ed,
    StubInterface::Ptr stub_interface,
    std::shared_ptr<int32_t> outstanding_chunking_counter,
    const ResendPolicy& resends, std::shared_ptr<LiveWriters> live_writers) {
  return new DedupRangeWriter(
      std::move(file_handle), std::move(zcbuf), file_offset, std::move(ed),
      std::move(stub_interface), std::move(outstanding_chunking_counter),
      resends, std::move(live_writers));
}

DedupRangeWriter::DedupRangeWriter(
    BridgeFileHandle::PtrConst file_handle, ZeroCopyBuffer::Ptr zcbuf,
    int64_t file_offset, thread::EventDriver::Ptr ed,
    StubInterface::Ptr stub_interface,
    std::shared_ptr<int32_t> outstanding_chunking_counter,
    const ResendPolicy& resends, std::shared_ptr<LiveWriters> live_writers)
    : live_token_(std::move(live_writers)),
      file_handle_(std::move(file_handle)),
      zcbuf_(std::move(zcbuf)),
      file_offset_(file_offset),
      ed_(std::move(ed)),
      stub_interface_(std::move(stub_interface)),
      outstanding_chunking_counter_(std::move(outstanding_chunking_counter)),
      writes_(stub_interface_, ed_, WriteOptions(resends)) {
  CHECK(file_handle_ != nullptr);
  CHECK(zcbuf_ != nullptr);
  CHECK(ed_ != nullptr);
  CHECK(stub_interface_ != nullptr);
  CHECK(outstanding_chunking_counter_ != nullptr);
  // Counted at once, on the creating thread, so that the next block's
  // choice between deduplicated and plain already sees this writer.
  thread::Atomic::Increment(outstanding_chunking_counter_.get(), 1);
}

DedupRangeWriter::~DedupRangeWriter() {
  callback_muter_.MuteCallbacks();
  callback_muter_.WaitForCompletion(__FILE__, __LINE__);
  // A writer that ends before its hashes were ready no longer chunks.
  if (counted_as_chunking_) {
    thread::Atomic::Increment(outstanding_chunking_counter_.get(), -1);
  }
  // The members go now; live_token_, the first member, goes last and only
  // then lets the owner release the event driver and the transport.
}

void DedupRangeWriter::WriteToRemoteFile(DoneCb done_cb) {
  CHECK(done_cb);
  if (MaybeAbort(done_cb, file_offset_)) return;

  DedupRangeUtil::Params params;
  const Error params_error = ParamsForFile(*file_handle_, &params);
  if (!params_error.Ok()) {
    // The pipeline sends such files plainly; a writer that gets one anyway
    // fails its block rather than guess at sizes.
    SBT_TRACE_ERROR("this: %p, offset: %ld, unusable chunking parameters: %s",
                    static_cast<void*>(this), file_offset_,
                    params_error.ToString().c_str());
    Finish(done_cb, params_error);
    return;
  }

  // Cutting and hashing run on the shared compute pool, so the accessor's
  // worker only sends; the result comes back to the worker. The first block
  // of the process makes the pool, whose threads the system may refuse: the
  // block fails with the cause, and a later block tries again. The pool's
  // thread starts go through the accessor's budget, as its own do.
  std::shared_ptr<thread::ClosureRunner> compute_pool;
  const Error pool_error =
      thread::ComputePool(&compute_pool, ed_->budgets().thread_starts);
  if (!pool_error.Ok()) {
    SBT_TRACE_ERROR("this: %p, offset: %ld, no pool to chunk the block: %s",
                    static_cast<void*>(this), file_offset_,
                    pool_error.ToString().c_str());
    Finish(done_cb, pool_error);
    return;
  }
  dedup_range_util_ = std::make_shared<DedupRangeUtil>(
      zcbuf_, /*left_extension_zcbuf=*/nullptr,
      /*right_extension_zcbuf=*/nullptr, file_offset_, std::move(compute_pool),
      /*can_skip_tail=*/false, params);
  std::function<void()> on_ready = [this, done_cb]() {
    if (ed_->IsWorkerThread(thread::ThreadId::Self())) {
      // An all-zero or short block is cut at once, on this worker.
      OnRangesReady(done_cb);
      return;
    }
    std::function<void()> send = [this, done_cb]() { OnRangesReady(done_cb); };
    callback_muter_.Wrap(&send);
    ed_->Add(std::move(send));
  };
  callback_muter_.Wrap(&on_ready);
  // The callback may run (and the writer end) before this returns: nothing
  // of the writer may be touched after this call.
  dedup_range_util_->CreateDedupRange(std::move(on_ready));
}

void DedupRangeWriter::OnRangesReady(DoneCb done_cb) {
  if (counted_as_chunking_) {
    counted_as_chunking_ = false;
    thread::Atomic::Increment(outstanding_chunking_counter_.get(), -1);
  }
  if (MaybeAbort(done_cb, file_offset_)) return;

  std::shared_ptr<WriteArg> arg;
  try {
    arg = std::make_shared<WriteArg>();
    arg->set_file_handle(file_handle_->lookup_result->file_handle());
    *arg->mutable_dedup_range() = *dedup_range_util_->dedup_range();
  } catch (const std::bad_alloc&) {
    // Memory the system refused fails the block, as any other cause.
    Finish(done_cb, NoMemoryFor("the ranges of the block"));
    return;
  }
  SendDedupRangeSHA1s(std::move(arg), std::move(done_cb));
}

void DedupRangeWriter::SendDedupRangeSHA1s(
    std::shared_ptr<const WriteArg> write_arg, DoneCb done_cb) {
  RetryingStub::WriteHooks hooks = WriteStopHooks();
  hooks.on_resend = [this, offset = FirstRangeOffset(*write_arg)](
                        const Error& error, int32_t retries_left) {
    SBT_TRACE_INFO(
        "this: %p, offset: %ld, Error: %s Retry send dedup range "
        "sha1s: %d",
        static_cast<void*>(this), offset, error.ToString().c_str(),
        retries_left);
    DumpMemoryUsage(
        StringPrintf("offset: %ld Retry send dedup range.", offset));
  };
  StubInterface::WriteCallback handler =
      [this, write_arg, done_cb](Error error,
                                 std::shared_ptr<WriteResult> result) {
        const int64_t offset = FirstRangeOffset(*write_arg);
        if (MaybeAbort(done_cb, offset)) return;
        if (!error.Ok()) {
          SBT_TRACE_ERROR(
              "this: %p, offset: %ld, Error in sending dedup range sha1s: %s",
              static_cast<void*>(this), offset, error.ToString().c_str());
          if (error.type() == ErrorProto::kInvalid) {
            // Protobuf's text form escapes the values it shows.
            const std::string arg_text = write_arg->DebugString();
            SBT_TRACE_ERROR("%s", OwnText(arg_text));
          }
          Finish(done_cb, error);
          return;
        }
        ProcessMissingRanges(std::move(result), done_cb);
      };
  callback_muter_.Wrap(&handler);
  writes_.Write(std::move(write_arg), nullptr, std::move(hooks),
                std::move(handler));
}

void DedupRangeWriter::ProcessMissingRanges(
    std::shared_ptr<WriteResult> write_result, DoneCb done_cb) {
  SBT_TRACE_DEBUG("Num missing ranges: %d",
                  write_result->missing_range_offset_vec_size());
  std::shared_ptr<WriteArg> arg;
  std::shared_ptr<ZeroCopyBuffer> data;
  Error matched;
  try {
    arg = std::make_shared<WriteArg>();
    data = std::make_shared<ZeroCopyBuffer>();
    matched = MatchMissingRanges(
        file_offset_, *write_result, *dedup_range_util_->dedup_range(),
        *dedup_range_util_->zcbuf_vec(), arg->mutable_dedup_range(),
        data.get());
  } catch (const std::bad_alloc&) {
    Finish(done_cb, NoMemoryFor("the missing ranges of the block"));
    return;
  }
  if (!matched.Ok()) {
    SBT_TRACE_ERROR("this: %p, %s", static_cast<void*>(this),
                    matched.error_msg().c_str());
    Finish(done_cb, matched);
    return;
  }
  if (arg->dedup_range().range_vec_size() == 0) {
    SBT_TRACE_DEBUG("No missing ranges in result.");
    Finish(done_cb, Error(ErrorProto::kNoError, ""));
    return;
  }
  arg->set_file_handle(file_handle_->lookup_result->file_handle());
  transferred_bytes_ = static_cast<int32_t>(data->size());
  SendDataForMissingRanges(std::move(arg), std::move(data), std::move(done_cb));
}

void DedupRangeWriter::SendDataForMissingRanges(
    std::shared_ptr<const WriteArg> write_arg, ZeroCopyBuffer::PtrConst zcbuf,
    DoneCb done_cb) {
  RetryingStub::WriteHooks hooks = WriteStopHooks();
  hooks.on_resend = [this, offset = FirstRangeOffset(*write_arg)](
                        const Error& error, int32_t retries_left) {
    SBT_TRACE_INFO(
        "this: %p, offset: %ld, Error: %s Retry send missing ranges: %d",
        static_cast<void*>(this), offset, error.ToString().c_str(),
        retries_left);
    DumpMemoryUsage(
        StringPrintf("offset: %ld Retry send missing ranges.", offset));
  };
  StubInterface::WriteCallback handler =
      [this, write_arg, done_cb](Error error,
                                 std::shared_ptr<WriteResult> /*result*/) {
        const int64_t offset = FirstRangeOffset(*write_arg);
        if (MaybeAbort(done_cb, offset)) return;
        if (!error.Ok()) {
          SBT_TRACE_ERROR(
              "this: %p, offset: %ld, Error in sending missing ranges: %s",
              static_cast<void*>(this), offset, error.ToString().c_str());
          Finish(done_cb, error);
          return;
        }
        Finish(done_cb, Error(ErrorProto::kNoError, ""));
      };
  callback_muter_.Wrap(&handler);
  writes_.Write(std::move(write_arg), std::move(zcbuf), std::move(hooks),
                std::move(handler));
}

RetryingStub::WriteHooks DedupRangeWriter::WriteStopHooks() {
  RetryingStub::WriteHooks hooks;
  // A write stops when the file already failed or the owner is going away;
  // the handler then ends the writer through MaybeAbort, which says why.
  hooks.stop = [this]() {
    if (live_token_.cancelled()) {
      return Error(ErrorProto::kCancelled,
                   "The storage accessor is being destroyed");
    }
    return file_handle_->write_state().StickyError();
  };
  return hooks;
}

Error DedupRangeWriter::NoMemoryFor(const char* what) const {
  return Error(ErrorProto::kUnknownError,
               StringPrintf("no memory for %s at offset %ld", what,
                            file_offset_));
}

bool DedupRangeWriter::MaybeAbort(const DoneCb& done_cb, int64_t offset) {
  if (live_token_.cancelled()) {
    Finish(done_cb, Error(ErrorProto::kCancelled,
                          "The storage accessor is being destroyed"));
    return true;
  }
  const Error sticky = file_handle_->write_state().StickyError();
  if (sticky.Ok()) return false;
  SBT_TRACE_ERROR("this: %p, offset: %ld, Error %s already set on file "
                  "handle, abort!",
                  static_cast<void*>(this), offset, sticky.ToString().c_str());
  Finish(done_cb, sticky);
  return true;
}

void DedupRangeWriter::Finish(const DoneCb& done_cb, const Error& error) {
  // The process's peak memory as each deduplicated block is written, when
  // asked for; the flag alone is read on the write path otherwise.
  if (error.Ok() && FLAGS_sbt_dump_memory_usage) {
    DumpMemoryUsage(
        StringPrintf("offset: %ld Wrote dedup range.", file_offset_));
  }
  // Copies: `done_cb` and `error` may live in a closure that deleting the
  // writer destroys.
  const DoneCb done = done_cb;
  const Error outcome = error;
  const int32_t bytes = transferred_bytes_;
  delete this;
  done(outcome, bytes);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
