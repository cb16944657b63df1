// The bookkeeping of the storage accessor's read pipeline: which Read
// calls are sent ahead of the reader, how many bytes each must bring back,
// and how their answers, arriving in any order, are handed out in file
// order. Sizes and offsets are 64-bit throughout.

#ifndef PLUGINS_SBT_READ_AHEAD_H_
#define PLUGINS_SBT_READ_AHEAD_H_

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "open_util/base/zero_copy_buffer.h"
#include "plugins/base/error.h"
#include "plugins/sbt/storage_options.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// Largest Read call and largest number of Read calls in flight that the
// window accepts; the flags' own checks use the same ranges.
constexpr int64_t kMaxReadSizeBytes = int64_t{32} << 20;
constexpr int64_t kMaxPendingReads = 256;

// Largest file size the read pipeline works with. A size the service
// reports above it is refused, so that no offset computation can overflow.
constexpr uint64_t kMaxReadableFileSize = uint64_t{1} << 62;

// The sizes of the read pipeline, taken once per read.
struct ReadPipelineSettings {
  // `count` of every Read call.
  int64_t read_size_bytes = 0;
  // Read calls in flight at most.
  int32_t max_pending_reads = 0;
};

// Checks a pair of sizes: kInvalid with a text naming the flag unless
// 1 <= read_size_bytes <= kMaxReadSizeBytes and 1 <= max_pending_reads <=
// kMaxPendingReads.
Error CheckReadPipelineSettings(int64_t read_size_bytes,
                                int64_t max_pending_reads);

// Takes the read size and the pending reads of `options`, checks them and
// fills *settings. The flags they come from carry the same checks where
// they are set; this catches values assigned around them. *settings is
// untouched on failure.
Error LoadReadPipelineSettings(const StorageOptions& options,
                               ReadPipelineSettings* settings);

// The read pipeline's window over one open file: Read calls of
// `read_size_bytes` each, kept in flight ahead of the reader (at most
// `max_pending_reads` of them), whose answers are handed out in file order
// as soon as the next one in order has come, while the later ones are
// still on their way.
//
// The window starts at a file position and covers consecutive ranges of
// `read_size_bytes` from there. Every answer must hold exactly the bytes
// the file has in its range: min(read_size_bytes, file_size - offset), 0
// for a range at or past the end. An answer that is shorter or longer
// fails its range with kIOError, so a reader never receives a block with a
// hole or with bytes from the wrong place. When the window's position is
// at the end of the file, one call at that position is still made (it
// must answer no bytes), so that the end is confirmed by the service.
//
// One reader thread calls NextCalls, TakeNext and Reset; Complete runs on
// any thread. Thread-safe.
class ReadWindow {
 public:
  // One Read call to send: the range at `offset`, `read_size_bytes` long.
  // `generation` ties its answer to the window as it was when planned.
  struct Call {
    int64_t offset = 0;
    int64_t read_size_bytes = 0;
    uint64_t generation = 0;
  };

  // A window over a file of `file_size` bytes (at most
  // kMaxReadableFileSize) that hands out bytes from `position` (>= 0).
  ReadWindow(uint64_t file_size, int64_t position);

  ReadWindow(const ReadWindow&) = delete;
  ReadWindow& operator=(const ReadWindow&) = delete;

  // The calls to send now, in file order, each recorded as in flight: the
  // ranges after the last one planned, while the window holds fewer than
  // `settings.max_pending_reads` ranges (in flight or answered and not yet
  // taken) and fewer than that many calls are on their way, never past the
  // end of the file; and, when `confirm_end` is set (a reader waits) and
  // the window is empty at the end of the file, the one call at the end.
  // `settings` must have passed CheckReadPipelineSettings. The read size is
  // the one of the window's first plan after its start or Reset.
  std::vector<Call> NextCalls(const ReadPipelineSettings& settings,
                              bool confirm_end);

  // Records the answer of `call`: `error` when it failed, otherwise `data`
  // (null counts as empty). Answers of calls planned before the last Reset
  // are dropped.
  void Complete(const Call& call, const Error& error,
                ZeroCopyBuffer::PtrConst data);

  // Whether a range is planned at the window's position. After NextCalls
  // with `confirm_end` it is, unless every place of the window is held by
  // calls of earlier generations still on their way.
  bool NextPlanned() const;

  // Waits at most `wait_msecs` (at most kMaxStorageCallWaitMsecs) for what
  // the reader needs next: the answer of the range at the window's
  // position when one is planned there; otherwise for fewer than
  // `settings.max_pending_reads` calls to be on their way, which leaves
  // room to plan it. Returns false when that did not happen in time.
  bool WaitForNext(const ReadPipelineSettings& settings, int64_t wait_msecs);

  // Waits for the answer of the range at the window's position, which must
  // have been planned. On success appends its bytes to `out` (none at the
  // end of the file), moves the position past them and frees the range's
  // place in the window. On failure returns the range's error and changes
  // nothing: the reader then Resets.
  Error TakeNext(ZeroCopyBuffer* out);

  // Forgets every range and starts again at `position`. Calls still on
  // their way keep counting as in flight until their answers come, which
  // are then dropped.
  void Reset(int64_t position);

  // File offset of the next byte TakeNext hands out.
  int64_t position() const;
  // The window's position is at or past the end of the file.
  bool AtEnd() const;
  // Calls on their way, from every generation.
  int32_t calls_in_flight() const;

 private:
  struct Range {
    bool answered = false;
    Error error;
    ZeroCopyBuffer::PtrConst data;
  };

  const int64_t file_size_;
  mutable std::mutex mu_;
  std::condition_variable answered_;
  uint64_t generation_ = 0;
  int64_t position_;
  // Offset of the next range to plan; 0 read size: nothing planned since
  // the start or the last Reset.
  int64_t next_offset_;
  int64_t read_size_bytes_ = 0;
  int32_t calls_in_flight_ = 0;
  // Planned ranges of this generation by offset, from position_ on.
  std::map<int64_t, Range> ranges_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_READ_AHEAD_H_
