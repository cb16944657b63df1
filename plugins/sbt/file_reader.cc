#include "plugins/sbt/file_reader.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "open_util/base/string_util.h"
#include "open_util/thread/trigger.h"
#include "plugins/sbt/accessor_trace.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/read_ahead.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/utils.h"

namespace talvenor {
namespace plugins {
namespace sbt {

using bridge::ddw_portal::stub::GetFileSizeArg;
using bridge::ddw_portal::stub::GetFileSizeResult;
using bridge::ddw_portal::stub::ReadArg;
using bridge::ddw_portal::stub::ReadResult;

namespace {

// Hands the first `count` bytes of the handle's read-ahead to `buffer` and
// moves the handle's position and counters past them.
void ConsumeReadAhead(const BridgeFileHandle& handle, int64_t count,
                      char* buffer) {
  if (count == 0) return;
  handle.zcbuf->CopyToBuffer(buffer, 0, count);
  handle.zcbuf->Erase(0, count);
  handle.offset += count;
  handle.logical_transferred_bytes += count;
  handle.physical_transferred_bytes += count;
}

}  // namespace

FileReader::FileReader(ViewNamespace* view, int32_t call_deadline_msecs,
                       RetryingStub* calls)
    : view_(view), call_deadline_msecs_(call_deadline_msecs), calls_(calls) {}

Error FileReader::OpenForRead(std::string file_path_in_view,
                                       FileHandle::Ptr* file_handle) {
  if (view_->write_to_tmp_file() && IsTempFileName(file_path_in_view)) {
    return NotAFinishedFile(file_path_in_view);
  }
  FileHandle::Ptr opened;
  Error result = view_->LookupFileHandle(file_path_in_view, false, &opened);
  if (!result.Ok()) return result;
  auto handle = std::static_pointer_cast<BridgeFileHandle>(opened);

  auto arg = std::make_shared<GetFileSizeArg>();
  arg->set_file_handle(handle->lookup_result->file_handle());
  std::shared_ptr<GetFileSizeResult> size_result;
  const int32_t retries = FLAGS_sbt_num_rpc_retries;
  result = SendAndWait<GetFileSizeResult>(
      call_deadline_msecs_, retries,
      [&](StubInterface::Callback<GetFileSizeResult> done) {
        calls_->WithRetries(retries).GetFileSize(std::move(arg),
                                                 std::move(done));
      },
      &size_result);
  if (!result.Ok()) return result;
  const uint64_t file_size =
      size_result != nullptr ? size_result->file_size() : 0;
  if (file_size > kMaxReadableFileSize) {
    result = Error(ErrorProto::kIOError,
                   StringPrintf("The service reports a size of %lu bytes for "
                                "file %s, more than can be read",
                                file_size,
                                EscapeControlCharacters(file_path_in_view)
                                    .c_str()));
    SBT_ACCESSOR_TRACE_ERROR("%s", result.error_msg().c_str());
    return result;
  }
  handle->file_size = file_size;
  *file_handle = std::move(handle);
  return Error();
}

Error FileReader::ReadFile(const BridgeFileHandle::PtrConst& handle,
                           void* buffer, int32_t buf_size,
                           int32_t* bytes_read) {
  if (bytes_read == nullptr) {
    return Error(ErrorProto::kInvalid, "ReadFile: no place for the count");
  }
  *bytes_read = 0;
  if (handle == nullptr || handle->lookup_result == nullptr) {
    return Error(ErrorProto::kInvalid, "ReadFile: not an open file");
  }
  if (buf_size < 0 || (buffer == nullptr && buf_size > 0)) {
    return Error(
        ErrorProto::kInvalid,
        StringPrintf("ReadFile: invalid buffer of %d bytes", buf_size));
  }
  char* const out = static_cast<char*>(buffer);
  const int64_t wanted = buf_size;
  const int64_t cached = handle->zcbuf->size();
  if (cached >= wanted) {
    ConsumeReadAhead(*handle, wanted, out);
    *bytes_read = buf_size;
    return Error(ErrorProto::kNoError, "");
  }

  ReadPipelineSettings settings;
  Error result = LoadReadPipelineSettings(&settings);
  if (!result.Ok()) {
    SBT_ACCESSOR_TRACE_ERROR("%s", result.error_msg().c_str());
    return result;
  }
  // The refill starts after the read-ahead. Nothing is handed over until it
  // has succeeded, so a failure leaves the position where it was and a
  // later read goes on from there.
  const ReadRefillPlan plan(handle->file_size, handle->offset + cached,
                            wanted - cached, settings);
  auto refill = std::make_shared<ReadRefill>(plan);
  auto slots = std::make_shared<thread::Trigger>();
  slots->Invoke(settings.max_pending_reads);
  const int32_t retries = FLAGS_sbt_num_rpc_retries;
  for (int64_t i = 0; i < plan.num_calls(); ++i) {
    slots->Wait(1);
    auto arg = std::make_shared<ReadArg>();
    arg->set_file_handle(handle->lookup_result->file_handle());
    arg->set_offset(plan.CallOffset(i));
    arg->set_count(settings.read_size_bytes);
    calls_->WithRetries(retries).Read(
        std::move(arg),
        [refill, slots, i](Error error, std::shared_ptr<ReadResult> /*result*/,
                           ZeroCopyBuffer::PtrConst data) {
          refill->Complete(i, error, std::move(data));
          slots->Invoke(1);
        });
  }
  // Every call has completed once all slots are back.
  slots->Wait(settings.max_pending_reads);
  result = refill->error();
  if (!result.Ok()) {
    SBT_ACCESSOR_TRACE_ERROR("Error in reading data: %s", result.ToString().c_str());
    return result;
  }
  refill->AppendTo(handle->zcbuf.get());
  const int64_t count = std::min(wanted, handle->zcbuf->size());
  ConsumeReadAhead(*handle, count, out);
  *bytes_read = static_cast<int32_t>(count);
  return Error(ErrorProto::kNoError, "");
}

Error FileReader::GetFileSize(const std::string& file_name,
                                       int64_t* size) {
  FileHandle::Ptr opened;
  const Error result = OpenForRead(file_name, &opened);
  if (!result.Ok()) {
    if (result.type() == ErrorProto::kNotFound) {
      SBT_ACCESSOR_TRACE_ERROR(
          "GetFileSize: file %sdoes not exist or cannot be accessed, error: %s",
          EscapeControlCharacters(file_name).c_str(),
          result.ToString().c_str());
    } else {
      SBT_ACCESSOR_TRACE_ERROR("GetFileSize: unable to open file %s, error: %s",
                      EscapeControlCharacters(file_name).c_str(),
                      result.ToString().c_str());
    }
    return result;
  }
  *size = static_cast<int64_t>(AsBridgeFileHandle(opened)->file_size);
  return Error();
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
