// BufferPool: blocks of one size, handed out as ContiguousBuffer::Ptr and
// given back to the pool when their last holder lets go of them, so that a
// stream of equal blocks (a backup's blocks, copied from the host one by
// one) runs on warm memory instead of fresh pages the kernel must zero.
//
// The pool keeps at most `max_idle` blocks that nobody holds; a block given
// back beyond that is freed. A pool whose `max_idle` is at least the most
// blocks its users hold at once therefore never frees a block while it
// lives: it makes as many blocks as were once held together (blocks_made())
// and from then on hands out only those, whatever glibc would do with
// memory given back to it (it returns freed memory to the kernel, and the
// next malloc then faults in fresh pages). Blocks may outlive the pool: a
// block given back after the pool is destroyed is freed. Thread-safe: Get
// and the release of blocks may run on any threads.

#ifndef OPEN_UTIL_BASE_BUFFER_POOL_H_
#define OPEN_UTIL_BASE_BUFFER_POOL_H_

#include <cstdint>
#include <memory>

#include "open_util/base/contiguous_buffer.h"

namespace talvenor {

class BufferPool {
 public:
  // `block_size` >= 1 and `max_idle` >= 0 (checked: fatal otherwise).
  BufferPool(int64_t block_size, int32_t max_idle);
  // Frees the idle blocks; blocks still held are freed when let go of.
  ~BufferPool();

  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A block of block_size() bytes, reused when one is idle, else fresh from
  // malloc; null when the system refuses the memory. Its contents are
  // whatever its last holder left.
  ContiguousBuffer::Ptr Get();

  int64_t block_size() const { return block_size_; }
  int32_t max_idle() const { return max_idle_; }
  // Blocks idle in the pool now.
  int32_t idle_count() const;
  // Blocks handed out whose holders have not let go of them yet.
  int64_t held_count() const;
  // Blocks taken from the system (malloc) so far, freed ones included.
  int64_t blocks_made() const;

 private:
  struct Shelf;

  const int64_t block_size_;
  const int32_t max_idle_;
  // Shared with the release function of every block handed out, so that a
  // block let go of after the pool is gone still finds where to go.
  const std::shared_ptr<Shelf> shelf_;
};

}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_BUFFER_POOL_H_
