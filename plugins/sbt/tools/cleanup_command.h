// The command line of sbt_cleanup: lists what failed closes, removals and
// killed hosts left in the views a host's parameter text names, and removes
// what is safe to remove (leftover_scan.h, leftover_removal.h), speaking the
// storage protocol as a host's session does (cleanup_session.h). See
// kCleanupHelp in the .cc for the command line and the output.

#ifndef PLUGINS_SBT_TOOLS_CLEANUP_COMMAND_H_
#define PLUGINS_SBT_TOOLS_CLEANUP_COMMAND_H_

#include <stdio.h>

#include <string>
#include <vector>

#include "plugins/sbt/session_env.h"
#include "plugins/sbt/tools/leftover_scan.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// Exit statuses.
constexpr int kCleanupExitOk = 0;
// The session could not start, or a view could not be listed.
constexpr int kCleanupExitFailed = 1;
// The command line is refused.
constexpr int kCleanupExitUsage = 2;
// remove: some entry asked for was not removed (each is told why).
constexpr int kCleanupExitNotRemoved = 3;

// Runs the command `args` (the words after the program's name), printing
// its report to `out` and refusals and failures to `err`; returns the exit
// status. Its session is made with `env` (session_env.h; the program
// passes the default, tests shorten its timings).
int RunCleanupCommand(const std::vector<std::string>& args, FILE* out,
                      FILE* err, const SessionEnv& env = SessionEnv());

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_TOOLS_CLEANUP_COMMAND_H_
