#include "open_util/thread/closure_runner.h"

#include <exception>

#include "glog/logging.h"

DEFINE_bool(closure_runner_catch_exceptions, false,
            "Catch exceptions in the closure runner.");

namespace talvenor {
namespace thread {

ClosureRunner::~ClosureRunner() {
  cb_muter_.MuteCallbacks();
  cb_muter_.WaitForCompletion(__FILE__, __LINE__);
}

void ClosureRunner::ExecuteOrAdd(Closure cb) { Add(std::move(cb)); }

int64_t ClosureRunner::Add(Closure /*cb*/, int /*interval_msecs*/) {
  LOG(FATAL) << "Method not implemented";
  return -1;
}

ClosureRunner::CancelResult ClosureRunner::Cancel(int64_t /*event_id*/) {
  LOG(FATAL) << "Method not implemented";
  return kNonExistent;
}

bool ClosureRunner::IsWorkerThread(ThreadId /*id*/) { return false; }

bool ClosureRunner::StackExceedsThreshold() { return false; }

void ClosureRunner::DoWorkAndMaybeCatchException(Closure work,
                                                 const char* exception_log) {
  if (!FLAGS_closure_runner_catch_exceptions) {
    work();
    return;
  }
  // Nothing is swallowed: a caught exception still ends the process, but
  // with a log line that names where it was raised.
  try {
    work();
  } catch (const std::exception& e) {
    LOG(FATAL) << exception_log << ": " << e.what();
  } catch (...) {
    LOG(FATAL) << exception_log;
  }
}

}  // namespace thread
}  // namespace talvenor
