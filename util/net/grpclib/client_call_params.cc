#include "util/net/grpclib/client_call_params.h"

#include <chrono>

#include "glog/logging.h"
#include "open_util/base/fork_safe_log.h"
#include "open_util/base/string_util.h"
#include "util/net/grpclib/call_params.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {
namespace {

int64_t MsecsSinceEpoch(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             time.time_since_epoch())
      .count();
}

// The first value under key in the server's trailing metadata. Equal keys
// keep the order they arrived in, so the lowest one is the first.
bool FirstTrailingValue(const grpc::ClientContext& ctx, const char* key,
                        std::string* value) {
  const auto& metadata = ctx.GetServerTrailingMetadata();
  const auto it = metadata.lower_bound(grpc::string_ref(key));
  if (it == metadata.end() || it->first != key) return false;
  value->assign(it->second.data(), it->second.size());
  return true;
}

}  // namespace

ClientCallParams::ClientCallParams()
    : client_ctx_(std::make_shared<grpc::ClientContext>()) {}

void ClientCallParams::SetDeadlineMsecs(int32_t value_msecs) {
  deadline_msecs_ = value_msecs;
  client_ctx_->set_deadline(std::chrono::system_clock::now() +
                            std::chrono::milliseconds(value_msecs));
}

int64_t ClientCallParams::DeadlineLeftMsecs() const {
  const int64_t now_msecs = MsecsSinceEpoch(std::chrono::system_clock::now());
  const int64_t deadline_msecs = MsecsSinceEpoch(client_ctx_->deadline());
  return now_msecs < deadline_msecs ? deadline_msecs - now_msecs : -1;
}

bool ClientCallParams::HasTimedOut() const { return DeadlineLeftMsecs() <= 0; }

std::string ClientCallParams::ErrorDetail() const {
  std::string detail;
  FirstTrailingValue(*client_ctx_, key_error_detail, &detail);
  return detail;
}

int32_t ClientCallParams::AppError() const {
  std::string text;
  if (!FirstTrailingValue(*client_ctx_, key_app_error, &text)) {
    VLOG(2) << "No app error. Either Server did not send app_error or rpc"
            << " request is yet to finish";
    return -1;
  }
  // ToInteger reads up to a NUL, so a value with one inside would parse
  // only its beginning; and it leaves a rejected number in its output, so
  // only a successful parse is returned.
  int app_error = 0;
  if (text.find('\0') != std::string::npos ||
      !ToInteger<int>(text.c_str(), &app_error)) {
    FORK_SAFE_LOG(ERROR) << "Failed to convert app error to int32.";
    return -1;
  }
  return app_error;
}

}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor
