#include "util/net/grpclib/client_call_params.h"

#include "glog/logging.h"
#include "grpc/support/time.h"
#include "open_util/base/fork_safe_log.h"
#include "open_util/base/monotonic_time.h"
#include "open_util/base/string_util.h"
#include "util/net/grpclib/call_params.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {
namespace {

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
  // A deadline on the wall clock would be converted to gRPC's monotonic
  // one when the call starts, with an error of however long the thread was
  // held between reading the two clocks: gRPC could then end the call
  // before the wall clock reached the deadline.
  client_ctx_->set_deadline(
      gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                   gpr_time_from_millis(value_msecs, GPR_TIMESPAN)));
}

void ClientCallParams::SetDeadlineNoLaterThan(int64_t monotonic_usecs) {
  // gRPC's clock read first: a thread held between the two readings makes
  // the converted time earlier, never later.
  const gpr_timespec grpc_now = gpr_now(GPR_CLOCK_MONOTONIC);
  const int64_t left_usecs = monotonic_usecs - MonotonicTime::NowUsecs();
  const gpr_timespec limit =
      gpr_time_add(grpc_now, gpr_time_from_micros(left_usecs, GPR_TIMESPAN));
  const gpr_timespec current = client_ctx_->raw_deadline();
  if (gpr_time_cmp(gpr_convert_clock_type(current, GPR_CLOCK_MONOTONIC),
                   limit) > 0) {
    client_ctx_->set_deadline(limit);
  }
}

bool ClientCallParams::HasTimedOut() const {
  const gpr_timespec deadline = client_ctx_->raw_deadline();
  if (gpr_time_cmp(deadline, gpr_inf_future(deadline.clock_type)) == 0) {
    return false;
  }
  // gRPC counts a call's time in whole milliseconds: it may end a call
  // for its deadline when less than a millisecond is left.
  return gpr_time_cmp(gpr_now(deadline.clock_type), deadline) >= 0;
}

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
