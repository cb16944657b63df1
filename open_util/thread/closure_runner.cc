#include "open_util/thread/closure_runner.h"

#include <exception>
#include <new>

#include "glog/logging.h"
#include "glog/raw_logging.h"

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
  // Inside a host's process no refused allocation may end the host: the
  // work goes, the worker goes on with the next. A raw log line allocates
  // nothing.
  try {
    if (!FLAGS_closure_runner_catch_exceptions) {
      work();
      return;
    }
    // Nothing else is swallowed: a caught exception still ends the process,
    // but with a log line that names where it was raised.
    try {
      work();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      LOG(FATAL) << exception_log << ": " << e.what();
    } catch (...) {
      LOG(FATAL) << exception_log;
    }
  } catch (const std::bad_alloc&) {
    RAW_LOG(ERROR, "%s: out of memory, the work was dropped", exception_log);
  }
}

}  // namespace thread
}  // namespace talvenor
