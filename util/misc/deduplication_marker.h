// DeduplicationMarker: finds the content-defined cut points of one buffer.
// It slides a SlidingFingerprint over the buffer's bytes, in place and piece
// by piece, and collects every offset whose fingerprint matches the marker
// pattern; a marker at offset m means byte m is the last byte of a chunk.
// The scan runs as one or more tasks on an executor; the sorted list of all
// marker offsets is handed to a callback once.
//
// With the flag deduplication_marker_allow_skipping_data (the default), the
// scan jumps min_dedup_chunk_size bytes ahead after each marker and starts a
// fresh fingerprint there, so markers of one task lie at least that far
// apart and the skipped bytes are never read.
//
// Where the skipping applies is a construction setting. Per task (the
// default), each task skips on its own, so the result depends on how the
// buffer is split. Over the whole buffer, the result is the one of a single
// task, however many tasks scan the buffer, so the scan can be spread over
// an executor's threads without changing a single cut point: each task
// skips from its own start, and joining the lists rescans, at a task
// boundary, only the bytes a single scan would have looked at and the task
// skipped, until the two are in step again. The fingerprint at an offset
// depends only on the 64 bytes ending there, which is what makes the two
// orders of work agree. Where the split cannot change the result (over the
// whole buffer, or without skipping), each task further splits its share
// into a few segments that one loop scans side by side, joined like tasks:
// each fingerprint step waits for the one before, so independent segments
// keep the processor's units busy where one alone would leave them idle.
//
// One object serves one buffer: construct, Start once, receive the result.
// Destroying the object before the result arrived cancels it: tasks still
// queued do nothing and the callback is not called.

#ifndef UTIL_MISC_DEDUPLICATION_MARKER_H_
#define UTIL_MISC_DEDUPLICATION_MARKER_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "gflags/gflags.h"
#include "open_util/base/zero_copy_buffer.h"
#include "open_util/thread/callback_muter.h"
#include "open_util/thread/closure_runner.h"
#include "util/base/sliding_fingerprint.h"

DECLARE_bool(deduplication_marker_allow_skipping_data);

namespace talvenor {
namespace misc {

class DeduplicationMarker {
 public:
  using Ptr = std::shared_ptr<DeduplicationMarker>;
  using DoneCallback =
      std::function<void(std::shared_ptr<std::vector<int64_t>>)>;

  // Where the skipping after a marker applies (see the file comment).
  enum class SkipScope { kPerTask, kWholeBuffer };

  // `compute_cr` runs the tasks; the buffer is split into at most
  // `max_tasks` (>= 1) tasks of equal size. `mod_num` is the average
  // distance between markers on random data; it is rounded to a power of
  // two (RoundModulus). `min_dedup_chunk_size` is the distance skipped
  // after a marker (a value below 1 counts as 1); `skip_scope` says where
  // that skipping applies.
  DeduplicationMarker(std::shared_ptr<thread::ClosureRunner> compute_cr,
                      int max_tasks, int mod_num, int min_dedup_chunk_size,
                      SkipScope skip_scope = SkipScope::kPerTask);

  // Cancels a scan in progress (see the file comment) and waits for any of
  // its tasks running on another thread to finish.
  ~DeduplicationMarker();

  DeduplicationMarker(const DeduplicationMarker&) = delete;
  DeduplicationMarker& operator=(const DeduplicationMarker&) = delete;

  // Posts the scan of `zcbuf` (which must not change until the result is
  // delivered) and returns at once. `done_cb` is called once, on one of
  // compute_cr's threads, with the marker offsets in ascending order; for
  // an empty buffer with an empty list. Call once per object.
  void Start(ZeroCopyBuffer::PtrConst zcbuf, DoneCallback done_cb);

  // The marker modulus for `mod_num`: the nearer of the two powers of two
  // around it (a tie goes up); 0 for 0 or less, 1 for 1.
  static int64_t RoundModulus(int64_t mod_num);

  int64_t mod_num() const { return mod_num_; }

 private:
  // One segment's scan, run as a lane of SlidingFingerprint::ScanLanes.
  struct Lane {
    // Starts a fresh window primed just before `from`, reporting from it.
    void Restart(int64_t from);
    // Whether bytes are left to scan.
    bool Active() const {
      return markers != nullptr && pos < end && report_from < end;
    }

    // The next byte to slide in, and the segment's end.
    int64_t pos = 0;
    int64_t end = 0;
    // The first offset that may be reported.
    int64_t report_from = 0;
    // The window's first byte: what leaves before it is zero.
    int64_t window_from = 0;
    uint32_t fp = 0;
    // The segment's marker list; null for a lane without a segment.
    std::vector<int64_t>* markers = nullptr;
    // Cursors at the entering and at the leaving bytes.
    ZeroCopyBuffer::Accessor::Ptr in_ac;
    ZeroCopyBuffer::Accessor::Ptr out_ac;
  };

  // The body of one task: scans the `num_segments` (at most
  // SlidingFingerprint::kLanes) segments from `first_segment` side by side,
  // each into its own list, each as if alone; `ac` is the task's own
  // cursor.
  void ComputeMarkers(int64_t first_segment, int64_t num_segments,
                      ZeroCopyBuffer::Accessor::Ptr ac);

  // Slides `fp` from *pos up to `end` and returns the first marker at or
  // after `report_from`, or -1 (with *pos at `end`).
  int64_t NextMarker(ZeroCopyBuffer::Accessor* ac, SlidingFingerprint* fp,
                     int64_t* pos, int64_t end, int64_t report_from) const;
  // The first marker in [from, to) with a fresh window primed before
  // `from`, or -1.
  int64_t FirstMarkerIn(ZeroCopyBuffer::Accessor* ac, int64_t from,
                        int64_t to) const;
  // The markers a single scan skipping over the whole buffer reports, from
  // the segments' own lists (each skipping from its own start): a
  // segment's list is taken over from the first marker where the scan and
  // the segment are in step, and only the bytes the segment skipped and the
  // scan would not are scanned again (at most min_dedup_chunk_size per
  // segment boundary).
  void JoinAsOneScan(ZeroCopyBuffer::Accessor* ac,
                     std::vector<int64_t>* result) const;
  // Distance skipped after a marker; a value below 1 would never move on.
  int64_t SkipBytes() const { return std::max(min_dedup_chunk_size_, 1); }

  // Wraps every task posted.
  thread::CallbackMuter callback_muter_;
  std::shared_ptr<thread::ClosureRunner> compute_cr_;
  const int max_tasks_;
  int64_t mod_num_;
  const int min_dedup_chunk_size_;
  const SkipScope skip_scope_;
  // Bytes per segment (the last may have fewer); set by Start. A task
  // scans up to SlidingFingerprint::kLanes consecutive segments.
  int64_t segment_size_ = 0;
  // The skipping flag, read by Start.
  bool skipping_ = true;
  // The buffer being scanned; null before Start and after the result.
  ZeroCopyBuffer::PtrConst zcbuf_;
  DoneCallback done_cb_;
  // Tasks not yet finished; the one that brings it to 0 delivers.
  std::atomic<int> outstanding_tasks_{0};
  // One marker list per segment.
  std::vector<std::vector<int64_t>> marker_q_vec_;
  bool started_ = false;
};

}  // namespace misc
}  // namespace talvenor

#endif  // UTIL_MISC_DEDUPLICATION_MARKER_H_
