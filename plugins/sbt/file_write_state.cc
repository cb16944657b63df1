#include "plugins/sbt/file_write_state.h"

#include <algorithm>

namespace talvenor {
namespace plugins {
namespace sbt {

FileWriteState::FileWriteState(int32_t max_pending_writes)
    : max_pending_writes_(std::max<int32_t>(max_pending_writes, 1)),
      slots_(max_pending_writes_),
      error_(ErrorProto::kNoError, "") {}

void FileWriteState::Append(const ZeroCopyBuffer& bytes) {
  buffer_.AppendJoined(bytes);
}

ZeroCopyBuffer::Ptr FileWriteState::CutBlock(int64_t size,
                                             int64_t* file_offset) {
  ZeroCopyBuffer::Ptr block = buffer_.MakeClone(0, size);
  buffer_.Erase(0, size);
  *file_offset = offset_;
  offset_ += size;
  logical_transferred_bytes_ += size;
  return block;
}

bool FileWriteState::TakeSlot(int64_t wait_msecs) {
  return slots_.Take(wait_msecs);
}

void FileWriteState::ReturnSlot() { slots_.Return(); }

bool FileWriteState::WaitForBlockWrites(int64_t wait_msecs) {
  return slots_.WaitForAll(wait_msecs);
}

void FileWriteState::AddSent(int64_t bytes, bool plain) {
  physical_transferred_bytes_ += bytes;
  if (plain) non_chunked_transferred_bytes_ += bytes;
}

void FileWriteState::KeepFirstError(const Error& error) {
  sl_.ExclusiveAcquire();
  if (error_.Ok()) error_ = error;
  sl_.Release();
}

Error FileWriteState::StickyError() const {
  sl_.SharedAcquire();
  Error copy = error_;
  sl_.Release();
  return copy;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
