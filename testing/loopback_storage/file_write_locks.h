// FileWriteLocks: one lock per file the service writes, keyed by the
// file's device and inode, so that the service's threads write into one
// file one after another and wait asleep. Without it, the many Writes a
// client keeps in flight for one file queue on the kernel's lock of that
// file, and the kernel keeps the waiting threads spinning while the holder
// copies megabytes. Writes to different files do not wait for each other.
// Thread-safe.

#ifndef TESTING_LOOPBACK_STORAGE_FILE_WRITE_LOCKS_H_
#define TESTING_LOOPBACK_STORAGE_FILE_WRITE_LOCKS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace talvenor {
namespace loopback_storage {

class FileWriteLocks {
 private:
  struct Entry;
  using Key = std::pair<dev_t, ino_t>;

 public:
  // Holds the lock of the file `file` describes (an fstat of it) from
  // construction to destruction; `locks` must outlive it. The table keeps a file's lock only while someone
  // holds or waits for it.
  class Hold {
   public:
    Hold(FileWriteLocks* locks, const struct stat& file);
    ~Hold();

    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    FileWriteLocks* const locks_;
    const Key key_;
    Entry* entry_;
  };

  FileWriteLocks();
  ~FileWriteLocks();

  FileWriteLocks(const FileWriteLocks&) = delete;
  FileWriteLocks& operator=(const FileWriteLocks&) = delete;

  // Files whose lock is held or waited for now.
  int64_t num_files() const;

 private:
  mutable std::mutex mu_;
  std::map<Key, std::unique_ptr<Entry>> entries_;
};

}  // namespace loopback_storage
}  // namespace talvenor

#endif  // TESTING_LOOPBACK_STORAGE_FILE_WRITE_LOCKS_H_
