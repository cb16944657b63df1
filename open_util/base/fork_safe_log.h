// Logging that a forked child can afford.
//
// glog takes the time of every line it makes, written or not, through the C
// library's time-zone conversion, under a lock of the C library's own. A
// process forked while another of its threads held that lock (a thread in
// the middle of any log line) leaves it held for ever in the child, where
// the first line would wait on it. So in a child forked from the process
// that loaded this code, FORK_SAFE_LOG and FORK_SAFE_PLOG make no line at
// all, not even its time; in that process they are LOG and PLOG. Use them
// for lines below FATAL in code a forked child may run (a FATAL line ends
// the process, so it must never be skipped).

#ifndef OPEN_UTIL_BASE_FORK_SAFE_LOG_H_
#define OPEN_UTIL_BASE_FORK_SAFE_LOG_H_

#include "glog/logging.h"

namespace talvenor {

// True in a process forked (at any depth) from the one that loaded this
// code; set by a fork handler in the child, read without a lock.
bool InForkedChild();

}  // namespace talvenor

#define FORK_SAFE_LOG(severity) LOG_IF(severity, !::talvenor::InForkedChild())
#define FORK_SAFE_PLOG(severity) PLOG_IF(severity, !::talvenor::InForkedChild())

#endif  // OPEN_UTIL_BASE_FORK_SAFE_LOG_H_
