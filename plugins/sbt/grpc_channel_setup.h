// What a gRPC channel to the cluster needs besides its port: the host text of
// the target, the receive limit that fits the largest reply asked for, and
// the channel's security (plain, or TLS with the cluster's certificate and
// optionally a client certificate whose private key is stored encrypted).
// Used by the clients of the storage service and of the coordinator's proxy.
//
// All functions are pure apart from OpenSSL and gRPC object creation; they
// may be called from any thread. Nothing here logs key material.

#ifndef PLUGINS_SBT_GRPC_CHANNEL_SETUP_H_
#define PLUGINS_SBT_GRPC_CHANNEL_SETUP_H_

#include <cstdint>
#include <memory>
#include <string>

#include "grpcpp/security/credentials.h"
#include "grpcpp/support/channel_arguments.h"
#include "open_util/base/aes_encryptor.h"
#include "plugins/base/error.h"
#include "plugins/sbt/tls_handshake_refusal.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// The host part of a gRPC target for `address` (an IP address or a host
// name): an IPv6 literal goes in brackets ("fd00::1" -> "[fd00::1]", also
// with a zone, "fe80::1%eth0"), anything else is used as given ("10.2.3.4",
// "storage.example", or text already in brackets). An IPv6 literal is told by
// its ':', which neither an IPv4 address nor a host name holds. Whether IPv6
// name resolution is enabled plays no part: the target must be well formed
// either way.
std::string GRpcTargetHost(const std::string& address);

// Room for a reply's message fields around its data bytes.
inline constexpr int64_t kGRpcReplyOverheadBytes = 64 << 10;

// The receive limit of a channel whose largest reply carries
// `max_reply_data_bytes` data bytes: the gRPC client's default limit
// (64 MiB) while that holds the data and kGRpcReplyOverheadBytes, else the
// data size plus that overhead, at most INT32_MAX. A negative size counts as
// 0.
int GRpcReceiveLimitBytes(int64_t max_reply_data_bytes);

// The TLS material of one cluster, as the certificate file holds it.
struct TlsMaterial {
  // The cluster's CA certificate (PEM). Empty: no TLS, and then no client
  // certificate or key may be given either.
  std::string cluster_cert;
  // This client's private key, AES-encrypted with the certificate-key
  // encryption key (bridge/snap_fs/utils). Set together with self_cert, or
  // neither (server-authenticated TLS).
  std::string self_cert_priv_key_encrypted;
  // This client's certificate chain (PEM).
  std::string self_cert;
  // The name the server's certificate must carry; it replaces the dialled
  // address in the check. Empty: the dialled address is checked.
  std::string server_common_name;
};

// What a channel secured as `tls` (by MakeGRpcChannelSecurity) brings to a
// handshake: kPlain without a cluster certificate, kMutualTls with a client
// certificate as well, else kTls.
GRpcChannelSecurity GRpcChannelSecurityOf(const TlsMaterial& tls);

// The end of the client certificate's validity (seconds since the epoch)
// on a channel secured as `tls`: the first certificate of self_cert's
// notAfter with mutual TLS, 0 without a client certificate or when it
// cannot be read.
int64_t ClientCertNotAfterSecs(const TlsMaterial& tls);

// The text of the refusal of client certificate material (a client
// certificate or its key) given without the cluster's certificate.
inline constexpr char kClientCertWithoutClusterCert[] =
    "client certificate given without the cluster's certificate";

// The text of the refusal of a client key that was put into the
// certificate file as it is, a plain PEM key, instead of encrypted.
inline constexpr char kPlainPemClientKey[] =
    "self_cert_priv_key_encrypted holds a plain PEM key: "
    "sbt_make_certificate_file encrypts it";

// Checks that the pieces of `tls` that are present fit together, without
// looking inside them: a client certificate or key without the cluster
// certificate (it would silently give a plain channel),
// kClientCertWithoutClusterCert; a key without a certificate, or a
// certificate without a key. Each is kInvalid. No material at all, or a
// server name alone, is a plain channel and passes.
Error CheckTlsMaterialCombination(const TlsMaterial& tls);

// Fills *credentials (and, for TLS, the target-name override in *args) for
// a channel secured as `tls` asks:
//  - no material at all (or a server name alone) gives insecure
//    credentials;
//  - a cluster_cert alone gives TLS that authenticates the server only;
//  - with a key and a certificate, the key is decrypted with `encryptor`
//    before the credentials are built, and the client authenticates too.
// Fails with kInvalid, leaving *args and *credentials unchanged, when the
// material cannot make a working channel: a combination that
// CheckTlsMaterialCombination refuses, a key given as a plain PEM key
// (kPlainPemClientKey), a key that does not decrypt (no encryptor, a
// wrong key-encryption key) or decrypts to nothing or to no PEM private key,
// a cluster or client certificate that is not PEM, a key that does not
// belong to the client certificate, or certificates from which TLS could
// build no chain valid now (CertificateTimeProblem: a cluster_cert none of
// whose authorities is valid now, a self_cert whose client certificate is
// not; a date that cannot be read): "The cluster certificate
// (cluster_cert) expired on <date>.", "The client certificate (self_cert)
// is not valid before <date>." (dates as UtcDateText writes them), "The
// cluster certificate (cluster_cert) has a notAfter date that cannot be
// read.", which no handshake would accept. Fails with kUnknownError when
// the process has no room for the descriptors gRPC takes as it starts
// (CheckRoomToStartGrpc), which gRPC would end the process over, or for the
// threads gRPC starts (StartGrpc: "unable to start a thread for gRPC:
// <cause>"), which gRPC would wait for for ever. The decrypted key is wiped
// from this function's memory before it returns. args and credentials must
// not be null.
Error MakeGRpcChannelSecurity(
    const TlsMaterial& tls, const AESEncryptorInterface::PtrConst& encryptor,
    grpc::ChannelArguments* args,
    std::shared_ptr<grpc::ChannelCredentials>* credentials);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_GRPC_CHANNEL_SETUP_H_
