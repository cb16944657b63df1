#include "plugins/sbt/grpc_status_error.h"

#include "open_util/base/string_util.h"

namespace talvenor {
namespace plugins {
namespace sbt {

std::string GRpcStatusToString(const grpc::Status& status) {
  if (status.ok()) return "0";
  return StringPrintf("[%d]:%s", static_cast<int>(status.error_code()),
                      status.error_message().c_str());
}

Error GRpcStatusToError(const grpc::Status& status,
                        GRpcChannelSecurity security) {
  if (status.ok()) return Error();
  const TlsRefusal refusal = TlsRefusalOf(security, status);
  if (refusal != TlsRefusal::kNone) {
    // Not kRetry: every re-send would be refused the same way, each after
    // the pause, and the host would wait minutes for the same failure.
    return Error(ErrorProto::kTransportError,
                 TlsRefusalText(refusal) + "; " + GRpcStatusToString(status));
  }
  switch (status.error_code()) {
    // An expired deadline, a broken stream or message (a reply that did not
    // parse lands here too) and an unreachable server may all pass.
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNAVAILABLE:
      return Error(ErrorProto::kRetry, GRpcStatusToString(status));
    default:
      return Error(ErrorProto::kTransportError, GRpcStatusToString(status));
  }
}

util::net::grpclib::ClientCallParams::Ptr GRpcCallParams(
    int32_t client_timeout_msecs) {
  if (client_timeout_msecs < 0) return nullptr;
  auto params = std::make_shared<util::net::grpclib::ClientCallParams>();
  params->SetDeadlineMsecs(client_timeout_msecs);
  return params;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
