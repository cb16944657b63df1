// FileUtil: local-file helpers. Open or create a file as an owned
// descriptor, read a file (or a range of it) into a ZeroCopyBuffer, write a
// buffer to a descriptor durably, replace a file atomically, and grow a file
// with or without reserving its blocks.
//
// OpenFile, CreateOrOpen and ReadFile treat every failure as fatal; the
// other functions report failure as a result, with an error logged. System
// calls interrupted by a signal are retried (except close, which releases
// the descriptor even when interrupted). Thread-safe.

#ifndef UTIL_STORAGE_FILE_UTIL_H_
#define UTIL_STORAGE_FILE_UTIL_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "open_util/base/zero_copy_buffer.h"
#include "util/storage/file_descriptor.h"

namespace talvenor {

class FileUtil {
 public:
  FileUtil() = delete;

  // open(path, flags); the process ends when the file cannot be opened.
  static storage::FileDescriptor::Ptr OpenFile(const std::string& path,
                                               int flags);

  // The same with O_CREAT added, creating the file with `mode`.
  static storage::FileDescriptor::Ptr CreateOrOpen(const std::string& path,
                                                   int flags, mode_t mode);

  // `count` bytes of the file from `offset`; a negative count means up to
  // the end of the file. The buffer is shorter than `count` when the file
  // ends first. The process ends when the file cannot be opened or read.
  static ZeroCopyBuffer::Ptr ReadFile(const std::string& path, int64_t count,
                                      int64_t offset);

  // The same read, but null on any failure: the file cannot be opened
  // (logged at INFO), cannot be read, or holds fewer than `count` bytes
  // from `offset` (logged at ERROR).
  static ZeroCopyBuffer::Ptr MaybeReadFile(const std::string& path,
                                           int64_t count, int64_t offset);

  // Writes the whole buffer at the descriptor's position, then fdatasync.
  // False, with an error logged, when either fails.
  static bool WriteFile(int fd, const ZeroCopyBuffer::PtrConst& zcbuf);

  // Puts the buffer's contents at `path` whole or not at all: writes a new
  // temporary file beside it ("<path>.XXXXXX", mode 0600 less the umask),
  // then renames it over `path` or, without `replace`, links it there,
  // which fails with EEXIST when anything is at `path` already (no window
  // in which another writer's file could be replaced). On failure, logged,
  // returns false with errno set by the call that failed, and leaves no
  // temporary file behind.
  static bool AtomicWriteFile(const std::string& path,
                              const ZeroCopyBuffer::PtrConst& zcbuf,
                              bool replace = true);

  // Grows the file from `old_size` to `new_size` bytes. Without
  // `reserve_blocks` by ftruncate (a sparse extension); with it the range
  // gets its blocks, zeroed, by the first preallocation the file system
  // supports: fallocate zero-range, plain fallocate, posix_fallocate. A mode
  // found unsupported is not tried again in this process. Returns whether
  // it succeeded.
  static bool ExtendFile(int fd, int64_t old_size, int64_t new_size,
                         bool reserve_blocks);

 private:
  friend class FileUtilTestPeer;

  // Cleared once the file system reports a preallocation mode unsupported.
  static std::atomic<bool> kFallocateZeroRangeAvailable;
  static std::atomic<bool> kFallocateAvailable;

  // fallocate(2); tests put a stand-in here.
  static int (*fallocate_fn_)(int fd, int mode, off_t offset, off_t len);
};

}  // namespace talvenor

#endif  // UTIL_STORAGE_FILE_UTIL_H_
