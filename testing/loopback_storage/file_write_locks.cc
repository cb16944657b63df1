#include "testing/loopback_storage/file_write_locks.h"

namespace talvenor {
namespace loopback_storage {

struct FileWriteLocks::Entry {
  std::mutex mu;
  // Holders and waiters; the entry goes when the last one leaves.
  int users = 0;
};

FileWriteLocks::FileWriteLocks() = default;
FileWriteLocks::~FileWriteLocks() = default;

FileWriteLocks::Hold::Hold(FileWriteLocks* locks, const struct stat& file)
    : locks_(locks), key_(file.st_dev, file.st_ino) {
  {
    std::lock_guard<std::mutex> lock(locks_->mu_);
    std::unique_ptr<Entry>& entry = locks_->entries_[key_];
    if (entry == nullptr) entry = std::make_unique<Entry>();
    ++entry->users;
    entry_ = entry.get();
  }
  // Waits outside the table's lock: other files go on meanwhile.
  entry_->mu.lock();
}

FileWriteLocks::Hold::~Hold() {
  entry_->mu.unlock();
  std::lock_guard<std::mutex> lock(locks_->mu_);
  if (--entry_->users == 0) locks_->entries_.erase(key_);
}

int64_t FileWriteLocks::num_files() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int64_t>(entries_.size());
}

}  // namespace loopback_storage
}  // namespace talvenor
