#include "plugins/sbt/tls_handshake_refusal.h"

#include "open_util/base/string_util.h"
#include "plugins/sbt/certificate_validity.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// gRPC's "Peer name <name> is not in peer certificate".
bool NamesAnotherPeer(const std::string& message) {
  const size_t at = message.find("Peer name ");
  return at != std::string::npos &&
         message.find(" is not in peer certificate", at) != std::string::npos;
}

}  // namespace

TlsRefusal TlsRefusalOf(GRpcChannelSecurity security,
                        const grpc::Status& status) {
  if (security == GRpcChannelSecurity::kPlain ||
      status.error_code() != grpc::StatusCode::UNAVAILABLE) {
    return TlsRefusal::kNone;
  }
  const std::string& message = status.error_message();
  // OpenSSL's reason for a certificate chain that does not verify; the
  // first error of its queue is what gRPC reports, and a certificate whose
  // issuer name matches cluster_cert but whose signature does not gives a
  // signature library's error first: that one names no certificate, and
  // stays a passing fault.
  if (Contains(message, "Ssl handshake failed") &&
      Contains(message, "certificate verify failed")) {
    return TlsRefusal::kServiceCertNotVerified;
  }
  if (NamesAnotherPeer(message)) return TlsRefusal::kServiceNameMismatch;
  // OpenSSL's reason for a first answer that is no TLS record: the port
  // serves something else, and will on every attempt.
  if (Contains(message, "Ssl handshake failed") &&
      Contains(message, "wrong version number")) {
    return TlsRefusal::kPeerSpeaksNoTls;
  }
  if (security == GRpcChannelSecurity::kMutualTls) return TlsRefusal::kNone;
  if (Contains(message, "alert certificate required")) {
    return TlsRefusal::kClientCertRequired;
  }
  // See the header: with no client certificate of ours, a service that
  // closes every connection attempt is taken for one that asks for one.
  if (Contains(message, kGRpcFailedToConnect) &&
      HasSuffix(message, ": Socket closed")) {
    return TlsRefusal::kClosedWithoutClientCert;
  }
  return TlsRefusal::kNone;
}

const std::string& TlsRefusalText(TlsRefusal refusal) {
  static const std::string* const kNone = new std::string();
  static const std::string* const kNotVerified = new std::string(
      "TLS handshake refused: the service's certificate is not signed by "
      "cluster_cert or not valid now (certificate verify failed)");
  static const std::string* const kNameMismatch = new std::string(
      "TLS handshake refused: the service's certificate is not for the name "
      "in grpc_server_common_name (peer name not in certificate)");
  static const std::string* const kNoTls = new std::string(
      "TLS handshake refused: the port does not speak TLS: "
      "sbt_secure_server_port must be the service's TLS port (wrong version "
      "number)");
  static const std::string* const kCertRequired = new std::string(
      "TLS handshake refused: the service asks for a client certificate: "
      "give self_cert and self_cert_priv_key_encrypted");
  static const std::string* const kClosed = new std::string(
      "TLS handshake refused: closed by the service, which may ask for a "
      "client certificate: give self_cert and self_cert_priv_key_encrypted");
  switch (refusal) {
    case TlsRefusal::kNone:
      return *kNone;
    case TlsRefusal::kServiceCertNotVerified:
      return *kNotVerified;
    case TlsRefusal::kServiceNameMismatch:
      return *kNameMismatch;
    case TlsRefusal::kPeerSpeaksNoTls:
      return *kNoTls;
    case TlsRefusal::kClientCertRequired:
      return *kCertRequired;
    case TlsRefusal::kClosedWithoutClientCert:
      return *kClosed;
  }
  return *kNone;
}

std::string ServiceCertRefusalText(const ServiceCertificateFinding& finding) {
  using Fault = ServiceCertificateFinding::Fault;
  const std::string lead = kTlsRefusalLead;
  const std::string reason = " (" + finding.reason + ")";
  const std::string certificate = finding.depth == 0
                                      ? "the service's certificate"
                                      : "a certificate of the service's chain";
  switch (finding.fault) {
    case Fault::kExpired:
      return lead + certificate + " expired on " +
             UtcDateText(finding.date_secs) + reason;
    case Fault::kNotYetValid:
      return lead + certificate + " is not valid before " +
             UtcDateText(finding.date_secs) + reason;
    case Fault::kNotSigned:
      return lead + "the service's certificate is not signed by cluster_cert" +
             reason;
    case Fault::kOther:
      return lead + "the service's certificate does not verify" + reason;
    case Fault::kUnknown:
      break;
  }
  return TlsRefusalText(TlsRefusal::kServiceCertNotVerified);
}

std::string ClientCertExpiredRefusalText(int64_t not_after_secs) {
  return std::string(kTlsRefusalLead) +
         "the client certificate (self_cert) expired on " +
         UtcDateText(not_after_secs);
}

std::string FindTlsRefusalText(const std::string& text) {
  const size_t start = text.find(kTlsRefusalLead);
  if (start == std::string::npos) return "";
  // A refusal is followed by gRPC's status, "[<code>]:..." (GRpcStatusToError);
  // no refusal's own text holds "; [".
  const size_t end = text.find("; [", start);
  return text.substr(
      start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
