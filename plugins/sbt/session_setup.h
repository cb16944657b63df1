// The start of an SBT session beyond the entry points' own checks:
// sbtinit2's steps once the context is built.
//
// SetUpSession runs on the context sbtinit2 just built, on the host's
// thread, and takes these steps in order, each of which may refuse the
// session (-1, the failure stored for sbterror):
//   1. reading the inputs: sbtinit2's input list (parameter text, trace
//      file, the session environment of a test host, session_env.h), the
//      flags from the environment and the parameter text;
//   2. checking the option combinations (CheckOptionCombinations);
//   3. the configuration file, when the views come from it (copy jobs,
//      sbt_list sessions, sessions without vips): trace level and
//      directory, catalog views;
//   4. creating the accessors: the catalog view's named by the parameters,
//      the data view's;
// then it sets the process-wide settings that follow from the views and
// hands the host its output list. A refused session keeps whatever
// accessors it made; sbtend drops them.

#ifndef PLUGINS_SBT_SESSION_SETUP_H_
#define PLUGINS_SBT_SESSION_SETUP_H_

#include <string>

#include "plugins/sbt/sbt_api_types.h"
#include "plugins/sbt/sbt_context.h"
#include "plugins/sbt/session_flags.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// The refusal text of an invalid combination of `settings` ("sbt_init2:
// ..."), or an empty string when the combination is valid. A session names
// its views either by vips with a mount path, a data view or a catalog view
// (mount path and data view exclude each other; the catalog view is one
// name without "/"), or by the configuration file (no vips at all);
// enable_sbt_list needs vips and a mount path and excludes a catalog view;
// a copy job needs a catalog view.
std::string CheckOptionCombinations(const SbtSessionSettings& settings);

// The file the trace of a session started now with the SBT parameter text
// `sbt_parms` moves to: "<log_dir>/sbtio.log", the log folder set by the
// environment, the parameter text or, when the session reads it, the
// configuration file (as SetUpSession decides); empty when the session
// keeps the host's trace file. For a program that starts sessions and reads
// their trace, such as the performance driver. It sets the process's flags
// as a session start does and puts them back: call it while no session
// runs. Settings that a session start would refuse give what the flags say.
// It writes nothing to the general log.
std::string LogDirTraceFile(const std::string& sbt_parms);

// sbtinit2's steps after the context is built (see above). On success the
// session is ready (ctx->is_session_ready) and *initout, when `initout` is
// not null, points at the context's output list. -1 after storing the
// refusal.
int SetUpSession(SbtCtx* ctx, sbtinit2_input* initin,
                 sbtinit2_output** initout);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_SESSION_SETUP_H_
