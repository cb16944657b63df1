#include "plugins/sbt/tls_handshake_refusal.h"

#include <cstring>
#include <string>

#include "gtest/gtest.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// The status texts gRPC 1.51 gives a client whose connection could not be
// made, as the loopback service showed them, behind their common start.
constexpr char kFailedConnect[] =
    "failed to connect to all addresses; last error: ";

std::string Failed(const std::string& last_error) {
  return kFailedConnect + last_error;
}

// One status, and the refusal it shows on a plain, a TLS and a mutual TLS
// channel.
struct Row {
  const char* what;
  grpc::StatusCode code;
  std::string message;
  TlsRefusal tls;
  TlsRefusal mutual_tls;
};

TEST(TlsHandshakeRefusalTest, CertificateProblemsAndPlainPortsAreRefusals) {
  using grpc::StatusCode;
  const Row rows[] = {
      {"another authority's or an expired certificate", StatusCode::UNAVAILABLE,
       Failed("UNKNOWN: ipv4:127.0.0.1:40465: Ssl handshake failed: "
              "SSL_ERROR_SSL: error:0A000086:SSL routines::certificate "
              "verify failed"),
       TlsRefusal::kServiceCertNotVerified,
       TlsRefusal::kServiceCertNotVerified},
      {"a certificate for another name", StatusCode::UNAVAILABLE,
       Failed("UNKNOWN: ipv4:127.0.0.1:40465: Peer name Some Other Server is "
              "not in peer certificate"),
       TlsRefusal::kServiceNameMismatch, TlsRefusal::kServiceNameMismatch},
      {"closed while connecting", StatusCode::UNAVAILABLE,
       Failed("UNAVAILABLE: ipv4:127.0.0.1:38031: Socket closed"),
       TlsRefusal::kClosedWithoutClientCert, TlsRefusal::kNone},
      {"the alert of a service that wants a client certificate",
       StatusCode::UNAVAILABLE,
       Failed("UNKNOWN: ipv4:127.0.0.1:38031: Ssl handshake failed: "
              "SSL_ERROR_SSL: error:0A00045C:SSL routines::tlsv13 alert "
              "certificate required"),
       TlsRefusal::kClientCertRequired, TlsRefusal::kNone},
      // A connection that had been made and was lost.
      {"closed during a call", StatusCode::UNAVAILABLE, "Socket closed",
       TlsRefusal::kNone, TlsRefusal::kNone},
      {"nothing listening", StatusCode::UNAVAILABLE,
       Failed("UNKNOWN: ipv4:127.0.0.1:51197: Failed to connect to remote "
              "host: Connection refused"),
       TlsRefusal::kNone, TlsRefusal::kNone},
      // A cluster_cert whose name is the service's authority's but whose
      // key is not: OpenSSL's first error names the signature check only.
      {"an authority of the same name", StatusCode::UNAVAILABLE,
       Failed("UNKNOWN: ipv4:127.0.0.1:40465: Ssl handshake failed: "
              "SSL_ERROR_SSL: error:06880006:asn1 encoding routines::EVP "
              "lib"),
       TlsRefusal::kNone, TlsRefusal::kNone},
      {"an authority of the same name, as Debian 12's OpenSSL reports it",
       StatusCode::UNAVAILABLE,
       Failed("UNKNOWN: ipv4:127.0.0.1:37137: Ssl handshake failed: "
              "SSL_ERROR_SSL: error:0200008A:rsa routines::invalid padding"),
       TlsRefusal::kNone, TlsRefusal::kNone},
      // The port of a service that speaks no TLS.
      {"a plain service", StatusCode::UNAVAILABLE,
       Failed("UNKNOWN: ipv4:127.0.0.1:38477: Ssl handshake failed: "
              "SSL_ERROR_SSL: error:0A00010B:SSL routines::wrong version "
              "number"),
       TlsRefusal::kPeerSpeaksNoTls, TlsRefusal::kPeerSpeaksNoTls},
      // Only a connection that could not be made shows a refusal: the
      // service's own status may say anything.
      {"the service's own status", StatusCode::INTERNAL,
       "Ssl handshake failed: certificate verify failed", TlsRefusal::kNone,
       TlsRefusal::kNone},
      {"ok", StatusCode::OK, "", TlsRefusal::kNone, TlsRefusal::kNone},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const grpc::Status status(row.code, row.message);
    EXPECT_EQ(TlsRefusalOf(GRpcChannelSecurity::kPlain, status),
              TlsRefusal::kNone);
    EXPECT_EQ(TlsRefusalOf(GRpcChannelSecurity::kTls, status), row.tls);
    EXPECT_EQ(TlsRefusalOf(GRpcChannelSecurity::kMutualTls, status),
              row.mutual_tls);
  }
}

// Each refusal's text names the field to fix, and fits the host's 159
// characters behind the longest name a session failure begins with.
TEST(TlsHandshakeRefusalTest, TextsNameTheFieldAndFitTheHostsText) {
  const size_t kRoom = 159 - std::strlen("WriteCatalogViewname: ");
  const struct {
    TlsRefusal refusal;
    const char* field;
  } rows[] = {
      {TlsRefusal::kServiceCertNotVerified, "cluster_cert"},
      {TlsRefusal::kServiceNameMismatch, "grpc_server_common_name"},
      {TlsRefusal::kPeerSpeaksNoTls, "sbt_secure_server_port"},
      {TlsRefusal::kClientCertRequired, "self_cert_priv_key_encrypted"},
      {TlsRefusal::kClosedWithoutClientCert, "self_cert_priv_key_encrypted"},
  };
  EXPECT_EQ(TlsRefusalText(TlsRefusal::kNone), "");
  for (const auto& row : rows) {
    const std::string& text = TlsRefusalText(row.refusal);
    SCOPED_TRACE(text);
    EXPECT_EQ(text.rfind("TLS handshake refused: ", 0), 0u);
    EXPECT_NE(text.find(row.field), std::string::npos);
    EXPECT_LE(text.size(), kRoom);
    // Found wherever a failure's message carries it.
    EXPECT_EQ(FindTlsRefusalText("sbtbackup: Error in LookupFileHandle: "
                                 "[kTransportError]: " +
                                 text + "; [14]:failed to connect"),
              text);
  }
  EXPECT_EQ(FindTlsRefusalText("sbtbackup: Error in LookupFileHandle: "
                               "[kRetry]: [14]:Socket closed"),
            "");
  EXPECT_EQ(FindTlsRefusalText(""), "");
}

// What the library's own check of the service's certificate found names
// the certificate, the cause and, for one outside its validity, the date,
// as a handshake refused once the client certificate expired names that
// certificate and its date; each text fits the host's text behind the
// longest name a session failure begins with, and is found whole in a
// failure's message. A check that found nothing leaves the text that
// cannot tell the causes apart.
TEST(TlsHandshakeRefusalTest, CertificateRefusalsNameTheCause) {
  using Fault = ServiceCertificateFinding::Fault;
  const size_t kRoom = 159 - std::strlen("WriteCatalogViewname: ");
  // 2024-06-30 12:00:00 UTC, 2050-01-01 00:00:00 UTC.
  constexpr int64_t kJune2024 = 1719748800;
  constexpr int64_t kJanuary2050 = 2524608000;
  const struct {
    std::string made;
    std::string text;
  } rows[] = {
      {ClientCertExpiredRefusalText(kJune2024),
       "TLS handshake refused: the client certificate (self_cert) expired on "
       "2024-06-30 12:00:00 UTC"},
      {ServiceCertRefusalText(
           {Fault::kExpired, 0, kJune2024, "certificate has expired"}),
       "TLS handshake refused: the service's certificate expired on "
       "2024-06-30 12:00:00 UTC (certificate has expired)"},
      {ServiceCertRefusalText(
           {Fault::kExpired, 1, kJune2024, "certificate has expired"}),
       "TLS handshake refused: a certificate of the service's chain expired "
       "on 2024-06-30 12:00:00 UTC (certificate has expired)"},
      {ServiceCertRefusalText({Fault::kNotYetValid, 0, kJanuary2050,
                               "certificate is not yet valid"}),
       "TLS handshake refused: the service's certificate is not valid before "
       "2050-01-01 00:00:00 UTC (certificate is not yet valid)"},
      {ServiceCertRefusalText({Fault::kNotYetValid, 2, kJanuary2050,
                               "certificate is not yet valid"}),
       "TLS handshake refused: a certificate of the service's chain is not "
       "valid before 2050-01-01 00:00:00 UTC (certificate is not yet valid)"},
      {ServiceCertRefusalText(
           {Fault::kNotSigned, 0, 0, "unable to get local issuer certificate"}),
       "TLS handshake refused: the service's certificate is not signed by "
       "cluster_cert (unable to get local issuer certificate)"},
      {ServiceCertRefusalText(
           {Fault::kOther, 0, 0, "unsuitable certificate purpose"}),
       "TLS handshake refused: the service's certificate does not verify "
       "(unsuitable certificate purpose)"},
      {ServiceCertRefusalText({Fault::kUnknown, 0, 0, ""}),
       TlsRefusalText(TlsRefusal::kServiceCertNotVerified)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.made, row.text);
    EXPECT_LE(row.text.size(), kRoom);
    EXPECT_EQ(FindTlsRefusalText("sbtbackup: Error in LookupFileHandle: "
                                 "[kTransportError]: " +
                                 row.text + "; [14]:failed to connect"),
              row.text);
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
