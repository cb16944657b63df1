#include "plugins/sbt/grpc_channel_setup.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "bridge/snap_fs/utils/utils.h"
#include "glog/logging.h"
#include "open_util/base/walltime.h"
#include "plugins/sbt/certificate_validity.h"
#include "plugins/sbt/tls_pem.h"
#include "util/net/grpclib/grpc_client.h"
#include "util/net/grpclib/grpc_process.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

Error Invalid(std::string message) {
  return Error(ErrorProto::kInvalid, std::move(message));
}

// Wipes a secret held in a string before the string lets its memory go.
class WipedString {
 public:
  WipedString() = default;
  ~WipedString() { OPENSSL_cleanse(&value_[0], value_.size()); }
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  std::string* get() { return &value_; }
  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

// Checks that the certificates parse and, for mutual TLS, that the decrypted
// key is a PEM private key belonging to the client certificate. gRPC would
// take any text and fail only at the handshake, with a status the callers
// take for a passing fault and re-send.
Error CheckTlsMaterial(const TlsMaterial& tls, const std::string* key) {
  switch (CheckTlsPem(tls.cluster_cert, tls.self_cert, key)) {
    case TlsPemProblem::kNone:
      return Error();
    case TlsPemProblem::kClusterCertNotPem:
      return Invalid("The cluster certificate is not a PEM certificate.");
    case TlsPemProblem::kClientCertNotPem:
      return Invalid("The client certificate is not a PEM certificate.");
    case TlsPemProblem::kClientKeyNotPem:
      // A wrong key-encryption key now and then passes the padding check
      // and yields bytes that are no key.
      return Invalid(std::string(bridge::snap_fs::Utils::kKeySetting) +
                     " does not decrypt the client certificate's private key "
                     "to a PEM key.");
    case TlsPemProblem::kClientKeyNotForCert:
      return Invalid(
          "The client certificate's private key does not belong to the client "
          "certificate.");
  }
  return Invalid("Unknown problem of the TLS material.");
}

// The refusal of `pem`, the certificate `what` of the file's field `field`
// taken in `role`, when TLS could build no chain from it that is valid at
// `now_secs`, or a date of it cannot be read. A handshake with it would
// fail every time: the service refuses an expired client certificate (and
// closes the connection, which reads like a busy service), and OpenSSL
// refuses a chain whose authority has expired. An authority beside one
// valid now is no such fault: the file of a rotation holds both.
Error CheckCertificateTime(const char* what, const char* field,
                           const std::string& pem, CertificateRole role,
                           int64_t now_secs) {
  // CheckTlsMaterial has parsed the certificate.
  const std::string problem = CertificateTimeProblem(pem, role, now_secs);
  if (problem.empty()) return Error();
  return Invalid(std::string(what) + " (" + field + ") " + problem + ".");
}

// Checks that the cluster certificate and, for mutual TLS, the client
// certificate are valid now.
Error CheckTlsMaterialTime(const TlsMaterial& tls, bool mutual) {
  const int64_t now = WallTime::NowSecs();
  Error error = CheckCertificateTime("The cluster certificate", "cluster_cert",
                                     tls.cluster_cert,
                                     CertificateRole::kAuthorities, now);
  if (!error.Ok() || !mutual) return error;
  return CheckCertificateTime("The client certificate", "self_cert",
                              tls.self_cert, CertificateRole::kClientChain,
                              now);
}

}  // namespace

std::string GRpcTargetHost(const std::string& address) {
  const bool bracketed = !address.empty() && address.front() == '[';
  if (!bracketed && address.find(':') != std::string::npos) {
    return "[" + address + "]";
  }
  return address;
}

int GRpcReceiveLimitBytes(int64_t max_reply_data_bytes) {
  const int64_t needed =
      std::max<int64_t>(max_reply_data_bytes, 0) + kGRpcReplyOverheadBytes;
  const int64_t limit =
      std::max<int64_t>(needed, util::net::grpclib::GRpcClient::
                                    kDefaultMaxReceiveMessageBytes);
  return static_cast<int>(
      std::min<int64_t>(limit, std::numeric_limits<int32_t>::max()));
}

GRpcChannelSecurity GRpcChannelSecurityOf(const TlsMaterial& tls) {
  if (tls.cluster_cert.empty()) return GRpcChannelSecurity::kPlain;
  return tls.self_cert.empty() ? GRpcChannelSecurity::kTls
                               : GRpcChannelSecurity::kMutualTls;
}

int64_t ClientCertNotAfterSecs(const TlsMaterial& tls) {
  CertificateValidity client_cert;
  return GRpcChannelSecurityOf(tls) == GRpcChannelSecurity::kMutualTls &&
                 FirstCertificateValidity(tls.self_cert, &client_cert)
             ? client_cert.not_after_secs
             : 0;
}

Error CheckTlsMaterialCombination(const TlsMaterial& tls) {
  const bool has_key = !tls.self_cert_priv_key_encrypted.empty();
  const bool has_cert = !tls.self_cert.empty();
  if (tls.cluster_cert.empty() && (has_key || has_cert)) {
    return Invalid(kClientCertWithoutClusterCert);
  }
  if (has_key != has_cert) {
    return Invalid(has_key
                       ? "The client certificate's private key is given "
                         "without the client certificate."
                       : "The client certificate is given without its "
                         "private key.");
  }
  return Error();
}

Error MakeGRpcChannelSecurity(
    const TlsMaterial& tls, const AESEncryptorInterface::PtrConst& encryptor,
    grpc::ChannelArguments* args,
    std::shared_ptr<grpc::ChannelCredentials>* credentials) {
  CHECK(args);
  CHECK(credentials);
  Error error = CheckTlsMaterialCombination(tls);
  if (!error.Ok()) return error;
  // Before the credentials, which would start gRPC otherwise.
  error = util::net::grpclib::StartGrpc();
  if (!error.Ok()) return error;
  if (tls.cluster_cert.empty()) {
    *credentials = grpc::InsecureChannelCredentials();
    return Error();
  }

  const bool has_key = !tls.self_cert_priv_key_encrypted.empty();

  // A key that was never encrypted fails to decrypt with every
  // key-encryption key: say so instead of blaming the setting.
  if (has_key && IsPemPrivateKey(tls.self_cert_priv_key_encrypted)) {
    return Invalid(kPlainPemClientKey);
  }
  WipedString key;
  if (has_key) {
    const Error error = bridge::snap_fs::Utils::DecryptCertPrivKey(
        encryptor, tls.self_cert_priv_key_encrypted, key.get());
    // The text names the setting to check; it stays short enough for the
    // host's cut message to keep that name.
    if (!error.Ok()) return error;
  }
  error = CheckTlsMaterial(tls, has_key ? &key.value() : nullptr);
  if (!error.Ok()) return error;
  error = CheckTlsMaterialTime(tls, has_key);
  if (!error.Ok()) return error;

  grpc::SslCredentialsOptions options;
  options.pem_root_certs = tls.cluster_cert;
  if (has_key) {
    options.pem_private_key = key.value();
    options.pem_cert_chain = tls.self_cert;
  }
  std::shared_ptr<grpc::ChannelCredentials> ssl =
      grpc::SslCredentials(options);
  OPENSSL_cleanse(&options.pem_private_key[0], options.pem_private_key.size());
  if (!ssl) return Invalid("gRPC refused the TLS material.");

  // The server's certificate names the cluster, not the address dialled.
  if (!tls.server_common_name.empty()) {
    args->SetSslTargetNameOverride(tls.server_common_name);
  }
  *credentials = std::move(ssl);
  return Error();
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
