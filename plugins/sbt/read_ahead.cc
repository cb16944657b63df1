/*
 * Plans Read calls ahead of one reader over one file, checks the length of every answer against
 * the file, and hands the answers out in file order. NextCalls plans consecutive ranges from
 * next_offset_ and counts each call as in flight. Complete, from any thread, checks and records an
 * answer under mu_ and signals answered_. TakeNext blocks until the range at the position is
 * answered, then appends its bytes and frees its place. Reset bumps the generation, so later
 * answers of older calls only lower the in-flight count.
 */
#include "plugins/sbt/read_ahead.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "glog/logging.h"
#include "open_util/base/string_util.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/storage_retry.h"

namespace talvenor {
namespace plugins {
namespace sbt {

Error CheckReadPipelineSettings(int64_t read_size_bytes,
                                int64_t max_pending_reads) {
  // Both bounds are inclusive, and the read size is checked first, so a pair with both values out
  // of range names only sbt_max_read_size_bytes.
  if (read_size_bytes < 1 || read_size_bytes > kMaxReadSizeBytes) {
    return Error(ErrorProto::kInvalid,
                 StringPrintf("Invalid sbt_max_read_size_bytes %ld: must be "
                              "between 1 and %ld",
                              read_size_bytes, kMaxReadSizeBytes));
  }
  if (max_pending_reads < 1 || max_pending_reads > kMaxPendingReads) {
    return Error(ErrorProto::kInvalid,
                 StringPrintf("Invalid sbt_max_pending_reads %ld: must be "
                              "between 1 and %ld",
                              max_pending_reads, kMaxPendingReads));
  }
  return Error();
}

Error LoadReadPipelineSettings(const StorageOptions& options,
                               ReadPipelineSettings* settings) {
  const int32_t read_size_bytes = options.max_read_size_bytes;
  const int32_t max_pending_reads = options.max_pending_reads;
  Error checked = CheckReadPipelineSettings(read_size_bytes, max_pending_reads);
  if (!checked.Ok()) return checked;
  settings->read_size_bytes = read_size_bytes;
  settings->max_pending_reads = max_pending_reads;
  return Error();
}

ReadWindow::ReadWindow(uint64_t file_size, int64_t position)
    : file_size_(static_cast<int64_t>(file_size)),
      position_(position),
      next_offset_(position) {
  CHECK_LE(file_size, kMaxReadableFileSize);
  CHECK_GE(position, 0);
}

std::vector<ReadWindow::Call> ReadWindow::NextCalls(
    const ReadPipelineSettings& settings, bool confirm_end) {
  // A bad pair aborts the process here, so callers get their settings from
  // LoadReadPipelineSettings first.
  CHECK(CheckReadPipelineSettings(settings.read_size_bytes,
                                  settings.max_pending_reads)
            .Ok());
  std::vector<Call> calls;
  std::lock_guard<std::mutex> lock(mu_);
  // The ranges of one generation all have one size, so that their offsets
  // stay consecutive whatever the flags do meanwhile.
  if (ranges_.empty() && next_offset_ == position_) {
    // The read size is latched only when no range is outstanding and planning would go on at the
    // position, so a changed setting never breaks a run of offsets: ranges at 0, 10 and 20 keep
    // size 10 even if the settings now say 4.
    read_size_bytes_ = settings.read_size_bytes;
  }
  // ranges_ counts this generation's places; calls_in_flight_ also counts calls from before a
  // Reset, so stale calls still take wire slots.
  const auto room = [&] {
    return static_cast<int64_t>(ranges_.size()) < settings.max_pending_reads &&
           calls_in_flight_ < settings.max_pending_reads;
  };
  // At the end of the file an empty window still asks once, and the answer
  // must be empty.
  const bool end_call =
      confirm_end && ranges_.empty() && position_ >= file_size_;
  // For an end call the loop plans exactly one call at the position, e.g. file 100 and position
  // 150 give one call at 150; the break keeps next_offset_ from moving.
  while (room() && (next_offset_ < file_size_ || end_call)) {
    calls.push_back(Call{next_offset_, read_size_bytes_, generation_});
    // operator[] inserts an unanswered Range.
    ranges_[next_offset_];
    ++calls_in_flight_;
    if (end_call) break;
    next_offset_ += read_size_bytes_;
  }
  return calls;
}

void ReadWindow::Complete(const Call& call, const Error& error,
                          ZeroCopyBuffer::PtrConst data) {
  Error outcome = error;
  if (outcome.Ok()) {
    const int64_t got = data == nullptr ? 0 : data->size();
    // E.g. file 13, read size 4: offset 11 expects min(4, 2) = 2 bytes, and offset 13 expects 0.
    const int64_t expected =
        call.offset >= file_size_
            ? 0
            : std::min(call.read_size_bytes, file_size_ - call.offset);
    if (got != expected) {
      // Handing it out would shift every later byte.
      outcome = Error(
          ErrorProto::kIOError,
          StringPrintf("Read at offset %ld returned %ld bytes instead of %ld",
                       call.offset, got, expected));
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Counted down and signalled before the generation check, so a stale answer still frees a slot
  // that WaitForNext may be waiting for.
  --calls_in_flight_;
  answered_.notify_all();
  if (call.generation != generation_) return;
  auto it = ranges_.find(call.offset);
  // Only TakeNext erases ranges, and only answered ones, so a current call's range is still there.
  CHECK(it != ranges_.end()) << call.offset;
  it->second.answered = true;
  it->second.error = std::move(outcome);
  if (it->second.error.Ok()) it->second.data = std::move(data);
}

bool ReadWindow::NextPlanned() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ranges_.count(position_) != 0;
}

bool ReadWindow::WaitForNext(const ReadPipelineSettings& settings,
                             int64_t wait_msecs) {
  std::unique_lock<std::mutex> lock(mu_);
  // Only the reader, which waits here, plans, takes and resets: what is
  // planned does not change meanwhile. Completions notify `answered_` for
  // every call that ends, of any generation.
  const auto planned = ranges_.find(position_);
  // The iterator stays valid while waiting, because std::map iterators survive changes to other
  // elements and only this reader erases.
  return answered_.wait_for(
      lock,
      std::chrono::milliseconds(
          std::clamp<int64_t>(wait_msecs, 0, kMaxStorageCallWaitMsecs)),
      [&] {
        return planned != ranges_.end()
                   ? planned->second.answered
                   : calls_in_flight_ < settings.max_pending_reads;
      });
}

Error ReadWindow::TakeNext(ZeroCopyBuffer* out) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = ranges_.find(position_);
  CHECK(it != ranges_.end()) << "no call planned at " << position_;
  answered_.wait(lock, [&] { return it->second.answered; });
  // The failed range stays and the position does not move, so every further TakeNext returns the
  // same error until Reset.
  if (!it->second.error.Ok()) return it->second.error;
  if (it->second.data != nullptr) {
    out->Append(*it->second.data);
    // Complete's length check makes this the expected length; a null answer at the end moves
    // nothing.
    position_ += it->second.data->size();
  }
  ranges_.erase(it);
  // An answered end call leaves the window empty at the end: the next read
  // there asks again.
  if (position_ >= file_size_ && ranges_.empty()) next_offset_ = position_;
  return Error();
}

void ReadWindow::Reset(int64_t position) {
  CHECK_GE(position, 0);
  std::lock_guard<std::mutex> lock(mu_);
  // Calls in flight are not cleared: those calls still end through Complete, which counts them
  // down.
  ++generation_;
  ranges_.clear();
  position_ = position;
  next_offset_ = position;
}

int64_t ReadWindow::position() const {
  std::lock_guard<std::mutex> lock(mu_);
  return position_;
}

bool ReadWindow::AtEnd() const {
  std::lock_guard<std::mutex> lock(mu_);
  return position_ >= file_size_;
}

int32_t ReadWindow::calls_in_flight() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_in_flight_;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
