#include "plugins/sbt/grpc_status_error.h"

#include "open_util/base/string_util.h"
#include "plugins/sbt/port_protocol_refusal.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

bool IsUpper(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') ||
         (c >= 'a' && c <= 'f');
}

// The length of the upper-case word (letters and '_') and ": " at `at` in
// `text`; 0 when there is none.
size_t UpperWordAndColon(const std::string& text, size_t at) {
  size_t end = at;
  while (end < text.size() && IsUpper(text[end])) ++end;
  if (end == at || text.compare(end, 2, ": ") != 0) return 0;
  return end + 2 - at;
}

// The length of OpenSSL's "error:<8 hex digits>:" at `at` in `text`; 0 when
// there is none.
size_t OpenSslErrorNumber(const std::string& text, size_t at) {
  static constexpr char kError[] = "error:";
  constexpr size_t kErrorLen = sizeof(kError) - 1;
  if (text.compare(at, kErrorLen, kError) != 0) return 0;
  size_t end = at + kErrorLen;
  while (end < text.size() && end < at + kErrorLen + 8 &&
         IsHexDigit(text[end])) {
    ++end;
  }
  if (end != at + kErrorLen + 8 || end >= text.size() || text[end] != ':') {
    return 0;
  }
  return end + 1 - at;
}

}  // namespace

std::string GRpcFailureCauses(const std::string& text) {
  static constexpr char kFailedConnect[] =
      "failed to connect to all addresses; last error: ";
  static constexpr char kConnectFailed[] = "Failed to connect to remote host: ";
  static constexpr char kSslFailed[] = "Ssl handshake failed: ";
  std::string out;
  size_t copied = 0;
  for (size_t at = text.find(kFailedConnect); at != std::string::npos;
       at = text.find(kFailedConnect, at + 1)) {
    // "<STATUS>: <address>: ": the address is one word (ipv4:10.0.0.5:11117,
    // ipv6:[fd00::1]:11117).
    size_t cause = at + sizeof(kFailedConnect) - 1;
    const size_t status = UpperWordAndColon(text, cause);
    if (status == 0) continue;
    cause += status;
    const size_t address_end = text.find(": ", cause);
    if (address_end == std::string::npos ||
        text.find(' ', cause) < address_end) {
      continue;
    }
    cause = address_end + 2;
    out.append(text, copied, at - copied);
    if (text.compare(cause, sizeof(kConnectFailed) - 1, kConnectFailed) == 0) {
      cause += sizeof(kConnectFailed) - 1;
    }
    copied = cause;
    if (text.compare(cause, sizeof(kSslFailed) - 1, kSslFailed) != 0) continue;
    cause += sizeof(kSslFailed) - 1;
    out.append(text, copied, cause - copied);
    if (text.compare(cause, 4, "SSL_") == 0) {
      cause += UpperWordAndColon(text, cause);
    }
    cause += OpenSslErrorNumber(text, cause);
    copied = cause;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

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
  if (GRpcConnectUnanswered(status)) {
    return Error(ErrorProto::kRetry, std::string(kGRpcConnectUnanswered) +
                                         "; " + GRpcStatusToString(status));
  }
  switch (status.error_code()) {
    // An expired deadline, a broken stream or message (a reply that did not
    // parse lands here too) and an unreachable server may all pass.
    // CANCELLED comes from the service (or a proxy on the way): a service
    // shutting down cancels the calls it still holds, and once it is back a
    // re-send is served. This client's own cancels never reach here:
    // GRpcClient cancels calls only as it goes away, and their callbacks
    // never run; its deadlines end calls with DEADLINE_EXCEEDED, and a
    // caller that stops waiting gives up with kTimeout, sending nothing.
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNAVAILABLE:
      return Error(ErrorProto::kRetry, GRpcStatusToString(status));
    default:
      return Error(ErrorProto::kTransportError, GRpcStatusToString(status));
  }
}

Error GRpcStatusToError(const grpc::Status& status,
                        GRpcChannelSecurity security,
                        const std::string& server) {
  const Error error = GRpcStatusToError(status, security);
  if (error.Ok()) return error;
  return Error(error.type(), error.error_msg() + " (server " + server + ")");
}

bool GRpcConnectUnanswered(const grpc::Status& status) {
  const std::string& message = status.error_message();
  return status.error_code() == grpc::StatusCode::UNAVAILABLE &&
         Contains(message, kGRpcFailedToConnect) &&
         HasSuffix(message, ": tcp handshaker shutdown");
}

bool GRpcClosedBeforeConnected(const grpc::Status& status) {
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return false;
  const std::string& message = status.error_message();
  return Contains(message, kGRpcFailedToConnect) &&
         (HasSuffix(message, ": Socket closed") ||
          Contains(message, "Connection reset by peer"));
}

bool GRpcClientCertExpired(const grpc::Status& status, int64_t not_after_secs,
                           int64_t now_secs) {
  return not_after_secs > 0 && now_secs > not_after_secs &&
         GRpcHandshakeEndedByService(status);
}

bool GRpcHandshakeEndedByService(const grpc::Status& status) {
  if (GRpcClosedBeforeConnected(status)) return true;
  const std::string& message = status.error_message();
  // OpenSSL writes an alert the peer sent as "... alert <description>".
  return status.error_code() == grpc::StatusCode::UNAVAILABLE &&
         Contains(message, kGRpcFailedToConnect) &&
         Contains(message, "Ssl handshake failed") &&
         Contains(message, " alert ");
}

Error GRpcWrongPortError(PortProtocolRefusal refusal,
                         const grpc::Status& status,
                         const std::string& server) {
  // Not kRetry: every re-send would meet the same port. gRPC's text alone
  // behind it: on a TLS channel the status may read as a refused
  // handshake, which the port's answer has explained otherwise.
  return Error(ErrorProto::kTransportError,
               PortProtocolRefusalText(refusal) + "; " +
                   GRpcStatusToString(status) + " (server " + server + ")");
}

Error GRpcServiceCertRefusedError(const grpc::Status& status,
                                  const ServiceCertificateFinding& finding,
                                  const std::string& server) {
  std::string message = GRpcStatusToString(status);
  if (!server.empty()) message += " (server " + server + ")";
  return Error(ErrorProto::kTransportError,
               ServiceCertRefusalText(finding) + "; " + message);
}

Error GRpcClientCertExpiredError(const grpc::Status& status,
                                 int64_t not_after_secs,
                                 const std::string& server) {
  return Error(ErrorProto::kTransportError,
               ClientCertExpiredRefusalText(not_after_secs) + "; " +
                   GRpcStatusToString(status) + " (server " + server + ")");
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
