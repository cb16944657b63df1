#include "plugins/sbt/tls_pem.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <functional>
#include <string>

#include "glog/logging.h"
#include "gtest/gtest.h"
#include "testing/loopback_storage/test_certificates.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using loopback_storage::TestCertificates;

TestCertificates NewCertificates() {
  TestCertificates certs;
  std::string error;
  CHECK(TestCertificates::Make("Talvenor Inc Server", &certs, &error)) << error;
  return certs;
}

// `key_pem` read and written again by `write`.
std::string Rewritten(const std::string& key_pem,
                      const std::function<int(BIO*, EVP_PKEY*)>& write) {
  BIO* in = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  CHECK(key);
  BIO* out = BIO_new(BIO_s_mem());
  CHECK_EQ(write(out, key), 1);
  EVP_PKEY_free(key);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string pem(data, size);
  BIO_free(out);
  return pem;
}

// `key_pem` written again, protected by a passphrase.
std::string WithPassphrase(const std::string& key_pem) {
  return Rewritten(key_pem, [](BIO* out, EVP_PKEY* key) {
    static char kPassphrase[] = "passphrase";
    return PEM_write_bio_PrivateKey(out, key, EVP_aes_256_cbc(), nullptr, 0,
                                    nullptr, kPassphrase);
  });
}

// `key_pem` written again in the key type's own format ("BEGIN EC PRIVATE
// KEY" for an EC key), as older openssl commands write it.
std::string Traditional(const std::string& key_pem) {
  return Rewritten(key_pem, [](BIO* out, EVP_PKEY* key) {
    return PEM_write_bio_PrivateKey_traditional(out, key, nullptr, nullptr, 0,
                                                nullptr, nullptr);
  });
}

TEST(TlsPemTest, TellsAPemPrivateKeyFromOtherTexts) {
  const TestCertificates certs = NewCertificates();
  const std::string own_format_key = Traditional(certs.client_key);
  ASSERT_NE(own_format_key.find("BEGIN EC PRIVATE KEY"), std::string::npos);
  // What a certificate file holds in its place: a binary header, then
  // ciphertext.
  const std::string encrypted(
      "\027\n\020\315\001-----BEGIN PRIVATE KEY-----\nnot base64\n");
  const struct {
    const char* name;
    std::string text;
    bool is_key;
  } kCases[] = {
      {"PKCS#8 key", certs.client_key, true},
      {"key with blank lines before it", "\n\n" + certs.client_key, true},
      {"key in its type's own format", own_format_key, true},
      {"key with a passphrase", WithPassphrase(certs.client_key), true},
      {"certificate", certs.client_cert, false},
      {"encrypted buffer", encrypted, false},
      {"header line alone", "-----BEGIN PRIVATE KEY-----\n", false},
      {"empty", "", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsPemPrivateKey(c.text), c.is_key) << c.name;
  }
}

TEST(TlsPemTest, FindsTheFirstProblem) {
  const TestCertificates certs = NewCertificates();
  const TestCertificates other = NewCertificates();
  const std::string protected_key = WithPassphrase(certs.client_key);
  ASSERT_NE(protected_key.find("ENCRYPTED"), std::string::npos);
  const struct {
    const char* name;
    std::string cluster_cert;
    std::string client_cert;
    const std::string* client_key;
    TlsPemProblem problem;
  } kCases[] = {
      {"server-authenticated", certs.ca_cert, "", nullptr,
       TlsPemProblem::kNone},
      {"mutual", certs.ca_cert, certs.client_cert, &certs.client_key,
       TlsPemProblem::kNone},
      // The first certificate of a chain is the client's own.
      {"chain", certs.ca_cert, certs.client_cert + certs.ca_cert,
       &certs.client_key, TlsPemProblem::kNone},
      {"cluster certificate not PEM", "garbage", certs.client_cert,
       &certs.client_key, TlsPemProblem::kClusterCertNotPem},
      {"a key given as cluster certificate", certs.client_key, "", nullptr,
       TlsPemProblem::kClusterCertNotPem},
      {"client certificate not PEM", certs.ca_cert, "garbage",
       &certs.client_key, TlsPemProblem::kClientCertNotPem},
      {"client certificate missing", certs.ca_cert, "", &certs.client_key,
       TlsPemProblem::kClientCertNotPem},
      {"a certificate given as key", certs.ca_cert, certs.client_cert,
       &certs.client_cert, TlsPemProblem::kClientKeyNotPem},
      {"key with a passphrase", certs.ca_cert, certs.client_cert,
       &protected_key, TlsPemProblem::kClientKeyNotPem},
      {"another client's key", certs.ca_cert, certs.client_cert,
       &other.client_key, TlsPemProblem::kClientKeyNotForCert},
      {"the server's key", certs.ca_cert, certs.client_cert, &certs.server_key,
       TlsPemProblem::kClientKeyNotForCert},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(CheckTlsPem(c.cluster_cert, c.client_cert, c.client_key),
              c.problem)
        << c.name;
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
