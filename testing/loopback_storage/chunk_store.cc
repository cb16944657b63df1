#include "testing/loopback_storage/chunk_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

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

ChunkStore::ChunkStore(int64_t capacity_bytes)
    : capacity_bytes_(capacity_bytes) {
  CHECK_GT(capacity_bytes, 0);
}

std::shared_ptr<const std::string> ChunkStore::Find(const std::string& sha1,
                                                    int64_t length) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(sha1);
  if (it == index_.end()) return nullptr;
  // Same digest, other length: not the chunk the caller means.
  if (static_cast<int64_t>(it->second->data->size()) != length) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->data;
}

void ChunkStore::Add(const std::string& sha1, std::string data) {
  const int64_t size = data.size();
  if (size > capacity_bytes_) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(sha1);
  if (it != index_.end()) {
    num_bytes_ -= it->second->data->size();
    lru_.erase(it->second);
    index_.erase(it);
  }
  while (num_bytes_ + size > capacity_bytes_ && !lru_.empty()) {
    num_bytes_ -= lru_.back().data->size();
    ++num_evicted_chunks_;
    num_evicted_bytes_ += lru_.back().data->size();
    index_.erase(lru_.back().sha1);
    lru_.pop_back();
  }
  lru_.push_front(
      Entry{sha1, std::make_shared<const std::string>(std::move(data))});
  index_[sha1] = lru_.begin();
  num_bytes_ += size;
}

int64_t ChunkStore::num_chunks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return index_.size();
}

int64_t ChunkStore::num_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return num_bytes_;
}

int64_t ChunkStore::num_evicted_chunks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return num_evicted_chunks_;
}

int64_t ChunkStore::num_evicted_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return num_evicted_bytes_;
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
  return memory > 0 ? std::max<int64_t>(memory / 4, 1)
                    : kFallbackCapacityBytes;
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
