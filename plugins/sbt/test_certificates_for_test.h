// Test helper: a certificate authority with a server and a client
// certificate, generated afresh when a test runs (so nothing checked in can
// expire). Keys are EC P-256; every certificate is valid from an hour ago
// for two days. Header-only; used by tests and benchmarks, never by the
// library.
//
// The server certificate carries the common name kTestServerCommonName and
// no subject-alternative name: gRPC checks the server name against the DNS
// alternative names and ignores the common name when any is present, so a
// certificate that must match by common name has none.

#ifndef PLUGINS_SBT_TEST_CERTIFICATES_FOR_TEST_H_
#define PLUGINS_SBT_TEST_CERTIFICATES_FOR_TEST_H_

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "glog/logging.h"

namespace talvenor {
namespace plugins {
namespace sbt {

inline constexpr char kTestServerCommonName[] = "Talvenor Inc Server";

// PEM texts of one generated set.
struct TestCertificates {
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
  std::string client_cert;
  std::string client_key;
};

namespace test_certificates_internal {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

inline PkeyPtr NewKey() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  CHECK(key) << "EC key generation failed";
  return key;
}

inline std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, len);
}

inline std::string KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  CHECK(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                 nullptr));
  return BioText(bio.get());
}

inline std::string CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  CHECK(PEM_write_bio_X509(bio.get(), cert));
  return BioText(bio.get());
}

inline void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  CHECK(ext) << "extension " << nid << " " << value;
  CHECK(X509_add_ext(cert, ext, -1));
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, signed by issuer_key (self-
// signed when issuer is null).
inline X509Ptr MakeCert(EVP_PKEY* key, const std::string& common_name,
                        X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
                        const char* extended_key_usage) {
  X509Ptr cert(X509_new());
  CHECK(cert);
  CHECK(X509_set_version(cert.get(), 2));
  unsigned char serial_bytes[16];
  CHECK_EQ(RAND_bytes(serial_bytes, sizeof(serial_bytes)), 1);
  serial_bytes[0] &= 0x7f;  // positive
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof(serial_bytes), nullptr);
  CHECK(serial);
  CHECK(BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())));
  BN_free(serial);
  CHECK(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600));
  CHECK(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600));
  CHECK(X509_set_pubkey(cert.get(), key));
  X509_NAME* name = X509_get_subject_name(cert.get());
  CHECK(X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0));
  X509* const signer = issuer ? issuer : cert.get();
  CHECK(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)));
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  AddExtension(cert.get(), signer, NID_authority_key_identifier,
               "keyid:always");
  if (is_ca) {
    AddExtension(cert.get(), signer, NID_basic_constraints,
                 "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage,
                 "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage,
                 "critical,digitalSignature,keyEncipherment");
    AddExtension(cert.get(), signer, NID_ext_key_usage, extended_key_usage);
  }
  CHECK(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()));
  return cert;
}

}  // namespace test_certificates_internal

// A new CA named `ca_name`, with a server certificate (common name
// kTestServerCommonName, no alternative names) and a client certificate
// (common name `client_name`) that it signed.
inline TestCertificates GenerateTestCertificates(
    const std::string& ca_name = "Talvenor Test CA",
    const std::string& client_name = "Talvenor Test Client") {
  namespace internal = test_certificates_internal;
  const internal::PkeyPtr ca_key = internal::NewKey();
  const internal::X509Ptr ca = internal::MakeCert(
      ca_key.get(), ca_name, nullptr, nullptr, /*is_ca=*/true, nullptr);
  const internal::PkeyPtr server_key = internal::NewKey();
  const internal::X509Ptr server =
      internal::MakeCert(server_key.get(), kTestServerCommonName, ca.get(),
                         ca_key.get(), /*is_ca=*/false, "serverAuth");
  const internal::PkeyPtr client_key = internal::NewKey();
  const internal::X509Ptr client =
      internal::MakeCert(client_key.get(), client_name, ca.get(), ca_key.get(),
                         /*is_ca=*/false, "clientAuth");
  TestCertificates certs;
  certs.ca_cert = internal::CertPem(ca.get());
  certs.server_cert = internal::CertPem(server.get());
  certs.server_key = internal::KeyPem(server_key.get());
  certs.client_cert = internal::CertPem(client.get());
  certs.client_key = internal::KeyPem(client_key.get());
  return certs;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_TEST_CERTIFICATES_FOR_TEST_H_
