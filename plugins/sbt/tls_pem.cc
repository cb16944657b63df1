#include "plugins/sbt/tls_pem.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <limits>
#include <memory>

namespace talvenor {
namespace plugins {
namespace sbt {
void BioFree::operator()(BIO* p) const { BIO_free(p); }

void X509Free::operator()(X509* p) const { X509_free(p); }

BioPtr ReadOnlyBio(const std::string& text) {
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return nullptr;
  }
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

X509Ptr ParseFirstCertificate(const std::string& pem) {
  BioPtr bio = ReadOnlyBio(pem);
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::vector<X509Ptr> ParseCertificates(const std::string& pem) {
  std::vector<X509Ptr> certs;
  BioPtr bio = ReadOnlyBio(pem);
  if (!bio) return certs;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs.emplace_back(cert);
  }
  // The read that ended the loop left its error (no more PEM data, or a
  // block that does not parse) on the thread's queue.
  ERR_clear_error();
  return certs;
}

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The PEM private key, or null. A key that is itself protected by a
// passphrase is refused (no passphrase callback): TLS could not use it.
PkeyPtr ParsePrivateKey(const std::string& pem) {
  BioPtr bio = ReadOnlyBio(pem);
  if (!bio) return nullptr;
  static const auto no_passphrase = [](char*, int, int, void*) { return 0; };
  return PkeyPtr(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
}

struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using OpenSslText = std::unique_ptr<char, OpenSslFree>;

// What a PEM label ends with when the block is a private key.
constexpr char kPrivateKeyLabelEnd[] = "PRIVATE KEY";

}  // namespace

TlsPemProblem CheckTlsPem(const std::string& cluster_cert,
                          const std::string& client_cert,
                          const std::string* client_key) {
  if (!ParseFirstCertificate(cluster_cert)) {
    return TlsPemProblem::kClusterCertNotPem;
  }
  if (client_key == nullptr) return TlsPemProblem::kNone;
  const X509Ptr cert = ParseFirstCertificate(client_cert);
  if (!cert) return TlsPemProblem::kClientCertNotPem;
  const PkeyPtr key = ParsePrivateKey(*client_key);
  if (!key) return TlsPemProblem::kClientKeyNotPem;
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return TlsPemProblem::kClientKeyNotForCert;
  }
  return TlsPemProblem::kNone;
}

bool IsPemPrivateKey(const std::string& text) {
  BioPtr bio = ReadOnlyBio(text);
  if (!bio) return false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // The block's label, headers and decoded body; only the label matters.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
    return false;
  }
  const OpenSslText owned_name(name);
  const OpenSslText owned_header(header);
  OPENSSL_clear_free(data, static_cast<size_t>(length));
  const std::string label(name);
  const std::string end(kPrivateKeyLabelEnd);
  return label.size() >= end.size() &&
         label.compare(label.size() - end.size(), end.size(), end) == 0;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
