/*
 * Builds each set of test certificates in memory with OpenSSL: three new P-256 keys, a self-signed
 * authority certificate, and server and client certificates signed by it, all returned as PEM text
 * together with their validity bounds. The public Make functions differ only in the validity
 * choices and the client end they pass to MakeSet. MakeSet computes the periods from a single
 * reading of the clock, creates the keys and then the certificates, and stops at the first failure
 * with a message taken from OpenSSL's error queue. StartTlsService makes a set and starts a server
 * that presents the set's server certificate and key.
 */
#include "testing/loopback_storage/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>

namespace talvenor {
namespace loopback_storage {

namespace {

// These deleters free keys, certificates and memory BIOs on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string OpenSslError(const std::string& what) {
  const unsigned long code = ERR_get_error();
  char text[256] = {0};
  // ERR_get_error takes the oldest queued error. With an empty queue the text stays empty, and the
  // message ends after "failed: ".
  if (code != 0) ERR_error_string_n(code, text, sizeof(text));
  return what + " failed: " + text;
}

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the issuer and the subject. The subject key identifier's "hash" value is
  // computed from the subject's public key, so the key must be set on the certificate before that
  // extension is added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext =
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, const_cast<char*>(value));
  if (ext == nullptr) return false;
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension made here is freed whether or not it was added.
  X509_EXTENSION_free(ext);
  return added;
}

// When a certificate is valid, in seconds since the epoch.
struct Period {
  int64_t not_before;
  int64_t not_after;
};

// The period `validity` names, around `now`; an authority valid now stays
// valid a day longer than its leaves, as real authorities outlive theirs.
Period PeriodOf(TestCertificates::Validity validity, bool authority,
                time_t now) {
  constexpr int64_t kHour = 3600;
  constexpr int64_t kDay = 24 * kHour;
  switch (validity) {
    case TestCertificates::Validity::kExpired:
      // The expired period runs from 25 hours ago to 1 hour ago, and it is the same for an
      // authority and a leaf.
      return {now - kDay - kHour, now - kHour};
    case TestCertificates::Validity::kNotYetValid:
      return {now + kDay, now + 2 * kDay};
    case TestCertificates::Validity::kLasting:
      // A leaf ends 365 days less an hour from now, and an authority ends 730 days less an hour
      // from now.
      return {now - kHour, now + (authority ? 730 : 365) * kDay - kHour};
    case TestCertificates::Validity::kUnreadable:
      // 0 is the marker that SetTime turns into the unreadable date, and it is also the bound
      // recorded in the set.
      return {now - kHour, 0};
    case TestCertificates::Validity::kNow:
      break;
  }
  // With kNow, a leaf runs from 1 hour ago to 23 hours from now, 24 hours in all, and an authority
  // runs to 47 hours from now.
  return {now - kHour, now + (authority ? 2 : 1) * kDay - kHour};
}

// Sets `time` to `secs`, or, for 0, to a UTCTime of month 13: the
// encoding carries any digits, and only a reader of the date refuses them.
bool SetTime(ASN1_TIME* time, int64_t secs) {
  if (secs != 0)
    return ASN1_TIME_set(time, static_cast<time_t>(secs)) != nullptr;
  static constexpr char kMonth13[] = "261301000000Z";
  ASN1_STRING* text = time;
  if (ASN1_STRING_set(text, kMonth13, sizeof(kMonth13) - 1) != 1) return false;
  // ASN1_STRING_set only stores the bytes, so the type is set here to have the text encoded as a
  // UTCTime.
  text->type = V_ASN1_UTCTIME;
  return true;
}

// A certificate for `key` named `common_name`, signed by `issuer_key`
// (self-signed when `issuer` is null).
X509Ptr MakeCertificate(const std::string& common_name, EVP_PKEY* key,
                        X509* issuer, EVP_PKEY* issuer_key, long serial,
                        bool is_ca, const char* extended_usage,
                        Period period) {
  X509Ptr cert(X509_new());
  if (cert == nullptr) return nullptr;
  X509_set_version(cert.get(), 2);
  // Serials are fixed in every set: 1 for the authority, 2 for the server and 3 for the client.
  // Sets are told apart by their authority names.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  if (!SetTime(X509_getm_notBefore(cert.get()), period.not_before) ||
      !SetTime(X509_getm_notAfter(cert.get()), period.not_after)) {
    return nullptr;
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_UTF8,
      reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(),
                       issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  // For a self-signed certificate, the certificate itself acts as the issuer in the extension
  // context.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  bool ok;
  if (is_ca) {
    ok = AddExtension(cert.get(), signer, NID_basic_constraints,
                      "critical,CA:TRUE") &&
         AddExtension(cert.get(), signer, NID_key_usage,
                      "critical,keyCertSign,cRLSign");
  } else {
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE") &&
         AddExtension(cert.get(), signer, NID_ext_key_usage, extended_usage);
  }
  ok = ok && AddExtension(cert.get(), signer, NID_subject_key_identifier,
                          "hash");
  if (!ok) return nullptr;
  // X509_sign returns the signature length, or 0 or less on failure.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

bool CertPem(X509* cert, std::string* pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr || PEM_write_bio_X509(bio.get(), cert) != 1) return false;
  char* data;
  // The pointer refers to the BIO's own buffer, which is not NUL-terminated and is freed with the
  // BIO, so it is copied out by length first.
  const long size = BIO_get_mem_data(bio.get(), &data);
  pem->assign(data, size);
  return true;
}

bool KeyPem(EVP_PKEY* key, std::string* pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr,
                               nullptr) != 1) {
    return false;
  }
  char* data;
  const long size = BIO_get_mem_data(bio.get(), &data);
  pem->assign(data, size);
  return true;
}

PkeyPtr NewKey() {
  return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// A name no other authority made here carries.
bool UniqueAuthorityName(std::string* name) {
  uint64_t number = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&number), sizeof(number)) !=
      1) {
    return false;
  }
  char text[64];
  // Eight random bytes become sixteen zero-padded hex digits.
  snprintf(text, sizeof(text), "Loopback Test CA %016" PRIx64, number);
  *name = text;
  return true;
}

// A set whose authority's certificate is valid as `authority` says, and
// its server and client certificates as `leaves` says; the client's until
// `client_not_after` instead when that is not 0.
bool MakeSet(const std::string& server_name,
             TestCertificates::Validity authority,
             TestCertificates::Validity leaves, int64_t client_not_after,
             TestCertificates* certs, std::string* error) {
  // A single clock reading serves all three periods, so a kNow leaf's not_before equals the kNow
  // authority's not_before.
  const time_t now = time(nullptr);
  const Period ca_period = PeriodOf(authority, /*authority=*/true, now);
  const Period leaf_period = PeriodOf(leaves, /*authority=*/false, now);
  Period client_period = leaf_period;
  // 0 means no override, and the client keeps the leaf period's end.
  if (client_not_after != 0) client_period.not_after = client_not_after;
  std::string ca_name;
  if (!UniqueAuthorityName(&ca_name)) {
    *error = OpenSslError("random authority name");
    return false;
  }
  PkeyPtr ca_key = NewKey();
  PkeyPtr server_key = NewKey();
  PkeyPtr client_key = NewKey();
  if (ca_key == nullptr || server_key == nullptr || client_key == nullptr) {
    *error = OpenSslError("key generation");
    return false;
  }
  // The authority signs itself: it has no issuer, uses its own key and carries no extended usage.
  X509Ptr ca = MakeCertificate(ca_name, ca_key.get(), nullptr, ca_key.get(),
                               1, true, nullptr, ca_period);
  if (ca == nullptr) {
    *error = OpenSslError("CA certificate");
    return false;
  }
  X509Ptr server = MakeCertificate(server_name, server_key.get(), ca.get(),
                                   ca_key.get(), 2, false, "serverAuth",
                                   leaf_period);
  X509Ptr client =
      MakeCertificate("Loopback Test Client", client_key.get(), ca.get(),
                      ca_key.get(), 3, false, "clientAuth", client_period);
  // Both leaves are checked together, and the message reports the oldest queued OpenSSL error.
  if (server == nullptr || client == nullptr) {
    *error = OpenSslError("leaf certificate");
    return false;
  }
  if (!CertPem(ca.get(), &certs->ca_cert) ||
      !CertPem(server.get(), &certs->server_cert) ||
      !KeyPem(server_key.get(), &certs->server_key) ||
      !CertPem(client.get(), &certs->client_cert) ||
      !KeyPem(client_key.get(), &certs->client_key)) {
    *error = OpenSslError("PEM encoding");
    return false;
  }
  // The recorded bounds are the computed periods, so a kUnreadable not_after is recorded as 0.
  certs->ca_not_before = ca_period.not_before;
  certs->ca_not_after = ca_period.not_after;
  certs->leaf_not_before = leaf_period.not_before;
  certs->leaf_not_after = leaf_period.not_after;
  certs->client_not_after = client_period.not_after;
  return true;
}

}  // namespace

bool TestCertificates::Make(const std::string& server_name,
                            TestCertificates* certs, std::string* error) {
  return MakeSet(server_name, Validity::kNow, Validity::kNow, 0, certs, error);
}

bool TestCertificates::MakeExpired(const std::string& server_name,
                                   TestCertificates* certs,
                                   std::string* error) {
  return MakeSet(server_name, Validity::kNow, Validity::kExpired, 0, certs,
                 error);
}

bool TestCertificates::MakeWithClientExpiry(const std::string& server_name,
                                            int64_t client_not_after,
                                            TestCertificates* certs,
                                            std::string* error) {
  return MakeSet(server_name, Validity::kNow, Validity::kNow, client_not_after,
                 certs, error);
}

bool TestCertificates::MakeWithValidity(const std::string& server_name,
                                        Validity authority, Validity leaves,
                                        TestCertificates* certs,
                                        std::string* error) {
  return MakeSet(server_name, authority, leaves, 0, certs, error);
}

bool StartTlsService(const std::string& server_name, ServerOptions options,
                     TestCertificates* certs,
                     std::unique_ptr<LoopbackStorageServer>* server,
                     std::string* error) {
  // The caller's set keeps the authority and client material, and only the server certificate and
  // key go into this copy of the options.
  if (!TestCertificates::Make(server_name, certs, error)) return false;
  options.tls.cert_chain = certs->server_cert;
  options.tls.private_key = certs->server_key;
  plugins::Error started;
  *server = LoopbackStorageServer::Start(options, &started);
  if (*server == nullptr) *error = started.ToString();
  return *server != nullptr;
}

}  // namespace loopback_storage
}  // namespace talvenor
