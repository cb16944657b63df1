#include "plugins/sbt/file_write_state.h"

#include <algorithm>

namespace talvenor {
namespace plugins {
namespace sbt {

FileWriteState::FileWriteState(int32_t max_pending_writes)
    : max_pending_writes_(std::max<int32_t>(max_pending_writes, 1)),
      slots_(max_pending_writes_),
      error_(ErrorProto::kNoError, "") {}

bool FileWriteState::Append(const ZeroCopyBuffer& bytes) {
  // Only the first non-empty append looks at its bytes; every later one
  // costs one test of a flag.
  if (!appended_ && bytes.size() > 0) {
    unsigned char first = 0;
    bytes.CopyToBuffer(&first, 0, 1);
    const int declared = first_byte_.load(std::memory_order_relaxed);
    // Whoever declared the byte may have had it written already: a file
    // beginning otherwise would not hold what was written.
    if (declared >= 0 && declared != first) return false;
    first_byte_.store(first, std::memory_order_release);
    appended_ = true;
  }
  buffer_.AppendJoined(bytes);
  return true;
}

bool FileWriteState::DeclareFirstByte(unsigned char byte) {
  if (appended_) return false;
  first_byte_.store(byte, std::memory_order_release);
  return true;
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

void FileWriteState::ReturnSlot() {
  finished_block_writes_.fetch_add(1, std::memory_order_relaxed);
  slots_.Return();
}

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
