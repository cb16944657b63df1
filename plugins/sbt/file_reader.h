// FileReader: the read pipeline of a storage accessor. It opens a file for
// reading (a lookup through the view's namespace, then its size) and hands
// the file's bytes to the caller in file order from Read calls of the read
// size kept in flight ahead of it (a ReadWindow, read_ahead.h). It keeps a
// file's state in the handle's FileReadState (file_read_state.h), which
// only it changes. The operations behave as RemoteBridgeStorage's of the
// same name describe (remote_bridge_storage.h), which delegates to them.
//
// Threads. Called by one thread at a time per handle, never on the
// accessor's event-driver worker; the Read replies are recorded in the
// window by the calls' completions and taken out on the calling thread.
//
// Lifetime. Owned by the accessor; the namespace and the RetryingStub it is
// given must outlive it.

#ifndef PLUGINS_SBT_FILE_READER_H_
#define PLUGINS_SBT_FILE_READER_H_

#include <cstdint>
#include <string>

#include "plugins/base/error.h"
#include "plugins/sbt/bridge_file_handle.h"
#include "plugins/sbt/file_handle.h"
#include "plugins/sbt/file_read_state.h"
#include "plugins/sbt/read_ahead.h"
#include "plugins/sbt/retrying_stub.h"
#include "plugins/sbt/view_namespace.h"

namespace talvenor {
namespace plugins {
namespace sbt {

class FileReader {
 public:
  // Opens files through `view`; each wait for a call, the Reads in flight
  // included, is the one the policy of `calls` gives
  // (RetryingStub::CallWaitMsecs). With `sunrpc` the transport's messages
  // limit the read size (CheckSunrpcDataFits).
  FileReader(ViewNamespace* view, bool sunrpc, RetryingStub* calls);

  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Opens `file_path_in_view` for reading and stores the new handle in
  // *file_handle; returns kNoError, or the lookup's or the size call's
  // failure with *file_handle untouched (RemoteBridgeStorage::OpenForRead).
  // REQUIRES: not on the accessor's event-driver worker.
  Error OpenForRead(std::string file_path_in_view,
                    FileHandle::Ptr* file_handle);
  // Copies the next `buf_size` bytes of the file (fewer only at its end)
  // to `buffer` and sets *bytes_read; returns kNoError, or the failure with
  // nothing consumed (RemoteBridgeStorage::ReadFile).
  // REQUIRES: one thread at a time per handle, not the accessor's
  // event-driver worker.
  Error ReadFile(const BridgeFileHandle::PtrConst& handle, void* buffer,
                 int32_t buf_size, int32_t* bytes_read);
  // Stores the size of `file_name` in *size (untouched on failure); returns
  // OpenForRead's result.
  // REQUIRES: not on the accessor's event-driver worker.
  Error GetFileSize(const std::string& file_name, int64_t* size);

 private:
  // Sends the Read calls the handle's read window asks for now
  // (ReadWindow::NextCalls).
  void SendReads(const BridgeFileHandle::PtrConst& handle,
                 const ReadPipelineSettings& settings, bool confirm_end);

  // The handle's read state, which the reader alone changes.
  static FileReadState& State(const BridgeFileHandle& handle) {
    return handle.read_state_;
  }

  ViewNamespace* const view_;
  const bool sunrpc_;
  RetryingStub* const calls_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_FILE_READER_H_
