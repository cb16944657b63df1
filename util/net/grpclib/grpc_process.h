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
// GrpcStartedByAnotherProcess() before they start. A start that was
// refused (StartGrpc below) started nothing, and a child forked after it
// may use gRPC as any process may.
//
// gRPC writes its own log lines (a failed TLS handshake, for instance) to
// standard error unless told otherwise. From the first NoteGrpcUse() on they
// go to this process's glog instead, at the matching severity (gRPC's DEBUG
// as VLOG(1), INFO as INFO, ERROR as ERROR), so the log settings of glog
// (minloglevel, log_dir, sinks) decide what shows. gRPC's own verbosity
// (GRPC_VERBOSITY, ERROR by default) still filters first.
//
// gRPC's engine takes a few descriptors when it starts (its epoll
// instances and wake-up descriptors), and ends the process when the system
// refuses one. CheckRoomToStartGrpc() checks that room.
//
// gRPC also starts threads: two executors and a timer thread at its start,
// and an event engine (a pool of a thread per processor and a timer thread)
// at its first channel; it starts that engine again at the next channel
// once every channel is gone, and itself again once every gRPC object is
// gone. It does not look whether a thread really started: it counts each
// one as started, and its shut-down (when the last channel or the last
// object goes) waits for all of them for ever. So this library starts gRPC
// once per process, through StartGrpc(), after checking the room for its
// threads, and never shuts it down: the threads it has stay for the life of
// the process, and no later session starts them again. Callers ask
// StartGrpc() before they make a gRPC object.
//
// gRPC's two executors also add threads later, as their queues grow (up
// to twice the processors each), count each one as started even when the
// system refused it, and go on handing work to the queue of the thread that
// does not exist: that work never runs, and a connection whose lock went
// with it never answers again, not even at a call's deadline, also after
// the limit was lifted. The way gRPC itself mends them (switching their
// threads off and on, as around a fork) runs their queued work on the
// calling thread outside gRPC's own execution context, which ends the
// process, so nothing here switches them. Instead each channel is opened
// only with room for every thread the executors may add besides the
// library's own (OpenGrpcChannelUse); at a limit that leaves less, the
// channel is refused. Another thread may take threads in between: the
// check makes a stranded executor unlikely, not impossible.
//
// A client destroyed while its cancelled calls wait for such stranded work
// cannot drain its completion queue. So after a bounded wait the client
// hands the queue over (KeepUndrainedQueue) and returns; each later start
// takes what has come off the queues kept so and lets each queue go once
// it is drained.
//
// All functions are thread-safe.

#ifndef UTIL_NET_GRPCLIB_GRPC_PROCESS_H_
#define UTIL_NET_GRPCLIB_GRPC_PROCESS_H_

#include <sys/types.h>

#include <functional>
#include <memory>

#include "grpcpp/completion_queue.h"
#include "plugins/base/error.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {

// Called before code of this library uses gRPC (StartGrpc calls it). The
// first call in a process routes gRPC's log lines into glog; later calls
// (also in a forked child, which inherits the routing) change nothing. It
// starts nothing of gRPC's and does not count as gRPC's start.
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

// The threads gRPC starts at its start and its first channel in this
// process (see the top of this file), with room for two it starts later
// when busy.
int GrpcStartThreads();

// The threads gRPC's two executors may have in this process.
int GrpcExecutorThreadsAtMost();

// Starts gRPC for this process's sessions. Every call notes the use
// (NoteGrpcUse) and checks the room for gRPC's descriptors
// (CheckRoomToStartGrpc). The first call that gets that far checks that
// this process may start GrpcStartThreads() more threads now (it starts
// that many, all alive at once, with the stacks gRPC's threads get, and
// ends them again); when the system refuses one it returns kUnknownError
// "unable to start a thread for gRPC: <cause>" ("Resource temporarily
// unavailable") and starts nothing, and a later call checks again. Once the
// room was there, it records this process as gRPC's starter, starts gRPC
// and its event engine and holds both for the life of the process; later
// calls start nothing. A fork() waits while a call starts gRPC, so that a
// child never finds the start half done. Another thread may take threads
// in between: the check makes a missing gRPC thread unlikely, not
// impossible, and as gRPC is never shut down, one that is missing can
// never hold a shut-down. Every call that succeeds then takes what has
// come off the queues kept (KeepUndrainedQueue). Returns promptly.
plugins::Error StartGrpc();

// StartGrpc(); then checks that this process may start every thread gRPC's
// executors may add (GrpcExecutorThreadsAtMost()) and two for each channel
// of this library open, this one included (it starts that many and ends
// them again), or returns kUnknownError "unable to start a thread for gRPC:
// <cause>"; and when both succeed counts a channel of this library as open
// until the matching CloseGrpcChannelUse(), which the caller makes once the
// channel and its calls are gone. Called by each client before it makes its
// channel.
plugins::Error OpenGrpcChannelUse();
void CloseGrpcChannelUse();

// Keeps `cq`, shut down but with completions of cancelled calls still to
// come, alive for gRPC until it is drained: from now on every StartGrpc()
// (OpenGrpcChannelUse() too) takes each completion that has come off it and
// hands its tag to `delete_tag`, and lets the queue go once it reports that
// it is shut. A queue never drained is kept for the life of the process.
void KeepUndrainedQueue(std::shared_ptr<grpc::CompletionQueue> cq,
                        std::function<void(void*)> delete_tag);
// The queues kept so and not yet let go.
int UndrainedQueuesKept();

// The id of the process that started gRPC when that is not the calling
// process (it started gRPC, then forked this one, directly or not); 0 when
// gRPC was not started (a refused StartGrpc starts nothing) or was started
// by this process.
pid_t GrpcStartedByAnotherProcess();

}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor

#endif  // UTIL_NET_GRPCLIB_GRPC_PROCESS_H_
