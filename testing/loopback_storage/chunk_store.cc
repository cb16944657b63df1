#include "testing/loopback_storage/chunk_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <utility>

#include "glog/logging.h"

namespace talvenor {
namespace loopback_storage {

namespace {

constexpr int64_t kFallbackCapacityBytes = int64_t{1} << 30;

// The memory limit files of control groups v2 and v1. An unlimited group
// says "max" (v2) or a number near 2^63 (v1); both leave the physical
// memory as the bound.
const char* const kMemoryLimitFiles[] = {
    "/sys/fs/cgroup/memory.max",
    "/sys/fs/cgroup/memory/memory.limit_in_bytes",
};

// The first line of a small file, or "" when it cannot be read.
std::string FirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

ChunkStore::ChunkStore(int64_t capacity_bytes, int64_t segment_bytes)
    : capacity_bytes_(capacity_bytes), arena_(segment_bytes) {
  CHECK_GT(capacity_bytes, 0);
  const int64_t shards =
      std::clamp<int64_t>(capacity_bytes_ / kMinShardBytes, 1, kMaxShards);
  shard_capacity_bytes_ = capacity_bytes_ / shards;
  for (int64_t i = 0; i < shards; ++i) {
    shards_.push_back(std::make_unique<Shard>());
  }
}

ChunkStore::~ChunkStore() = default;

ChunkStore::Shard& ChunkStore::ShardOf(const std::string& sha1) {
  return *shards_[std::hash<std::string>()(sha1) % shards_.size()];
}

ChunkBytes ChunkStore::Find(const std::string& sha1, int64_t length) {
  Shard& shard = ShardOf(sha1);
  ChunkBytes found;
  {
    std::lock_guard<std::mutex> lock(shard.mu);
    auto it = shard.index.find(sha1);
    // Same digest, other length: not the chunk the caller means.
    if (it == shard.index.end() || it->second->bytes.size != length) {
      return ChunkBytes();
    }
    shard.lru.splice(shard.lru.begin(), shard.lru, it->second);
    found = it->second->bytes;
  }
  // The buffer's bytes that are still the store's, about: its shares but
  // this call's (the store's and those of calls using it now) times this
  // chunk's size.
  const int64_t live_bytes = (found.buffer.use_count() - 1) * found.size;
  if (2 * live_bytes >= static_cast<int64_t>(found.buffer->size())) {
    return found;
  }
  // Used again while most of the buffer it came in is gone: from now on it
  // keeps only its own bytes alive. Copied outside the lock; put in place
  // unless the entry changed meanwhile (another Find did the same).
  ChunkBytes own;
  own.buffer = SharedBytes::Of(found.Copy());
  own.size = found.size;
  {
    std::lock_guard<std::mutex> lock(shard.mu);
    auto it = shard.index.find(sha1);
    if (it != shard.index.end() && it->second->bytes.buffer == found.buffer &&
        it->second->bytes.offset == found.offset) {
      it->second->bytes = own;
    }
  }
  // `found` lets go of the shared buffer here, outside the lock.
  return own;
}

void ChunkStore::Add(const std::string& sha1, const ChunkBytes& bytes) {
  if (bytes.size > shard_capacity_bytes_) return;
  Shard& shard = ShardOf(sha1);
  {
    std::lock_guard<std::mutex> lock(shard.mu);
    auto it = shard.index.find(sha1);
    if (it != shard.index.end() && it->second->bytes.size == bytes.size) {
      shard.lru.splice(shard.lru.begin(), shard.lru, it->second);
      return;
    }
  }
  // A new chunk: copied into the store's own memory outside the lock, so
  // that the caller's buffer goes when the caller lets it go. Without
  // memory for the copy, the chunk stays in the caller's buffer.
  ChunkBytes kept = bytes;
  const ChunkArena::Copied copied =
      arena_.Copy(*bytes.buffer, bytes.offset, bytes.size);
  if (copied.buffer != nullptr) {
    kept = ChunkBytes{copied.buffer, copied.offset, bytes.size};
  }
  // Shares of buffers the store lets go of, released once the lock is
  // free: the last share of a buffer frees megabytes.
  std::vector<ChunkBytes> dropped;
  {
    std::lock_guard<std::mutex> lock(shard.mu);
    auto it = shard.index.find(sha1);
    if (it != shard.index.end()) {
      // Another Add of the same chunk came first: its copy stays.
      if (it->second->bytes.size == bytes.size) {
        shard.lru.splice(shard.lru.begin(), shard.lru, it->second);
        return;
      }
      shard.num_bytes -= it->second->bytes.size;
      dropped.push_back(std::move(it->second->bytes));
      shard.lru.erase(it->second);
      shard.index.erase(it);
    }
    while (shard.num_bytes + bytes.size > shard_capacity_bytes_ &&
           !shard.lru.empty()) {
      Entry& oldest = shard.lru.back();
      shard.num_bytes -= oldest.bytes.size;
      ++shard.num_evicted_chunks;
      shard.num_evicted_bytes += oldest.bytes.size;
      dropped.push_back(std::move(oldest.bytes));
      shard.index.erase(oldest.sha1);
      shard.lru.pop_back();
    }
    shard.lru.push_front(Entry{sha1, std::move(kept)});
    shard.index[sha1] = shard.lru.begin();
    shard.num_bytes += bytes.size;
  }
}

int64_t ChunkStore::num_chunks() const {
  int64_t sum = 0;
  for (const auto& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard->mu);
    sum += shard->index.size();
  }
  return sum;
}

int64_t ChunkStore::num_bytes() const {
  int64_t sum = 0;
  for (const auto& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard->mu);
    sum += shard->num_bytes;
  }
  return sum;
}

int64_t ChunkStore::num_evicted_chunks() const {
  int64_t sum = 0;
  for (const auto& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard->mu);
    sum += shard->num_evicted_chunks;
  }
  return sum;
}

int64_t ChunkStore::num_evicted_bytes() const {
  int64_t sum = 0;
  for (const auto& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard->mu);
    sum += shard->num_evicted_bytes;
  }
  return sum;
}

int64_t ChunkStore::CapacityFor(int64_t physical_bytes,
                                const std::vector<std::string>& limits) {
  int64_t memory = physical_bytes > 0 ? physical_bytes : 0;
  for (const std::string& text : limits) {
    errno = 0;
    char* end = nullptr;
    const long long limit = strtoll(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || limit <= 0 ||
        (*end != '\0' && *end != '\n')) {
      continue;  // "max", unreadable or garbage: no limit from this file.
    }
    memory = memory == 0 ? limit : std::min<int64_t>(memory, limit);
  }
  return memory > 0 ? std::max<int64_t>(memory / 4, 1) : kFallbackCapacityBytes;
}

int64_t ChunkStore::DefaultCapacityBytes() {
  static const int64_t capacity = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    const int64_t physical =
        pages > 0 && page_size > 0 ? int64_t{pages} * page_size : 0;
    std::vector<std::string> limits;
    for (const char* path : kMemoryLimitFiles) {
      limits.push_back(FirstLine(path));
    }
    return CapacityFor(physical, limits);
  }();
  return capacity;
}

}  // namespace loopback_storage
}  // namespace talvenor
