#include "plugins/sbt/certificate_validity.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <time.h>

#include "plugins/sbt/tls_pem.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// `time` in seconds since the epoch; false when it cannot be read.
bool EpochSecs(const ASN1_TIME* time, int64_t* secs) {
  if (time == nullptr) return false;
  struct tm parts = {};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return false;
  // The certificate's time is UTC; timegm reads the parts as UTC.
  *secs = static_cast<int64_t>(timegm(&parts));
  return true;
}

}  // namespace

bool ReadCertificateValidity(const X509* cert, CertificateValidity* validity) {
  if (cert == nullptr) return false;
  CertificateValidity read;
  if (!EpochSecs(X509_get0_notBefore(cert), &read.not_before_secs) ||
      !EpochSecs(X509_get0_notAfter(cert), &read.not_after_secs)) {
    return false;
  }
  *validity = read;
  return true;
}

bool FirstCertificateValidity(const std::string& pem,
                              CertificateValidity* validity) {
  return ReadCertificateValidity(ParseFirstCertificate(pem).get(), validity);
}

CertificateTime CertificateTimeAt(const CertificateValidity& validity,
                                  int64_t now_secs) {
  // As OpenSSL's verification counts: both bounds are moments of validity.
  if (now_secs > validity.not_after_secs) return CertificateTime::kExpired;
  if (now_secs < validity.not_before_secs) {
    return CertificateTime::kNotYetValid;
  }
  return CertificateTime::kValid;
}

std::string UtcDateText(int64_t secs) {
  const time_t when = static_cast<time_t>(secs);
  struct tm parts = {};
  char text[64];
  if (gmtime_r(&when, &parts) == nullptr ||
      strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) {
    return std::to_string(secs) + " s after 1970-01-01 00:00:00 UTC";
  }
  return text;
}

std::string CertificateTimeProblem(const std::string& pem, int64_t now_secs) {
  CertificateValidity validity;
  if (!FirstCertificateValidity(pem, &validity)) return "";
  switch (CertificateTimeAt(validity, now_secs)) {
    case CertificateTime::kValid:
      return "";
    case CertificateTime::kExpired:
      return "expired on " + UtcDateText(validity.not_after_secs);
    case CertificateTime::kNotYetValid:
      return "is not valid before " + UtcDateText(validity.not_before_secs);
  }
  return "";
}

std::vector<std::string> CertificateExpiries(const std::string& cluster_cert,
                                             const std::string& self_cert) {
  std::vector<std::string> lines;
  const struct {
    const char* field;
    const std::string& pem;
  } fields[] = {{"cluster_cert", cluster_cert}, {"self_cert", self_cert}};
  for (const auto& field : fields) {
    CertificateValidity validity;
    if (field.pem.empty() || !FirstCertificateValidity(field.pem, &validity)) {
      continue;
    }
    lines.push_back(std::string(field.field) + " expires " +
                    UtcDateText(validity.not_after_secs));
  }
  return lines;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
