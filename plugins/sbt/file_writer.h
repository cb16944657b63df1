// FileWriter: the write pipeline of a storage accessor. It takes the
// caller's bytes for a file opened for writing (shared, not copied), cuts
// blocks of the options' max_write_size bytes from them and writes each
// block asynchronously, deduplicated (a DedupRangeWriter per block) or
// plain, with at most the handle's write slots in flight. A block's failure
// becomes the file's sticky error. It keeps a file's state in the handle's
// FileWriteState (file_write_state.h), which only it changes. The operations
// behave as RemoteBridgeStorage's of the same name describe
// (remote_bridge_storage.h), which delegates to them.
//
// Threads. WriteToFile and FlushFile are called by one thread at a time per
// handle, never on the accessor's event-driver worker; block completions
// run on that worker.
//
// Lifetime. Owned by the accessor, which keeps everything in Parts alive
// longer than the writer and waits for the deduplicating writers in
// `live_writers` before it releases the transport and the driver.

#ifndef PLUGINS_SBT_FILE_WRITER_H_
#define PLUGINS_SBT_FILE_WRITER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "open_util/base/zero_copy_buffer.h"
#include "open_util/thread/callback_muter.h"
#include "open_util/thread/event_driver.h"
#include "plugins/base/error.h"
#include "plugins/sbt/bridge_file_handle.h"
#include "plugins/sbt/dedup_range_writer.h"
#include "plugins/sbt/file_write_state.h"
#include "plugins/sbt/retrying_stub.h"
#include "plugins/sbt/storage_options.h"
#include "plugins/sbt/stub_interface.h"


namespace talvenor {
namespace plugins {
namespace sbt {

class FileWriter {
 public:
  // What the writer works with; all owned by the accessor.
  struct Parts {
    // The accessor's one-worker driver: hashing and completions run on it.
    thread::EventDriver::Ptr ed;
    // The transport, for the deduplicating writers' own retrying stubs.
    StubInterface::Ptr transport;
    // Plain writes go through it.
    RetryingStub* calls = nullptr;
    // Deduplicating writers still chunking (changed atomically).
    std::shared_ptr<int32_t> outstanding_chunking_count;
    std::shared_ptr<DedupRangeWriter::LiveWriters> live_writers;
    // Wraps every completion the writer hands out.
    const thread::CallbackMuter* muter = nullptr;
    // Shown in the plain writes' re-send lines ("this: <owner>").
    const void* owner = nullptr;
    // Block size, dedup switch, chunking limit and re-sends.
    StorageOptions options;
  };

  explicit FileWriter(Parts parts);

  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Hands the caller's bytes to the file and starts every whole block
  // buffered; returns kNoError with *bytes_written the size of `zcbuf`, or
  // the failure with *bytes_written -1 and nothing buffered
  // (RemoteBridgeStorage::WriteToFile).
  // REQUIRES: one thread at a time per handle, not the accessor's
  // event-driver worker.
  Error WriteToFile(const BridgeFileHandle::PtrConst& handle,
                    ZeroCopyBuffer::Ptr zcbuf, int32_t* bytes_written);
  // Starts everything buffered, waits until no block write of the file is
  // in flight and returns the file's sticky error.
  // REQUIRES: as WriteToFile.
  // ENSURES: on kNoError every byte handed to the file has been written.
  Error FlushFile(const BridgeFileHandle::PtrConst& handle);
  // Declares `byte` as the file's first byte before any bytes are handed
  // to it; returns kNoError, or kInvalid for a handle of another kind or
  // once bytes were handed to the file (RemoteBridgeStorage's).
  Error DeclareFirstByte(const BridgeFileHandle::PtrConst& handle,
                         unsigned char byte);

  // The longest a wait for the block writes in flight lasts: a block is at
  // most two Writes one after the other (a deduplicated block's hashes,
  // then its missing data), each sent as the accessor's policy allows
  // (1 + its refused_resends times, each send and each pause in between
  // waited for: ResendPolicy::WaitMsecs).
  int64_t BlockWriteWaitMsecs() const;

  // Returns kNoError once no block write of the file is in flight: every
  // slot the handle was opened with, whatever the settings say now, is
  // free again. When some are still in flight after BlockWriteWaitMsecs(),
  // the file fails: kTimeout, stored as its sticky error and returned.
  Error WaitForBlockWrites(const BridgeFileHandle& handle) const;

  // Returns the file's transfer statistics, three lines without a trailing
  // line feed:
  //   "file: <path>, Transferred (Logical/Physical): <l> / <p> bytes"
  //   "Transferred Non chunked bytes <n>"
  //   "Throughput (Logical/Physical): <x> / <y> MB/s Elapsed: <s> seconds."
  // with MB = 2^20 bytes, measured from the handle's open; the path is the
  // file's final name also while it has a temporary one, escaped as trace
  // lines escape outside text (EscapeControlCharacters), so that the text
  // goes into a trace line as it is (TraceOwnText). The counts of a handle
  // are those of the direction it serves, written or read.
  static std::string GetIOStats(const BridgeFileHandle& handle);
  // Returns the statistics text of GetIOStats for the given counts and
  // elapsed microseconds (0.00 MB/s when `elapsed_usecs` is 0 or less).
  static std::string FormatIOStats(const std::string& file_path,
                                   int64_t logical, int64_t physical,
                                   int64_t non_chunked, int64_t elapsed_usecs);

 private:
  // Cuts blocks from the handle's buffer and starts each one: every whole
  // block, and with `force_flush` also a last short one. A failed file
  // starts no more blocks. Blocks while all the handle's slots are in use,
  // at most BlockWriteWaitMsecs() for each slot; when none comes free in
  // that time the file fails with kTimeout (its sticky error), which is
  // returned. Otherwise returns kNoError.
  Error StartDataBlockWrites(const BridgeFileHandle::PtrConst& handle,
                             bool force_flush);

  // The file's failure when the wait for its block writes ran out after
  // `wait_msecs`: kTimeout, naming the service's address, traced, stored as
  // the sticky error.
  Error BlockWritesTimedOut(const BridgeFileHandle& handle,
                            int64_t wait_msecs) const;

  // Whether the next block of the file goes deduplicated: not when the
  // options' disable_source_side_dedup is set, the file was opened as an
  // archived log (its handle's write mode), the service turned
  // deduplication off for the file, its chunk sizes cannot be used, or more
  // than the options' max_inflight_chunking_requests writers are still
  // hashing.
  bool ShouldDeduplicateBlock(const BridgeFileHandle& handle) const;

  // The handle's write state, which the writer alone changes.
  static FileWriteState& State(const BridgeFileHandle& handle) {
    return handle.write_state_;
  }

  const Parts parts_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_FILE_WRITER_H_
