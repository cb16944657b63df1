// Shared SBT trace descriptors. The trace log writes to the one descriptor
// held in FLAGS_sbt_trace_file_fd, read by every thread of the process,
// including accessor threads that do not know their session. Sessions open
// trace files (the host's trace path, the log directory's "sbtio.log") and
// switch the flag to them; a descriptor opened here is closed only when no
// session holds a reference on it and the flag no longer names it, and only
// while no trace line is being written (TraceDescriptorLock() held
// exclusively). A number closed early would be reused by the next open, and
// trace text would land in a socket or a data file.
//
// Every write of FLAGS_sbt_trace_file_fd goes through this unit. All
// functions are thread-safe; none writes a trace line.
//
// Fork. A child made by fork() inherits the descriptors and their counts
// (the trace lock is held across the fork, so none is half switched). The
// references of its parent's sessions are never dropped in the child, whose
// copies of those descriptors stay open; its own sessions take and drop
// references as in any process.

#ifndef PLUGINS_SBT_SBT_TRACE_FILE_H_
#define PLUGINS_SBT_SBT_TRACE_FILE_H_

#include <string>

namespace talvenor {
namespace plugins {
namespace sbt {

// Opens `path` for appending (write-only, created with mode 0644, less the
// umask, when missing; an existing file keeps its mode; close-on-exec),
// takes one reference on the new descriptor for the caller and makes it the
// process's trace descriptor. Returns it, or -1 with errno set, in which
// case the flag is unchanged. Only a regular file is taken, and the open
// never waits: a FIFO, a device, a socket or a directory is refused at once
// (EINVAL when the open itself succeeded).
int OpenSharedTraceFile(const std::string& path);

// Takes one reference on the descriptor the flag names now, when this unit
// opened it, and returns it; otherwise (-1, or a descriptor someone else
// opened) returns -1 and takes nothing.
int RetainCurrentTraceFile();

// Drops one reference taken above on `fd` (-1: does nothing) and closes
// every descriptor that is then unused.
void ReleaseTraceFile(int fd);

// Makes `fd` the process's trace descriptor (-1: no trace) and closes every
// descriptor that is then unused. For restoring the flag.
void SetSharedTraceFd(int fd);

// The number of descriptors this unit holds open now (for tests).
int OpenSharedTraceFileCount();

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_SBT_TRACE_FILE_H_
