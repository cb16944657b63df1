// ThreadId: a thread's identity as a value (its POSIX thread handle), with a
// hash for the unordered containers that record worker threads. Also the
// kernel's thread ids of the calling thread and of the whole process, and
// the process's thread-group id. The /proc queries treat any failure as
// fatal; they allocate and read files and are not for hot paths.

#ifndef OPEN_UTIL_THREAD_THREAD_ID_H_
#define OPEN_UTIL_THREAD_THREAD_ID_H_

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <vector>

namespace talvenor {
namespace thread {

class ThreadId {
 public:
  using NativeHandle = pthread_t;

  explicit ThreadId(NativeHandle handle) : handle_(handle) {}

  // The calling thread.
  static ThreadId Self() { return ThreadId(pthread_self()); }

  NativeHandle native_handle() const { return handle_; }

  bool operator==(const ThreadId& other) const {
    return handle_ == other.handle_;
  }
  bool operator!=(const ThreadId& other) const { return !(*this == other); }

  // The calling thread's kernel thread id (gettid).
  static pid_t KernelVal();

  // Kernel thread ids of every thread of the process, in the order
  // /proc/self/task lists them.
  static std::vector<int> KernelValList();

 private:
  NativeHandle handle_;
};

// The hash of an id is its handle value itself.
struct ThreadIdHash {
  size_t operator()(const ThreadId& id) const {
    return static_cast<size_t>(id.native_handle());
  }
};

class ThreadGroupId {
 public:
  ThreadGroupId() = delete;

  // The process's thread-group id as /proc/self/status reports it.
  static pid_t Get();

  // The thread-group id from a stream in the format of /proc/<pid>/status:
  // the value of the first line whose first field is "tgid:" in any case and
  // whose value parses. Fatal if there is none.
  static pid_t ParseStatus(FILE* fp);
};

}  // namespace thread
}  // namespace talvenor

#endif  // OPEN_UTIL_THREAD_THREAD_ID_H_
