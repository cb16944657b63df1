// Tells, from the text of a failed gRPC call on a TLS channel, a handshake
// refused for a certificate, or answered by a port that speaks no TLS,
// from a service that could not be reached. A refusal is a mistake in the
// certificate file, the TLS port setting or the service's certificates
// that no re-send cures; its text names the cause and the field or setting
// to fix, and is short enough to survive the cut of the host's error text
// behind a call's name.
//
// The rules follow what gRPC's OpenSSL transport reports when a connection
// cannot be made: status UNAVAILABLE, whose text ends with the reason of the
// last attempt ("failed to connect to all addresses; last error: ...:
// <reason>"). Only reasons that name a certificate problem or a peer that
// speaks no TLS count, plus one inference spelled out at
// kClosedWithoutClientCert. A refused connection, a reset, a timeout or any
// other reason is no refusal.
//
// gRPC's text gives the same reason, "certificate verify failed", for a
// service's certificate that another authority signed, one that has
// expired and one that is not valid yet; what the library's own look at
// that certificate found (ServiceCertificateFinding, see
// service_certificate_probe.h) tells them apart, with the date.
//
// Everything here is pure and may be called from any thread.

#ifndef PLUGINS_SBT_TLS_HANDSHAKE_REFUSAL_H_
#define PLUGINS_SBT_TLS_HANDSHAKE_REFUSAL_H_

#include <cstdint>
#include <string>

#include "grpcpp/support/status.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// gRPC's words, in a failed call's message, for a connection that could
// not be made.
inline constexpr char kGRpcFailedToConnect[] =
    "failed to connect to all addresses";

// What this side of a gRPC channel brings to a handshake.
enum class GRpcChannelSecurity {
  kPlain,      // no TLS
  kTls,        // TLS that authenticates the service only
  kMutualTls,  // TLS with a client certificate
};

enum class TlsRefusal {
  kNone,
  // "certificate verify failed": the service's certificate did not verify
  // against cluster_cert. OpenSSL gives the same reason for a certificate
  // that another authority signed and for one that has expired or is not
  // valid yet (ServiceCertRefusalText tells which, when it is known).
  kServiceCertNotVerified,
  // "Peer name <name> is not in peer certificate": the certificate does not
  // carry the name grpc_server_common_name gives.
  kServiceNameMismatch,
  // "wrong version number": the peer answered the handshake with something
  // other than TLS, as a plain port does (sbt_secure_server_port naming the
  // service's plain port).
  kPeerSpeaksNoTls,
  // A TLS alert "certificate required" from the service, on a channel
  // without a client certificate.
  kClientCertRequired,
  // On a channel without a client certificate, the service closed the
  // connection before it was ready ("Socket closed" as the last reason of
  // a failed connect). See TlsRefusalOf.
  kClosedWithoutClientCert,
};

// The refusal that the failed `status` of a call on a channel secured as
// `security` shows: only an UNAVAILABLE status, the code of a connection
// that could not be made, can show one. kNone for an OK status, on a plain
// channel, and for every text that names no certificate problem.
//
// A service that asks for a client certificate and gets none closes the
// connection right after its handshake, and the client reads "Socket
// closed", the same text as from a peer that accepts connections and closes
// them at once. Only the combination tells it: a TLS channel that holds no
// client certificate, a connection that was never made ("failed to connect
// to all addresses", so no call that was under way) and the service closing
// it as the last reason. With a client certificate, or on a connection that
// had been made, "Socket closed" stays a passing fault.
TlsRefusal TlsRefusalOf(GRpcChannelSecurity security,
                        const grpc::Status& status);

// How every refusal's text begins.
inline constexpr char kTlsRefusalLead[] = "TLS handshake refused: ";

// The refusal's text, beginning with kTlsRefusalLead; empty for kNone.
const std::string& TlsRefusalText(TlsRefusal refusal);

// What the library found when it checked the service's certificate chain
// against cluster_cert itself, after a handshake refused with
// kServiceCertNotVerified.
struct ServiceCertificateFinding {
  enum class Fault {
    // Nothing learned: the check did not get the certificate, or found it
    // good.
    kUnknown,
    // A certificate of the chain has expired, or is not valid yet.
    kExpired,
    kNotYetValid,
    // The chain does not lead to cluster_cert: another authority signed the
    // service's certificate (no issuer found, a self-signed certificate, a
    // signature that does not match).
    kNotSigned,
    // Any other fault of the check.
    kOther,
  };
  Fault fault = Fault::kUnknown;
  // The certificate the fault is about: 0 the service's own, 1 its issuer,
  // and so on up the chain.
  int depth = 0;
  // kExpired: the end of that certificate's validity; kNotYetValid: its
  // start; in seconds since the epoch.
  int64_t date_secs = 0;
  // OpenSSL's words for the fault ("certificate has expired").
  std::string reason;
};

// The text of a handshake refused with kServiceCertNotVerified, as
// `finding` explains it, beginning with kTlsRefusalLead and short enough
// for the host's text (dates as UtcDateText writes them):
//  - kExpired: "... the service's certificate expired on <date> (<reason>)",
//    or, above the service's own, "a certificate of the service's chain
//    expired on <date> (<reason>)";
//  - kNotYetValid: the same with "is not valid before <date>";
//  - kNotSigned: "... the service's certificate is not signed by
//    cluster_cert (<reason>)";
//  - kOther: "... the service's certificate does not verify (<reason>)";
//  - kUnknown: TlsRefusalText(kServiceCertNotVerified).
std::string ServiceCertRefusalText(const ServiceCertificateFinding& finding);

// The text of a handshake refused once the client certificate had expired,
// at `not_after_secs` (seconds since the epoch), beginning with
// kTlsRefusalLead and worded as the session's start refuses an expired
// client certificate: "TLS handshake refused: the client certificate
// (self_cert) expired on <date>" (UtcDateText).
std::string ClientCertExpiredRefusalText(int64_t not_after_secs);

// The first refusal text that `text` holds (as a failure's message that
// carries a refusal holds it, whatever was put around it: from
// kTlsRefusalLead to the "; [" before gRPC's status, or to the end); empty
// when it holds none.
std::string FindTlsRefusalText(const std::string& text);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_TLS_HANDSHAKE_REFUSAL_H_
