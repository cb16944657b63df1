/*
 * Copies fixed-size blocks into memory from a BufferPool. The pool's block size is the larger of
 * the block size and kPackBytes, and the count of idle blocks it keeps comes from the idle-byte
 * budget. Copy gives a large block a whole pool block of its own. Smaller blocks are packed into
 * the current pack block, which pack_, pack_data_ and pack_used_ track between calls; each copy is
 * a slice of one or two pack blocks. ReleasePackBlock drops that state, so the next copy starts in
 * a fresh pack block.
 */
#include "open_util/base/block_copier.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "glog/logging.h"

namespace talvenor {

namespace {

// Large blocks each take a pool block of their size; small ones share pack
// blocks.
int64_t PoolBlockSize(int64_t block_size) {
  // A block size below 1 ends the process.
  CHECK_GE(block_size, 1);
  // A block of 1000 bytes gets a 65536-byte pool block to pack into; a block of 200000 bytes gets
  // a pool block of exactly 200000.
  return std::max(block_size, BlockCopier::kPackBytes);
}

}  // namespace

// The idle-byte budget becomes a count of idle pool blocks, clamped to between 1 and INT32_MAX: 8
// MiB with 1000-byte blocks gives 8388608 / 65536 = 128.
BlockCopier::BlockCopier(int64_t block_size, int64_t idle_bytes)
    : block_size_(block_size),
      idle_bytes_(idle_bytes),
      pool_(PoolBlockSize(block_size),
            static_cast<int32_t>(std::clamp<int64_t>(
                idle_bytes / PoolBlockSize(block_size), 1,
                std::numeric_limits<int32_t>::max()))) {}

ZeroCopyBuffer::Ptr BlockCopier::Copy(const void* data) {
  auto copy = std::make_shared<ZeroCopyBuffer>();
  if (!packs()) {
    ContiguousBuffer::Ptr block = pool_.Get();
    // A refused allocation returns null before anything changes, so the copier stays usable.
    if (block == nullptr) return nullptr;
    memcpy(block->data(), data, static_cast<size_t>(block_size_));
    copy->Append(std::move(block));
    return copy;
  }
  const char* from = static_cast<const char*>(data);
  int64_t left = block_size_;
  while (left > 0) {
    // A new pack block is needed when there is none yet or the current one is full.
    if (pack_data_ == nullptr || pack_used_ == kPackBytes) {
      ContiguousBuffer::Ptr block = pool_.Get();
      if (block == nullptr) return nullptr;
      pack_data_ = block->data_str();
      pack_.Clear();
      pack_.Append(std::move(block));
      pack_used_ = 0;
    }
    // With 64000 bytes used and a 3000-byte block, n is 1536; the other 1464 bytes go at the start
    // of the next pack block, so this copy spans two slices.
    const int64_t n = std::min(left, kPackBytes - pack_used_);
    // Bytes no slice covers yet; the slice is taken once they are written.
    memcpy(pack_data_ + pack_used_, from, static_cast<size_t>(n));
    copy->Append(pack_, pack_used_, n);
    pack_used_ += n;
    from += n;
    left -= n;
  }
  return copy;
}

void BlockCopier::ReleasePackBlock() {
  pack_.Clear();
  pack_data_ = nullptr;
  pack_used_ = 0;
}

}  // namespace talvenor
