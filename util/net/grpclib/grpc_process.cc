#include "util/net/grpclib/grpc_process.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "absl/base/internal/sysinfo.h"
#include "glog/logging.h"
#include "grpc/support/log.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {
namespace {

// The process that first noted gRPC use; 0 before. A forked child inherits
// the value and so knows it did not start gRPC itself.
std::atomic<pid_t> started_by{0};

// gRPC calls this from any of its threads, one line per call; it keeps the
// site of the line (gRPC's source file and line).
void LogToGlog(gpr_log_func_args* args) {
  const char* const file = args->file != nullptr ? args->file : "grpc";
  const char* const message = args->message != nullptr ? args->message : "";
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      if (VLOG_IS_ON(1)) {
        google::LogMessage(file, args->line, google::GLOG_INFO).stream()
            << message;
      }
      return;
    case GPR_LOG_SEVERITY_INFO:
      google::LogMessage(file, args->line, google::GLOG_INFO).stream()
          << message;
      return;
    default:
      google::LogMessage(file, args->line, google::GLOG_ERROR).stream()
          << message;
      return;
  }
}

}  // namespace

void NoteGrpcUse() {
  // Recorded first: a child forked while this call is under way knows gRPC
  // was started elsewhere, and so never waits for the one-time steps below,
  // which may be half done in it.
  pid_t none = 0;
  started_by.compare_exchange_strong(none, getpid());
  // Routed before the first gRPC object exists, so that none of its lines
  // reaches standard error; the static makes concurrent first calls wait
  // until it is done.
  static const bool routed = (gpr_set_log_function(&LogToGlog), true);
  (void)routed;
  // Abseil finds the processor's nominal frequency once per process, the
  // first time one of its locks is contended, by opening files under /sys
  // that many machines lack; the failed open leaves ENOENT in errno. gRPC
  // takes such a lock between a connection's connect() and its look at
  // errno, so when that first contention falls there, an attempt whose
  // connect() was in progress is taken for one that failed with "No such
  // file or directory" and the channel backs off for a second. Made here,
  // before any channel, the one-time lookup cannot fall into that window.
  static const double frequency = absl::base_internal::NominalCPUFrequency();
  (void)frequency;
}

plugins::Error CheckRoomToStartGrpc() {
  // Event descriptors, the kind gRPC's engine takes; they need no file.
  int descs[kGrpcStartDescriptors];
  int opened = 0;
  int refusal = 0;
  while (opened < kGrpcStartDescriptors) {
    const int desc = eventfd(0, EFD_CLOEXEC);
    if (desc < 0) {
      refusal = errno;
      break;
    }
    descs[opened++] = desc;
  }
  for (int i = 0; i < opened; ++i) close(descs[i]);
  if (refusal == 0) return plugins::Error();
  return plugins::SystemRefusal("unable to start gRPC", refusal);
}

pid_t GrpcStartedByAnotherProcess() {
  const pid_t starter = started_by.load();
  return starter != 0 && starter != getpid() ? starter : 0;
}

}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor
