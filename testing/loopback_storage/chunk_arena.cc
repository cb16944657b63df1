#include "testing/loopback_storage/chunk_arena.h"

#include <sys/mman.h>
#include <sys/uio.h>

#include <cstring>
#include <utility>
#include <vector>

#include "glog/logging.h"

namespace talvenor {
namespace loopback_storage {

namespace {

// Transparent huge pages cover aligned 2 MiB ranges only.
constexpr uintptr_t kHugePageBytes = uintptr_t{2} << 20;

}  // namespace

// The segments' memory: maps them, keeps emptied ones for reuse and unmaps
// the rest.
class ChunkArena::Pool {
 public:
  Pool(int64_t segment_bytes, int max_free_segments)
      : segment_bytes_(segment_bytes), max_free_(max_free_segments) {}

  ~Pool() {
    for (char* base : free_) munmap(base, segment_bytes_);
  }

  // A segment's memory, reused or newly mapped; null when the system has
  // none to give.
  char* Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        char* base = free_.back();
        free_.pop_back();
        return base;
      }
    }
    char* base = Map();
    if (base != nullptr) {
      std::lock_guard<std::mutex> lock(mu_);
      ++mapped_;
    }
    return base;
  }

  // Takes back the memory of a segment no chunk uses any more.
  void Release(char* base) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (static_cast<int>(free_.size()) < max_free_) {
        free_.push_back(base);
        return;
      }
      --mapped_;
    }
    munmap(base, segment_bytes_);
  }

  int64_t num_mapped() const {
    std::lock_guard<std::mutex> lock(mu_);
    return mapped_;
  }
  int64_t num_free() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int64_t>(free_.size());
  }

 private:
  // Maps a segment on a huge page boundary (mapping a little more and
  // unmapping the ends), so that all of it can be backed by huge pages.
  char* Map() {
    const size_t length = static_cast<size_t>(segment_bytes_);
    const size_t padded = length + kHugePageBytes;
    void* mapped = mmap(nullptr, padded, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
      PLOG(WARNING) << "chunk store: no memory for a segment of " << length
                    << " bytes";
      return nullptr;
    }
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned =
        (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    if (aligned > start) munmap(mapped, aligned - start);
    const size_t tail = padded - (aligned - start) - length;
    if (tail > 0) munmap(reinterpret_cast<char*>(aligned + length), tail);
    char* base = reinterpret_cast<char*>(aligned);
    // Only advice: without huge pages the segment works the same.
    madvise(base, length, MADV_HUGEPAGE);
    return base;
  }

  const int64_t segment_bytes_;
  const int max_free_;
  mutable std::mutex mu_;
  std::vector<char*> free_;
  int64_t mapped_ = 0;
};

// Owns a segment's memory while chunks share it; gives it back to the pool
// with the last share.
struct ChunkArena::Segment {
  Segment(char* base, std::shared_ptr<Pool> pool)
      : base(base), pool(std::move(pool)) {}
  ~Segment() { pool->Release(base); }

  char* const base;
  const std::shared_ptr<Pool> pool;
};

ChunkArena::ChunkArena(int64_t segment_bytes, int max_free_segments)
    : segment_bytes_(segment_bytes),
      pool_(std::make_shared<Pool>(segment_bytes, max_free_segments)) {
  CHECK_GT(segment_bytes, 0);
  CHECK_GE(max_free_segments, 0);
}

ChunkArena::~ChunkArena() = default;

ChunkArena::Copied ChunkArena::Copy(const SharedBytes& bytes, int64_t from,
                                    int64_t length) {
  if (length <= 0 || length > segment_bytes_) return Copied();
  std::vector<iovec> pieces;
  bytes.AppendPieces(from, length, &pieces);
  Copied copied;
  char* to = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (current_ == nullptr || used_ + length > segment_bytes_) {
      char* base = pool_->Take();
      if (base == nullptr) return Copied();
      auto memory = std::make_shared<const Segment>(base, pool_);
      current_ = std::make_shared<const SharedBytes>(
          std::vector<iovec>{{base, static_cast<size_t>(segment_bytes_)}},
          std::move(memory));
      current_base_ = base;
      used_ = 0;
    }
    copied.buffer = current_;
    copied.offset = used_;
    to = current_base_ + used_;
    used_ += length;
  }
  // Outside the lock: these bytes are this call's alone until the caller
  // hands the copy on.
  for (const iovec& piece : pieces) {
    memcpy(to, piece.iov_base, piece.iov_len);
    to += piece.iov_len;
  }
  return copied;
}

int64_t ChunkArena::num_mapped_segments() const { return pool_->num_mapped(); }

int64_t ChunkArena::num_free_segments() const { return pool_->num_free(); }

}  // namespace loopback_storage
}  // namespace talvenor
