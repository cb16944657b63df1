// The process's flags as SBT sessions see them. Flags are process-wide: a
// session start applies the environment and the host's parameter text to
// them, and they keep those values until the last session of the process
// ends, when every flag goes back to the value it had before the first
// session started (the host's own flags too).
//
// All of this runs under one session lock, taken before the flag-write lock
// of plugins/sbt/flags.h (never the other way round): counting the live
// sessions with taking the values to go back to, applying the environment
// and the parameter text with copying the settings the session uses, and
// the uncounting with the final restore. So two sessions that start or end
// at once never interleave their settings, and a session's copies are never
// torn by another's parse.
//
// Fork. The forking thread holds the session lock (and with it, after it,
// the flag locks and the trace lock) across fork() and lets it go in both
// processes, so a child's session start or end never waits for a thread
// that exists only in its parent. A child does not count its parent's
// sessions, which cannot end there (their sbtend does nothing in a child),
// and keeps the values the flags had before the first of them joined: the
// end of the child's own last session puts every flag back to those.

#ifndef PLUGINS_SBT_SESSION_FLAGS_H_
#define PLUGINS_SBT_SESSION_FLAGS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "plugins/sbt/quorvel_connector.h"
#include "plugins/sbt/storage_connection_options.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// The flag values a session decides with, copied when it joins.
struct SbtSessionSettings {
  std::string vips;
  std::string mount_path;
  std::string data_view;
  std::string catalog_view;
  std::string catalog_vips;
  std::string sbt_certificate_file;
  std::string sbt_config_file;
  bool enable_sbt_list = false;
  bool is_zdlra_copy_job = false;
  bool sbt_use_ipv6 = false;
  // Catalog mode asked for by the parameters; the session is in catalog
  // mode only when it holds a catalog view.
  bool sbt_use_catalog_view = false;
  // Catalog-mode backups: no coordinator job, metadata markers under
  // sbt_metadata_dir.
  bool sbt_disable_externally_triggered_backup = false;
  std::string sbt_metadata_dir;
  // Where a catalog-mode backup with the coordinator job puts its pieces'
  // metadata markers (without the job: sbt_metadata_dir).
  std::string sbt_metadata_dir_for_et;
  // The directory of the data view that names the catalog view the data
  // view belongs to.
  std::string sbt_marker_my_catalog_view_is_dir;
  // What the session's storage accessors are built from.
  StorageConnectionOptions connection;
  // What the session's coordinator connector is built from.
  QuorvelConnectorSettings quorvel;
  // The verbosity of the report to the coordinator job at each closed
  // piece.
  int32_t sbt_quorvel_verbose_for_file_close = 1;
  // The session's pieces hold archived logs unless an sbtbackup's object
  // list tells their file type.
  bool sbt_is_log_backup = false;
  // Re-sends of a storage call answered "retry" (--sbt_num_rpc_retries).
  int32_t sbt_num_rpc_retries = 10;
  // Re-sends of a lookup (--sbt_lookup_retries); 0: the session derives
  // them from its views once it has made its accessors.
  int32_t sbt_lookup_retries = 0;
};

// What ApplySessionFlags reports: the loaders' error texts (empty on
// success), and the messages of the "Ignoring" trace lines of the names
// they skipped, which they did not write: the caller writes them where the
// session's trace goes. A failed environment load skips the parameter
// text.
struct SessionFlagsResult {
  std::string env_error;
  std::string parms_error;
  std::vector<std::string> ignored;
};

// Counts the calling session among the live ones, taking every flag's
// value first when it is the only one (in a forked child whose parent had
// live sessions, the values taken then stay). Call it before the session changes
// any flag (its trace descriptor included); the session must call
// LeaveSessionFlags once at its end. While a session is counted, no other
// session's end restores the flags.
void JoinSessionFlags();

// For a counted session: sets flags from the environment
// (LoadGflagsFromEnv) and, when `sbt_parms` is not empty and the
// environment loaded, from the parameter text (ParseSbtParms), then copies
// the settings into *settings, all without another session's flag loads
// in between.
SessionFlagsResult ApplySessionFlags(const std::string& sbt_parms,
                                     SbtSessionSettings* settings);

// Uncounts a session that JoinSessionFlags counted. When it was the last,
// every registered flag goes back to the value it had when the first of
// the live sessions joined (a flag registered since then to its default).
// FLAGS_sbt_trace_file_fd goes back through SetSharedTraceFd, so that
// descriptors nobody uses any more are closed.
void LeaveSessionFlags();

// The number of sessions counted now in this process.
int64_t LiveSessionCount();

// Sets the flag `name` to `value` through gflags under the session lock and
// the flag-write lock, as the session start does for the flags it derives
// (ipv6_enabled, sbt_lookup_retries, ...). False when no such flag exists
// or gflags refuses the value.
bool SetSessionGflag(const std::string& name, const std::string& value);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_SESSION_FLAGS_H_
