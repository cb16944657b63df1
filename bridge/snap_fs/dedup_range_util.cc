#include "bridge/snap_fs/dedup_range_util.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "glog/logging.h"
#include "open_util/base/fork_safe_log.h"
#include "open_util/base/sha1.h"
#include "open_util/base/sha1_streams.h"
#include "open_util/base/string_util.h"
#include "util/base/sliding_fingerprint.h"

DEFINE_bool(use_fixed_dedup_chunking, true,
            "If true, use fixed dedup chunking size.");

namespace talvenor {
namespace bridge {
namespace snap_fs {

namespace {

// A marker at offset 62 or less covers fewer than 64 real bytes.
constexpr int64_t kWindowSize = SlidingFingerprint::kWindowSize;

// Spacing of the cuts in short buffers that the service's sizes imply.
constexpr int32_t kNonDedupChunkSize = 16384;

DedupRangeUtil::Params UsableParams(const DedupRangeUtil::Params& params) {
  const plugins::Error error = DedupRangeUtil::ValidateParams(params);
  if (error.Ok()) return params;
  FORK_SAFE_LOG(ERROR) << "Deduplication parameters refused, cutting with the "
                          "defaults: "
                       << error.ToString();
  return DedupRangeUtil::Params();
}

// The 20-byte SHA-1 of a buffer's bytes, read in place.
std::string Sha1Of(Sha1* sha1, const ZeroCopyBuffer& zcbuf) {
  for (const iovec& iov : zcbuf.GetIOVecArray()) {
    const void* data = iov.iov_base;
    const int64_t len = iov.iov_len;
    sha1->Accumulate(&data, &len);
  }
  std::string digest(Sha1::kSizeOfSha1Digest, '\0');
  sha1->FetchChecksum(&digest[0]);
  return digest;
}

}  // namespace

int DedupRangeUtil::NumComputeTasks(const thread::ClosureRunner& cr) {
  return std::clamp(cr.MaxConcurrency().first, 1, kMaxComputeTasks);
}

plugins::Error DedupRangeUtil::ValidateParams(const Params& params) {
  if (params.min_dedup_chunk_size <= 0 || params.max_dedup_chunk_size <= 0 ||
      params.avg_dedup_chunk_size <= 0 || params.non_dedup_chunk_size <= 0) {
    return plugins::Error(
        plugins::ErrorProto::kInvalid,
        StringPrintf("chunk sizes must be positive: min %d, max %d, avg %d, "
                     "non-dedup %d",
                     params.min_dedup_chunk_size, params.max_dedup_chunk_size,
                     params.avg_dedup_chunk_size,
                     params.non_dedup_chunk_size));
  }
  if (params.min_dedup_chunk_size > params.max_dedup_chunk_size) {
    return plugins::Error(
        plugins::ErrorProto::kInvalid,
        StringPrintf("minimum chunk size %d is above the maximum %d",
                     params.min_dedup_chunk_size,
                     params.max_dedup_chunk_size));
  }
  if (params.min_dedup_chunk_size < kWindowSize) {
    return plugins::Error(
        plugins::ErrorProto::kInvalid,
        StringPrintf("minimum chunk size %d is below the fingerprint window "
                     "of %d bytes",
                     params.min_dedup_chunk_size,
                     static_cast<int>(kWindowSize)));
  }
  return plugins::Error();
}

plugins::Error DedupRangeUtil::ParamsFromServiceChunkSizes(
    int64_t min_chunk_size, int64_t max_chunk_size, Params* params) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  if (min_chunk_size < kMin || min_chunk_size > kMax ||
      max_chunk_size < kMin || max_chunk_size > kMax) {
    return plugins::Error(
        plugins::ErrorProto::kInvalid,
        StringPrintf("chunk sizes %ld and %ld do not fit 32 bits",
                     min_chunk_size, max_chunk_size));
  }
  // The average is defined over the 32-bit sum: a sum that overflows it
  // cannot stand for a chunking the service meant.
  const int64_t sum = min_chunk_size + max_chunk_size;
  if (sum > kMax || sum < kMin) {
    return plugins::Error(
        plugins::ErrorProto::kInvalid,
        StringPrintf("chunk sizes %ld and %ld overflow their 32-bit sum",
                     min_chunk_size, max_chunk_size));
  }
  Params candidate;
  candidate.min_dedup_chunk_size = static_cast<int32_t>(min_chunk_size);
  candidate.max_dedup_chunk_size = static_cast<int32_t>(max_chunk_size);
  candidate.avg_dedup_chunk_size = static_cast<int32_t>(sum / 2);
  candidate.non_dedup_chunk_size = kNonDedupChunkSize;
  plugins::Error error = ValidateParams(candidate);
  if (error.Ok()) *params = candidate;
  return error;
}

DedupRangeUtil::DedupRangeUtil(ZeroCopyBuffer::PtrConst zcbuf,
                               ZeroCopyBuffer::PtrConst left_extension_zcbuf,
                               ZeroCopyBuffer::PtrConst right_extension_zcbuf,
                               int64_t zcbuf_source_offset,
                               std::shared_ptr<thread::ClosureRunner> cr,
                               bool can_skip_tail, const Params& params)
    : zcbuf_(std::move(zcbuf)),
      zcbuf_source_offset_(zcbuf_source_offset),
      compute_cr_(std::move(cr)),
      zcbuf_vec_(std::make_shared<std::vector<ZeroCopyBuffer::PtrConst>>()),
      can_skip_tail_(can_skip_tail),
      params_(UsableParams(params)),
      dedup_range_(std::make_shared<DedupRange>()) {
  CHECK(zcbuf_);
  CHECK(compute_cr_);
  const bool has_left = left_extension_zcbuf && left_extension_zcbuf->size() > 0;
  const bool has_right =
      right_extension_zcbuf && right_extension_zcbuf->size() > 0;
  if (!has_left && !has_right) {
    // Nothing to join: sharing the buffer itself spares a clone of every
    // block reference per write block.
    extended_zcbuf_ = zcbuf_;
    return;
  }
  ZeroCopyBuffer::Ptr extended = zcbuf_->MakeClone();
  if (has_left) {
    // A chunk reaching back from the buffer is at most the maximum long, and
    // the window before its first cut point needs 63 bytes more.
    const int64_t keep = std::min<int64_t>(
        left_extension_zcbuf->size(),
        params_.max_dedup_chunk_size + kWindowSize - 1);
    extended->Prepend(*left_extension_zcbuf,
                      left_extension_zcbuf->size() - keep, keep);
    left_extension_bytes_ = keep;
  }
  if (has_right) extended->Append(*right_extension_zcbuf);
  extended_zcbuf_ = std::move(extended);
}

DedupRangeUtil::~DedupRangeUtil() {
  callback_muter_.MuteCallbacks();
  callback_muter_.WaitForCompletion(__FILE__, __LINE__);
}

int64_t DedupRangeUtil::Length(const RangeInfo& range) {
  return range.has_range_len() ? range.range_len() : range.chunk_len();
}

void DedupRangeUtil::CreateDedupRange(std::function<void()> done_cb) {
  CHECK(done_cb);
  CHECK(!done_cb_) << "CreateDedupRange called twice";
  done_cb_ = std::move(done_cb);
  const int64_t size = zcbuf_->size();

  if (size == 0) {
    // Nothing to describe: an empty range list.
    Finish();
    return;
  }
  if (zcbuf_->IsZeroFilled()) {
    RangeInfo* range = dedup_range_->add_range_vec();
    range->set_offset(zcbuf_source_offset_);
    range->set_chunk_len(size);
    range->set_is_zero(true);
    range->set_is_dedup_chunk(false);
    Finish();
    return;
  }
  if (size < params_.min_dedup_chunk_size) {
    CreateNonDedupRanges();
    ProcessSkipTail();
    Finish();
    return;
  }
  if (FLAGS_use_fixed_dedup_chunking) {
    CreateFixedRegions();
    return;
  }
  StartContentDefinedRegions();
}

void DedupRangeUtil::CreateNonDedupRanges() {
  const int64_t size = zcbuf_->size();
  const int64_t spacing = params_.non_dedup_chunk_size;
  Sha1::Ptr sha1 = Sha1::CreatePtr(1);
  int64_t offset = zcbuf_source_offset_;
  const int64_t end = zcbuf_source_offset_ + size;
  while (offset < end) {
    // Up to the next multiple of the spacing in file offsets (the modulo
    // of a negative offset is made non-negative).
    const int64_t into = ((offset % spacing) + spacing) % spacing;
    const int64_t length = std::min(spacing - into, end - offset);
    CHECK_LT(length, params_.min_dedup_chunk_size)
        << "chunk_len < params_.min_dedup_chunk_size";
    ZeroCopyBuffer::Ptr piece =
        zcbuf_->MakeClone(offset - zcbuf_source_offset_, length);
    RangeInfo* range = dedup_range_->add_range_vec();
    range->set_offset(offset);
    range->set_chunk_len(length);
    range->set_sha1(Sha1Of(sha1.get(), *piece));
    range->set_is_dedup_chunk(false);
    zcbuf_vec_->push_back(std::move(piece));
    offset += length;
  }
}

void DedupRangeUtil::CreateFixedRegions() {
  // The regions cover the buffer proper; extension bytes give context only
  // to content-defined cutting.
  const int64_t chunk = params_.max_dedup_chunk_size;
  CHECK_GT(chunk, 0) << "chunk_size";
  const int64_t end = left_extension_bytes_ + zcbuf_->size();
  dedup_region_vec_.reserve((zcbuf_->size() + chunk - 1) / chunk);
  for (int64_t start = left_extension_bytes_; start < end; start += chunk) {
    dedup_region_vec_.emplace_back(start, std::min(chunk, end - start));
  }
  CreateDedupChunks();
}

void DedupRangeUtil::StartContentDefinedRegions() {
  // Enough bytes per task that posting it costs little against the scan.
  const int64_t size = extended_zcbuf_->size();
  const int64_t tasks = std::min<int64_t>(
      NumComputeTasks(*compute_cr_),
      (size + kMinMarkerTaskBytes - 1) / kMinMarkerTaskBytes);
  // Skipping over the whole buffer keeps the markers those of one scan,
  // however many tasks share it.
  dedup_marker_ = std::make_shared<misc::DeduplicationMarker>(
      compute_cr_, static_cast<int>(std::max<int64_t>(tasks, 1)),
      params_.avg_dedup_chunk_size, params_.min_dedup_chunk_size,
      misc::DeduplicationMarker::SkipScope::kWholeBuffer);
  misc::DeduplicationMarker::DoneCallback cb =
      [this](std::shared_ptr<std::vector<int64_t>> markers) {
        CutAtMarkers(*markers);
      };
  callback_muter_.Wrap(&cb);
  // Runs at once when the marker delivers on one of compute_cr's threads.
  compute_cr_->Wrap(&cb, /*can_execute_inline=*/true, /*run_once=*/true,
                    /*need_callback_muter_wrap=*/false);
  dedup_marker_->Start(extended_zcbuf_, std::move(cb));
}

void DedupRangeUtil::CutRegionsAtMarkers(
    const std::vector<int64_t>& markers, int64_t left_extension_bytes,
    int64_t end, const Params& params,
    std::vector<std::pair<int64_t, int64_t>>* regions, int64_t* tail_bytes) {
  const int64_t min = params.min_dedup_chunk_size;
  const int64_t max = params.max_dedup_chunk_size;
  CHECK(min > 0 && max > 0) << "chunk_size";
  const int64_t left = left_extension_bytes;
  regions->clear();
  regions->reserve(markers.size() + 1);
  *tail_bytes = 0;
  if (VLOG_IS_ON(2)) {
    for (int64_t m : markers) VLOG(2) << "marker offset:" << m;
  }

  // Markers inside the left extension only say where the first chunk
  // begins; one whose window did not yet hold 64 real bytes says nothing.
  size_t k = 0;
  int64_t start = left;
  while (k < markers.size() && markers[k] < left) ++k;
  if (k > 0 && markers[k - 1] >= kWindowSize - 1) start = markers[k - 1] + 1;

  for (; k < markers.size() && start < end; ++k) {
    const int64_t m = markers[k];
    while (start + max <= m && start + max <= end) {
      regions->emplace_back(start, max);
      start += max;
    }
    if (m - start + 1 < min) continue;  // The chunk would be too small.
    if (m >= end) break;                // In the right extension.
    regions->emplace_back(start, m - start + 1);
    start = m + 1;
  }
  while (start < end) {
    if (start + max <= end) {
      regions->emplace_back(start, max);
      start += max;
    } else if (!regions->empty()) {
      *tail_bytes = end - start;
      break;
    } else if (start + min <= left) {
      regions->emplace_back(start, end - start);
      start = end;
    } else {
      // The buffer is at least min long, so this fits.
      regions->emplace_back(start, min);
      start += min;
    }
  }
}

void DedupRangeUtil::CutAtMarkers(const std::vector<int64_t>& markers) {
  CutRegionsAtMarkers(markers, left_extension_bytes_,
                      left_extension_bytes_ + zcbuf_->size(), params_,
                      &dedup_region_vec_, &bytes_skipped_);
  CreateDedupChunks();
}

void DedupRangeUtil::CreateDedupChunks() {
  CHECK(!dedup_region_vec_.empty());
  if (VLOG_IS_ON(2)) {
    for (const auto& region : dedup_region_vec_) {
      VLOG(2) << "dedup_region offset:" << region.first
              << " dedup_region_len:" << region.second;
    }
    VLOG(2) << "Total num ranges size:" << dedup_region_vec_.size();
  }
  // Every range and buffer slot exists before the first task runs, so each
  // task fills only its own.
  total_num_chunks_ = dedup_region_vec_.size();
  dedup_range_->mutable_range_vec()->Reserve(total_num_chunks_);
  for (int64_t i = 0; i < total_num_chunks_; ++i) {
    dedup_range_->add_range_vec();
  }
  zcbuf_vec_->resize(total_num_chunks_);

  // Claim every chain's first batch before posting any, so that no chain
  // can finish while another is still uncounted.
  std::vector<thread::ClosureRunner::Closure> tasks;
  const int chains = NumComputeTasks(*compute_cr_);
  // A lane that runs out of bytes leaves the rest of the batch to the
  // scalar code: batches take regions of close lengths. Fixed-size regions
  // keep their order (but for a short last one).
  hash_order_.resize(total_num_chunks_);
  for (int64_t i = 0; i < total_num_chunks_; ++i) hash_order_[i] = i;
  std::stable_sort(hash_order_.begin(), hash_order_.end(),
                   [this](int64_t a, int64_t b) {
                     return dedup_region_vec_[a].second <
                            dedup_region_vec_[b].second;
                   });
  for (int i = 0; i < chains; ++i) {
    thread::ClosureRunner::Closure task = CreateNextSha1ComputeTask();
    if (!task) break;
    tasks.push_back(std::move(task));
  }
  num_sha1_compute_tasks_.store(static_cast<int32_t>(tasks.size()));
  for (auto& task : tasks) compute_cr_->Add(std::move(task));
}

thread::ClosureRunner::Closure DedupRangeUtil::CreateNextSha1ComputeTask() {
  const int64_t batch = Sha1StreamsSideBySide(kRegionsPerBatch);
  const int64_t index = next_dedup_region_vec_index_.fetch_add(batch);
  if (index >= total_num_chunks_) return nullptr;
  const int64_t count = std::min(batch, total_num_chunks_ - index);
  thread::ClosureRunner::Closure task = [this, index, count]() {
    Sha1ComputeTask(index, count);
  };
  callback_muter_.Wrap(&task);
  return task;
}

void DedupRangeUtil::Sha1ComputeTask(int64_t index, int64_t count) {
  const int64_t buffer_end = zcbuf_source_offset_ + zcbuf_->size();
  const int64_t* const regions = &hash_order_[index];
  // Locating a byte walks the buffer's block list. When the regions of the
  // batch follow one another (fixed-size regions), the batch is located
  // once and each region is then cut from the front of that clone.
  bool consecutive = true;
  for (int64_t k = 1; k < count; ++k) {
    consecutive &= regions[k] == regions[k - 1] + 1;
  }
  ZeroCopyBuffer::Ptr span;
  int64_t span_end = 0;
  if (consecutive) {
    const int64_t span_start = dedup_region_vec_[regions[0]].first;
    span_end = dedup_region_vec_[regions[count - 1]].first +
               dedup_region_vec_[regions[count - 1]].second;
    span = extended_zcbuf_->MakeClone(span_start, span_end - span_start);
  }
  // One stream per region, hashed side by side.
  std::vector<std::vector<iovec>> streams(count);
  for (int64_t k = 0; k < count; ++k) {
    const int64_t i = regions[k];
    const int64_t region_offset = dedup_region_vec_[i].first;
    const int64_t length = dedup_region_vec_[i].second;
    ZeroCopyBuffer::Ptr chunk;
    if (span) {
      CHECK_EQ(region_offset, span_end - span->size());
      chunk = span->MakeClone(0, length);
      span->Erase(0, length);
    } else {
      chunk = extended_zcbuf_->MakeClone(region_offset, length);
    }
    streams[k] = chunk->GetIOVecArray();
    const int64_t file_offset =
        zcbuf_source_offset_ + region_offset - left_extension_bytes_;
    int64_t chunk_offset = 0;
    int64_t range_length = length;
    if (file_offset < zcbuf_source_offset_) {
      // The chunk begins in the left extension.
      chunk_offset = zcbuf_source_offset_ - file_offset;
      range_length = length - chunk_offset;
    }
    if (file_offset + length > buffer_end) {
      // The chunk ends in the right extension.
      range_length -= file_offset + length - buffer_end;
    }
    RangeInfo* range = dedup_range_->mutable_range_vec(i);
    range->set_offset(file_offset + chunk_offset);
    range->set_chunk_len(length);
    if (range_length != length) range->set_range_len(range_length);
    if (chunk_offset > 0) range->set_chunk_offset(chunk_offset);
    (*zcbuf_vec_)[i] = std::move(chunk);
  }
  std::vector<std::string> digests = Sha1OfStreams(streams);
  for (int64_t k = 0; k < count; ++k) {
    dedup_range_->mutable_range_vec(regions[k])->set_sha1(
        std::move(digests[k]));
  }

  thread::ClosureRunner::Closure next = CreateNextSha1ComputeTask();
  if (next) {
    compute_cr_->Add(std::move(next));
    return;
  }
  const int32_t remaining_sha1_tasks = num_sha1_compute_tasks_.fetch_sub(1) - 1;
  CHECK_GE(remaining_sha1_tasks, 0);
  if (remaining_sha1_tasks > 0) return;
  ProcessSkipTail();
  Finish();
}

void DedupRangeUtil::ProcessSkipTail() {
  if (bytes_skipped_ <= 0 || can_skip_tail_) return;
  const int64_t tail_start = zcbuf_->size() - bytes_skipped_;
  ZeroCopyBuffer::Ptr tail = zcbuf_->MakeClone(tail_start, bytes_skipped_);
  RangeInfo* range = dedup_range_->add_range_vec();
  range->set_offset(zcbuf_source_offset_ + tail_start);
  range->set_chunk_len(bytes_skipped_);
  range->set_sha1(tail->Sha1Checksum());
  if (bytes_skipped_ < params_.min_dedup_chunk_size) {
    range->set_is_dedup_chunk(false);
  }
  zcbuf_vec_->push_back(std::move(tail));
  bytes_skipped_ = 0;
}

void DedupRangeUtil::Finish() {
  std::function<void()> cb = std::move(done_cb_);
  done_cb_ = nullptr;
  // Last: the callback may release this object.
  cb();
}

std::pair<int64_t, int64_t> DedupRangeUtil::IntersectAndAppend(
    const RangeInfo& range, int64_t offset, int64_t size,
    DedupRange* dedup_range) {
  const int64_t range_start = range.offset();
  const int64_t range_length = Length(range);
  const int64_t start = std::max(range_start, offset);
  const int64_t end = std::min(range_start + range_length, offset + size);
  if (start >= end) return {0, 0};
  RangeInfo* copy = dedup_range->add_range_vec();
  copy->CopyFrom(range);
  if (end - start < range_length) {
    copy->set_offset(start);
    copy->set_chunk_offset(range.chunk_offset() + (start - range_start));
    copy->set_range_len(end - start);
  }
  return {start - range_start, end - start};
}

DedupRangeUtil::IntersectResult DedupRangeUtil::Intersect(
    const DedupRange& dedup_range, const ZeroCopyBuffer::PtrConst& zcbuf,
    int64_t offset, int64_t size) {
  const int n = dedup_range.range_vec_size();
  if (n == 0) return IntersectResult(nullptr, nullptr, nullptr);
  const RangeInfo& first = dedup_range.range_vec(0);
  const RangeInfo& last = dedup_range.range_vec(n - 1);
  const int64_t window_end = offset + size;
  if (first.offset() >= window_end ||
      last.offset() + Length(last) <= offset) {
    return IntersectResult(nullptr, nullptr, nullptr);
  }
  if (first.offset() >= offset && last.offset() + Length(last) <= window_end) {
    return IntersectResult(
        std::make_shared<DedupRange>(dedup_range), zcbuf,
        std::make_shared<std::vector<std::pair<int64_t, int64_t>>>());
  }

  auto result = std::make_shared<DedupRange>();
  auto pieces = std::make_shared<std::vector<std::pair<int64_t, int64_t>>>();
  // Data bytes of zcbuf before the window and inside it.
  int64_t excluded = 0;
  int64_t included = 0;
  for (int i = 0; i < n && dedup_range.range_vec(i).offset() < window_end;
       ++i) {
    const RangeInfo& range = dedup_range.range_vec(i);
    const std::pair<int64_t, int64_t> overlap =
        IntersectAndAppend(range, offset, size, result.get());
    const bool clipped = overlap.second > 0 && overlap.second < Length(range);
    if (overlap.second == 0) {
      if (range.has_data()) excluded += range.chunk_len();
      continue;
    }
    if (range.is_dedup_chunk()) {
      // A chunk travels whole: its digest covers all of it.
      if (range.has_data()) included += range.chunk_len();
      continue;
    }
    if (range.has_data()) {
      excluded += overlap.first;
      if (range.has_sha1() && clipped && zcbuf) {
        RangeInfo* copy =
            result->mutable_range_vec(result->range_vec_size() - 1);
        copy->set_sha1(
            zcbuf->MakeClone(excluded + included, overlap.second)
                ->Sha1Checksum());
      }
      included += overlap.second;
    } else if (clipped) {
      result->mutable_range_vec()->RemoveLast();
      pieces->emplace_back(range.offset() + overlap.first, overlap.second);
    }
  }
  ZeroCopyBuffer::PtrConst data;
  if (included > 0 && zcbuf) data = zcbuf->MakeClone(excluded, included);
  return IntersectResult(result, data, pieces);
}

}  // namespace snap_fs
}  // namespace bridge
}  // namespace talvenor
