#include "plugins/sbt/coordinator_job.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "open_util/base/flag_util.h"
#include "open_util/base/string_util.h"
#include "plugins/sbt/grpc_channel_setup.h"
#include "plugins/sbt/quorvel_connector.h"
#include "plugins/sbt/remote_bridge_storage.h"
#include "plugins/sbt/session_error.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// Stores the refusal of a job that could not be started; kInvalid.
Error RefuseStart(SbtCtx* ctx, const Error& error) {
  SBT_FAIL(ctx, "sbtbackup error: " + error.ToString());
  return Error(ErrorProto::kInvalid, error.error_msg());
}

}  // namespace

Error MaybeConnectToQuorvel(SbtCtx* ctx) {
  if (ctx->quorvel_connector != nullptr) {
    // The database name may differ from the previous piece's.
    ctx->quorvel_connector->SetTag(ctx->db_name);
    return Error();
  }
  const SbtSessionSettings& settings = ctx->settings;
  if (settings.sbt_disable_externally_triggered_backup) {
    // The metadata markers go under sbt_metadata_dir (MetadataDir).
    SBT_SESSION_TRACE_INFO("Externally triggered backup is disabled.");
    return Error();
  }
  SBT_SESSION_TRACE_INFO("Fetching the view from Quorvel.");
  RemoteBridgeStorage* const data = ctx->data_view_accessor.get();
  // "<host>:/<view>": the snapshot view replaces the view; a path below the
  // view has no place in a snapshot view's name.
  const std::vector<std::string> pieces =
      Split(data->GetMountPath(), "/", true, true);
  if (pieces.size() != 2) {
    SBT_FAIL(ctx, "sbtbackup: subdir is not supported if using quorvel.");
    return Error(ErrorProto::kInvalid,
                 "subdir is not supported if using quorvel");
  }
  QuorvelConnectorSettings connector_settings = settings.quorvel;
  // The session's catalog view, which the configuration file may have
  // chosen after the flags were copied.
  connector_settings.catalog_view = settings.catalog_view;
  QuorvelConnector::Ptr connector;
  Error error = QuorvelConnector::Create(data->GetVip(), pieces[1],
                                         data->GetTlsMaterial(),
                                         connector_settings, &connector);
  if (!error.Ok()) return RefuseStart(ctx, error);
  connector->SetTag(ctx->db_name);
  error = connector->StartBackup();
  // A connector whose start failed is dropped here, on the session's
  // thread: the next sbtbackup starts again, and sbtend ends no job.
  if (!error.Ok()) return RefuseStart(ctx, error);
  const std::string& snapshot_view = connector->GetSnapshotView();
  SBT_SESSION_TRACE_INFO("Fetched snapshot view: %s", snapshot_view.c_str());
  data->SetMountPath(pieces[0] + "/" + snapshot_view);
  ctx->quorvel_connector = std::move(connector);
  return Error();
}

void ReportClosedPiece(SbtCtx* ctx, const std::string& name) {
  if (ctx->quorvel_connector == nullptr) return;
  std::string message = "Wrote file " + name;
  const std::string host = GetStringFlag("sbt_local_hostname");
  if (!host.empty()) message += " from " + host;
  // A lost report costs the job's progress text only; the piece is whole.
  static_cast<void>(ctx->quorvel_connector->Update(
      ctx->settings.sbt_quorvel_verbose_for_file_close, message));
}

void EndCoordinatorJobAtSessionEnd(SbtCtx* ctx, uint64_t error_code,
                                   const std::string& error_msg) {
  // The context holds a connector only once its start succeeded, so the
  // job runs whatever number the coordinator gave it; 0 is a number too.
  const QuorvelConnector::Ptr connector = std::move(ctx->quorvel_connector);
  if (connector == nullptr) return;
  const Error error = connector->EndBackup(error_code, error_msg);
  if (!error.Ok()) {
    SBT_SESSION_TRACE_ERROR("sbtend: ending the backup with error: %s",
                            error.ToString().c_str());
  }
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
