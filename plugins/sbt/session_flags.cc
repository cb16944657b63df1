#include "plugins/sbt/session_flags.h"

#include <pthread.h>
#include <stdlib.h>

#include <map>
#include <mutex>
#include <vector>

#include "gflags/gflags.h"
#include "open_util/base/flag_util.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/sbt_trace_file.h"
#include "plugins/sbt/sbt_trace_log.h"
#include "plugins/sbt/setting_loaders.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

constexpr char kTraceFdFlag[] = "sbt_trace_file_fd";

// State of the live sessions; everything guarded by `mu`, the session lock.
// Made while the library is loaded, before any session (a fork in the
// middle of the first use would leave the child waiting for the
// initialisation for ever); leaked on purpose: sessions may still end while
// static destructors run.
struct SessionFlagsState {
  std::mutex mu;
  int64_t live_sessions = 0;
  // Every flag's value when the first of the live sessions joined; empty
  // when none was taken. In a forked child it outlives the parent's
  // sessions, which are not counted there (see session_flags.h).
  std::map<std::string, std::string> values_before;
};

void LockForFork();
void UnlockInParent();
void ForgetParentsSessions();

SessionFlagsState& State() {
  static SessionFlagsState* const state = [] {
    // The locks taken while the session lock is held: their fork handlers
    // are registered first, so that a fork takes them after the session
    // lock (prepare handlers run in the reverse order of registration).
    GflagsWriteMutex();
    GflagsReadMutex();
    TraceDescriptorLock();
    auto* made = new SessionFlagsState;
    pthread_atfork(&LockForFork, &UnlockInParent, &ForgetParentsSessions);
    return made;
  }();
  return *state;
}

[[maybe_unused]] const bool made_at_load = (State(), true);

std::mutex& SessionMutex() { return State().mu; }

// The forking thread holds the session lock across fork() and lets it go
// in both processes; a plain mutex has no owner to check, so the child's
// only thread may unlock it.
void LockForFork() { SessionMutex().lock(); }

void UnlockInParent() { SessionMutex().unlock(); }

void ForgetParentsSessions() {
  State().live_sessions = 0;
  SessionMutex().unlock();
}

void TakeValuesBefore(SessionFlagsState* state) {
  std::vector<gflags::CommandLineFlagInfo> flags;
  {
    std::lock_guard<std::mutex> lock(GflagsWriteMutex());
    gflags::GetAllFlags(&flags);
  }
  state->values_before.clear();
  for (const gflags::CommandLineFlagInfo& info : flags) {
    state->values_before[info.name] = info.current_value;
  }
}

// Puts every flag back; the caller holds SessionMutex().
void RestoreValuesBefore(const SessionFlagsState& state) {
  std::string trace_fd_before;
  {
    std::lock_guard<std::mutex> lock(GflagsWriteMutex());
    std::vector<gflags::CommandLineFlagInfo> flags;
    gflags::GetAllFlags(&flags);
    for (const gflags::CommandLineFlagInfo& info : flags) {
      const auto before = state.values_before.find(info.name);
      const std::string& value = before == state.values_before.end()
                                     ? info.default_value
                                     : before->second;
      if (info.name == kTraceFdFlag) {
        trace_fd_before = value;
        continue;
      }
      // gflags' is_default only tells "never set"; compare the values.
      if (info.current_value != value) {
        gflags::SetCommandLineOption(info.name.c_str(), value.c_str());
      }
    }
  }
  // The descriptor flag goes through its own unit, which closes what nobody
  // uses any more.
  SetSharedTraceFd(trace_fd_before.empty() ? -1 : atoi(trace_fd_before.c_str()));
}

void CopySettings(SbtSessionSettings* settings) {
  settings->vips = GetStringFlag("vips");
  settings->mount_path = GetStringFlag("mount_path");
  settings->data_view = GetStringFlag("data_view");
  settings->catalog_view = GetStringFlag("catalog_view");
  settings->catalog_vips = GetStringFlag("catalog_vips");
  settings->sbt_certificate_file = GetStringFlag("sbt_certificate_file");
  settings->sbt_config_file = GetStringFlag("sbt_config_file");
  settings->enable_sbt_list = FLAGS_enable_sbt_list;
  settings->is_zdlra_copy_job = FLAGS_is_zdlra_copy_job;
  settings->sbt_use_ipv6 = FLAGS_sbt_use_ipv6;
  settings->sbt_use_catalog_view = FLAGS_sbt_use_catalog_view;
  settings->sbt_disable_externally_triggered_backup =
      FLAGS_sbt_disable_externally_triggered_backup;
  settings->sbt_metadata_dir = GetStringFlag("sbt_metadata_dir");
  settings->sbt_metadata_dir_for_et = GetStringFlag("sbt_metadata_dir_for_et");
  settings->sbt_marker_my_catalog_view_is_dir =
      GetStringFlag("sbt_marker_my_catalog_view_is_dir");
  settings->connection = StorageConnectionOptionsFromFlags();
  settings->quorvel = QuorvelConnectorSettingsFromFlags();
  settings->sbt_quorvel_verbose_for_file_close =
      FLAGS_sbt_quorvel_verbose_for_file_close;
  settings->sbt_is_log_backup = FLAGS_sbt_is_log_backup;
  settings->sbt_num_rpc_retries = FLAGS_sbt_num_rpc_retries;
  settings->sbt_lookup_retries = FLAGS_sbt_lookup_retries;
}

}  // namespace

void JoinSessionFlags() {
  std::lock_guard<std::mutex> lock(SessionMutex());
  SessionFlagsState& state = State();
  if (state.values_before.empty()) TakeValuesBefore(&state);
  ++state.live_sessions;
}

SessionFlagsResult ApplySessionFlags(const std::string& sbt_parms,
                                     SbtSessionSettings* settings) {
  std::lock_guard<std::mutex> lock(SessionMutex());
  SessionFlagsResult result;
  result.env_error = LoadGflagsFromEnv(&result.ignored);
  if (result.env_error.empty() && !sbt_parms.empty()) {
    result.parms_error = ParseSbtParms(sbt_parms, &result.ignored);
  }
  CopySettings(settings);
  return result;
}

void LeaveSessionFlags() {
  std::lock_guard<std::mutex> lock(SessionMutex());
  SessionFlagsState& state = State();
  if (state.live_sessions <= 0) return;
  if (--state.live_sessions == 0) {
    RestoreValuesBefore(state);
    state.values_before.clear();
  }
}

int64_t LiveSessionCount() {
  std::lock_guard<std::mutex> lock(SessionMutex());
  return State().live_sessions;
}

bool SetSessionGflag(const std::string& name, const std::string& value) {
  if (name == kTraceFdFlag) return false;
  std::lock_guard<std::mutex> session_lock(SessionMutex());
  std::lock_guard<std::mutex> lock(GflagsWriteMutex());
  return !gflags::SetCommandLineOption(name.c_str(), value.c_str()).empty();
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
