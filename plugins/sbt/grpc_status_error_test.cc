#include "plugins/sbt/grpc_status_error.h"

#include "gtest/gtest.h"
#include "plugins/sbt/port_protocol_refusal.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

TEST(GRpcStatusErrorTest, OkStatusIsNoError) {
  const Error error =
      GRpcStatusToError(grpc::Status::OK, GRpcChannelSecurity::kPlain);
  EXPECT_TRUE(error.Ok());
  EXPECT_EQ(error.error_msg(), "");
  EXPECT_EQ(GRpcStatusToString(grpc::Status::OK), "0");
}

TEST(GRpcStatusErrorTest, MessageCarriesCodeAndStatusText) {
  EXPECT_EQ(GRpcStatusToError(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                           "failed to connect to all "
                                           "addresses"),
                              GRpcChannelSecurity::kTls)
                .ToString(),
            "[kRetry]: [14]:failed to connect to all addresses");
  EXPECT_EQ(GRpcStatusToError(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""),
                              GRpcChannelSecurity::kPlain)
                .ToString(),
            "[kTransportError]: [12]:");
  // A code outside gRPC's list is a failure like any other.
  const Error odd =
      GRpcStatusToError(grpc::Status(static_cast<grpc::StatusCode>(99), "odd"),
                        GRpcChannelSecurity::kPlain);
  EXPECT_EQ(odd.type(), ErrorProto::kTransportError);
  EXPECT_EQ(odd.error_msg(), "[99]:odd");
}

// A handshake refused for a certificate is no failure a re-send cures: it
// is kTransportError, its refusal's text first and gRPC's whole text after
// it. The same status on a plain channel is an unreachable service.
TEST(GRpcStatusErrorTest, RefusedHandshakeIsNotRetried) {
  const grpc::Status refused(
      grpc::StatusCode::UNAVAILABLE,
      "failed to connect to all addresses; last error: UNKNOWN: "
      "ipv4:127.0.0.1:40465: Ssl handshake failed: SSL_ERROR_SSL: "
      "error:0A000086:SSL routines::certificate verify failed");
  for (const GRpcChannelSecurity security :
       {GRpcChannelSecurity::kTls, GRpcChannelSecurity::kMutualTls}) {
    const Error error = GRpcStatusToError(refused, security);
    EXPECT_EQ(error.type(), ErrorProto::kTransportError);
    EXPECT_EQ(error.error_msg(),
              TlsRefusalText(TlsRefusal::kServiceCertNotVerified) + "; " +
                  GRpcStatusToString(refused));
  }
  const Error plain = GRpcStatusToError(refused, GRpcChannelSecurity::kPlain);
  EXPECT_EQ(plain.type(), ErrorProto::kRetry);
  EXPECT_EQ(plain.error_msg(), GRpcStatusToString(refused));
}

// Every failed call names the server it was for, after gRPC's text (whose
// address the host's shortened text leaves out): a connection that could
// not be made, one whose attempt got no answer (said so first, as gRPC's
// words do not), a call whose deadline passed, a status the service itself
// gave; a refused handshake keeps its refusal first.
TEST(GRpcStatusErrorTest, FailedCallNamesTheServer) {
  const std::string refused =
      "failed to connect to all addresses; last error: UNKNOWN: "
      "ipv4:10.0.0.5:11113: Failed to connect to remote host: Connection "
      "refused";
  const std::string not_verified =
      "failed to connect to all addresses; last error: UNKNOWN: "
      "ipv4:10.0.0.5:11113: Ssl handshake failed: SSL_ERROR_SSL: "
      "error:0A000086:SSL routines::certificate verify failed";
  const std::string unanswered =
      "failed to connect to all addresses; last error: UNKNOWN: "
      "ipv4:10.0.0.5:11113: tcp handshaker shutdown";
  const struct {
    const char* what;
    grpc::Status status;
    GRpcChannelSecurity security;
    std::string message;
  } rows[] = {
      {"nothing listening",
       grpc::Status(grpc::StatusCode::UNAVAILABLE, refused),
       GRpcChannelSecurity::kPlain,
       "[14]:" + refused + " (server 10.0.0.5:11113)"},
      {"a refused handshake",
       grpc::Status(grpc::StatusCode::UNAVAILABLE, not_verified),
       GRpcChannelSecurity::kTls,
       TlsRefusalText(TlsRefusal::kServiceCertNotVerified) +
           "; [14]:" + not_verified + " (server 10.0.0.5:11113)"},
      {"an attempt without an answer",
       grpc::Status(grpc::StatusCode::UNAVAILABLE, unanswered),
       GRpcChannelSecurity::kPlain,
       std::string(kGRpcConnectUnanswered) + "; [14]:" + unanswered +
           " (server 10.0.0.5:11113)"},
      {"a deadline that passed",
       grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"),
       GRpcChannelSecurity::kTls,
       "[4]:Deadline Exceeded (server 10.0.0.5:11113)"},
      {"the service's own status",
       grpc::Status(grpc::StatusCode::UNAVAILABLE, "lost"),
       GRpcChannelSecurity::kPlain, "[14]:lost (server 10.0.0.5:11113)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Error error =
        GRpcStatusToError(row.status, row.security, "10.0.0.5:11113");
    EXPECT_EQ(error.type(), GRpcStatusToError(row.status, row.security).type());
    EXPECT_EQ(error.error_msg(), row.message);
  }
  EXPECT_TRUE(
      GRpcStatusToError(grpc::Status::OK, GRpcChannelSecurity::kPlain, "x:1")
          .Ok());
}

// A handshake refused for the service's certificate, with what the
// library's check of it found: the finding's text in place of the one that
// cannot tell the causes apart, then gRPC's whole text and, when the
// server is given, its address.
TEST(GRpcStatusErrorTest, ServiceCertRefusalCarriesTheFinding) {
  const grpc::Status refused(
      grpc::StatusCode::UNAVAILABLE,
      "failed to connect to all addresses; last error: UNKNOWN: "
      "ipv4:10.0.0.5:11117: Ssl handshake failed: SSL_ERROR_SSL: "
      "error:0A000086:SSL routines::certificate verify failed");
  ServiceCertificateFinding expired;
  expired.fault = ServiceCertificateFinding::Fault::kExpired;
  expired.date_secs = 1719748800;
  expired.reason = "certificate has expired";
  const std::string text =
      "TLS handshake refused: the service's certificate expired on "
      "2024-06-30 12:00:00 UTC (certificate has expired); " +
      GRpcStatusToString(refused);
  const Error with_server =
      GRpcServiceCertRefusedError(refused, expired, "10.0.0.5:11117");
  EXPECT_EQ(with_server.type(), ErrorProto::kTransportError);
  EXPECT_EQ(with_server.error_msg(), text + " (server 10.0.0.5:11117)");
  const Error without_server =
      GRpcServiceCertRefusedError(refused, expired, "");
  EXPECT_EQ(without_server.type(), ErrorProto::kTransportError);
  EXPECT_EQ(without_server.error_msg(), text);
  EXPECT_EQ(
      GRpcServiceCertRefusedError(refused, ServiceCertificateFinding(),
                                  "10.0.0.5:11117")
          .error_msg(),
      GRpcStatusToError(refused, GRpcChannelSecurity::kTls, "10.0.0.5:11117")
          .error_msg());
}

// Only gRPC's reason for a TCP handshake still under way when the
// connection limit ended it tells an attempt that got no answer; it stays
// a failure a re-send may cure.
TEST(GRpcStatusErrorTest, ConnectionAttemptWithoutAnAnswer) {
  const std::string failed =
      "failed to connect to all addresses; last error: UNKNOWN: "
      "ipv4:127.0.0.1:38031: ";
  const struct {
    const char* what;
    grpc::StatusCode code;
    std::string message;
    bool unanswered;
  } rows[] = {
      {"the handshake given up", grpc::StatusCode::UNAVAILABLE,
       failed + "tcp handshaker shutdown", true},
      {"a refused connection", grpc::StatusCode::UNAVAILABLE,
       failed + "Failed to connect to remote host: Connection refused", false},
      {"a close", grpc::StatusCode::UNAVAILABLE, failed + "Socket closed",
       false},
      {"gRPC's words without a failed connection",
       grpc::StatusCode::UNAVAILABLE, "tcp handshaker shutdown", false},
      {"the words with another code", grpc::StatusCode::DEADLINE_EXCEEDED,
       failed + "tcp handshaker shutdown", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const grpc::Status status(row.code, row.message);
    EXPECT_EQ(GRpcConnectUnanswered(status), row.unanswered);
    const Error error = GRpcStatusToError(status, GRpcChannelSecurity::kPlain);
    EXPECT_EQ(error.type(), ErrorProto::kRetry);
    EXPECT_EQ(error.error_msg().rfind(kGRpcConnectUnanswered, 0) == 0,
              row.unanswered)
        << error.error_msg();
  }
}

// Only a connection that the peer closed before gRPC's opening was
// through is what a port of another protocol makes of a gRPC call.
TEST(GRpcStatusErrorTest, ClosedBeforeConnectedIsTheOnlySignWorthAProbe) {
  const std::string failed =
      "failed to connect to all addresses; last error: UNAVAILABLE: "
      "ipv4:127.0.0.1:38031: ";
  const struct {
    const char* what;
    grpc::StatusCode code;
    std::string message;
    bool closed;
  } rows[] = {
      {"closed", grpc::StatusCode::UNAVAILABLE, failed + "Socket closed", true},
      {"reset", grpc::StatusCode::UNAVAILABLE,
       failed + "recvmsg:Connection reset by peer", true},
      {"closed during a call", grpc::StatusCode::UNAVAILABLE, "Socket closed",
       false},
      {"nothing listening", grpc::StatusCode::UNAVAILABLE,
       "failed to connect to all addresses; last error: UNKNOWN: "
       "ipv4:127.0.0.1:51197: Failed to connect to remote host: Connection "
       "refused",
       false},
      {"the service's own status", grpc::StatusCode::INTERNAL,
       failed + "Socket closed", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(GRpcClosedBeforeConnected(grpc::Status(row.code, row.message)),
              row.closed);
  }
}

// A connection the service ended in its handshake: closed or reset before
// it was made, or the service's TLS alert; the client's own findings, a
// connection that had been made and one nothing took are not.
TEST(GRpcStatusErrorTest, HandshakeEndedByServiceIsACloseOrItsAlert) {
  const std::string failed =
      "failed to connect to all addresses; last error: UNKNOWN: "
      "ipv4:127.0.0.1:38031: ";
  const struct {
    const char* what;
    std::string message;
    bool ended;
  } rows[] = {
      {"closed", failed + "Socket closed", true},
      {"reset", failed + "recvmsg:Connection reset by peer", true},
      {"the alert of a service that refuses the client's certificate",
       failed + "Ssl handshake failed: SSL_ERROR_SSL: error:0A000415:SSL "
                "routines::sslv3 alert certificate expired",
       true},
      {"the alert of a service that wants a client certificate",
       failed + "Ssl handshake failed: SSL_ERROR_SSL: error:0A00045C:SSL "
                "routines::tlsv13 alert certificate required",
       true},
      {"the service's certificate does not verify",
       failed + "Ssl handshake failed: SSL_ERROR_SSL: error:0A000086:SSL "
                "routines::certificate verify failed",
       false},
      {"a port that speaks no TLS",
       failed + "Ssl handshake failed: SSL_ERROR_SSL: error:0A00010B:SSL "
                "routines::wrong version number",
       false},
      {"closed during a call", "Socket closed", false},
      {"nothing listening",
       failed + "Failed to connect to remote host: Connection refused", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(GRpcHandshakeEndedByService(
                  grpc::Status(grpc::StatusCode::UNAVAILABLE, row.message)),
              row.ended);
  }
  EXPECT_FALSE(GRpcHandshakeEndedByService(
      grpc::Status(grpc::StatusCode::INTERNAL, failed + "Socket closed")));
}

// A port that speaks another protocol: no re-send, the refusal naming the
// setting first, then gRPC's own text and the server; on a TLS channel the
// close reads as no refused handshake.
TEST(GRpcStatusErrorTest, WrongPortIsNotRetried) {
  const grpc::Status closed(grpc::StatusCode::UNAVAILABLE,
                            "failed to connect to all addresses; last error: "
                            "UNAVAILABLE: ipv4:127.0.0.1:38031: Socket closed");
  for (const PortProtocolRefusal refusal :
       {PortProtocolRefusal::kGRpcPortSpeaksSunRpc,
        PortProtocolRefusal::kTlsPortSpeaksSunRpc,
        PortProtocolRefusal::kGRpcPortSpeaksTls}) {
    const Error error = GRpcWrongPortError(refusal, closed, "127.0.0.1:38031");
    EXPECT_EQ(error.type(), ErrorProto::kTransportError);
    EXPECT_EQ(error.error_msg(), PortProtocolRefusalText(refusal) + "; " +
                                     GRpcStatusToString(closed) +
                                     " (server 127.0.0.1:38031)");
    EXPECT_EQ(FindTlsRefusalText(error.error_msg()), "");
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
