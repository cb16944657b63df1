// Test certificates made at run time: a fresh certificate authority, a
// server certificate and a client certificate signed by it, each with a new
// P-256 key, valid from an hour ago for one day. Nothing is stored; tests
// make what they need, so no checked-in certificate can expire.
//
// Each authority has a name of its own ("Loopback Test CA" and a random
// number), as two real authorities do: a client that trusts one set's
// authority finds no issuer for another set's server certificate, and
// OpenSSL says "certificate verify failed".
//
// The server certificate names `server_name` only as its common name (no
// DNS subject-alternative name), so a client matches it by common name, as
// with a target-name override such as "Talvenor Inc Server".

#ifndef TESTING_LOOPBACK_STORAGE_TEST_CERTIFICATES_H_
#define TESTING_LOOPBACK_STORAGE_TEST_CERTIFICATES_H_

#include <string>

namespace talvenor {
namespace loopback_storage {

struct TestCertificates {
  // PEM text.
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
  std::string client_cert;
  std::string client_key;

  // Makes a new set; false (with `*error` set) when OpenSSL fails.
  static bool Make(const std::string& server_name, TestCertificates* certs,
                   std::string* error);

  // As Make, but the server and client certificates expired an hour ago
  // (they were valid for the day before); the authority's is valid.
  static bool MakeExpired(const std::string& server_name,
                          TestCertificates* certs, std::string* error);
};

}  // namespace loopback_storage
}  // namespace talvenor

#endif  // TESTING_LOOPBACK_STORAGE_TEST_CERTIFICATES_H_
