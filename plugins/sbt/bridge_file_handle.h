// BridgeFileHandle: the one kind of FileHandle, an open file of a storage
// view between its open and its close. The storage accessor creates it when
// a lookup succeeds (RemoteBridgeStorage::LookupFileHandle); it holds what
// the open fixed (path, the service's lookup reply, naming and write mode)
// and the changing state of the one direction the file is used in: the
// write pipeline's (FileWriteState, changed only by FileWriter) or the read
// pipeline's (FileReadState, changed only by FileReader). Handles travel as
// pointers to const; those two may still change their own state through
// them, everyone else reads it.
//
// Every block write in flight holds a shared pointer to its handle, so the
// destructor never runs while one is in flight; it waits for nothing.

#ifndef PLUGINS_SBT_BRIDGE_FILE_HANDLE_H_
#define PLUGINS_SBT_BRIDGE_FILE_HANDLE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "bridge/ddw_portal/stub/rpc_service_args.pb.h"
#include "plugins/base/error.h"
#include "plugins/sbt/file_handle.h"
#include "plugins/sbt/file_read_state.h"
#include "plugins/sbt/file_write_state.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// How the blocks of a file opened for writing go to the service.
enum class WriteMode {
  // Deduplicated when the service and the settings allow it.
  kDedupAllowed,
  // The file holds archived logs, which deduplicate poorly: every block
  // goes plain.
  kArchivedLog,
};

class BridgeFileHandle : public FileHandle {
 public:
  typedef std::shared_ptr<BridgeFileHandle> Ptr;
  typedef std::shared_ptr<const BridgeFileHandle> PtrConst;
  typedef bridge::ddw_portal::stub::LookupFileHandleResult
      LookupFileHandleResult;

  // A new open handle with `max_pending_writes` write slots (a count
  // below 1 gives 1) whose blocks go as `write_mode` says: offset 0,
  // nothing buffered, no error, counters 0, file size 0, opened now (wall
  // clock).
  BridgeFileHandle(std::string file_path,
                   std::shared_ptr<const LookupFileHandleResult> lookup_result,
                   bool is_temp_file, int32_t max_pending_writes,
                   WriteMode write_mode = WriteMode::kDedupAllowed);

  // The same with as many write slots as the flag sbt_max_pending_writes
  // holds now.
  BridgeFileHandle(std::string file_path,
                   std::shared_ptr<const LookupFileHandleResult> lookup_result,
                   bool is_temp_file,
                   WriteMode write_mode = WriteMode::kDedupAllowed);

  ~BridgeFileHandle() override;

  // The write pipeline's state; unused (nothing buffered, counters 0) on a
  // file opened for reading.
  const FileWriteState& write_state() const { return write_state_; }

  // The read pipeline's state; unused (size, offset and counter 0) on a
  // file opened for writing.
  const FileReadState& read_state() const { return read_state_; }

  // The handle bytes sent with every Write: lookup_result's, or empty
  // without one.
  const std::string& handle_bytes() const {
    return lookup_result != nullptr
               ? lookup_result->file_handle()
               : LookupFileHandleResult::default_instance().file_handle();
  }

  // The file's path inside the view, relative to the directory the
  // accessor's mount path names.
  const std::string file_path;
  // The service's answer to the lookup that opened the file: the handle
  // bytes sent with every Write, Read and GetFileSize, and the
  // deduplication settings. May be null only in tests.
  const std::shared_ptr<const LookupFileHandleResult> lookup_result;
  // Created under a temporary name, renamed on close.
  const bool is_temp_file;
  // How the file's blocks go to the service; fixed at the open, so that
  // nothing another session sets changes it.
  const WriteMode write_mode;
  // Wall-clock microseconds at creation: the start of the statistics.
  const int64_t open_time_usecs;

 private:
  // Each pipeline changes its own state through the const handles it is
  // given, hence mutable.
  friend class FileWriter;
  friend class FileReader;
  // Tests stand in for a pipeline (remote_bridge_storage_test_peer.h).
  friend class BridgeFileHandleTestPeer;
  mutable FileWriteState write_state_;
  mutable FileReadState read_state_;
};

// The handle as a BridgeFileHandle; null when it is null or of another kind.
inline BridgeFileHandle::PtrConst AsBridgeFileHandle(
    const FileHandle::PtrConst& file_handle) {
  return std::dynamic_pointer_cast<const BridgeFileHandle>(file_handle);
}

// The failure of an operation given a handle AsBridgeFileHandle refuses.
inline Error NotABridgeFileHandle() {
  return Error(ErrorProto::kInvalid, "Not an open storage file handle");
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_BRIDGE_FILE_HANDLE_H_
