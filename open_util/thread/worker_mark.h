// WorkerMark: tells the thread runtime's own workers (a ThreadPool's
// workers, a thread inside an EventDriver's loop) from every other thread,
// so that a blocking wait can check it is not made on one. A worker that
// blocks stalls every completion queued behind it for the whole wait, and
// where the wait is for a completion that same worker must deliver, the
// wait never ends.
//
// The mark is a thread-local counter: cheap to set, read only by the
// thread it belongs to.

#ifndef OPEN_UTIL_THREAD_WORKER_MARK_H_
#define OPEN_UTIL_THREAD_WORKER_MARK_H_

namespace talvenor {
namespace thread {

class WorkerMark {
 public:
  // Marks the calling thread as a worker until the destructor runs. Marks
  // nest: a thread stays marked until its outermost mark ends.
  // REQUIRES: destroyed on the thread that made it.
  WorkerMark();
  ~WorkerMark();

  WorkerMark(const WorkerMark&) = delete;
  WorkerMark& operator=(const WorkerMark&) = delete;

  // Returns true when the calling thread is marked as a worker now.
  static bool OnWorker();
};

// Checks that the calling thread is not a worker; for the library's
// blocking waits, with `wait` naming the wait in the failure message. A
// DCHECK: fatal in the sanitizer builds, which keep it (see
// CMakeLists.txt), nothing in the library a database loads.
void DCheckNotOnWorker(const char* wait);

// Returns true when this build keeps DCheckNotOnWorker's check.
bool WorkerChecksAreOn();

}  // namespace thread
}  // namespace talvenor

#endif  // OPEN_UTIL_THREAD_WORKER_MARK_H_
