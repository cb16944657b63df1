// DedupRangeWriter writes one block of a file through the storage service's
// deduplicating Write protocol:
//   1. the block is cut into ranges and every range hashed with SHA-1
//      (bridge::snap_fs::DedupRangeUtil, on the process-wide compute pool;
//      the result is posted back to the accessor's event driver);
//   2. a first Write carries the block's ranges with their digests and no
//      data;
//   3. the reply names the ranges whose data the service lacks; a second
//      Write carries exactly those ranges (each with has_data set, in
//      ascending offset order) followed by their bytes. Nothing is sent
//      when nothing is missing.
// Each Write is re-sent on kRetry as the re-send policy the writer is made
// with says (the accessor's: its count, --sbt_num_rpc_retries, its pause
// and its time rule; retrying_stub.h).
//
// With sbt_dump_memory_usage set, each re-send and each block written
// (the last Write answered, or nothing missing) writes the "Usage:" trace
// line of the process's peak memory (DumpMemoryUsage in utils.h).
//
// Memory the system refuses while the writer builds a Write's ranges fails
// the block with kUnknownError "no memory for <what> at offset <offset>".
//
// A reply that names a range the first Write did not carry (by offset and
// length), a range of length 0 or less, offset and length lists of unequal
// size, or the data of an all-zero range (which has no bytes to send) fails
// the block with kIOError: such a reply is never taken for "nothing
// missing". A reply that names its ranges in descending order, or names one
// range more than once, is valid: each range is sent once, ascending; for a
// repeated offset its last mention's length must match.
//
// Lifetime. The write pipeline creates a writer with CreatePtr and calls
// WriteToRemoteFile exactly once; after that it never touches it again.
// The writer calls its completion exactly once, with the outcome and the
// number of data bytes planned for the second Write, and deletes itself
// right after. Every terminal path (the file's sticky error set by another
// block, a failure, nothing missing, success, the accessor going away) ends
// that way.
//
// The writer holds the accessor's event driver and transport. So that it is
// never the last holder of either (the driver would then be destroyed on
// its own worker), the accessor counts its writers in a LiveWriters set and
// waits, before it releases them, until every writer has been deleted. A
// writer whose LiveWriters set is cancelled stops at its next step with
// kCancelled instead of going on or re-sending.
//
// Threads. CreatePtr runs on the caller's (session) thread; the cutting and
// hashing on the compute pool, which touches only the range computer and
// then posts the next step; everything else runs on the accessor's
// event-driver worker, one step at a time, so the writer needs no lock of
// its own. The writer counts as chunking from its creation until its
// hashes are back on the worker. Deleting a writer (always on the worker)
// mutes its callbacks and waits for one still running on the pool. It reads the
// file's sticky error (the handle's write state, under its lock) and
// changes nothing in the handle: the completion does.

#ifndef PLUGINS_SBT_DEDUP_RANGE_WRITER_H_
#define PLUGINS_SBT_DEDUP_RANGE_WRITER_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "bridge/snap_fs/dedup_range_util.h"
#include "open_util/base/zero_copy_buffer.h"
#include "open_util/thread/callback_muter.h"
#include "open_util/thread/event_driver.h"
#include "plugins/base/error.h"
#include "plugins/sbt/bridge_file_handle.h"
#include "plugins/sbt/retrying_stub.h"
#include "plugins/sbt/stub_interface.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// The check of a first Write's reply against the block it carried:
// `ranges` are the block's ranges in ascending offset order and buffers[j]
// the bytes of ranges.range_vec(j). On success appends to *missing_ranges a
// copy of each range the reply names (has_data set; ascending, each once)
// and their bytes to *data; when nothing is missing both stay as they were.
// A malformed reply (see above) is kIOError "Malformed missing-range reply
// for the block at offset <block_offset>: <what>", and *missing_ranges and
// *data may then hold some of the ranges. Pure; callable from any thread.
Error MatchMissingRanges(int64_t block_offset,
                         const StubInterface::WriteResult& reply,
                         const bridge::snap_fs::DedupRange& ranges,
                         const std::vector<ZeroCopyBuffer::PtrConst>& buffers,
                         bridge::snap_fs::DedupRange* missing_ranges,
                         ZeroCopyBuffer* data);

class DedupRangeWriter {
 public:
  // Completion: the block's outcome and the data bytes of the missing
  // ranges (those planned for the second Write; 0 when none was built).
  using DoneCb = std::function<void(Error, int32_t)>;
  using WriteArg = StubInterface::WriteArg;
  using WriteResult = StubInterface::WriteResult;

  // The live writers of one owner (a storage accessor). The owner holds it
  // for its whole life; each writer holds it from CreatePtr until it has
  // released everything else it held. Thread-safe.
  class LiveWriters {
   public:
    LiveWriters() = default;
    LiveWriters(const LiveWriters&) = delete;
    LiveWriters& operator=(const LiveWriters&) = delete;

    // Writers created and not yet deleted.
    int64_t count() const;
    // From now on writers stop at their next step with kCancelled.
    void Cancel();
    bool cancelled() const;
    // Returns true once count() is 0, false when writers are still alive
    // after `wait_msecs` (negative counts as 0, more than
    // kMaxStorageCallWaitMsecs as that). Must not be called on the
    // event-driver worker the writers run on (they could never finish).
    bool WaitForNone(int64_t wait_msecs) const;

   private:
    friend class DedupRangeWriter;
    void Add();
    void Remove();

    mutable std::mutex mu_;
    mutable std::condition_variable none_left_;
    int64_t count_ = 0;
    bool cancelled_ = false;
  };

  // The chunking parameters for the file: the lookup reply's
  // dedup_algo_params (the message's defaults where it leaves a value
  // out) checked by DedupRangeUtil::ParamsFromServiceChunkSizes. kInvalid
  // when the service's sizes cannot be used; the file must then be written
  // with plain Writes. `*params` is filled only on success.
  static Error ParamsForFile(const BridgeFileHandle& file_handle,
                             bridge::snap_fs::DedupRangeUtil::Params* params);

  // Allocates a writer for the block `zcbuf` (shared with the file's write
  // buffer, not copied) at `file_offset` of `file_handle`. The writer runs
  // its work on `ed` and sends through `stub_interface`. It increments
  // *outstanding_chunking_counter atomically now and decrements it as soon
  // as its hashes are ready (or when it ends before that). Each of its
  // Writes is re-sent as `resends` says (refused_resends times at most
  // after the pause; the send deadline is not used). `live_writers` (may be
  // null) counts it until it is deleted. The caller calls WriteToRemoteFile
  // on the result exactly once.
  static DedupRangeWriter* CreatePtr(
      BridgeFileHandle::PtrConst file_handle, ZeroCopyBuffer::Ptr zcbuf,
      int64_t file_offset, thread::EventDriver::Ptr ed,
      StubInterface::Ptr stub_interface,
      std::shared_ptr<int32_t> outstanding_chunking_counter,
      const ResendPolicy& resends,
      std::shared_ptr<LiveWriters> live_writers = nullptr);

  // Runs the protocol (see the file comment); call it on the writer's event
  // driver. `done_cb` is called exactly once, then the writer deletes
  // itself.
  void WriteToRemoteFile(DoneCb done_cb);

  DedupRangeWriter(const DedupRangeWriter&) = delete;
  DedupRangeWriter& operator=(const DedupRangeWriter&) = delete;

 private:
  // Keeps the writer counted in its LiveWriters set until it is destroyed,
  // which, as the first member, happens after every other member is gone.
  class LiveToken {
   public:
    explicit LiveToken(std::shared_ptr<LiveWriters> live_writers);
    ~LiveToken();
    LiveToken(const LiveToken&) = delete;
    LiveToken& operator=(const LiveToken&) = delete;
    bool cancelled() const {
      return live_writers_ != nullptr && live_writers_->cancelled();
    }

   private:
    std::shared_ptr<LiveWriters> live_writers_;
  };

  DedupRangeWriter(BridgeFileHandle::PtrConst file_handle,
                   ZeroCopyBuffer::Ptr zcbuf, int64_t file_offset,
                   thread::EventDriver::Ptr ed,
                   StubInterface::Ptr stub_interface,
                   std::shared_ptr<int32_t> outstanding_chunking_counter,
                   const ResendPolicy& resends,
                   std::shared_ptr<LiveWriters> live_writers);

  // Mutes the writer's callbacks, waits for any running elsewhere, stops
  // counting as chunking if it still did, releases the members.
  ~DedupRangeWriter();

  // The ranges are ready: stop counting as chunking, send the hash list.
  void OnRangesReady(DoneCb done_cb);

  // The failure of a block whose `what` the system had no memory for:
  // kUnknownError "no memory for <what> at offset <file_offset_>".
  Error NoMemoryFor(const char* what) const;

  // The first Write: the block's ranges with their digests, no data.
  void SendDedupRangeSHA1s(std::shared_ptr<const WriteArg> write_arg,
                           DoneCb done_cb);

  // Matches the reply's missing ranges with the block's ranges and sends
  // their data, or ends the writer.
  void ProcessMissingRanges(std::shared_ptr<WriteResult> write_result,
                            DoneCb done_cb);

  // The second Write: the missing ranges and their bytes.
  void SendDataForMissingRanges(std::shared_ptr<const WriteArg> write_arg,
                                ZeroCopyBuffer::PtrConst zcbuf, DoneCb done_cb);

  // The hooks of the writer's Writes: they stop once the file failed or
  // the owner is going away (the handler then ends the writer).
  RetryingStub::WriteHooks WriteStopHooks();

  // Ends the writer when the file already failed or the owner is going
  // away: calls done_cb with that error and deletes the writer. Returns
  // false (and does nothing) otherwise. `offset` labels the trace line.
  bool MaybeAbort(const DoneCb& done_cb, int64_t offset);

  // Calls done_cb and deletes the writer.
  void Finish(const DoneCb& done_cb, const Error& error);

  // First member: destroyed last (see LiveToken).
  LiveToken live_token_;
  const BridgeFileHandle::PtrConst file_handle_;
  ZeroCopyBuffer::Ptr zcbuf_;
  const int64_t file_offset_;
  thread::EventDriver::Ptr ed_;
  StubInterface::Ptr stub_interface_;
  std::shared_ptr<int32_t> outstanding_chunking_counter_;
  // Still counted in *outstanding_chunking_counter_.
  bool counted_as_chunking_ = true;
  std::shared_ptr<bridge::snap_fs::DedupRangeUtil> dedup_range_util_;
  // The writer's Writes and their re-sends, each under the policy the
  // writer is made with; muted when the writer goes.
  RetryingStub writes_;
  thread::CallbackMuter callback_muter_;
  // Data bytes of the missing ranges planned for the second Write.
  int32_t transferred_bytes_ = 0;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_DEDUP_RANGE_WRITER_H_
