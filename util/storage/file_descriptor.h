// FileDescriptor: owns one open file descriptor and closes it when the last
// shared holder lets go. Made only through Create; not copyable.

#ifndef UTIL_STORAGE_FILE_DESCRIPTOR_H_
#define UTIL_STORAGE_FILE_DESCRIPTOR_H_

#include <memory>

namespace talvenor {
namespace storage {

class FileDescriptor {
 public:
  typedef std::shared_ptr<FileDescriptor> Ptr;

  // Takes ownership of `fd`; -1 is allowed and is never closed.
  static Ptr Create(int fd);

  // Closes the descriptor. A failing close is logged as an error and not
  // retried: the kernel has released the descriptor even then, and a retry
  // could close one that another thread has just been given.
  ~FileDescriptor();

  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int fd() const { return fd_; }

 private:
  explicit FileDescriptor(int fd) : fd_(fd) {}

  const int fd_;
};

}  // namespace storage
}  // namespace talvenor

#endif  // UTIL_STORAGE_FILE_DESCRIPTOR_H_
