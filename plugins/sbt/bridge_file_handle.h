// BridgeFileHandle: the one kind of FileHandle, an open file of a storage
// view between its open and its close. A plain record: the storage accessor
// creates it when a lookup succeeds (RemoteBridgeStorage::LookupFileHandle),
// and the accessor's write and read paths keep their state in it.
//
// A handle serves one direction: a write handle buffers the caller's bytes
// in `zcbuf` and cuts them into block writes; a read handle keeps fetched
// bytes there until the reader takes them.
//
// Handles travel as pointers to const, yet the paths change their state, so
// the changing fields are mutable. Who may touch what:
//  - The session's thread (one call at a time per handle) owns `offset`,
//    `logical_transferred_bytes`, `file_size` and `zcbuf`.
//  - Completions on the accessor's event-driver worker store a failed block
//    write's error in `error` under `sl_` taken exclusively (SetStickyError);
//    readers take it shared (StickyError). A read's Read replies touch no
//    field of the handle: they are gathered apart (read_ahead.h) and handed
//    to `zcbuf` on the session's thread once all have completed.
//  - `physical_transferred_bytes` and `non_chunked_transferred_bytes` are
//    atomic: write completions add to them while the session reads them.
//  - `trigger` is a counting semaphore of `max_pending_writes` slots: a
//    block write takes one (Wait(1)) before it starts and gives it back
//    (Invoke(1)) when it completes; waiting for all `max_pending_writes`
//    slots waits until no block write is in flight.
// Every block write in flight holds a shared pointer to its handle, so the
// destructor never runs while one is in flight; it waits for nothing.

#ifndef PLUGINS_SBT_BRIDGE_FILE_HANDLE_H_
#define PLUGINS_SBT_BRIDGE_FILE_HANDLE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "bridge/ddw_portal/stub/rpc_service_args.pb.h"
#include "open_util/base/zero_copy_buffer.h"
#include "open_util/thread/spin_lock.h"
#include "open_util/thread/trigger.h"
#include "plugins/base/error.h"
#include "plugins/sbt/file_handle.h"
#include "plugins/sbt/read_ahead.h"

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

  // A new open handle with `max_pending_writes` (at least 1) write slots
  // whose blocks go as `write_mode` says: offset 0, an empty buffer, no
  // error, counters 0, file size 0, opened now (wall clock).
  BridgeFileHandle(std::string file_path,
                   std::shared_ptr<const LookupFileHandleResult> lookup_result,
                   bool is_temp_file, int32_t max_pending_writes,
                   WriteMode write_mode = WriteMode::kDedupAllowed);

  // The same with as many write slots as the flag sbt_max_pending_writes
  // holds now; a value below 1 (which the flag's checks refuse) counts as 1.
  BridgeFileHandle(std::string file_path,
                   std::shared_ptr<const LookupFileHandleResult> lookup_result,
                   bool is_temp_file,
                   WriteMode write_mode = WriteMode::kDedupAllowed);

  ~BridgeFileHandle() override;

  // The sticky error, read under `sl_` taken shared.
  Error StickyError() const;

  // Stores `error` as the sticky error under `sl_` taken exclusively,
  // replacing what was there. Callers that must keep the first failure
  // check StickyError first (a reply that finds the error set completes
  // with it instead of its own).
  void SetStickyError(const Error& error) const;

  // The file's path inside the view, relative to the directory the
  // accessor's mount path names.
  const std::string file_path;
  // The service's answer to the lookup that opened the file: the handle
  // bytes sent with every Write, Read and GetFileSize, and the
  // deduplication settings. May be null only in tests.
  const std::shared_ptr<const LookupFileHandleResult> lookup_result;
  // Write: file offset of the next block cut from `zcbuf`. Read: file
  // offset of the next byte handed to the reader.
  mutable int64_t offset = 0;
  // Write: bytes accepted and not yet cut into blocks. Read: bytes fetched
  // and not yet handed over.
  const ZeroCopyBuffer::Ptr zcbuf;
  // Guards `error` (see the file comment).
  mutable thread::SpinLock sl_;
  // The first failure of an asynchronous block write; kNoError while none
  // failed. Never reset while the handle lives.
  mutable Error error ABSL_GUARDED_BY(sl_);
  // The write slots the handle was opened with; what a flush waits for.
  const int32_t max_pending_writes;
  // Pending-write slots, charged with `max_pending_writes`.
  const std::shared_ptr<thread::Trigger> trigger;
  // Created under a temporary name, renamed on close.
  const bool is_temp_file;
  // How the file's blocks go to the service; fixed at the open, so that
  // nothing another session sets changes it.
  const WriteMode write_mode;
  // Wall-clock microseconds at creation: the start of the statistics.
  const int64_t open_time_usecs;
  // The size GetFileSize reported when the file was opened for reading;
  // 0 for a write handle.
  mutable uint64_t file_size = 0;
  // Read: the Read calls kept in flight ahead of the reader; made by the
  // first read, owned by the session's thread (its answers are recorded
  // by the calls' completions, under its own lock).
  mutable std::shared_ptr<ReadWindow> read_window;
  // Write: bytes cut into blocks. Read: bytes handed to the reader.
  mutable int64_t logical_transferred_bytes = 0;
  // Write: bytes that travelled to the service. Read: bytes handed over.
  mutable std::atomic<int64_t> physical_transferred_bytes{0};
  // Write: the part of `physical_transferred_bytes` sent as plain writes.
  mutable std::atomic<int64_t> non_chunked_transferred_bytes{0};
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
