#include "plugins/sbt/file_writer.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "open_util/base/string_util.h"
#include "open_util/base/walltime.h"
#include "open_util/thread/atomic.h"
#include "plugins/sbt/accessor_trace.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/temp_file_names.h"

// 0 is meaningful (any writer still chunking sends the next block plain);
// a negative count is not.
DEFINE_int32(sbt_max_inflight_chunking_requests, 25,
             "How many chunking requests should be outstanding when sbt "
             "should switch to using non-chunked writes.");
DEFINE_validator(sbt_max_inflight_chunking_requests,
                 &talvenor::plugins::sbt::InItsRange);

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

using WriteArg = StubInterface::WriteArg;
using WriteResult = StubInterface::WriteResult;

// Throughput unit: bytes per microsecond to 2^20 bytes per second.
constexpr double kMBpsMult = 1000000.0 / 1048576.0;

}  // namespace

FileWriter::FileWriter(Parts parts) : parts_(std::move(parts)) {}

int64_t FileWriter::BlockWriteWaitMsecs() const {
  // Two Writes of 1 + retries sends each are 2 (1 + retries) sends, that is
  // 2 retries + 1 re-sends; beyond 2^20 the wait is years long anyway.
  const int64_t retries =
      std::max<int64_t>(parts_.calls->policy().refused_resends, 0);
  const int32_t block_resends =
      static_cast<int32_t>(std::min<int64_t>(2 * retries + 1, 1 << 20));
  return parts_.calls->WithRetries(block_resends).CallWaitMsecs();
}

Error FileWriter::BlockWritesTimedOut(const BridgeFileHandle& handle,
                                      int64_t wait_msecs) const {
  std::string message = StringPrintf(
      "No answer from the storage service to the block writes "
      "of file %s within %ld ms",
      EscapeControlCharacters(handle.file_path).c_str(),
      static_cast<long>(wait_msecs));
  const std::string server =
      parts_.calls != nullptr ? parts_.calls->server() : std::string();
  if (!server.empty()) message += " (server " + server + ")";
  const Error timed_out(ErrorProto::kTimeout, std::move(message));
  SBT_ACCESSOR_TRACE_ERROR("%s", timed_out.error_msg().c_str());
  State(handle).KeepFirstError(timed_out);
  return timed_out;
}

Error FileWriter::WaitForBlockWrites(const BridgeFileHandle& handle) const {
  const int64_t wait_msecs = BlockWriteWaitMsecs();
  if (State(handle).WaitForBlockWrites(wait_msecs)) return Error();
  return BlockWritesTimedOut(handle, wait_msecs);
}

Error FileWriter::WriteToFile(const BridgeFileHandle::PtrConst& handle,
                              ZeroCopyBuffer::Ptr zcbuf,
                              int32_t* bytes_written) {
  *bytes_written = -1;
  if (handle == nullptr) return NotABridgeFileHandle();
  FileWriteState& state = State(*handle);
  const Error sticky = state.StickyError();
  if (!sticky.Ok()) return sticky;
  if (zcbuf == nullptr) {
    *bytes_written = 0;
    return Error(ErrorProto::kNoError, "");
  }
  // The count goes back in 32 bits: a larger buffer would report a wrong
  // (possibly negative) number of bytes taken.
  if (zcbuf->size() > std::numeric_limits<int32_t>::max()) {
    const Error refused(
        ErrorProto::kInvalid,
        StringPrintf("WriteToFile: %ld bytes in one call, more than %d",
                     zcbuf->size(), std::numeric_limits<int32_t>::max()));
    SBT_ACCESSOR_TRACE_ERROR("%s", refused.error_msg().c_str());
    return refused;
  }
  if (!state.Append(*zcbuf)) {
    const Error refused(
        ErrorProto::kInvalid,
        StringPrintf("WriteToFile: %s was declared to begin with byte %d; "
                     "these bytes begin otherwise",
                     EscapeControlCharacters(handle->file_path).c_str(),
                     state.first_byte()));
    SBT_ACCESSOR_TRACE_ERROR("%s", refused.error_msg().c_str());
    return refused;
  }
  *bytes_written = static_cast<int32_t>(zcbuf->size());
  if (state.buffered_bytes() >= parts_.options.max_write_size) {
    const Error started = StartDataBlockWrites(handle, /*force_flush=*/false);
    if (!started.Ok()) {
      *bytes_written = -1;
      return started;
    }
  }
  return Error(ErrorProto::kNoError, "");
}

bool FileWriter::ShouldDeduplicateBlock(const BridgeFileHandle& handle) const {
  if (parts_.options.disable_source_side_dedup) return false;
  if (handle.write_mode == WriteMode::kArchivedLog) return false;
  if (handle.lookup_result != nullptr &&
      !handle.lookup_result->use_dedup_chunks()) {
    return false;
  }
  bridge::snap_fs::DedupRangeUtil::Params params;
  if (!DedupRangeWriter::ParamsForFile(handle, &params).Ok()) return false;
  // Hashing runs on the accessor's one worker; while it is behind, blocks
  // go plain rather than queue behind it.
  return thread::Atomic::Load(parts_.outstanding_chunking_count.get()) <=
         parts_.options.max_inflight_chunking_requests;
}

Error FileWriter::StartDataBlockWrites(
    const BridgeFileHandle::PtrConst& handle, bool force_flush) {
  // The flag's checks keep it at 1 or more; a value set around them must
  // not make empty blocks.
  const int64_t max_write_size =
      std::max<int32_t>(1, parts_.options.max_write_size);
  FileWriteState& state = State(*handle);
  for (;;) {
    const int64_t buffered = state.buffered_bytes();
    if (buffered == 0) return Error();
    int64_t block_size = buffered;
    if (buffered > max_write_size) {
      block_size = max_write_size;
    } else if (buffered < max_write_size && !force_flush) {
      return Error();
    }
    // A failed file starts no more blocks; its bytes stay buffered.
    if (!state.StickyError().Ok()) return Error();

    int64_t block_offset = 0;
    ZeroCopyBuffer::Ptr block = state.CutBlock(block_size, &block_offset);
    if ((state.logical_transferred_bytes() & 0xffffffffLL) == 0) {
      const std::string stats = GetIOStats(*handle);
      SBT_ACCESSOR_TRACE_INFO("Periodic stats: %s", OwnText(stats));
    }

    // Back-pressure: blocks here while every slot of the file is in use,
    // as long as the writes in flight may take. The block cut is dropped
    // with the file when none of them ends in that time.
    const int64_t wait_msecs = BlockWriteWaitMsecs();
    if (!state.TakeSlot(wait_msecs)) {
      return BlockWritesTimedOut(*handle, wait_msecs);
    }

    if (!ShouldDeduplicateBlock(*handle)) {
      auto arg = std::make_shared<WriteArg>();
      arg->set_file_handle(handle->handle_bytes());
      arg->set_offset(block_offset);
      std::function<void(Error)> completion = [handle,
                                               block_size](Error error) {
        if (!error.Ok()) {
          State(*handle).KeepFirstError(error);
        } else {
          State(*handle).AddSent(block_size, /*plain=*/true);
        }
        State(*handle).ReturnSlot();
      };
      parts_.muter->Wrap(&completion);
      RetryingStub::WriteHooks hooks;
      // Another block failed first: this one reports that failure and is
      // not re-sent.
      hooks.stop = [handle]() { return handle->write_state().StickyError(); };
      hooks.on_resend = [owner = parts_.owner, offset = arg->offset()](
                            const Error& error, int32_t retries_left) {
        SBT_ACCESSOR_TRACE_INFO(
            "this: %p, offset: %ld, Error: %s Retry non chunked writes: %d",
            owner, offset, error.ToString().c_str(), retries_left - 1);
      };
      parts_.calls->Write(
          std::move(arg), std::move(block), std::move(hooks),
          [completion = std::move(completion)](
              Error error, std::shared_ptr<WriteResult> /*result*/) {
            completion(error.Ok() ? Error(ErrorProto::kNoError, "") : error);
          });
      continue;
    }

    DedupRangeWriter* writer = DedupRangeWriter::CreatePtr(
        handle, std::move(block), block_offset, parts_.ed, parts_.transport,
        parts_.outstanding_chunking_count, parts_.calls->policy(),
        parts_.live_writers);
    DedupRangeWriter::DoneCb completion = [handle](Error error, int32_t bytes) {
      if (!error.Ok()) {
        State(*handle).KeepFirstError(error);
      } else {
        State(*handle).AddSent(bytes, /*plain=*/false);
      }
      State(*handle).ReturnSlot();
    };
    parts_.muter->Wrap(&completion);
    // Not muted: a writer must run to its end (and delete itself) even
    // when the accessor is going away; it then stops with kCancelled and
    // its muted completion does nothing.
    parts_.ed->Add([writer, completion = std::move(completion)]() mutable {
      writer->WriteToRemoteFile(std::move(completion));
    });
  }
}

Error FileWriter::DeclareFirstByte(const BridgeFileHandle::PtrConst& handle,
                                   unsigned char byte) {
  if (handle == nullptr) return NotABridgeFileHandle();
  if (!State(*handle).DeclareFirstByte(byte)) {
    return Error(ErrorProto::kInvalid,
                 "DeclareFirstByte: bytes were handed to " +
                     EscapeControlCharacters(handle->file_path) + " already");
  }
  return Error();
}

Error FileWriter::FlushFile(const BridgeFileHandle::PtrConst& handle) {
  if (handle == nullptr) return NotABridgeFileHandle();
  // A wait that ran out is the file's sticky error by now (unless an
  // earlier failure is).
  if (StartDataBlockWrites(handle, /*force_flush=*/true).Ok()) {
    (void)WaitForBlockWrites(*handle);
  }
  return handle->write_state().StickyError();
}

std::string FileWriter::GetIOStats(const BridgeFileHandle& handle) {
  // A handle serves one direction: the other one's counts are 0. A read
  // counts each byte handed over as both logical and physical.
  const FileWriteState& written = handle.write_state();
  const int64_t read = handle.read_state().transferred_bytes();
  return FormatIOStats(
      handle.is_temp_file ? GetFileName(handle.file_path) : handle.file_path,
      written.logical_transferred_bytes() + read,
      written.physical_transferred_bytes() + read,
      written.non_chunked_transferred_bytes(),
      WallTime::NowUsecs() - handle.open_time_usecs);
}

std::string FileWriter::FormatIOStats(const std::string& file_path,
                                      int64_t logical, int64_t physical,
                                      int64_t non_chunked,
                                      int64_t elapsed_usecs) {
  // A clock that stepped back, or no microsecond passed: no rate.
  const double logical_mbps = elapsed_usecs > 0 ? static_cast<double>(logical) /
                                                      elapsed_usecs * kMBpsMult
                                                : 0.0;
  const double physical_mbps =
      elapsed_usecs > 0
          ? static_cast<double>(physical) / elapsed_usecs * kMBpsMult
          : 0.0;
  return StringPrintf(
      "file: %s, Transferred (Logical/Physical): %ld / %ld bytes\n"
      "Transferred Non chunked bytes %ld\n"
      "Throughput (Logical/Physical): %.2f / %.2f MB/s Elapsed: %.2f "
      "seconds.",
      EscapeControlCharacters(file_path).c_str(), logical, physical,
      non_chunked, logical_mbps,
      physical_mbps, elapsed_usecs / 1000000.0);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
