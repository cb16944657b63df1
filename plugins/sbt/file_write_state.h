// FileWriteState: what the write pipeline (FileWriter) keeps of a file
// opened for writing: the caller's bytes not yet cut into blocks, where the
// next block starts, the block writes in flight, the first failure of one,
// the transfer counters, and the file's first byte once it is known. It
// lives in the file's BridgeFileHandle, which lets only FileWriter change
// it; everyone else reads it as const.
//
// Threads. The session's thread (one call at a time per file) buffers,
// cuts blocks, takes write slots and declares the first byte. Block
// completions run on the accessor's event-driver worker: they store a
// failure, add to the sent counters and give their slot back. The sticky
// error is guarded by a lock; the sent counters, the count of finished
// block writes and the first byte are atomic: these may be read from any
// thread. The rest belongs to the session's thread.

#ifndef PLUGINS_SBT_FILE_WRITE_STATE_H_
#define PLUGINS_SBT_FILE_WRITE_STATE_H_

#include <atomic>
#include <cstdint>

#include "absl/base/thread_annotations.h"
#include "open_util/base/zero_copy_buffer.h"
#include "open_util/thread/spin_lock.h"
#include "plugins/base/error.h"
#include "plugins/sbt/call_slots.h"

namespace talvenor {
namespace plugins {
namespace sbt {

class FileWriteState {
 public:
  // A file with `max_pending_writes` write slots; a count below 1 gives 1
  // (a file without a slot would block its first block write forever).
  // Offset 0, nothing buffered, no error, counters 0.
  explicit FileWriteState(int32_t max_pending_writes);

  FileWriteState(const FileWriteState&) = delete;
  FileWriteState& operator=(const FileWriteState&) = delete;

  // ---- Session thread ----------------------------------------------------

  // Keeps `bytes` (shared, not copied) after those already buffered. Bytes
  // that continue the last buffered ones in the same memory block join
  // their piece, so that small blocks packed side by side (BlockCopier) are
  // held, cut and sent as a few large pieces, not as one piece each. The
  // first byte of the first bytes appended becomes first_byte(). Returns
  // false, keeping nothing, when that byte differs from the one declared
  // (DeclareFirstByte).
  bool Append(const ZeroCopyBuffer& bytes);

  // Declares `byte` as the file's first byte before anything is appended,
  // for a file whose first byte is known before its bytes are (every
  // catalog record begins with the same one). False, changing nothing, once
  // bytes were appended.
  bool DeclareFirstByte(unsigned char byte);

  // Bytes accepted and not yet cut into blocks.
  int64_t buffered_bytes() const { return buffer_.size(); }

  // Cuts the first `size` buffered bytes (1 to buffered_bytes()) as the
  // next block and returns them; *file_offset receives the file offset
  // they go to. The offset and the logical count move past them.
  ZeroCopyBuffer::Ptr CutBlock(int64_t size, int64_t* file_offset);

  // Takes a write slot before a block write starts; blocks while every
  // slot is in use, at most `wait_msecs`. False, with no slot taken, when
  // none came free in time: the block writes in flight have outlasted
  // what their settings allow.
  bool TakeSlot(int64_t wait_msecs);

  // Returns true once no block write is in flight (every slot is free
  // again), false when some still were after `wait_msecs`.
  bool WaitForBlockWrites(int64_t wait_msecs);

  // File offset of the next block.
  int64_t offset() const { return offset_; }

  // Bytes cut into blocks.
  int64_t logical_transferred_bytes() const {
    return logical_transferred_bytes_;
  }

  // ---- Block completions (any thread) ------------------------------------

  // Gives back the slot a block write took, when it completes (successfully
  // or not), and counts the block write as finished.
  void ReturnSlot();

  // Counts `bytes` as sent to the service; `plain` when they went as a
  // plain (not deduplicated) write.
  void AddSent(int64_t bytes, bool plain);

  // Stores the failure `error` as the sticky error unless one is stored:
  // the first failure is the one the file reports.
  void KeepFirstError(const Error& error) ABSL_LOCKS_EXCLUDED(sl_);

  // ---- Anyone ------------------------------------------------------------

  // The first failure of a block write; kNoError (type and empty text both
  // set) while none failed. Never reset.
  Error StickyError() const ABSL_LOCKS_EXCLUDED(sl_);

  // The write slots the file was opened with; what a flush waits for.
  int32_t max_pending_writes() const { return max_pending_writes_; }

  // Slots not taken by a block write in flight.
  int free_slots() const { return slots_.free_slots(); }

  // Threads waiting for a slot, for tests and debugging.
  int slot_waiters() const { return slots_.waiters(); }

  // The file's first byte (0 to 255), declared or appended first; -1 while
  // neither happened.
  int first_byte() const { return first_byte_.load(std::memory_order_acquire); }

  // Block writes that have finished (their slot given back), successfully
  // or not. Only ever grows.
  int64_t finished_block_writes() const {
    return finished_block_writes_.load(std::memory_order_relaxed);
  }

  // Bytes that travelled to the service.
  int64_t physical_transferred_bytes() const {
    return physical_transferred_bytes_.load();
  }

  // The part of physical_transferred_bytes() sent as plain writes.
  int64_t non_chunked_transferred_bytes() const {
    return non_chunked_transferred_bytes_.load();
  }

 private:
  // Session thread.
  ZeroCopyBuffer buffer_;
  int64_t offset_ = 0;
  int64_t logical_transferred_bytes_ = 0;
  // Bytes were appended: first_byte_ is final.
  bool appended_ = false;

  // Written by the session's thread, read by any.
  std::atomic<int> first_byte_{-1};

  // The block writes in flight, at most max_pending_writes_.
  const int32_t max_pending_writes_;
  CallSlots slots_;

  mutable thread::SpinLock sl_;
  Error error_ ABSL_GUARDED_BY(sl_);

  std::atomic<int64_t> physical_transferred_bytes_{0};
  std::atomic<int64_t> non_chunked_transferred_bytes_{0};
  std::atomic<int64_t> finished_block_writes_{0};
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_FILE_WRITE_STATE_H_
