/*
 * Implements FileUtil's helpers over raw descriptors, wrapping each opened descriptor in a
 * FileDescriptor so that it is closed on every return path. Reads size their range with
 * ResolveCount before reading into a ZeroCopyBuffer, and AtomicWriteFile writes through WriteFile.
 * ExtendFile reads and clears process-wide flags recording which fallocate modes the file system
 * rejected.
 */
#include "util/storage/file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "glog/logging.h"
#include "open_util/base/fork_safe_log.h"
#include "open_util/base/string_util.h"

namespace talvenor {

// Both flags start true, so each mode is tried once before an EOPNOTSUPP clears its flag.
std::atomic<bool> FileUtil::kFallocateZeroRangeAvailable{true};
std::atomic<bool> FileUtil::kFallocateAvailable{true};
int (*FileUtil::fallocate_fn_)(int, int, off_t, off_t) = fallocate;

namespace {

// Retries only on EINTR; any other failure returns -1 with errno as open left it.
int OpenRetrying(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// `count`, or for a negative count the bytes from `offset` to the end of the
// file. False when the file's length cannot be read.
bool ResolveCount(int fd, int64_t offset, int64_t* count) {
  if (*count >= 0) return true;
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return false;
  *count = end - offset;
  return true;
}

}  // namespace

storage::FileDescriptor::Ptr FileUtil::OpenFile(const std::string& path,
                                                int flags) {
  const int fd = OpenRetrying(path, flags, 0);
  PCHECK(fd >= 0) << "Unable to open file: " << path;
  return storage::FileDescriptor::Create(fd);
}

storage::FileDescriptor::Ptr FileUtil::CreateOrOpen(const std::string& path,
                                                    int flags, mode_t mode) {
  const int fd = OpenRetrying(path, flags | O_CREAT, mode);
  PCHECK(fd >= 0) << "Unable to open file: " << path;
  return storage::FileDescriptor::Create(fd);
}

ZeroCopyBuffer::Ptr FileUtil::ReadFile(const std::string& path, int64_t count,
                                       int64_t offset) {
  storage::FileDescriptor::Ptr desc = OpenFile(path, O_RDONLY);
  PCHECK(ResolveCount(desc->fd(), offset, &count))
      << "Unable to find the size of file: " << path;
  auto zcbuf = std::make_shared<ZeroCopyBuffer>();
  if (count > 0) {
    PCHECK(zcbuf->ReadFromDescriptor(desc->fd(), count, offset));
  }
  return zcbuf;
}

ZeroCopyBuffer::Ptr FileUtil::MaybeReadFile(const std::string& path,
                                            int64_t count, int64_t offset) {
  const int fd = OpenRetrying(path, O_RDONLY, 0);
  if (fd < 0) {
    FORK_SAFE_LOG(INFO) << "Unable to open file: " << path;
    return nullptr;
  }
  // Closes the descriptor on every way out.
  storage::FileDescriptor::Ptr desc = storage::FileDescriptor::Create(fd);
  if (!ResolveCount(fd, offset, &count)) {
    FORK_SAFE_PLOG(ERROR) << "Unable to find the size of file: " << path;
    return nullptr;
  }
  auto zcbuf = std::make_shared<ZeroCopyBuffer>();
  // Covers count 0 and an offset at or past the end; both give an empty buffer, not null.
  if (count <= 0) return zcbuf;
  if (!zcbuf->ReadFromDescriptor(fd, count, offset)) return nullptr;
  // A short read, e.g. count 10 on a 4-byte file, fails here, though ReadFile would return the 4
  // bytes.
  if (zcbuf->size() < count) {
    FORK_SAFE_LOG(ERROR) << "Error while reading from file: " << path
                         << "\nExpected read size: " << count
                         << "\nActual read size: " << zcbuf->size();
    return nullptr;
  }
  return zcbuf;
}

bool FileUtil::WriteFile(int fd, const ZeroCopyBuffer::PtrConst& zcbuf) {
  const std::pair<bool, int64_t> result = zcbuf->WriteToDescriptor(fd, -1);
  CHECK_LE(result.second, zcbuf->size()) << fd;
  if (!result.first || result.second < zcbuf->size()) {
    FORK_SAFE_PLOG(ERROR) << "Write to fd " << fd << " failed";
    return false;
  }
  // Success is reported only after the data is synced; descriptors that cannot be synced, such as
  // pipes, fail here.
  if (fdatasync(fd) < 0) {
    FORK_SAFE_PLOG(ERROR) << "Unable to sync data in fd " << fd;
    return false;
  }
  return true;
}

bool FileUtil::AtomicWriteFile(const std::string& path,
                               const ZeroCopyBuffer::PtrConst& zcbuf,
                               bool replace) {
  const std::string tmp_pattern = StringPrintf("%s.XXXXXX", path.c_str());
  std::string tmp_path = tmp_pattern;
  // mkstemp replaces the XXXXXX in tmp_path with a unique suffix and creates the file exclusively;
  // tmp_pattern keeps the unfilled name for the error message.
  const int fd = mkstemp(&tmp_path[0]);
  if (fd < 0) {
    FORK_SAFE_PLOG(ERROR) << "Unable to open file " << tmp_pattern;
    return false;
  }
  // Removes the temporary file, keeping the errno of the failure for the
  // caller.
  const auto discard = [&tmp_path](int err) {
    unlink(tmp_path.c_str());
    errno = err;
    return false;
  };
  if (!WriteFile(fd, zcbuf)) {
    // errno is saved before close can change it; a failure that left errno at 0 is reported as
    // EIO.
    const int err = errno != 0 ? errno : EIO;
    close(fd);
    return discard(err);
  }
  if (close(fd) < 0) {
    const int err = errno;
    FORK_SAFE_PLOG(ERROR) << "Unable to close file " << tmp_path;
    return discard(err);
  }
  if (replace) {
    // rename replaces path in one step, so readers see either the old file or the new one, never a
    // partial write.
    if (rename(tmp_path.c_str(), path.c_str()) < 0) {
      const int err = errno;
      FORK_SAFE_PLOG(ERROR)
          << "Unable to rename " << tmp_path << " to " << path;
      return discard(err);
    }
    return true;
  }
  // link fails with EEXIST when anything, even a dangling symlink, is at path, so nothing there is
  // overwritten.
  if (link(tmp_path.c_str(), path.c_str()) < 0) {
    const int err = errno;
    FORK_SAFE_PLOG(ERROR) << "Unable to link " << tmp_path << " to " << path;
    return discard(err);
  }
  unlink(tmp_path.c_str());
  return true;
}

bool FileUtil::ExtendFile(int fd, int64_t old_size, int64_t new_size,
                          bool reserve_blocks) {
  if (!reserve_blocks) {
    int ret;
    do {
      ret = ftruncate(fd, new_size);
    } while (ret < 0 && errno == EINTR);
    return ret == 0;
  }

  // Equal sizes give length 0, which fallocate rejects with EINVAL, so the call returns false.
  const int64_t length = new_size - old_size;
  const auto preallocate = [&](int mode) {
    int ret;
    do {
      ret = fallocate_fn_(fd, mode, old_size, length);
    } while (ret < 0 && errno == EINTR);
    return ret;
  };
  if (kFallocateZeroRangeAvailable) {
    if (preallocate(FALLOC_FL_ZERO_RANGE) == 0) return true;
    // Only EOPNOTSUPP moves on to the next mode; any other error, such as ENOSPC, is the result
    // and leaves the flag set.
    if (errno != EOPNOTSUPP) return false;
    kFallocateZeroRangeAvailable = false;
  }
  if (kFallocateAvailable) {
    if (preallocate(0) == 0) return true;
    if (errno != EOPNOTSUPP) return false;
    kFallocateAvailable = false;
  }
  // Reached on every call once both flags are cleared; posix_fallocate returns 0 on success.
  return posix_fallocate(fd, old_size, length) == 0;
}

}  // namespace talvenor
