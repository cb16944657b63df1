#include "plugins/sbt/sbt_trace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "plugins/sbt/flags.h"
#include "plugins/sbt/sbt_trace_log.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// Descriptors opened here, with their session reference counts. Guarded by
// TraceDescriptorLock() held exclusively. Leaked on purpose, like the lock.
std::map<int, int>& OpenDescriptors() {
  static std::map<int, int>* const descriptors = new std::map<int, int>;
  return *descriptors;
}

void StoreTraceFd(int fd) {
  __atomic_store_n(&FLAGS_sbt_trace_file_fd, fd, __ATOMIC_RELEASE);
}

// Closes every descriptor without references that the flag does not name.
// The caller holds the lock exclusively, so no trace line is between
// reading the flag and writing.
void CloseUnusedLocked() {
  std::map<int, int>& descriptors = OpenDescriptors();
  const int current = TraceFileFd();
  for (auto it = descriptors.begin(); it != descriptors.end();) {
    if (it->second == 0 && it->first != current) {
      // close() releases the number even when it fails; never retried.
      close(it->first);
      it = descriptors.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

int OpenSharedTraceFile(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO for writing waits for a reader, for
  // ever if none comes; with it the open fails (no reader) or returns at
  // once, and the type check below refuses what is no regular file. A new
  // file holds text: readable by all, writable by its owner, never
  // executable (the umask may take more away).
  int fd;
  do {
    fd = open(path.c_str(),
              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  int failure = 0;
  if (fstat(fd, &st) != 0) {
    failure = errno;
  } else if (!S_ISREG(st.st_mode)) {
    failure = EINVAL;
  } else {
    // Trace lines are written whole, blocking as any regular file write.
    const int status_flags = fcntl(fd, F_GETFL);
    if (status_flags < 0 ||
        fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
      failure = errno;
    }
  }
  if (failure != 0) {
    close(fd);
    errno = failure;
    return -1;
  }
  std::unique_lock<TraceFdLock> lock(TraceDescriptorLock());
  // A number this unit still lists was closed by someone else and reused
  // by this open: the new file takes the entry over.
  OpenDescriptors()[fd] = 1;
  StoreTraceFd(fd);
  CloseUnusedLocked();
  return fd;
}

int RetainCurrentTraceFile() {
  std::unique_lock<TraceFdLock> lock(TraceDescriptorLock());
  const auto it = OpenDescriptors().find(TraceFileFd());
  if (it == OpenDescriptors().end()) return -1;
  ++it->second;
  return it->first;
}

void ReleaseTraceFile(int fd) {
  if (fd < 0) return;
  std::unique_lock<TraceFdLock> lock(TraceDescriptorLock());
  const auto it = OpenDescriptors().find(fd);
  if (it != OpenDescriptors().end() && it->second > 0) --it->second;
  CloseUnusedLocked();
}

void SetSharedTraceFd(int fd) {
  std::unique_lock<TraceFdLock> lock(TraceDescriptorLock());
  StoreTraceFd(fd);
  CloseUnusedLocked();
}

int OpenSharedTraceFileCount() {
  std::unique_lock<TraceFdLock> lock(TraceDescriptorLock());
  return static_cast<int>(OpenDescriptors().size());
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
