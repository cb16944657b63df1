#include "util/misc/deduplication_marker.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "glog/logging.h"
#include "util/base/sliding_fingerprint.h"

DEFINE_bool(deduplication_marker_allow_skipping_data, true,
            "If true, then if a marker is found, it skips processing data "
            "equivalent to the min dedup chunksize after that.");

namespace talvenor {
namespace misc {

namespace {

// Bytes before a reportable offset that only fill the window, so that the
// fingerprint there depends on the 64 bytes ending at it and not on where
// the scan began.
constexpr int64_t kPrimingBytes = SlidingFingerprint::kWindowSize - 1;

// The smallest segment worth a lane of its own: each segment boundary costs
// a window's priming and, when joined, a short rescan.
constexpr int64_t kMinLaneBytes = 4096;

// What leaves a window before its first byte has: nothing.
constexpr uint8_t kZeros[SlidingFingerprint::kWindowSize] = {};

}  // namespace

void DeduplicationMarker::Lane::Restart(int64_t from) {
  report_from = from;
  window_from = std::max<int64_t>(from - kPrimingBytes, 0);
  pos = window_from;
  fp = 0;
}

DeduplicationMarker::DeduplicationMarker(
    std::shared_ptr<thread::ClosureRunner> compute_cr, int max_tasks,
    int mod_num, int min_dedup_chunk_size, SkipScope skip_scope)
    : compute_cr_(std::move(compute_cr)),
      max_tasks_(std::max(max_tasks, 1)),
      mod_num_(RoundModulus(mod_num)),
      min_dedup_chunk_size_(min_dedup_chunk_size),
      skip_scope_(skip_scope) {
  CHECK(compute_cr_);
}

DeduplicationMarker::~DeduplicationMarker() {
  callback_muter_.MuteCallbacks();
  callback_muter_.WaitForCompletion(__FILE__, __LINE__);
}

int64_t DeduplicationMarker::RoundModulus(int64_t mod_num) {
  if (mod_num <= 0) return 0;
  int64_t p = 1;
  while (p < mod_num) p <<= 1;
  return p - mod_num > mod_num - p / 2 ? p / 2 : p;
}

void DeduplicationMarker::Start(ZeroCopyBuffer::PtrConst zcbuf,
                                DoneCallback done_cb) {
  CHECK(!zcbuf_ && !started_) << "Start called twice";
  CHECK(zcbuf);
  started_ = true;
  zcbuf_ = std::move(zcbuf);
  done_cb_ = std::move(done_cb);
  const int64_t size = zcbuf_->size();

  if (size == 0) {
    // Nothing to scan: deliver the empty list the same way, on the executor.
    thread::ClosureRunner::Closure deliver = [this]() {
      zcbuf_.reset();
      DoneCallback cb = std::move(done_cb_);
      done_cb_ = nullptr;
      cb(std::make_shared<std::vector<int64_t>>());
    };
    callback_muter_.Wrap(&deliver);
    compute_cr_->Add(std::move(deliver));
    return;
  }

  const int64_t task_size =
      std::max<int64_t>((size + max_tasks_ - 1) / max_tasks_, 1);
  skipping_ = FLAGS_deduplication_marker_allow_skipping_data;
  // A task scans its share as up to kLanes segments side by side. Segments
  // are joined like tasks, so this changes no marker unless each task
  // skips on its own.
  const int64_t lanes =
      skipping_ && skip_scope_ == SkipScope::kPerTask
          ? 1
          : std::clamp<int64_t>(task_size / kMinLaneBytes, 1,
                                SlidingFingerprint::kLanes);
  segment_size_ = (task_size + lanes - 1) / lanes;
  const int64_t num_segments = (size + segment_size_ - 1) / segment_size_;
  marker_q_vec_.assign(num_segments, std::vector<int64_t>());
  std::vector<thread::ClosureRunner::Closure> tasks;
  for (int64_t first = 0; first < num_segments; first += lanes) {
    const int64_t count = std::min(lanes, num_segments - first);
    for (int64_t k = first; k < first + count; ++k) {
      marker_q_vec_[k].reserve(16);
    }
    ZeroCopyBuffer::Accessor::Ptr ac = zcbuf_->MakeAccessor();
    thread::ClosureRunner::Closure task = [this, first, count, ac]() {
      ComputeMarkers(first, count, ac);
    };
    callback_muter_.Wrap(&task);
    tasks.push_back(std::move(task));
  }
  // Every task is counted before the first can run and finish.
  outstanding_tasks_.store(static_cast<int>(tasks.size()));
  for (auto& task : tasks) compute_cr_->Add(std::move(task));
}

int64_t DeduplicationMarker::NextMarker(ZeroCopyBuffer::Accessor* ac,
                                        SlidingFingerprint* fp, int64_t* pos,
                                        int64_t end,
                                        int64_t report_from) const {
  while (*pos < end) {
    // The bytes from *pos to the end of their piece, read in place. The
    // seek also covers a rescan that begins in an earlier piece.
    ac->Seek(*pos);
    const ZeroCopyBuffer::Region& region = ac->Peek();
    const int64_t span_end = std::min(*pos + region.second, end);
    const int64_t m = fp->GetNextMarker(
        reinterpret_cast<const uint8_t*>(region.first), span_end, *pos,
        report_from, mod_num_);
    if (m >= 0) return m;
    *pos = span_end;
  }
  return -1;
}

int64_t DeduplicationMarker::FirstMarkerIn(ZeroCopyBuffer::Accessor* ac,
                                           int64_t from, int64_t to) const {
  SlidingFingerprint fp;
  int64_t pos = std::max<int64_t>(from - kPrimingBytes, 0);
  return NextMarker(ac, &fp, &pos, to, from);
}

void DeduplicationMarker::ComputeMarkers(int64_t first_segment,
                                         int64_t num_segments,
                                         ZeroCopyBuffer::Accessor::Ptr ac) {
  constexpr int kLanes = SlidingFingerprint::kLanes;
  const int64_t size = zcbuf_->size();
  const uint64_t mask = static_cast<uint64_t>(mod_num_ - 1);
  Lane lanes[kLanes];
  for (int64_t l = 0; l < num_segments; ++l) {
    Lane& lane = lanes[l];
    const int64_t start = (first_segment + l) * segment_size_;
    lane.end = std::min(start + segment_size_, size);
    lane.markers = &marker_q_vec_[first_segment + l];
    lane.in_ac = zcbuf_->MakeAccessor();
    lane.out_ac = zcbuf_->MakeAccessor();
    lane.Restart(start);
  }

  for (;;) {
    // Every active lane gets as many bytes as all of them have in place:
    // up to its segment's end, the end of the piece holding its next
    // bytes, and that of the piece (or of the zeros before its window)
    // holding the bytes that leave.
    const uint8_t* in[kLanes];
    const uint8_t* out[kLanes];
    uint32_t fps[kLanes];
    bool active[kLanes];
    int first_active = -1;
    int64_t n = std::numeric_limits<int64_t>::max();
    for (int l = 0; l < kLanes; ++l) {
      Lane& lane = lanes[l];
      active[l] = lane.Active();
      if (!active[l]) continue;
      if (first_active < 0) first_active = l;
      lane.in_ac->Seek(lane.pos);
      const ZeroCopyBuffer::Region& region = lane.in_ac->Peek();
      in[l] = reinterpret_cast<const uint8_t*>(region.first);
      n = std::min({n, region.second, lane.end - lane.pos});
      const int64_t leaving = lane.pos - SlidingFingerprint::kWindowSize;
      if (leaving < lane.window_from) {
        out[l] = kZeros;
        n = std::min(n, lane.window_from - leaving);
      } else {
        lane.out_ac->Seek(leaving);
        const ZeroCopyBuffer::Region& gone = lane.out_ac->Peek();
        out[l] = reinterpret_cast<const uint8_t*>(gone.first);
        n = std::min(n, gone.second);
      }
      fps[l] = lane.fp;
    }
    if (first_active < 0) break;
    // An idle lane repeats an active one's bytes; its values are dropped.
    for (int l = 0; l < kLanes; ++l) {
      if (active[l]) continue;
      in[l] = in[first_active];
      out[l] = out[first_active];
      fps[l] = 0;
    }

    const int64_t hit = SlidingFingerprint::ScanLanes(in, out, fps, n, mod_num_);
    const int64_t consumed = hit < 0 ? n : hit + 1;
    for (int l = 0; l < kLanes; ++l) {
      if (!active[l]) continue;
      Lane& lane = lanes[l];
      lane.fp = fps[l];
      lane.pos += consumed;
      const int64_t m = lane.pos - 1;
      if (hit < 0 || (fps[l] & mask) != 17 || m < lane.report_from) continue;
      lane.markers->push_back(m);
      // With skipping, the rest of the segment starts min_dedup_chunk_size
      // bytes on, with a fresh window primed from just before it.
      if (skipping_) lane.Restart(m + SkipBytes());
    }
  }

  const int remaining = outstanding_tasks_.fetch_sub(1) - 1;
  CHECK_GE(remaining, 0);
  if (remaining > 0) return;

  // The last task: every list is complete (the decrements are sequentially
  // consistent). Consecutive tasks cover consecutive ranges, so their lists
  // concatenate in ascending order.
  auto result = std::make_shared<std::vector<int64_t>>();
  if (skipping_ && skip_scope_ == SkipScope::kWholeBuffer) {
    JoinAsOneScan(ac.get(), result.get());
  } else {
    size_t total = 0;
    for (const auto& list : marker_q_vec_) total += list.size();
    result->reserve(total);
    for (const auto& list : marker_q_vec_) {
      result->insert(result->end(), list.begin(), list.end());
    }
  }
  marker_q_vec_.clear();
  zcbuf_.reset();
  DoneCallback cb = std::move(done_cb_);
  done_cb_ = nullptr;
  // Last: the callback may destroy this object.
  cb(std::move(result));
}

void DeduplicationMarker::JoinAsOneScan(ZeroCopyBuffer::Accessor* ac,
                                        std::vector<int64_t>* result) const {
  const int64_t skip = SkipBytes();
  const int64_t size = zcbuf_->size();
  // A single scan reports the first marker at or after next_allowed.
  int64_t next_allowed = 0;
  for (size_t k = 0; k < marker_q_vec_.size(); ++k) {
    const std::vector<int64_t>& list = marker_q_vec_[k];
    const int64_t task_offset = static_cast<int64_t>(k) * segment_size_;
    const int64_t task_end = std::min(task_offset + segment_size_, size);
    if (task_offset >= size) break;
    // The tasks before covered every byte up to here.
    next_allowed = std::max(next_allowed, task_offset);
    size_t i = 0;
    // A skip may reach past the segment's end: the next one takes over.
    while (next_allowed < task_end) {
      while (i < list.size() && list[i] < next_allowed) ++i;
      // Where the task itself was reporting from before list[i]: it saw
      // no marker between there and list[i] (or its end).
      const int64_t task_from = i == 0 ? task_offset : list[i - 1] + skip;
      if (task_from > next_allowed) {
        // The task skipped bytes a single scan looks at: scan them.
        const int64_t m =
            FirstMarkerIn(ac, next_allowed, std::min(task_from, task_end));
        if (m >= 0) {
          result->push_back(m);
          next_allowed = m + skip;
          continue;
        }
        // Up to the segment's end only: past it the next segment's own
        // list takes over, and a start carried beyond it would hide that
        // segment's first bytes.
        next_allowed = std::min(task_from, task_end);
      }
      // In step with the task from here: its next marker is the scan's.
      if (i == list.size()) break;
      result->push_back(list[i]);
      next_allowed = list[i] + skip;
      ++i;
    }
  }
}

}  // namespace misc
}  // namespace talvenor
