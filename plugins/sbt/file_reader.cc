#include "plugins/sbt/file_reader.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "open_util/base/string_util.h"
#include "plugins/sbt/accessor_trace.h"
#include "plugins/sbt/read_ahead.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/storage_retry.h"
#include "plugins/sbt/sunrpc_stub.h"
#include "plugins/sbt/utils.h"

namespace talvenor {
namespace plugins {
namespace sbt {

using bridge::ddw_portal::stub::ReadArg;
using bridge::ddw_portal::stub::ReadResult;

FileReader::FileReader(ViewNamespace* view, bool sunrpc, RetryingStub* calls)
    : view_(view), sunrpc_(sunrpc), calls_(calls) {}

Error FileReader::OpenForRead(std::string file_path_in_view,
                              FileHandle::Ptr* file_handle) {
  if (view_->write_to_tmp_file()) {
    const Error working_name = NotAFinishedFile(file_path_in_view);
    if (!working_name.Ok()) return working_name;
  }
  FileHandle::Ptr opened;
  Error result = view_->LookupFileHandle(file_path_in_view, false, &opened);
  if (!result.Ok()) return result;
  auto handle = std::static_pointer_cast<BridgeFileHandle>(opened);

  uint64_t file_size = 0;
  result = view_->FileSize(*handle, &file_size);
  if (!result.Ok()) return result;
  if (file_size > kMaxReadableFileSize) {
    result =
        Error(ErrorProto::kIOError,
              StringPrintf("The service reports a size of %lu bytes for "
                           "file %s, more than can be read",
                           file_size,
                           file_path_in_view.c_str()));
    SBT_ACCESSOR_TRACE_ERROR("%s", result.error_msg().c_str());
    return result;
  }
  State(*handle).set_file_size(file_size);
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
  FileReadState& state = State(*handle);
  const int64_t cached = state.buffered_bytes();
  if (cached >= wanted) {
    state.Consume(wanted, out);
    *bytes_read = buf_size;
    return Error(ErrorProto::kNoError, "");
  }

  ReadPipelineSettings settings;
  Error result = LoadReadPipelineSettings(view_->options(), &settings);
  if (result.Ok() && sunrpc_) {
    result = CheckSunrpcDataFits("sbt_max_read_size_bytes",
                                 settings.read_size_bytes);
  }
  if (!result.Ok()) {
    SBT_ACCESSOR_TRACE_ERROR("%s", result.error_msg().c_str());
    return result;
  }
  // The window keeps Read calls in flight past the read-ahead and hands
  // their answers out in file order as they come. Nothing is handed over
  // until the read has all it needs, so a failure leaves the position where
  // it was and a later read goes on from there.
  if (state.window() == nullptr) {
    state.set_window(std::make_shared<ReadWindow>(state.file_size(),
                                                  state.offset() + cached));
  }
  ReadWindow* const window = state.window().get();
  // The Read a reader waits for was sent before the wait starts: the wait
  // lasts at most as long as that call may take.
  const int32_t retries = calls_->policy().refused_resends;
  const int64_t wait_msecs = calls_->CallWaitMsecs();
  ZeroCopyBuffer taken;
  while (cached + taken.size() < wanted) {
    // At the end of the file a read that has bytes returns them; only a
    // read that has none asks the service to confirm the end.
    const bool end_call = window->AtEnd();
    if (end_call && cached + taken.size() > 0) break;
    SendReads(handle, settings, /*confirm_end=*/true);
    // Not planned: calls of reads that gave up on them hold every place of
    // the window; once one of them ends, the range is planned.
    const bool planned = window->NextPlanned();
    if (!window->WaitForNext(settings, wait_msecs)) {
      result =
          StorageCallTimedOut(wait_msecs, retries, view_->calls()->server());
    } else if (!planned) {
      continue;
    } else {
      result = window->TakeNext(&taken);
    }
    if (!result.Ok()) {
      window->Reset(state.offset() + cached);
      SBT_ACCESSOR_TRACE_ERROR("Error in reading data: %s",
                               result.ToString().c_str());
      return result;
    }
    if (end_call) break;
  }
  // The calls after this read go out now, while the host works on it.
  SendReads(handle, settings, /*confirm_end=*/false);
  state.Append(taken);
  const int64_t count = std::min(wanted, state.buffered_bytes());
  state.Consume(count, out);
  *bytes_read = static_cast<int32_t>(count);
  return Error(ErrorProto::kNoError, "");
}

void FileReader::SendReads(const BridgeFileHandle::PtrConst& handle,
                           const ReadPipelineSettings& settings,
                           bool confirm_end) {
  const std::shared_ptr<ReadWindow> window = handle->read_state().window();
  for (const ReadWindow::Call& call :
       window->NextCalls(settings, confirm_end)) {
    auto arg = std::make_shared<ReadArg>();
    arg->set_file_handle(handle->lookup_result->file_handle());
    arg->set_offset(call.offset);
    arg->set_count(call.read_size_bytes);
    calls_->Read(
        std::move(arg),
        [window, call](Error error, std::shared_ptr<ReadResult> /*result*/,
                       ZeroCopyBuffer::PtrConst data) {
          window->Complete(call, error, std::move(data));
        });
  }
}

Error FileReader::GetFileSize(const std::string& file_name, int64_t* size) {
  FileHandle::Ptr opened;
  const Error result = OpenForRead(file_name, &opened);
  if (!result.Ok()) {
    if (result.type() == ErrorProto::kNotFound) {
      SBT_ACCESSOR_TRACE_ERROR(
          "GetFileSize: file %sdoes not exist or cannot be accessed, error: %s",
          file_name.c_str(),
          result.ToString().c_str());
    } else {
      SBT_ACCESSOR_TRACE_ERROR("GetFileSize: unable to open file %s, error: %s",
                               file_name.c_str(),
                               result.ToString().c_str());
    }
    return result;
  }
  *size = static_cast<int64_t>(
      AsBridgeFileHandle(opened)->read_state().file_size());
  return Error();
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
