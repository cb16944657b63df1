// The one rule by which the storage and coordinator stubs turn the final
// status of a gRPC call into the library-wide error value.

#ifndef PLUGINS_SBT_GRPC_STATUS_ERROR_H_
#define PLUGINS_SBT_GRPC_STATUS_ERROR_H_

#include <cstdint>
#include <string>

#include "grpcpp/support/status.h"
#include "plugins/base/error.h"
#include "plugins/sbt/port_protocol_refusal.h"
#include "plugins/sbt/tls_handshake_refusal.h"
#include "util/net/grpclib/client_call_params.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// "[<code>]:<status message>" for a failed status, e.g. "[14]:Socket
// closed"; "0", the decimal code alone, for an OK status.
std::string GRpcStatusToString(const grpc::Status& status);

// `text` with gRPC's words around the cause of each failed connection in it
// left out, for a reader with little room (the host's error text): of
// "failed to connect to all addresses; last error: <status>: <address>:
// <cause>" only the cause is kept; of a cause "Failed to connect to remote
// host: <reason>" only the system's reason ("Connection refused"); and in
// a cause that begins "Ssl handshake failed: ", OpenSSL's error name and
// number ("SSL_ERROR_SSL: error:0A00010B:") go too, leaving its library
// and reason ("SSL routines::wrong version number"). Anything else is kept
// as it is. Pure; callable from any thread.
std::string GRpcFailureCauses(const std::string& text);

// The error of a call on a channel secured as `security` that ended with
// `status`. An OK status gives no error (kNoError, empty message). A
// refused handshake (TlsRefusalOf) gives kTransportError with the
// refusal's text, "; " and GRpcStatusToString(status): the type of a
// failure no re-send cures, as for the transport's other lasting failures
// (kInvalid would say the request was bad). Any other status gives
// the message GRpcStatusToString(status) and the type kRetry for
// CANCELLED (1), DEADLINE_EXCEEDED (4), INTERNAL (13) and UNAVAILABLE (14),
// the failures a re-send may cure (CANCELLED: a service that cancelled the
// calls it held as it shut down, as on a restart), and kTransportError for
// every other code; a connection
// attempt that got no answer before gRPC gave it up (GRpcConnectUnanswered)
// puts kGRpcConnectUnanswered and "; " before that message, as gRPC's own
// words ("tcp handshaker shutdown") do not say so. Pure; callable from any
// thread.
Error GRpcStatusToError(const grpc::Status& status,
                        GRpcChannelSecurity security);

// The same for a call to `server` ("<host>:<port>", an IPv6 host in
// brackets, as GRpcClient::MakeTarget gives it): the message of every
// failed status ends with " (server <server>)", as the SunRPC transport's
// failures do, so that a reader of a session with several addresses, who
// sees only the cause ("Connection refused", "Deadline Exceeded"), knows
// which one failed.
Error GRpcStatusToError(const grpc::Status& status,
                        GRpcChannelSecurity security,
                        const std::string& server);

// What a failure's message says before gRPC's text when a connection
// attempt got no answer.
inline constexpr char kGRpcConnectUnanswered[] =
    "No answer to the connection attempt";

// Whether `status` tells of a connection attempt that got no answer before
// gRPC's connection limit (GRpcStubSettings::connect_timeout_msecs) ended it:
// UNAVAILABLE, "failed to connect to all addresses" and the last attempt's
// reason "tcp handshaker shutdown", gRPC's words for a TCP handshake still
// under way when it gave up, as with an address that drops connection attempts.
bool GRpcConnectUnanswered(const grpc::Status& status);

// Whether `status` tells of a connection that the peer closed before gRPC's
// opening was through (UNAVAILABLE, "failed to connect to all addresses"
// and the last attempt's reason "Socket closed" or a reset): what a port
// of another protocol, a SunRPC or a TLS port among them, makes of every
// call. Only the port's own answers can tell it from a service that closes
// connections for another reason (PortProbe).
bool GRpcClosedBeforeConnected(const grpc::Status& status);

// Whether `status`, of a call on a channel with a client certificate, tells
// of a connection the service ended as its TLS handshake went: one closed
// before it was made (GRpcClosedBeforeConnected), or one whose handshake
// failed on the service's alert (UNAVAILABLE, "failed to connect to all
// addresses", "Ssl handshake failed: ... alert ..."). A service refuses a
// client certificate it does not accept this way; with TLS 1.3 the client
// learns of it only as the connection closes. The client's own findings
// (a service certificate that does not verify, a port that speaks no TLS)
// are no alert.
bool GRpcHandshakeEndedByService(const grpc::Status& status);

// The error of a call to `server` that failed with `status` on a port that
// speaks another protocol, as `refusal` (not kNone) names it:
// kTransportError, the type of a failure no re-send cures, with the
// refusal's text, "; " and GRpcStatusToString(status) followed by
// " (server <server>)".
Error GRpcWrongPortError(PortProtocolRefusal refusal,
                         const grpc::Status& status, const std::string& server);

// The error of a call whose handshake was refused because the service's
// certificate did not verify (TlsRefusalOf gives kServiceCertNotVerified),
// with what the library's own check of that certificate found:
// kTransportError, as GRpcStatusToError gives it, with the refusal's text
// ServiceCertRefusalText(finding) instead of the one that cannot tell the
// causes apart; " (server <server>)" after gRPC's text as GRpcStatusToError
// adds it, none when `server` is empty.
Error GRpcServiceCertRefusedError(const grpc::Status& status,
                                  const ServiceCertificateFinding& finding,
                                  const std::string& server);

// Whether `status`, of a call on a channel whose client certificate is
// valid until `not_after_secs` (0: the channel has none), tells of a
// handshake the service ended (GRpcHandshakeEndedByService) once that
// certificate had expired at `now_secs`: the service's refusal of the
// expired certificate, which only its date tells from a passing fault.
bool GRpcClientCertExpired(const grpc::Status& status, int64_t not_after_secs,
                           int64_t now_secs);

// The error of a call to `server` whose handshake the service ended
// (GRpcHandshakeEndedByService) after the channel's client certificate had
// expired, at `not_after_secs`: kTransportError, as every re-send would be
// refused the same way, with ClientCertExpiredRefusalText(not_after_secs),
// "; " and GRpcStatusToString(status) followed by " (server <server>)".
Error GRpcClientCertExpiredError(const grpc::Status& status,
                                 int64_t not_after_secs,
                                 const std::string& server);

// The parameters of one call made with a stub's deadline setting: null (the
// generated client's default deadline, 60000 ms) when
// `client_timeout_msecs` is negative, else fresh parameters whose deadline
// is that many milliseconds from now (0: already past).
util::net::grpclib::ClientCallParams::Ptr GRpcCallParams(
    int32_t client_timeout_msecs);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_GRPC_STATUS_ERROR_H_
