#include "plugins/sbt/session_setup.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "open_util/base/flag_util.h"
#include "open_util/base/string_util.h"
#include "plugins/sbt/build_version.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/remote_bridge_storage.h"
#include "plugins/sbt/sbt_config.h"
#include "plugins/sbt/sbt_trace_file.h"
#include "plugins/sbt/sbt_trace_log.h"
#include "plugins/sbt/session_env.h"
#include "plugins/sbt/session_error.h"
#include "plugins/sbt/session_flags.h"
#include "plugins/sbt/setting_loaders.h"
#include "plugins/sbt/view_accessor_factory.h"
#include "util/net/grpclib/grpc_process.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// Creates the accessor of catalog view `catalog_view` on `catalog_vips`,
// with the session's connection options, and appends it to the session's
// catalog views: the session is in catalog mode from now on. The accessor's
// own error when it cannot be created.
Error AddCatalogViewAccessor(SbtCtx* ctx, const std::string& catalog_vips,
                             const std::string& catalog_view,
                             const std::string& sbt_certificate_file) {
  Error error;
  // Catalog files are written under temporary names and get their own at
  // the piece's close, as the piece does: a failed backup leaves no
  // catalog file under a piece's name.
  std::shared_ptr<RemoteBridgeStorage> accessor = CreateViewAccessor(
      catalog_vips, "dummy_vip:/" + catalog_view, true, sbt_certificate_file,
      ctx->settings.connection, &error, /*write_to_tmp_file=*/true);
  if (accessor == nullptr) return error;
  ctx->catalog_view_accessors.push_back(std::move(accessor));
  SetSessionGflag("sbt_use_catalog_view", "true");
  return Error();
}

// The certificate file that catalog view `catalog_view`, whose
// configuration entry names `entry_file`, is reached with, given the file
// `parms_file` the parameters named. An entry that names no file keeps the
// parameters' one (going plain would drop the TLS they asked for); an
// entry that names another file wins. The trace tells which file is used
// whenever the two differ.
std::string EntryCertificateFile(const std::string& catalog_view,
                                 const std::string& entry_file,
                                 const std::string& parms_file) {
  if (parms_file.empty() || entry_file == parms_file) return entry_file;
  if (entry_file.empty()) {
    SBT_SESSION_TRACE_INFO(
        "sbtinit2: the configuration entry of catalog view %s names no "
        "certificate file; the certificate file %s of the parameters is used",
        catalog_view.c_str(), parms_file.c_str());
    return parms_file;
  }
  SBT_SESSION_TRACE_INFO(
      "sbtinit2: the configuration entry of catalog view %s names the "
      "certificate file %s; it is used in place of the certificate file %s "
      "of the parameters",
      catalog_view.c_str(), entry_file.c_str(), parms_file.c_str());
  return entry_file;
}

// One catalog entry of the configuration file, whose certificate file is
// `sbt_certificate_file`; `parms_certificate_file` is the one the
// parameters named (EntryCertificateFile).
Error PopulateCatalogViews(SbtCtx* ctx, const std::string& catalog_view,
                           const std::string& catalog_vips,
                           const std::string& sbt_certificate_file,
                           const std::string& parms_certificate_file) {
  SbtSessionSettings& settings = ctx->settings;
  if ((settings.enable_sbt_list || settings.is_zdlra_copy_job) &&
      !ctx->catalog_view_accessors.empty()) {
    return Error();
  }
  if (catalog_view.empty() || catalog_vips.empty()) {
    return Error(ErrorProto::kInvalid,
                 "Either catalog_vips or catalog_view is empty in "
                 "sbt_config.cfg.");
  }
  if (settings.enable_sbt_list) {
    settings.catalog_view = catalog_view;
    SetSessionGflag("catalog_view", catalog_view);
  }
  if (settings.is_zdlra_copy_job) {
    const char* const separator = settings.sbt_use_ipv6 ? "|" : ":";
    if (catalog_view != settings.catalog_view) return Error();
    const std::vector<std::string> entry_vips =
        Split(catalog_vips, separator, true, true);
    for (const std::string& vip : Split(settings.vips, separator, true, true)) {
      bool found = false;
      for (const std::string& entry_vip : entry_vips) {
        found = found || entry_vip == vip;
      }
      if (!found) return Error();
    }
  }
  const std::string certificate_file = EntryCertificateFile(
      catalog_view, sbt_certificate_file, parms_certificate_file);
  const Error error =
      AddCatalogViewAccessor(ctx, catalog_vips, catalog_view, certificate_file);
  if (!error.Ok()) return error;
  // The data view, made later, is reached with it too.
  settings.sbt_certificate_file = certificate_file;
  SetSessionGflag("sbt_certificate_file", certificate_file);
  return Error();
}

// Why OpenSharedTraceFile failed, from the errno it left: the system's
// text, or for a path that names no regular file (a FIFO without a reader
// gives ENXIO), that.
std::string TraceFileOpenFailure() {
  if (errno == EINVAL || errno == ENXIO) return "not a regular file";
  char buf[256];
  return strerror_r(errno, buf, sizeof(buf));
}

// The file a session's trace moves to when glog's log_dir is `log_dir`;
// empty when it is not set.
std::string TraceFileInLogDir(const std::string& log_dir) {
  return log_dir.empty() ? "" : log_dir + "/sbtio.log";
}

// Moves the trace into "<log_dir>/sbtio.log" when glog's log_dir is set.
// False (with the failure stored) when that file cannot be opened.
bool MaybeChangeLogDir(SbtCtx* ctx) {
  const std::string path = TraceFileInLogDir(GetStringFlag("log_dir"));
  if (path.empty()) return true;
  const int fd = OpenSharedTraceFile(path);
  if (fd < 0) {
    SBT_FAIL(ctx, "sbtinit2: Unable to open trace file " + path + ": " +
                      TraceFileOpenFailure());
    return false;
  }
  ReleaseTraceFile(ctx->trace_fd);
  ctx->trace_fd = fd;
  return true;
}

// Reads the configuration file named by SBT_CONFIG, when that is set and
// not empty (it then names the file in `settings` and the flag too), or
// by `settings`.
SbtConfig::Ptr ReadSessionConfigFile(SbtSessionSettings* settings,
                                     Error* error) {
  const char* const env_config = getenv("SBT_CONFIG");
  if (env_config != nullptr && *env_config != '\0') {
    settings->sbt_config_file = env_config;
    SetSessionGflag("sbt_config_file", env_config);
  }
  return SbtConfig::CreatePtr(settings->sbt_config_file, error);
}

// The log folder the configuration file `proto` gives the session: its
// log_dir, unless it has none or the environment sets one, which wins.
std::string ConfigLogDir(const SbtConfigProto& proto) {
  return getenv("log_dir") == nullptr ? proto.log_dir() : "";
}

// Reads the configuration file: trace level, log directory, catalog views.
Error ReadConfigFile(SbtCtx* ctx) {
  SbtSessionSettings& settings = ctx->settings;
  Error error;
  const SbtConfig::Ptr config = ReadSessionConfigFile(&settings, &error);
  if (config == nullptr) return error;
  const SbtConfigProto& proto = config->GetSbtConfigProto();
  // Each entry replaces the session's file in turn: keep the parameters'.
  const std::string parms_certificate_file = settings.sbt_certificate_file;
  if (getenv("log_level") == nullptr && proto.has_log_level()) {
    SetSessionGflag("log_level", std::to_string(proto.log_level()));
  }
  const std::string log_dir = ConfigLogDir(proto);
  if (!log_dir.empty()) SetSessionGflag("log_dir", log_dir);
  if (!proto.catalog_view().empty() || !proto.catalog_vips().empty()) {
    error = PopulateCatalogViews(
        ctx, proto.catalog_view(), proto.catalog_vips(),
        proto.sbt_certificate_file(), parms_certificate_file);
    if (!error.Ok()) return error;
  }
  for (const SbtClusterConfig& cluster : proto.talvenor_cluster()) {
    error = PopulateCatalogViews(
        ctx, cluster.catalog_view(), cluster.catalog_vips(),
        cluster.sbt_certificate_file(), parms_certificate_file);
    if (!error.Ok()) return error;
  }
  if (ctx->catalog_view_accessors.empty()) {
    if (settings.is_zdlra_copy_job) {
      return Error(
          ErrorProto::kInvalid,
          StringPrintf("Unable to find an entry in sbt_config.cfg matches "
                       "(%s, %s).",
                       settings.catalog_view.c_str(), settings.vips.c_str()));
    }
    return Error(ErrorProto::kInvalid,
                 "No catalog view/vips are found in sbt_config.cfg.");
  }
  return Error();
}

// Reads sbtinit2's input list into *sbt_parms and *env (left as it is
// without an item of its own); opens the trace file it names. -1 after
// storing the refusal.
int ReadInit2Input(SbtCtx* ctx, sbtinit2_input* initin,
                   std::string* sbt_parms, SessionEnv* env) {
  if (initin == nullptr)
    return SBT_FAIL(ctx, "sbtinit2: the input list is null.");
  for (sbtinit2_input* item = initin; item->sbtinit2_input_type != SBT_LIST_END;
       ++item) {
    const char* const value =
        static_cast<const char*>(item->sbtinit2_input_value);
    switch (item->sbtinit2_input_type) {
      case SBT_INIT2IN_ALLOCATED_BUFFERS:
        return SBT_FAIL(ctx,
                        "sbtinit2: SBT Allocated bufferes is not supported.");
      case SBT_INIT2IN_SHARED_BUFFERS:
        return SBT_FAIL(ctx, "sbtinit2: Shared buffers not supported.");
      case SBT_INIT2IN_PARMS:
        if (value == nullptr) {
          return SBT_FAIL(ctx, "sbtinit2: sbt_parms are null.");
        }
        *sbt_parms = value;
        break;
      case SBT_INIT2IN_TRACE_FILE: {
        if (value == nullptr) {
          return SBT_FAIL(ctx, "sbtinit2: the trace file path is null.");
        }
        // A failed open leaves the process's trace as it was: other
        // sessions may be writing to it.
        const int fd = OpenSharedTraceFile(value);
        if (fd < 0) {
          return SBT_FAIL(ctx,
                          StringPrintf("sbtinit2: unable to open the trace "
                                       "file %s: %s.",
                                       value, TraceFileOpenFailure().c_str()));
        }
        ReleaseTraceFile(ctx->trace_fd);
        ctx->trace_fd = fd;
        break;
      }
      case kSbtInit2InSessionEnv:
        if (item->sbtinit2_input_value == nullptr) {
          return SBT_FAIL(ctx, "sbtinit2: the session environment is null.");
        }
        *env = *static_cast<const SessionEnv*>(item->sbtinit2_input_value);
        break;
      default:
        break;
    }
  }
  return 0;
}

// The "Ignoring" lines the loaders left to the session (their outside text
// escaped already), held until the session's trace is where it stays: a
// log folder is watched there, and the configuration file may name the
// folder only after the lines were made. Written by Write, or when the
// holder goes (a session refused on the way), into the trace the session
// has then.
class HeldIgnoredNames {
 public:
  HeldIgnoredNames() = default;
  HeldIgnoredNames(const HeldIgnoredNames&) = delete;
  HeldIgnoredNames& operator=(const HeldIgnoredNames&) = delete;
  ~HeldIgnoredNames() { Write(); }

  void Hold(std::vector<std::string> lines) { lines_ = std::move(lines); }

  void Write() {
    for (const std::string& line : lines_) {
      SBT_SESSION_TRACE_INFO("%s", OwnText(line));
    }
    lines_.clear();
  }

 private:
  std::vector<std::string> lines_;
};

// For a session whose settings were refused: moves its trace into the log
// folder its parameter text or environment names, so that the refusal is
// traced where the session's lines are watched (the parameter text's
// folder wins, as it would had it loaded). A folder whose file cannot be
// opened leaves the trace where it is, without a word: the refusal is the
// session's fault to mend first, and the folder may be as wrong as the
// rest of the text (the ")" of a bracketed one).
void MoveRefusedSessionTrace(SbtCtx* ctx, const std::string& sbt_parms) {
  std::string log_dir = SbtParmsValue(sbt_parms, "log_dir");
  const char* const env_log_dir = getenv("log_dir");
  if (log_dir.empty() && env_log_dir != nullptr) log_dir = env_log_dir;
  const std::string path = TraceFileInLogDir(log_dir);
  if (path.empty()) return;
  const int fd = OpenSharedTraceFile(path);
  if (fd < 0) return;
  ReleaseTraceFile(ctx->trace_fd);
  ctx->trace_fd = fd;
}

// Loads the session's settings: the flags from the environment and from
// the parameter text `sbt_parms`, then moves the trace when log_dir names a
// directory. The "Ignoring" lines go to *held. A refused setting moves the
// trace into the log folder all the same (MoveRefusedSessionTrace); -1
// after storing the refusal.
int LoadSessionSettings(SbtCtx* ctx, const std::string& sbt_parms,
                        HeldIgnoredNames* held) {
  // gRPC's state does not survive fork(): a session here would wait for
  // answers that never come.
  const pid_t grpc_starter = util::net::grpclib::GrpcStartedByAnotherProcess();
  if (grpc_starter != 0) {
    return SBT_FAIL(ctx, StringPrintf("sbtinit2: this process was forked from "
                                      "process %d after that started gRPC, "
                                      "which a forked process cannot use; "
                                      "start sessions in a new program.",
                                      static_cast<int>(grpc_starter)));
  }

  SessionFlagsResult loaded = ApplySessionFlags(sbt_parms, &ctx->settings);
  held->Hold(std::move(loaded.ignored));
  if (!loaded.env_error.empty()) {
    MoveRefusedSessionTrace(ctx, sbt_parms);
    held->Write();
    return SBT_FAIL(
        ctx, "sbtinit2: load gflags from env error: " + loaded.env_error);
  }
  if (!loaded.parms_error.empty()) {
    MoveRefusedSessionTrace(ctx, sbt_parms);
    held->Write();
    // The refusal first: the parameter text after it may be long, and the
    // host's text is cut to its length (the trace keeps all of it).
    return SBT_FAIL(ctx, "sbtinit2: " + loaded.parms_error +
                             "; parameters: " + RedactSbtParms(sbt_parms));
  }
  if (!sbt_parms.empty()) {
    SBT_SESSION_TRACE_INFO("sbtinit2: sbt_parms: %s",
                           RedactSbtParms(sbt_parms).c_str());
  }
  return MaybeChangeLogDir(ctx) ? 0 : -1;
}

// Whether the session's views come from the configuration file.
bool NeedsConfigFile(const SbtSessionSettings& settings) {
  return settings.is_zdlra_copy_job || settings.enable_sbt_list ||
         settings.vips.empty();
}

// Creates the session's accessors that the configuration file did not: the
// catalog view's named by the parameters, and the data view's. -1 after
// storing the failure.
int CreateAccessors(SbtCtx* ctx) {
  const SbtSessionSettings& settings = ctx->settings;
  if (!settings.catalog_view.empty() && ctx->catalog_view_accessors.empty()) {
    const Error error =
        AddCatalogViewAccessor(ctx, settings.vips, settings.catalog_view,
                               settings.sbt_certificate_file);
    if (!error.Ok()) {
      return SBT_FAIL(ctx, "sbt_init2: creating catalog view accessor error: " +
                               error.ToString());
    }
  }

  std::string data_mount_path;
  if (!settings.mount_path.empty()) {
    data_mount_path = settings.mount_path;
  } else if (!settings.data_view.empty()) {
    data_mount_path = "dummy_vip:/" + settings.data_view;
  }
  if (!data_mount_path.empty()) {
    Error error;
    // Backup pieces are written under temporary names: a piece whose
    // backup failed or stopped half way never carries the piece's name.
    ctx->data_view_accessor = CreateViewAccessor(
        settings.vips, data_mount_path, false, settings.sbt_certificate_file,
        settings.connection, &error, /*write_to_tmp_file=*/true);
    if (ctx->data_view_accessor == nullptr) {
      return SBT_FAIL(ctx, "sbt_init2: creating data view accessor error: " +
                               error.ToString());
    }
  }
  return 0;
}

// The process-wide settings that follow from the session's views, and
// sbtinit2's output list.
void FinishSetUp(SbtCtx* ctx, sbtinit2_output** initout) {
  if (ctx->settings.sbt_use_catalog_view &&
      ctx->catalog_view_accessors.empty()) {
    SBT_SESSION_TRACE_INFO(
        "sbtinit2: sbt_use_catalog_view is set but the "
        "session has no catalog view; it works on its data "
        "view.");
  }

  // Decided from the session's own settings, never from the flag now:
  // another session started at the same time may have derived the flag
  // after this session's accessors were made from its old value.
  int32_t retries = ctx->settings.sbt_lookup_retries;
  if (retries <= 0) {
    retries = ctx->catalog_view_accessors.size() < 2
                  ? ctx->settings.sbt_num_rpc_retries
                  : 1;
    SetSessionGflag("sbt_lookup_retries", std::to_string(retries));
  }
  // The session's accessors were made before the number of catalog views
  // was known.
  for (const auto& accessor : ctx->catalog_view_accessors) {
    accessor->SetLookupRetries(retries);
  }
  if (ctx->data_view_accessor != nullptr) {
    ctx->data_view_accessor->SetLookupRetries(retries);
  }
  char hostname[256];
  if (gethostname(hostname, sizeof(hostname)) == 0) {
    hostname[sizeof(hostname) - 1] = '\0';
    SetSessionGflag("sbt_local_hostname", hostname);
  }

  ctx->file_handle.reset();
  ctx->init2_output = {SBT_LIST_END, nullptr};
  if (initout != nullptr) *initout = &ctx->init2_output;
}

}  // namespace

std::string CheckOptionCombinations(const SbtSessionSettings& settings) {
  if (settings.enable_sbt_list) {
    if (!settings.catalog_view.empty()) {
      return "sbt_init2: only one of enable_sbt_list and catalog_view can be "
             "configured.";
    }
    if (settings.vips.empty()) {
      return "sbt_init2: vips is not set while enable_sbt_list is set.";
    }
    if (settings.mount_path.empty()) {
      return "sbt_init2: mount_path is not set while enable_sbt_list is set.";
    }
  }
  if (settings.is_zdlra_copy_job && settings.catalog_view.empty()) {
    return "sbt_init2: the catalog_view is not set for zdlra copy job.";
  }
  if (settings.vips.empty()) {
    if (!settings.mount_path.empty() || !settings.data_view.empty() ||
        !settings.catalog_view.empty()) {
      return "sbt_init2: vips is not set.";
    }
    return "";
  }
  if (!settings.mount_path.empty() && !settings.data_view.empty()) {
    return "sbt_init2: only one of mount_path and data_view can be "
           "configured.";
  }
  if (settings.mount_path.empty() && settings.data_view.empty() &&
      settings.catalog_view.empty()) {
    return "sbt_init2: none of mount_path, data_view or catalog_view is set.";
  }
  if (settings.catalog_view.find('/') != std::string::npos) {
    return "sbt_init2: subdir is not allowed in the catalog_view parameter " +
           settings.catalog_view;
  }
  return "";
}

std::string LogDirTraceFile(const std::string& sbt_parms) {
  JoinSessionFlags();
  SbtSessionSettings settings;
  const SessionFlagsResult loaded = ApplySessionFlags(sbt_parms, &settings);
  std::string log_dir = GetStringFlag("log_dir");
  // The configuration file's reader logs, and the caller's general log may
  // not be in place yet (the driver puts it beside the trace): fatal lines
  // only, until LeaveSessionFlags puts the level back.
  SetSessionGflag("minloglevel", "3");
  if (loaded.env_error.empty() && loaded.parms_error.empty() &&
      CheckOptionCombinations(settings).empty() && NeedsConfigFile(settings)) {
    Error error;
    const SbtConfig::Ptr config = ReadSessionConfigFile(&settings, &error);
    if (config != nullptr) {
      const std::string file_log_dir =
          ConfigLogDir(config->GetSbtConfigProto());
      if (!file_log_dir.empty()) log_dir = file_log_dir;
    }
  }
  LeaveSessionFlags();
  return TraceFileInLogDir(log_dir);
}

int SetUpSession(SbtCtx* ctx, sbtinit2_input* initin,
                 sbtinit2_output** initout) {
  std::string sbt_parms;
  SessionEnv env;
  // Declared first: whatever refuses the session below, the names that
  // were no setting are still traced.
  HeldIgnoredNames ignored;
  if (ReadInit2Input(ctx, initin, &sbt_parms, &env) != 0 ||
      LoadSessionSettings(ctx, sbt_parms, &ignored) != 0) {
    return -1;
  }
  ctx->settings.connection.timings = env.timings;
  ctx->settings.connection.budgets = env.budgets;
  ctx->settings.quorvel.resend_delay_msecs = env.timings.resend_pause_msecs;
  ctx->settings.quorvel.call_wait_cap_msecs = env.timings.call_wait_cap_msecs;
  ctx->settings.quorvel.budgets = env.budgets;
  const SbtSessionSettings& settings = ctx->settings;
  const std::string refusal = CheckOptionCombinations(settings);
  if (!refusal.empty()) return SBT_FAIL(ctx, refusal);
  ctx->piece_write_mode = settings.sbt_is_log_backup ? WriteMode::kArchivedLog
                                                     : WriteMode::kDedupAllowed;

  SetSessionGflag("ipv6_enabled", settings.sbt_use_ipv6 ? "true" : "false");

  if (NeedsConfigFile(settings)) {
    const Error error = ReadConfigFile(ctx);
    if (!error.Ok()) {
      return SBT_FAIL(
          ctx, "sbt_init2: reading config file error: " + error.ToString());
    }
    if (!MaybeChangeLogDir(ctx)) return -1;
  }
  // The trace is where it stays: beside the session's other lines, in the
  // log folder when there is one.
  ignored.Write();

  SBT_SESSION_TRACE_INFO(
      "Program version: %s\tlast commit time: %s\tsoftware version: %s",
      kBuildVersion, kBuildLastCommitTime, kSoftwareVersion);

  if (CreateAccessors(ctx) != 0) return -1;
  FinishSetUp(ctx, initout);
  ctx->is_session_ready = true;
  return 0;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
