/*
 * Counts live WorkerMarks per thread, so OnWorker is true while the count is above zero and nested
 * marks keep a thread marked until the last one ends.
 */
#include "open_util/thread/worker_mark.h"

#include <glog/logging.h>

namespace talvenor {
namespace thread {
namespace {

// How many marks the calling thread holds.
thread_local int worker_marks = 0;

}  // namespace

WorkerMark::WorkerMark() { ++worker_marks; }

WorkerMark::~WorkerMark() { --worker_marks; }

bool WorkerMark::OnWorker() { return worker_marks > 0; }

void DCheckNotOnWorker(const char* wait) {
  DCHECK(!WorkerMark::OnWorker())
      << wait << " blocks, and must not run on a worker of the thread "
      << "runtime: the worker would stall for the whole wait";
}

// Mirrors DCHECK, which NDEBUG compiles out, so tests can skip what this build drops.
bool WorkerChecksAreOn() {
#ifdef NDEBUG
  return false;
#else
  return true;
#endif
}

}  // namespace thread
}  // namespace talvenor
