// Checks of TLS material given as PEM text, before it goes to gRPC (which
// would take any text and fail only at the handshake) or into a certificate
// file: whether the certificates parse, whether a private key is a PEM key
// that TLS can use, whether it belongs to its certificate, and whether a
// text is a PEM private key at all.
//
// Pure apart from OpenSSL parsing; callable from any thread. Nothing here
// logs, and no key material leaves these functions.

#ifndef PLUGINS_SBT_TLS_PEM_H_
#define PLUGINS_SBT_TLS_PEM_H_

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

namespace talvenor {
namespace plugins {
namespace sbt {

// Owners of OpenSSL's objects.
struct BioFree {
  void operator()(BIO* p) const;
};
struct X509Free {
  void operator()(X509* p) const;
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A read-only memory BIO over `text` (which must outlive it), or null for a
// text OpenSSL cannot take (longer than an int counts).
BioPtr ReadOnlyBio(const std::string& text);

// The first certificate of the PEM text `pem` (the one TLS presents of a
// chain), or null when none parses.
X509Ptr ParseFirstCertificate(const std::string& pem);

// The certificates of the PEM text `pem`, in order, up to the first block
// that does not parse as one (as TLS loads a bundle of authorities or a
// chain); empty when none does.
std::vector<X509Ptr> ParseCertificates(const std::string& pem);

// The first thing wrong with a set of PEM texts, in the order checked.
enum class TlsPemProblem {
  kNone,
  // The cluster's (CA) certificate does not parse as a PEM certificate.
  kClusterCertNotPem,
  // The client certificate does not parse as a PEM certificate.
  kClientCertNotPem,
  // The client key is no PEM private key, or one protected by a
  // passphrase, which TLS could not use.
  kClientKeyNotPem,
  // The client key does not belong to the client certificate.
  kClientKeyNotForCert,
};

// Checks `cluster_cert` (its first certificate must parse) and, when
// `client_key` is not null, `client_cert` (its first certificate, the one
// TLS presents) and `*client_key` (a PEM private key without a passphrase
// that belongs to that certificate). Returns the first problem found.
TlsPemProblem CheckTlsPem(const std::string& cluster_cert,
                          const std::string& client_cert,
                          const std::string* client_key);

// True when `text` holds a PEM block whose label names a private key
// ("PRIVATE KEY", "RSA PRIVATE KEY", "ENCRYPTED PRIVATE KEY", ...), as
// openssl writes a key file. Such a text is a key as it was before being
// encrypted for a certificate file, which no key-encryption key decrypts.
bool IsPemPrivateKey(const std::string& text);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_TLS_PEM_H_
