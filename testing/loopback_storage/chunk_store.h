// ChunkStore: the content store behind deduplicated writes, shared by every
// file of one service. Chunks are kept in memory, keyed by their 20-byte
// SHA-1 digest, up to a byte capacity; when a new chunk would exceed it,
// the least recently used chunks are dropped. A dropped chunk is simply
// unknown again: the service then reports it missing and receives its data
// once more; the store counts such evictions, so that a reader of the
// service's counters can tell chunks the store let go from chunks a client
// failed to deduplicate. Thread-safe.
//
// Copies. A new chunk is copied once, into the store's own memory (a
// ChunkArena: segments on huge pages, reused once emptied), and the bytes
// it came in (a Write's data, in the memory the transport received it in)
// are not kept: so the transport's receive memory is reused at once instead
// of every new byte arriving in memory never touched before, which costs a
// page fault per 4 KiB. A chunk the store holds already costs no copy. A
// chunk found again while less than half of its segment is still held
// (its neighbours were dropped) is copied once more into memory of its
// own, so that it does not keep their bytes alive; the chunks of a segment
// that are not used again go in the order they came, the
// least-recently-used order, so a segment does not outlive its chunks by
// much.
//
// Locks. The chunks are spread by digest over shards, each with its own
// lock, order and share of the capacity, so that Writes of many clients at
// once seldom wait for each other; a store of less than kMinShardBytes has
// one shard (and an exact least-recently-used order).

#ifndef TESTING_LOOPBACK_STORAGE_CHUNK_STORE_H_
#define TESTING_LOOPBACK_STORAGE_CHUNK_STORE_H_

#include <sys/uio.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "testing/loopback_storage/chunk_arena.h"
#include "testing/loopback_storage/shared_bytes.h"

namespace talvenor {
namespace loopback_storage {

// The bytes of a chunk: `size` bytes from `offset` of `buffer`; no chunk
// when `buffer` is null.
struct ChunkBytes {
  SharedBytes::Ptr buffer;
  int64_t offset = 0;
  int64_t size = 0;

  // Appends the pieces of memory that hold the chunk's bytes [from, from +
  // length) to *out.
  void AppendPieces(int64_t from, int64_t length,
                    std::vector<iovec>* out) const {
    buffer->AppendPieces(offset + from, length, out);
  }
  // A copy of the chunk's bytes.
  std::string Copy() const { return buffer->Copy(offset, size); }
};

class ChunkStore {
 public:
  // Most shards of a store, and the least capacity of each.
  static constexpr int kMaxShards = 16;
  static constexpr int64_t kMinShardBytes = int64_t{64} << 20;

  // `capacity_bytes` > 0: the most chunk bytes held at once (the memory
  // beyond them: segments in part emptied, and up to two emptied segments
  // kept for reuse). `segment_bytes` > 0: the size of the segments new
  // chunks are copied into; a larger chunk is kept in its own buffer.
  explicit ChunkStore(int64_t capacity_bytes,
                      int64_t segment_bytes = ChunkArena::kDefaultSegmentBytes);
  ~ChunkStore();

  ChunkStore(const ChunkStore&) = delete;
  ChunkStore& operator=(const ChunkStore&) = delete;

  // The chunk with digest `sha1` and exactly `length` bytes, or no chunk
  // when the store does not hold it. Marks the chunk as recently used.
  ChunkBytes Find(const std::string& sha1, int64_t length);

  // Stores a copy of `bytes` under `sha1` (the caller has checked that it
  // is their digest); `bytes`' buffer is not kept (but where no memory for
  // the copy is to be had). A chunk the store holds
  // already is kept as it is (and marked as recently used); a chunk larger
  // than a shard's capacity (the capacity over the shards) is not kept.
  void Add(const std::string& sha1, const ChunkBytes& bytes);

  int64_t num_shards() const { return static_cast<int64_t>(shards_.size()); }
  int64_t num_chunks() const;
  int64_t num_bytes() const;
  // Chunks (and their bytes) dropped to make room, since the start.
  int64_t num_evicted_chunks() const;
  int64_t num_evicted_bytes() const;

  // The capacity services get unless told otherwise: a quarter of the
  // machine's physical memory, or of this process's control group memory
  // limit when that is lower. Read from the system once per process.
  static int64_t DefaultCapacityBytes();
  // The same from given figures: `physical_bytes` (<= 0: unknown) and the
  // contents of control group limit files ("max", or a number of bytes;
  // anything else is ignored). 1 GiB when no figure is known.
  static int64_t CapacityFor(int64_t physical_bytes,
                             const std::vector<std::string>& limits);

 private:
  struct Entry {
    std::string sha1;
    ChunkBytes bytes;
  };

  struct Shard {
    std::mutex mu;
    // Most recently used first.
    std::list<Entry> lru;
    std::unordered_map<std::string, std::list<Entry>::iterator> index;
    int64_t num_bytes = 0;
    int64_t num_evicted_chunks = 0;
    int64_t num_evicted_bytes = 0;
  };

  Shard& ShardOf(const std::string& sha1);

  const int64_t capacity_bytes_;
  // Each shard's share of the capacity.
  int64_t shard_capacity_bytes_;
  std::vector<std::unique_ptr<Shard>> shards_;
  // Where new chunks are copied to.
  ChunkArena arena_;
};

}  // namespace loopback_storage
}  // namespace talvenor

#endif  // TESTING_LOOPBACK_STORAGE_CHUNK_STORE_H_
