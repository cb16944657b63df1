#include "plugins/sbt/read_ahead.h"

#include <algorithm>
#include <utility>

#include "glog/logging.h"
#include "open_util/base/string_util.h"
#include "plugins/sbt/flags.h"

namespace talvenor {
namespace plugins {
namespace sbt {

Error CheckReadPipelineSettings(int64_t read_size_bytes,
                                int64_t max_pending_reads) {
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

Error LoadReadPipelineSettings(ReadPipelineSettings* settings) {
  // Each flag is read once: a value changed while the call runs must not
  // make it wait for other counts than it charged.
  const int32_t read_size_bytes = FLAGS_sbt_max_read_size_bytes;
  const int32_t max_pending_reads = FLAGS_sbt_max_pending_reads;
  Error checked = CheckReadPipelineSettings(read_size_bytes, max_pending_reads);
  if (!checked.Ok()) return checked;
  settings->read_size_bytes = read_size_bytes;
  settings->max_pending_reads = max_pending_reads;
  return Error();
}

ReadRefillPlan::ReadRefillPlan(uint64_t file_size, int64_t start_offset,
                               int64_t wanted_bytes,
                               const ReadPipelineSettings& settings)
    : file_size_(static_cast<int64_t>(file_size)),
      start_offset_(start_offset),
      read_size_bytes_(settings.read_size_bytes) {
  CHECK_LE(file_size, kMaxReadableFileSize);
  CHECK_GE(start_offset, 0);
  CHECK_GE(wanted_bytes, 0);
  CHECK(CheckReadPipelineSettings(settings.read_size_bytes,
                                  settings.max_pending_reads)
            .Ok());
  // At least a full set of calls in flight, or what the caller still
  // wants; both fit in 64 bits by the checks above.
  const int64_t fetch_bytes = std::max(
      wanted_bytes, read_size_bytes_ * int64_t{settings.max_pending_reads});
  const int64_t remaining =
      start_offset_ < file_size_ ? file_size_ - start_offset_ : 0;
  const int64_t to_fetch = std::min(remaining, fetch_bytes);
  // One call even at the end of the file: it must answer no bytes.
  num_calls_ = to_fetch == 0 ? 1 : (to_fetch - 1) / read_size_bytes_ + 1;
}

int64_t ReadRefillPlan::CallOffset(int64_t index) const {
  DCHECK(index >= 0 && index < num_calls_);
  return start_offset_ + index * read_size_bytes_;
}

int64_t ReadRefillPlan::ExpectedLength(int64_t index) const {
  const int64_t offset = CallOffset(index);
  if (offset >= file_size_) return 0;
  return std::min(read_size_bytes_, file_size_ - offset);
}

int64_t ReadRefillPlan::TotalLength() const {
  const int64_t end =
      std::min(file_size_, start_offset_ + num_calls_ * read_size_bytes_);
  return end > start_offset_ ? end - start_offset_ : 0;
}

ReadRefill::ReadRefill(const ReadRefillPlan& plan) : plan_(plan) {}

void ReadRefill::Complete(int64_t index, const Error& error,
                          ZeroCopyBuffer::PtrConst data) {
  CHECK(index >= 0 && index < plan_.num_calls()) << index;
  Error outcome = error;
  if (outcome.Ok()) {
    const int64_t got = data == nullptr ? 0 : data->size();
    const int64_t expected = plan_.ExpectedLength(index);
    if (got != expected) {
      // Appending it would shift every later byte of the refill.
      outcome = Error(
          ErrorProto::kIOError,
          StringPrintf("Read at offset %ld returned %ld bytes instead of %ld",
                       plan_.CallOffset(index), got, expected));
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!outcome.Ok()) {
    error_ = std::move(outcome);
    return;
  }
  if (data != nullptr && data->size() > 0) data_[index] = std::move(data);
}

Error ReadRefill::error() const {
  std::lock_guard<std::mutex> lock(mu_);
  return error_;
}

void ReadRefill::AppendTo(ZeroCopyBuffer* out) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& entry : data_) out->Append(*entry.second);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
