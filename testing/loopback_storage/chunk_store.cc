#include "testing/loopback_storage/chunk_store.h"

#include "glog/logging.h"

namespace talvenor {
namespace loopback_storage {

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

}  // namespace loopback_storage
}  // namespace talvenor
