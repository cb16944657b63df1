// SessionEnv: what a session's units take from their surroundings rather
// than from a host's settings: the timings no host sets (StorageTimings,
// storage_connection_options.h) and the budgets of their thread starts and
// descriptor watches (open_util/thread/refusal_budget.h). A session is made
// with the default, the system's timings under which nothing is refused; a
// test host hands a SessionEnv of its own in sbtinit2's input list, as an
// item of type kSbtInit2InSessionEnv, so that a test shortens the timings
// and limits the resources of the sessions it starts and of no other code
// of the process. sbtinit2 copies
// it into the session's settings: the storage accessors, the coordinator
// connector and what they make (event drivers, gRPC pollers, the compute
// pool) get it from there, as LevelDB's units get their Env from the
// Options they are made with.
//
// A plain value; copies share their budgets.

#ifndef PLUGINS_SBT_SESSION_ENV_H_
#define PLUGINS_SBT_SESSION_ENV_H_

#include "open_util/thread/refusal_budget.h"
#include "plugins/sbt/storage_connection_options.h"

namespace talvenor {
namespace plugins {
namespace sbt {

struct SessionEnv {
  // The timings of the session's storage accessors; the re-send pause is
  // its coordinator connector's too.
  StorageTimings timings;
  // Asked before each thread start and each watch of a descriptor of the
  // session's units; null budgets refuse nothing.
  thread::RefusalBudgets budgets;
};

// The type of sbtinit2's input item whose value is a `const SessionEnv*`,
// read while sbtinit2 runs (the pointed-to value may go once it returns).
// A number of this library's own, far from the types of the host
// interface, which a database host never passes; without the item a
// session takes the default SessionEnv.
inline constexpr unsigned long kSbtInit2InSessionEnv = 0x54454E56UL;

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_SESSION_ENV_H_
