// When a certificate is valid: the two dates an X.509 certificate carries
// (notBefore, notAfter), read from PEM text or from a parsed certificate,
// whether a moment falls between them, and the dates as the library's texts
// show them ("2025-06-30 12:00:00 UTC").
//
// The library reads the dates of the certificates it holds (the certificate
// file's cluster_cert and self_cert) to refuse a field that no handshake
// could take now, as TLS judges its certificates, and to tell in its trace
// when each expires; the certificate-file tool reads them for the same
// refusal and report.
//
// Pure apart from OpenSSL parsing; callable from any thread. Nothing here
// logs.

#ifndef PLUGINS_SBT_CERTIFICATE_VALIDITY_H_
#define PLUGINS_SBT_CERTIFICATE_VALIDITY_H_

#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace talvenor {
namespace plugins {
namespace sbt {

// A certificate's validity, in seconds since the epoch (UTC): it is valid
// from not_before to not_after, both included.
struct CertificateValidity {
  int64_t not_before_secs = 0;
  int64_t not_after_secs = 0;
};

// Where a moment falls against a certificate's validity.
enum class CertificateTime {
  kValid,
  kExpired,      // after not_after
  kNotYetValid,  // before not_before
};

// The validity of `cert` into *validity; false (and *validity untouched)
// when a date is missing or cannot be read.
bool ReadCertificateValidity(const X509* cert, CertificateValidity* validity);

// The validity of the first certificate of the PEM text `pem` (the one TLS
// presents of a chain) into *validity; false when no certificate parses or
// its dates cannot be read.
bool FirstCertificateValidity(const std::string& pem,
                              CertificateValidity* validity);

// Where `now_secs` falls against `validity`.
CertificateTime CertificateTimeAt(const CertificateValidity& validity,
                                  int64_t now_secs);

// `secs` since the epoch as "YYYY-MM-DD HH:MM:SS UTC".
std::string UtcDateText(int64_t secs);

// How TLS takes the certificates of a certificate file's field.
enum class CertificateRole {
  // cluster_cert: the authorities the session trusts, any one of which may
  // anchor the service's chain. A DBA who rotates the authority keeps the
  // old one and the new one in the field for a while, in either order;
  // OpenSSL picks the one valid now.
  kAuthorities,
  // self_cert: the chain the client presents, its own certificate first;
  // the service judges the rest against its own authorities.
  kClientChain,
};

// What is wrong at `now_secs` with the certificates of `pem` taken in
// `role`: "" when TLS can build a chain valid now from them (or when none
// parses, which the PEM checks report), else
//  - "has a notBefore date that cannot be read" or "has a notAfter date
//    that cannot be read", for any certificate of the text (no verifier
//    takes it), with " (certificate <k> of <n>)" after it for a text of
//    several;
//  - of authorities none valid now: "expired on <date>", the last notAfter,
//    when each one has expired, else "is not valid before <date>", the
//    first notBefore still to come;
//  - of a client chain whose first certificate is not valid now: "expired
//    on <date>" or "is not valid before <date>".
// The text follows the name of the field's certificate ("The cluster
// certificate (cluster_cert) expired on ...").
std::string CertificateTimeProblem(const std::string& pem, CertificateRole role,
                                   int64_t now_secs);

// When the certificates of `pem` taken in `role` stop being valid, for TLS
// that is valid at `now_secs`: the last notAfter of the authorities valid
// then, the notAfter of a client chain's first certificate. False when no
// certificate is valid at `now_secs` or none parses.
bool CertificatesValidUntil(const std::string& pem, CertificateRole role,
                            int64_t now_secs, int64_t* until_secs);

// When the certificates TLS takes of `cluster_cert` and `self_cert` expire:
// "cluster_cert expires <date>" for each certificate of `cluster_cert`, in
// order, and "self_cert expires <date>" for the first of `self_cert`; one
// not valid at `now_secs` has " (expired)" or " (not valid before
// <date>)" after its date, so that an old authority still in the field is
// seen. A field that is empty or holds no certificate whose dates read
// gives none.
std::vector<std::string> CertificateExpiries(const std::string& cluster_cert,
                                             const std::string& self_cert,
                                             int64_t now_secs);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_CERTIFICATE_VALIDITY_H_
