/*
 * Starts an SBT session in this process (sbtinit, then sbtinit2 into a context buffer sized for
 * SbtCtx). It gathers the session's data and catalog accessors, plus accessors made here for the
 * extra views on the data view's host, into one CleanupViews. Extra view names are checked before
 * anything starts, and teardown runs in reverse: views, then extra accessors, then sbtend.
 */
#include "plugins/sbt/tools/cleanup_session.h"

#include <utility>

#include "plugins/sbt/remote_bridge_storage.h"
#include "plugins/sbt/sbt_api_types.h"
#include "plugins/sbt/sbt_context.h"
#include "plugins/sbt/sbt_lib_impl.h"
#include "plugins/sbt/storage_names.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// The refusal sbtinit2 stored in the context `buffer`.
std::string SessionRefusal(void* buffer) {
  unsigned long code = 0;
  char* text = nullptr;
  // A failed error query or a null text gives the generic refusal rather than an empty one.
  if (SbtErrorImpl(buffer, 0, &code, &text, nullptr) != 0 || text == nullptr) {
    return "sbtinit2 failed";
  }
  std::string refusal = "sbtinit2: " + std::to_string(code) + " " + text;
  while (!refusal.empty() && refusal.back() == '\n') refusal.pop_back();
  return refusal;
}

// The mount path of the view `view` on the host of `data_mount_path`
// ("host:/data" and "data_snapshot_3" give "host:/data_snapshot_3").
std::string SiblingMountPath(const std::string& data_mount_path,
                             const std::string& view) {
  // With no ':' in the path, find gives npos and the whole path is kept, so "/data" and "v" give
  // "/data:/v".
  return data_mount_path.substr(0, data_mount_path.find(':')) + ":/" + view;
}

}  // namespace

std::unique_ptr<CleanupSession> CleanupSession::Open(
    const std::string& sbt_parms, const std::string& trace_file,
    const std::vector<std::string>& extra_views, const SessionEnv& env,
    Error* error) {
  // Names are checked before sbtinit, so a bad name starts no session.
  for (const std::string& view : extra_views) {
    const Error refused = ValidateNameComponent(view, "view name");
    if (!refused.Ok()) {
      *error = refused;
      return nullptr;
    }
  }
  bserc se;
  sbtinit_output* output = nullptr;
  if (SbtInitImpl(&se, nullptr, &output) != 0) {
    *error = Error(ErrorProto::kInvalid, "sbtinit failed");
    return nullptr;
  }
  std::unique_ptr<CleanupSession> session(new CleanupSession());
  // The size is counted in uint64_t words, with one added to cover any remainder; a 20-byte SbtCtx
  // gets 20/8+1 = 3 words, or 24 bytes.
  session->buffer_.assign(sizeof(SbtCtx) / sizeof(uint64_t) + 1, 0);
  void* const buffer = session->buffer_.data();
  // These are copies because the input items take mutable char pointers.
  std::string parms = sbt_parms;
  std::string trace = trace_file;
  sbtinit2_input input[] = {
      {SBT_INIT2IN_PARMS, &parms[0]},
      {kSbtInit2InSessionEnv, const_cast<SessionEnv*>(&env)},
      {SBT_INIT2IN_TRACE_FILE, &trace[0]},
      {SBT_LIST_END, nullptr}};
  // With no trace file, the end item is moved into slot 2, which drops the trace item and ends the
  // list there.
  if (trace.empty()) input[2] = input[3];
  sbtinit2_output* init2_output = nullptr;
  // This is set before sbtinit2 so that the session freed on failure still calls sbtend.
  session->started_ = true;
  if (SbtInit2Impl(buffer, 0, input, &init2_output) != 0) {
    *error = Error(ErrorProto::kInvalid, SessionRefusal(buffer));
    return nullptr;
  }
  SbtCtx* const ctx = static_cast<SbtCtx*>(buffer);
  CleanupViews& views = session->views_;
  if (ctx->data_view_accessor != nullptr) {
    views.data.push_back(ctx->data_view_accessor.get());
  } else if (!extra_views.empty()) {
    *error = Error(ErrorProto::kInvalid,
                   "--view needs a data view (mount_path or data_view) in "
                   "the parameter text");
    return nullptr;
  }
  for (const std::string& view : extra_views) {
    // The data accessor is non-null here, since any extra view without one returned above.
    RemoteBridgeStorage* const data = ctx->data_view_accessor.get();
    Error made;
    std::shared_ptr<RemoteBridgeStorage> accessor =
        RemoteBridgeStorage::CreateForVip(
            data->GetVip(), SiblingMountPath(data->GetMountPath(), view),
            /*is_catalog=*/false, data->GetTlsMaterial(),
            /*write_to_tmp_file=*/true, ctx->settings.connection, &made);
    if (accessor == nullptr) {
      *error = made;
      return nullptr;
    }
    views.data.push_back(accessor.get());
    // views holds raw pointers, and ownership stays in extra_accessors_.
    session->extra_accessors_.push_back(std::move(accessor));
  }
  for (const auto& catalog : ctx->catalog_view_accessors) {
    views.catalog.push_back(catalog.get());
  }
  views.metadata_dirs = {ctx->settings.sbt_metadata_dir,
                         ctx->settings.sbt_metadata_dir_for_et};
  views.catalog_marker_dir = ctx->settings.sbt_marker_my_catalog_view_is_dir;
  return session;
}

CleanupSession::~CleanupSession() {
  // The extra accessors go before the session's, whose options they share.
  views_ = CleanupViews();
  extra_accessors_.clear();
  if (started_) SbtEndImpl(buffer_.data(), 0);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
