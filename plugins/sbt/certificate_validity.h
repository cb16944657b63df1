// When a certificate is valid: the two dates an X.509 certificate carries
// (notBefore, notAfter), read from PEM text or from a parsed certificate,
// whether a moment falls between them, and the dates as the library's texts
// show them ("2025-06-30 12:00:00 UTC").
//
// The library reads the dates of the certificates it holds (the certificate
// file's cluster_cert and self_cert) to refuse one outside its validity
// before any handshake, and to tell in its trace when each expires; the
// certificate-file tool reads them for the same refusal and report.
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

// What is wrong at `now_secs` with the first certificate of `pem`: ""
// when it is valid then or does not parse, else "expired on <date>" or "is
// not valid before <date>".
std::string CertificateTimeProblem(const std::string& pem, int64_t now_secs);

// When the first certificates of `cluster_cert` and `self_cert` expire:
// "cluster_cert expires <date>", "self_cert expires <date>", each for a
// text that is not empty and whose first certificate parses.
std::vector<std::string> CertificateExpiries(const std::string& cluster_cert,
                                             const std::string& self_cert);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_CERTIFICATE_VALIDITY_H_
