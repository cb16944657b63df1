// ChunkArena: memory of the chunk store's own, into which each new chunk is
// copied once. Space is handed out from segments of `segment_bytes`, mapped
// with transparent huge pages where the system allows them, one after
// another; a segment lives while any chunk copied into it does (each chunk
// holds a share of it), and an emptied segment is kept for reuse, up to
// `max_free_segments` of them, instead of being returned to the system.
//
// Why a copy: a chunk kept where it arrived would keep the transport's
// receive memory (gRPC's slices, a SunRPC frame's blocks) alive, so that
// every byte of new data would arrive in memory the process had never
// touched, one page fault per 4 KiB. Copied here, the receive memory goes
// back to be reused at once, and the store's memory is mapped 2 MiB at a
// time (or taken again from an emptied segment).
//
// Thread-safe.

#ifndef TESTING_LOOPBACK_STORAGE_CHUNK_ARENA_H_
#define TESTING_LOOPBACK_STORAGE_CHUNK_ARENA_H_

#include <cstdint>
#include <memory>
#include <mutex>

#include "testing/loopback_storage/shared_bytes.h"

namespace talvenor {
namespace loopback_storage {

class ChunkArena {
 public:
  static constexpr int64_t kDefaultSegmentBytes = int64_t{16} << 20;
  static constexpr int kDefaultMaxFreeSegments = 2;

  // `segment_bytes` > 0, `max_free_segments` >= 0.
  explicit ChunkArena(int64_t segment_bytes = kDefaultSegmentBytes,
                      int max_free_segments = kDefaultMaxFreeSegments);
  ~ChunkArena();

  ChunkArena(const ChunkArena&) = delete;
  ChunkArena& operator=(const ChunkArena&) = delete;

  // Where a copy lies: `size` bytes from `offset` of `buffer` (a whole
  // segment); no copy when `buffer` is null.
  struct Copied {
    SharedBytes::Ptr buffer;
    int64_t offset = 0;
  };

  // Copies bytes [from, from + length) of `bytes` (which must lie within
  // it) into the arena. No copy when `length` is 0 or above segment_bytes(),
  // or when the system gives no memory for a new segment: the caller then
  // keeps the bytes where they are.
  Copied Copy(const SharedBytes& bytes, int64_t from, int64_t length);

  int64_t segment_bytes() const { return segment_bytes_; }
  // Segments mapped now: in use, being filled, or kept for reuse.
  int64_t num_mapped_segments() const;
  // Emptied segments kept for reuse now.
  int64_t num_free_segments() const;

 private:
  class Pool;
  struct Segment;

  const int64_t segment_bytes_;
  // Shared with every segment, so that a segment emptied after the arena
  // is gone still finds where to go.
  const std::shared_ptr<Pool> pool_;

  std::mutex mu_;
  // The segment being filled, and its first unused byte.
  SharedBytes::Ptr current_;
  char* current_base_ = nullptr;
  int64_t used_ = 0;
};

}  // namespace loopback_storage
}  // namespace talvenor

#endif  // TESTING_LOOPBACK_STORAGE_CHUNK_ARENA_H_
