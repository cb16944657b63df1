#include "util/storage/file_descriptor.h"

#include <unistd.h>

#include "glog/logging.h"
#include "open_util/base/fork_safe_log.h"

namespace talvenor {
namespace storage {

FileDescriptor::Ptr FileDescriptor::Create(int fd) {
  return Ptr(new FileDescriptor(fd));
}

FileDescriptor::~FileDescriptor() {
  if (fd_ == -1) return;
  // A close that fails (EIO from a delayed write, EINTR) loses nothing more
  // by going on: the data's fate is reported, the descriptor is gone.
  if (close(fd_) < 0) FORK_SAFE_PLOG(ERROR) << "Unable to close fd " << fd_;
}

}  // namespace storage
}  // namespace talvenor
