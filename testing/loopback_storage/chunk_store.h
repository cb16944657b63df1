// ChunkStore: the content store behind deduplicated writes, shared by every
// file of one service. Chunks are kept in memory, keyed by their 20-byte
// SHA-1 digest, up to a byte capacity; when a new chunk would exceed it,
// the least recently used chunks are dropped. A dropped chunk is simply
// unknown again: the service then reports it missing and receives its data
// once more; the store counts such evictions, so that a reader of the
// service's counters can tell chunks the store let go from chunks a client
// failed to deduplicate. Thread-safe.

#ifndef TESTING_LOOPBACK_STORAGE_CHUNK_STORE_H_
#define TESTING_LOOPBACK_STORAGE_CHUNK_STORE_H_

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace talvenor {
namespace loopback_storage {

class ChunkStore {
 public:
  // `capacity_bytes` > 0: the most chunk bytes held at once.
  explicit ChunkStore(int64_t capacity_bytes);

  ChunkStore(const ChunkStore&) = delete;
  ChunkStore& operator=(const ChunkStore&) = delete;

  // The chunk with digest `sha1` and exactly `length` bytes, or null when
  // the store does not hold it. Marks the chunk as recently used.
  std::shared_ptr<const std::string> Find(const std::string& sha1,
                                          int64_t length);

  // Stores `data` under `sha1` (the caller has checked that it is the
  // digest of `data`). A chunk larger than the capacity is not kept.
  void Add(const std::string& sha1, std::string data);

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
    std::shared_ptr<const std::string> data;
  };

  const int64_t capacity_bytes_;
  mutable std::mutex mu_;
  // Most recently used first.
  std::list<Entry> lru_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  int64_t num_bytes_ = 0;
  int64_t num_evicted_chunks_ = 0;
  int64_t num_evicted_bytes_ = 0;
};

}  // namespace loopback_storage
}  // namespace talvenor

#endif  // TESTING_LOOPBACK_STORAGE_CHUNK_STORE_H_
