#include "plugins/sbt/grpc_channel_setup.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "bridge/snap_fs/utils/utils.h"
#include "glog/logging.h"
#include "util/net/grpclib/grpc_client.h"
#include "util/net/grpclib/grpc_process.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

BioPtr ReadOnlyBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The first certificate of a PEM text, or null.
X509Ptr ParseFirstCertificate(const std::string& pem) {
  if (pem.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return nullptr;
  }
  BioPtr bio = ReadOnlyBio(pem);
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The PEM private key, or null. A key that is itself protected by a
// passphrase is refused (no passphrase callback): TLS could not use it.
PkeyPtr ParsePrivateKey(const std::string& pem) {
  if (pem.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return nullptr;
  }
  BioPtr bio = ReadOnlyBio(pem);
  if (!bio) return nullptr;
  static const auto no_passphrase = [](char*, int, int, void*) { return 0; };
  return PkeyPtr(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
}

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
  if (!ParseFirstCertificate(tls.cluster_cert)) {
    return Invalid("The cluster certificate is not a PEM certificate.");
  }
  if (key == nullptr) return Error();
  X509Ptr self_cert = ParseFirstCertificate(tls.self_cert);
  if (!self_cert) {
    return Invalid("The client certificate is not a PEM certificate.");
  }
  PkeyPtr pkey = ParsePrivateKey(*key);
  if (!pkey) {
    return Invalid(
        "The client certificate's private key does not decrypt to a PEM "
        "private key: check the key-encryption key.");
  }
  if (X509_check_private_key(self_cert.get(), pkey.get()) != 1) {
    return Invalid(
        "The client certificate's private key does not belong to the client "
        "certificate.");
  }
  return Error();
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
  // Credentials start gRPC in this process.
  util::net::grpclib::NoteGrpcUse();
  Error error = CheckTlsMaterialCombination(tls);
  if (!error.Ok()) return error;
  if (tls.cluster_cert.empty()) {
    *credentials = grpc::InsecureChannelCredentials();
    return Error();
  }

  const bool has_key = !tls.self_cert_priv_key_encrypted.empty();

  WipedString key;
  if (has_key) {
    const Error error = bridge::snap_fs::Utils::DecryptCertPrivKey(
        encryptor, tls.self_cert_priv_key_encrypted, key.get());
    if (!error.Ok()) {
      return Invalid("Cannot use the client certificate's private key: " +
                     error.error_msg());
    }
  }
  error = CheckTlsMaterial(tls, has_key ? &key.value() : nullptr);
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
