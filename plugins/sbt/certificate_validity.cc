#include "plugins/sbt/certificate_validity.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <time.h>

#include <algorithm>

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

// The dates of one certificate of a field, as far as they read.
struct Dated {
  bool before_read = false;
  bool after_read = false;
  CertificateValidity validity;
};

// The dates of every certificate of `pem`, in order.
std::vector<Dated> DatesOf(const std::string& pem) {
  std::vector<Dated> dated;
  for (const X509Ptr& cert : ParseCertificates(pem)) {
    Dated one;
    one.before_read = EpochSecs(X509_get0_notBefore(cert.get()),
                                &one.validity.not_before_secs);
    one.after_read =
        EpochSecs(X509_get0_notAfter(cert.get()), &one.validity.not_after_secs);
    dated.push_back(one);
  }
  return dated;
}

// Of `dated`, the certificates TLS judges in `role`: a client chain's
// first, every authority.
std::vector<Dated> Judged(std::vector<Dated> dated, CertificateRole role) {
  if (role == CertificateRole::kClientChain && dated.size() > 1) {
    dated.resize(1);
  }
  return dated;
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

std::string CertificateTimeProblem(const std::string& pem, CertificateRole role,
                                   int64_t now_secs) {
  const std::vector<Dated> all = DatesOf(pem);
  // Every certificate of the text, a chain's others too: a date no
  // verifier reads fails whichever handshake meets it.
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].before_read && all[i].after_read) continue;
    std::string problem = std::string("has a ") +
                          (all[i].before_read ? "notAfter" : "notBefore") +
                          " date that cannot be read";
    if (all.size() > 1) {
      problem += " (certificate " + std::to_string(i + 1) + " of " +
                 std::to_string(all.size()) + ")";
    }
    return problem;
  }
  const std::vector<Dated> dated = Judged(all, role);
  if (dated.empty()) return "";
  // The field is valid when one of the certificates TLS takes is; else the
  // date that matters is the one that ended its use last or, when one is
  // still to become valid, the first such start.
  int64_t last_expiry = 0;
  int64_t first_start = 0;
  bool to_come = false;
  for (const Dated& one : dated) {
    switch (CertificateTimeAt(one.validity, now_secs)) {
      case CertificateTime::kValid:
        return "";
      case CertificateTime::kExpired:
        last_expiry = std::max(last_expiry, one.validity.not_after_secs);
        break;
      case CertificateTime::kNotYetValid:
        if (!to_come || one.validity.not_before_secs < first_start) {
          first_start = one.validity.not_before_secs;
        }
        to_come = true;
        break;
    }
  }
  if (to_come) return "is not valid before " + UtcDateText(first_start);
  return "expired on " + UtcDateText(last_expiry);
}

bool CertificatesValidUntil(const std::string& pem, CertificateRole role,
                            int64_t now_secs, int64_t* until_secs) {
  bool valid = false;
  for (const Dated& one : Judged(DatesOf(pem), role)) {
    if (!one.before_read || !one.after_read ||
        CertificateTimeAt(one.validity, now_secs) != CertificateTime::kValid) {
      continue;
    }
    if (!valid || one.validity.not_after_secs > *until_secs) {
      *until_secs = one.validity.not_after_secs;
    }
    valid = true;
  }
  return valid;
}

std::vector<std::string> CertificateExpiries(const std::string& cluster_cert,
                                             const std::string& self_cert,
                                             int64_t now_secs) {
  std::vector<std::string> lines;
  const struct {
    const char* field;
    const std::string& pem;
    CertificateRole role;
  } fields[] = {{"cluster_cert", cluster_cert, CertificateRole::kAuthorities},
                {"self_cert", self_cert, CertificateRole::kClientChain}};
  for (const auto& field : fields) {
    for (const Dated& one : Judged(DatesOf(field.pem), field.role)) {
      if (!one.before_read || !one.after_read) continue;
      std::string line = std::string(field.field) + " expires " +
                         UtcDateText(one.validity.not_after_secs);
      switch (CertificateTimeAt(one.validity, now_secs)) {
        case CertificateTime::kValid:
          break;
        case CertificateTime::kExpired:
          line += " (expired)";
          break;
        case CertificateTime::kNotYetValid:
          line += " (not valid before " +
                  UtcDateText(one.validity.not_before_secs) + ")";
          break;
      }
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
