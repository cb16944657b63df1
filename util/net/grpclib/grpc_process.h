// The process's use of gRPC: which process started it, and where gRPC's own
// log lines go.
//
// gRPC keeps process-wide state (its polling set, timer and executor
// threads) that a child made by fork() inherits half-alive: the threads are
// gone, the polling descriptors are shared with the parent. The gRPC build
// of this platform only repairs that when the process runs with
// GRPC_ENABLE_FORK_SUPPORT=1 and no thread is inside gRPC at the fork, which
// never holds while a client's poller waits on its queue. So a process
// forked after gRPC was started must not use gRPC; callers ask
// GrpcStartedByAnotherProcess() before they start.
//
// gRPC writes its own log lines (a failed TLS handshake, for instance) to
// standard error unless told otherwise. From the first NoteGrpcUse() on they
// go to this process's glog instead, at the matching severity (gRPC's DEBUG
// as VLOG(1), INFO as INFO, ERROR as ERROR), so the log settings of glog
// (minloglevel, log_dir, sinks) decide what shows. gRPC's own verbosity
// (GRPC_VERBOSITY, ERROR by default) still filters first.
//
// gRPC's engine takes a few descriptors when it starts (its epoll
// instances and wake-up descriptors), at the first gRPC object of a process
// (credentials, a channel) and again after every object is gone, and ends
// the process when the system refuses one. Callers ask
// CheckRoomToStartGrpc() before they make such an object.
//
// All functions are thread-safe.

#ifndef UTIL_NET_GRPCLIB_GRPC_PROCESS_H_
#define UTIL_NET_GRPCLIB_GRPC_PROCESS_H_

#include <sys/types.h>

#include "plugins/base/error.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {

// Called before code of this library creates a gRPC object (credentials, a
// channel). The first call in a process records the process id as the one
// that started gRPC (before anything else, so that a child forked during
// the call counts as forked after gRPC started) and routes gRPC's log lines
// into glog; later calls (also in a forked child, which inherits both)
// change nothing.
void NoteGrpcUse();

// The descriptors gRPC's engine takes when it starts (six with the gRPC of
// this platform), with room for a connection's socket besides.
inline constexpr int kGrpcStartDescriptors = 8;

// kNoError when this process can open kGrpcStartDescriptors more
// descriptors now (it opens that many and closes them again); otherwise
// kUnknownError "unable to start gRPC: <cause>" ("Too many open files").
// Another thread may take descriptors in between: the check makes gRPC's
// end of the process unlikely, not impossible.
plugins::Error CheckRoomToStartGrpc();

// The id of the process that started gRPC when that is not the calling
// process (it started gRPC, then forked this one, directly or not); 0 when
// gRPC was not started or was started by this process.
pid_t GrpcStartedByAnotherProcess();

}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor

#endif  // UTIL_NET_GRPCLIB_GRPC_PROCESS_H_
