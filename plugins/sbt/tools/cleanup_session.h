// CleanupSession: the views a clean-up works on, reached as a host reaches
// them. It starts an SBT session in this process with the host's parameter
// text (sbtinit2 with the environment, the configuration file, the
// certificate file and every other setting applied as for a host), takes
// the session's data view and catalog views from it, and adds the views
// the caller names beside the data view (the snapshot views of the data
// view's coordinator jobs). The session never backs up, so it starts no
// coordinator job; it ends (sbtend) when the CleanupSession goes.
//
// Threads: made, used and destroyed by one thread. The process's flags are
// the session's while it lives, as for any SBT session.

#ifndef PLUGINS_SBT_TOOLS_CLEANUP_SESSION_H_
#define PLUGINS_SBT_TOOLS_CLEANUP_SESSION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugins/base/error.h"
#include "plugins/sbt/session_env.h"
#include "plugins/sbt/tools/leftover_scan.h"

namespace talvenor {
namespace plugins {
namespace sbt {

class RemoteBridgeStorage;

class CleanupSession {
 public:
  // Starts the session with the parameter text `sbt_parms` and, when
  // `trace_file` is not empty, that trace file (sbtinit2's input items),
  // and opens the views `extra_views` (names of views of the data view's
  // service, such as "data_snapshot_3") beside the data view. Null with
  // *error set: kInvalid with the session's own refusal text ("sbtinit2:
  // 7501 ..."), or a view name that is no name of a view, or extra views
  // without a data view; the accessor's failure for an extra view. The
  // session is made with `env` (session_env.h).
  static std::unique_ptr<CleanupSession> Open(
      const std::string& sbt_parms, const std::string& trace_file,
      const std::vector<std::string>& extra_views, const SessionEnv& env,
      Error* error);

  // Ends the session (sbtend).
  ~CleanupSession();

  CleanupSession(const CleanupSession&) = delete;
  CleanupSession& operator=(const CleanupSession&) = delete;

  // The views and names the clean-up works with; valid while this lives.
  const CleanupViews& views() const { return views_; }

 private:
  CleanupSession() = default;

  // The host's context buffer of the session (sbtinit's reported size).
  std::vector<uint64_t> buffer_;
  bool started_ = false;
  // The accessors of the extra views, made here.
  std::vector<std::shared_ptr<RemoteBridgeStorage>> extra_accessors_;
  CleanupViews views_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_TOOLS_CLEANUP_SESSION_H_
