#include "open_util/base/buffer_pool.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "glog/logging.h"

namespace talvenor {

struct BufferPool::Shelf {
  explicit Shelf(size_t max_idle) : max_idle(max_idle) {}

  // Keeps `data` for the next Get, or frees it when the shelf is full or
  // closed.
  void GiveBack(void* data) {
    {
      std::lock_guard<std::mutex> lock(mu);
      --held;
      if (!closed && idle.size() < max_idle) {
        idle.push_back(data);
        return;
      }
    }
    free(data);
  }

  const size_t max_idle;
  std::mutex mu;
  std::vector<void*> idle;
  int64_t made = 0;
  int64_t held = 0;
  // Set by the pool's destructor: from then on every block given back is
  // freed.
  bool closed = false;
};

BufferPool::BufferPool(int64_t block_size, int32_t max_idle)
    : block_size_(block_size),
      max_idle_(max_idle),
      shelf_(std::make_shared<Shelf>(static_cast<size_t>(max_idle))) {
  CHECK_GE(block_size, 1);
  CHECK_GE(max_idle, 0);
}

BufferPool::~BufferPool() {
  std::vector<void*> idle;
  {
    std::lock_guard<std::mutex> lock(shelf_->mu);
    shelf_->closed = true;
    idle.swap(shelf_->idle);
  }
  for (void* data : idle) free(data);
}

ContiguousBuffer::Ptr BufferPool::Get() {
  void* data = nullptr;
  {
    std::lock_guard<std::mutex> lock(shelf_->mu);
    if (!shelf_->idle.empty()) {
      data = shelf_->idle.back();
      shelf_->idle.pop_back();
      ++shelf_->held;
    }
  }
  if (data == nullptr) {
    // Blocks may be as large as the host's (up to a GiB): a limit on the
    // process's memory refuses them, which fails the caller's step, not the
    // process.
    data = malloc(static_cast<size_t>(block_size_));
    if (data == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(shelf_->mu);
    ++shelf_->made;
    ++shelf_->held;
  }
  auto block = std::make_shared<ContiguousBuffer>();
  std::shared_ptr<Shelf> shelf = shelf_;
  block->Reset(data, block_size_,
               [shelf](void* released) { shelf->GiveBack(released); });
  return block;
}

int32_t BufferPool::idle_count() const {
  std::lock_guard<std::mutex> lock(shelf_->mu);
  return static_cast<int32_t>(shelf_->idle.size());
}

int64_t BufferPool::held_count() const {
  std::lock_guard<std::mutex> lock(shelf_->mu);
  return shelf_->held;
}

int64_t BufferPool::blocks_made() const {
  std::lock_guard<std::mutex> lock(shelf_->mu);
  return shelf_->made;
}

}  // namespace talvenor
