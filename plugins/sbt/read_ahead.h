// The arithmetic and bookkeeping of the storage accessor's read pipeline
// (RemoteBridgeStorage::ReadFile): how many Read calls a refill of the
// read-ahead sends, at which offsets, how many bytes each must bring back,
// and how their answers, arriving in any order, are put back together in
// file order.
//
// A refill starts at the file offset just past the bytes already held in
// the read-ahead. It fetches at least `read_size_bytes` x
// `max_pending_reads` bytes (or what the caller still wants, when that is
// more), never past the file's size, in calls of `read_size_bytes` each.
// Every call's answer must hold exactly the bytes the file has in its range:
// min(read_size_bytes, file_size - offset), which is 0 for a range at or
// past the end. An answer that is shorter or longer fails the refill with
// kIOError, so a reader never receives a block with a hole or with bytes
// from the wrong place.
//
// Sizes and offsets are 64-bit throughout.

#ifndef PLUGINS_SBT_READ_AHEAD_H_
#define PLUGINS_SBT_READ_AHEAD_H_

#include <cstdint>
#include <map>
#include <mutex>

#include "open_util/base/zero_copy_buffer.h"
#include "plugins/base/error.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// Largest Read call and largest number of Read calls in flight that a
// refill accepts; the flags' own checks use the same ranges.
constexpr int64_t kMaxReadSizeBytes = int64_t{32} << 20;
constexpr int64_t kMaxPendingReads = 256;

// Largest file size the read pipeline works with. A size the service
// reports above it is refused, so that no offset computation can overflow.
constexpr uint64_t kMaxReadableFileSize = uint64_t{1} << 62;

// The sizes of one refill, taken once per call.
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

// Reads --sbt_max_read_size_bytes and --sbt_max_pending_reads, each once,
// checks them and fills *settings. The flags carry the same checks where
// they are set; this catches values assigned around them. *settings is
// untouched on failure.
Error LoadReadPipelineSettings(ReadPipelineSettings* settings);

// The Read calls of one refill.
class ReadRefillPlan {
 public:
  // Plans a refill that starts at `start_offset` (the file offset just past
  // the read-ahead) for a caller that still wants `wanted_bytes` (>= 0)
  // bytes, in a file of `file_size` bytes (at most kMaxReadableFileSize).
  // `settings` must have passed CheckReadPipelineSettings. A refill at or
  // past the end still makes one call, which must bring back no bytes.
  ReadRefillPlan(uint64_t file_size, int64_t start_offset, int64_t wanted_bytes,
                 const ReadPipelineSettings& settings);

  int64_t start_offset() const { return start_offset_; }
  int64_t read_size_bytes() const { return read_size_bytes_; }
  // At least 1.
  int64_t num_calls() const { return num_calls_; }
  // File offset of call `index` (0 <= index < num_calls()).
  int64_t CallOffset(int64_t index) const;
  // Bytes call `index` must bring back: the file's bytes in its range.
  int64_t ExpectedLength(int64_t index) const;
  // Bytes the whole refill brings back when every call succeeds.
  int64_t TotalLength() const;

 private:
  int64_t file_size_;
  int64_t start_offset_;
  int64_t read_size_bytes_;
  int64_t num_calls_;
};

// The outcome of one refill's calls. Completions record their answers from
// any thread; the reader takes the result once every call has completed.
// Thread-safe.
class ReadRefill {
 public:
  explicit ReadRefill(const ReadRefillPlan& plan);

  ReadRefill(const ReadRefill&) = delete;
  ReadRefill& operator=(const ReadRefill&) = delete;

  // Records the answer of call `index`: `error` when it failed, otherwise
  // `data` (null counts as empty), which must hold exactly
  // ExpectedLength(index) bytes; any other size is recorded as a kIOError
  // failure of the call. A later failure replaces an earlier one.
  void Complete(int64_t index, const Error& error,
                ZeroCopyBuffer::PtrConst data);

  // kNoError when every recorded call succeeded with the right length,
  // otherwise the last failure recorded.
  Error error() const;

  // Appends the recorded data to `out` in file order, sharing its storage.
  // Only meaningful when every call completed and error() is kNoError.
  void AppendTo(ZeroCopyBuffer* out) const;

 private:
  const ReadRefillPlan plan_;
  mutable std::mutex mu_;
  Error error_;
  // Call index -> its data, in file order.
  std::map<int64_t, ZeroCopyBuffer::PtrConst> data_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_READ_AHEAD_H_
