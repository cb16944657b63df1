// DedupRangeUtil turns one buffer of file data into the range list of a
// deduplicated Write: it cuts the buffer into chunks (regions), computes the
// SHA-1 digest of every chunk on an executor (several chunks side by side
// with the multi-buffer SHA-1, in as many parallel task chains as the
// executor runs), and delivers a DedupRange with
// one RangeInfo per chunk plus, for every chunk, a zero-copy buffer sharing
// its bytes. No byte of the buffer is copied.
//
// A buffer is cut in the first of these ways that applies:
//   1. empty: no range at all;
//   2. all bytes zero: one zero range, no digest, no data buffer;
//   3. shorter than min_dedup_chunk_size: pieces cut at multiples of
//      non_dedup_chunk_size in file offsets, marked not deduplicated;
//   4. fixed-size chunking (flag use_fixed_dedup_chunking, the default):
//      chunks of exactly max_dedup_chunk_size, the last one shorter;
//   5. content-defined chunking: cut points from misc::DeduplicationMarker,
//      bounded by the minimum and maximum chunk sizes; a remainder after the
//      last chunk becomes a tail range, not deduplicated when shorter than
//      the minimum.
//
// Optional extension buffers (the bytes before and after the buffer in the
// file) give content-defined cutting its context at the buffer's edges: a
// range never covers extension bytes, but its chunk may begin in the left
// extension (or end in the right one), and chunk_offset / range_len then
// say which part of the chunk the range is.
//
// One object serves one buffer: construct, CreateDedupRange once, read the
// result in the callback, release. Created and held through a shared
// pointer; the buffers must not change while it works.

#ifndef BRIDGE_SNAP_FS_DEDUP_RANGE_UTIL_H_
#define BRIDGE_SNAP_FS_DEDUP_RANGE_UTIL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "bridge/snap_fs/dedup_range.pb.h"
#include "gflags/gflags.h"
#include "open_util/base/zero_copy_buffer.h"
#include "open_util/thread/callback_muter.h"
#include "open_util/thread/closure_runner.h"
#include "plugins/base/error.h"
#include "util/misc/deduplication_marker.h"

DECLARE_bool(use_fixed_dedup_chunking);

namespace talvenor {
namespace bridge {
namespace snap_fs {

class DedupRangeUtil {
 public:
  using Ptr = std::shared_ptr<DedupRangeUtil>;

  // The chunk sizes, in bytes. The defaults are what a storage service
  // announces when it names none.
  struct Params {
    // Smallest content-defined chunk: shorter buffers are not deduplicated,
    // shorter tails are marked not deduplicated, and the marker search
    // skips this many bytes after each cut point.
    int32_t min_dedup_chunk_size = 8192;
    // Size of fixed chunks; largest content-defined chunk.
    int32_t max_dedup_chunk_size = 24576;
    // Average distance of content-defined cut points (rounded to a power of
    // two by the marker search).
    int32_t avg_dedup_chunk_size = 16384;
    // Spacing, in file offsets, of the cuts in a buffer shorter than the
    // minimum.
    int32_t non_dedup_chunk_size = 16384;
  };

  // Most hashing task chains, and marker search tasks, of one buffer. The
  // number used is the executor's concurrency, within [1, this].
  static constexpr int kMaxComputeTasks = 16;
  // Regions hashed side by side by one task (the widest multi-buffer
  // build); fewer on processors whose builds are narrower
  // (Sha1StreamsSideBySide). Batches are taken in order of region length,
  // so that the regions of a batch have close lengths and the lanes stay
  // side by side.
  static constexpr int32_t kRegionsPerBatch = 16;
  // Smallest share of a buffer that one marker search task scans.
  static constexpr int64_t kMinMarkerTaskBytes = 256 << 10;

  // The number of hashing chains (and most marker tasks) for `cr`.
  static int NumComputeTasks(const thread::ClosureRunner& cr);

  // Whether `params` can be used: every size above 0, the minimum not above
  // the maximum, and the minimum at least the fingerprint window (64 bytes).
  // kInvalid with a text naming the fault otherwise. A set that fails here
  // must not be used for deduplicated writes: the caller writes plainly.
  static plugins::Error ValidateParams(const Params& params);

  // The Params for the chunk sizes a storage service announced: the
  // minimum and maximum as given, the average (min + max) / 2 and the
  // non-deduplicated spacing 16384. Sizes outside 32 bits, or whose 32-bit
  // sum overflows, and every set that ValidateParams refuses give kInvalid
  // and leave *params unchanged.
  static plugins::Error ParamsFromServiceChunkSizes(int64_t min_chunk_size,
                                                    int64_t max_chunk_size,
                                                    Params* params);

  // `zcbuf` is the buffer to cut; the extensions (null for none) are the
  // bytes that precede and follow it in the file; `zcbuf_source_offset` is
  // the file offset of its first byte. `cr` runs the marker search and the
  // hashing. With `can_skip_tail` a content-defined tail is left out of the
  // result and reported by bytes_skipped(). `params` should pass
  // ValidateParams; a set that does not is replaced by the defaults (with an
  // error logged), so that a bad set can neither crash nor hang a writer.
  DedupRangeUtil(ZeroCopyBuffer::PtrConst zcbuf,
                 ZeroCopyBuffer::PtrConst left_extension_zcbuf,
                 ZeroCopyBuffer::PtrConst right_extension_zcbuf,
                 int64_t zcbuf_source_offset,
                 std::shared_ptr<thread::ClosureRunner> cr, bool can_skip_tail,
                 const Params& params);

  // Cancels work in progress: tasks still queued then do nothing and the
  // callback is not called. Waits for a task of this object running on
  // another thread to finish.
  ~DedupRangeUtil();

  DedupRangeUtil(const DedupRangeUtil&) = delete;
  DedupRangeUtil& operator=(const DedupRangeUtil&) = delete;

  // Cuts and hashes, then calls `done_cb` exactly once, when dedup_range()
  // and zcbuf_vec() are complete. For an empty, all-zero or short buffer it
  // runs on the calling thread before this returns; otherwise later, on one
  // of cr's threads. The callback may release this object. Call once.
  void CreateDedupRange(std::function<void()> done_cb);

  // The ranges, in ascending file offset order, covering the buffer exactly
  // once (without the tail when it was skipped).
  const std::shared_ptr<DedupRange>& dedup_range() const {
    return dedup_range_;
  }
  // Entry i shares the bytes of the chunk of range i; an all-zero buffer's
  // range has no entry.
  const std::shared_ptr<std::vector<ZeroCopyBuffer::PtrConst>>& zcbuf_vec()
      const {
    return zcbuf_vec_;
  }
  // The tail length left to the caller (non-zero only with can_skip_tail).
  int64_t bytes_skipped() const { return bytes_skipped_; }

  // The length of a range: range_len when present, else chunk_len.
  static int64_t Length(const RangeInfo& range);

  // The content-defined regions for the marker offsets `markers` (ascending;
  // a marker is the last byte of a chunk), as (offset, length) pairs in the
  // coordinates of the extended buffer, whose first `left_extension_bytes`
  // bytes are the left extension and whose buffer proper ends at `end`.
  // Stretches without a usable marker are cut into maximum-size regions;
  // *tail_bytes receives the length of the remainder after the last region
  // (0 when none). The buffer must be at least min_dedup_chunk_size long.
  static void CutRegionsAtMarkers(const std::vector<int64_t>& markers,
                                  int64_t left_extension_bytes, int64_t end,
                                  const Params& params,
                                  std::vector<std::pair<int64_t, int64_t>>* regions,
                                  int64_t* tail_bytes);

  // Clips `range` to the window [offset, offset + size). When they overlap
  // (touching is no overlap) a copy of the range is appended to
  // `dedup_range`, narrowed to the overlap (offset, chunk_offset and
  // range_len adjusted) when the overlap is shorter than the range. Returns
  // (overlap start - range start, overlap length), or (0, 0).
  static std::pair<int64_t, int64_t> IntersectAndAppend(
      const RangeInfo& range, int64_t offset, int64_t size,
      DedupRange* dedup_range);

  // Clips a range list to the window [offset, offset + size). `zcbuf`
  // holds the data of the list's ranges that have has_data, one after the
  // other. Returns the clipped list, the part of `zcbuf` that belongs to it,
  // and the (file offset, length) pieces of clipped non-deduplicated ranges
  // without data, which were dropped from the list. A list wholly inside the
  // window comes back unchanged with `zcbuf`; a list that does not overlap
  // it gives three nulls.
  using IntersectResult =
      std::tuple<std::shared_ptr<DedupRange>, ZeroCopyBuffer::PtrConst,
                 std::shared_ptr<std::vector<std::pair<int64_t, int64_t>>>>;
  static IntersectResult Intersect(const DedupRange& dedup_range,
                                   const ZeroCopyBuffer::PtrConst& zcbuf,
                                   int64_t offset, int64_t size);

 private:
  // The pieces of a buffer shorter than the minimum chunk size.
  void CreateNonDedupRanges();
  // Fixed-size regions of the buffer, then hashing.
  void CreateFixedRegions();
  // Starts the marker search; its result continues in CutAtMarkers.
  void StartContentDefinedRegions();
  void CutAtMarkers(const std::vector<int64_t>& markers);
  // Allocates one range per region and starts the hashing chains.
  void CreateDedupChunks();
  // Claims the next batch of regions and returns its task (wrapped by the
  // muter); empty when every region has been claimed.
  thread::ClosureRunner::Closure CreateNextSha1ComputeTask();
  // Hashes the regions hash_order_[index, index + count) into their ranges.
  void Sha1ComputeTask(int64_t index, int64_t count);
  // Adds the tail as a range unless it is left to the caller.
  void ProcessSkipTail();
  // Moves the callback out and calls it; the object may be gone after.
  void Finish();

  const ZeroCopyBuffer::PtrConst zcbuf_;
  // Left extension + buffer + right extension, sharing their storage; all
  // region and marker offsets are offsets in it. The buffer itself when
  // there is no extension.
  ZeroCopyBuffer::PtrConst extended_zcbuf_;
  // The regions as (offset, length) in extended_zcbuf_, ascending.
  std::vector<std::pair<int64_t, int64_t>> dedup_region_vec_;
  // Offset of the buffer's first byte in extended_zcbuf_.
  int64_t left_extension_bytes_ = 0;
  // Hashing chains still running.
  std::atomic<int32_t> num_sha1_compute_tasks_{0};
  // Index of the next region no task has claimed yet.
  std::atomic<int64_t> next_dedup_region_vec_index_{0};
  const int64_t zcbuf_source_offset_;
  int64_t total_num_chunks_ = 0;
  // Indexes into dedup_region_vec_ by ascending length (in offset order
  // among equal lengths): the order in which batches are claimed. Set
  // before the first hashing task is made.
  std::vector<int64_t> hash_order_;
  // Length of the tail after the last region.
  int64_t bytes_skipped_ = 0;
  const std::shared_ptr<thread::ClosureRunner> compute_cr_;
  std::function<void()> done_cb_;
  std::shared_ptr<std::vector<ZeroCopyBuffer::PtrConst>> zcbuf_vec_;
  const bool can_skip_tail_;
  const Params params_;
  std::shared_ptr<DedupRange> dedup_range_;
  // Wraps every task and callback the object posts.
  thread::CallbackMuter callback_muter_;
  std::shared_ptr<misc::DeduplicationMarker> dedup_marker_;
};

}  // namespace snap_fs
}  // namespace bridge
}  // namespace talvenor

#endif  // BRIDGE_SNAP_FS_DEDUP_RANGE_UTIL_H_
