// BlockCopier: copies of a stream of equal-sized blocks whose owner reuses
// its memory once it has handed a block over (a backup's blocks, which the
// host may overwrite as soon as sbtwrite2 returns), made into pooled memory
// and handed on as ZeroCopyBuffers that share the copy. Each block is
// copied once.
//
// A block of kPackBytes or more is copied into a pool block of its own.
// Smaller blocks are packed back to back into pool blocks of kPackBytes, a
// block that does not fit in the rest of one going on at the start of the
// next: the buffer of such a copy is a slice of one or two pack blocks, and
// the copies of consecutive blocks lie side by side. A receiver that
// appends them with ZeroCopyBuffer::AppendJoined thus holds one bucket per
// pack block, not one per small block, so that its memory follows the
// bytes it holds, whatever the block size.
//
// Memory goes back to the pool when the last buffer sharing it lets go of
// it; the pool keeps up to the given number of idle bytes for later copies.
// A copier whose idle bytes cover what its receiver can hold at once (a
// file's write blocks in flight) makes its memory once, in the first
// stream, and copies every later block into memory an earlier one used.
//
// The copier writes each copy into the free part of its current pack block
// while earlier slices of that block may be in other buffers, read on other
// threads: it writes only bytes that no slice covers yet, and no buffer
// writes into a block it shares, so no one sees bytes change under it.
//
// Threads: one thread at a time. The buffers handed out may be read and let
// go of on any thread.

#ifndef OPEN_UTIL_BASE_BLOCK_COPIER_H_
#define OPEN_UTIL_BASE_BLOCK_COPIER_H_

#include <cstdint>

#include "open_util/base/buffer_pool.h"
#include "open_util/base/zero_copy_buffer.h"

namespace talvenor {

class BlockCopier {
 public:
  // Blocks of this size and larger are copied into pool blocks of their own;
  // smaller ones are packed into blocks of this size. Large enough that a
  // 4 MiB write block spans only 64 of them, small enough to come from the
  // allocator's heap (under glibc's 128 KiB mmap threshold) rather than as
  // fresh pages the kernel must zero.
  static constexpr int64_t kPackBytes = int64_t{64} << 10;

  // Copies blocks of `block_size` bytes (1 or more: fatal otherwise) and
  // keeps up to `idle_bytes` of given-back memory for reuse (at least one
  // pool block).
  BlockCopier(int64_t block_size, int64_t idle_bytes);

  BlockCopier(const BlockCopier&) = delete;
  BlockCopier& operator=(const BlockCopier&) = delete;

  int64_t block_size() const { return block_size_; }
  // The idle bytes given to the constructor.
  int64_t idle_bytes() const { return idle_bytes_; }
  // Pool blocks taken from the system so far (BufferPool::blocks_made),
  // and those held by copies (or the pack block being filled) now.
  int64_t blocks_made() const { return pool_.blocks_made(); }
  int64_t held_count() const { return pool_.held_count(); }

  // A buffer of block_size() bytes holding a copy of those at `data`; null
  // when the system refuses the memory for it (the copier stays usable).
  ZeroCopyBuffer::Ptr Copy(const void* data);

  // Lets go of the pack block being filled (the copies handed out keep it
  // as long as they need it); the next small copy starts a new one. For the
  // end of a stream: the next stream starts at the start of a block.
  void ReleasePackBlock();

 private:
  // Whether blocks are packed: those smaller than kPackBytes.
  bool packs() const { return block_size_ < kPackBytes; }

  const int64_t block_size_;
  const int64_t idle_bytes_;
  BufferPool pool_;
  // Packing only: the whole pack block being filled (one bucket, or empty
  // when there is none), its bytes, and how many of them are taken.
  ZeroCopyBuffer pack_;
  char* pack_data_ = nullptr;
  int64_t pack_used_ = 0;
};

}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_BLOCK_COPIER_H_
