// Test certificates made at run time: a fresh certificate authority, a
// server certificate and a client certificate signed by it, each with a new
// P-256 key, valid from an hour ago for one day, the authority's for two
// (or, as asked, for a year, expired an hour ago, valid only from a day on,
// or with a notAfter date that cannot be read). Nothing is stored; tests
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

#include <cstdint>
#include <memory>
#include <string>

#include "testing/loopback_storage/loopback_storage_server.h"

namespace talvenor {
namespace loopback_storage {

struct TestCertificates {
  // When a certificate of a set is valid.
  enum class Validity {
    kNow,          // from an hour ago for a day (an authority: two days)
    kExpired,      // for the day that ended an hour ago
    kNotYetValid,  // for the day that begins a day from now
    kLasting,      // from an hour ago for a year (an authority: two years)
    // From an hour ago, with a notAfter of month 13, which the encoding
    // takes and no reader of dates does; its not_after bound reads 0.
    kUnreadable,
  };

  // PEM text.
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
  std::string client_cert;
  std::string client_key;

  // The bounds of the authority's validity and of the server's and
  // client's, in seconds since the epoch, as the certificates hold them.
  int64_t ca_not_before = 0;
  int64_t ca_not_after = 0;
  int64_t leaf_not_before = 0;
  int64_t leaf_not_after = 0;
  // The end of the client certificate's validity: leaf_not_after, but for
  // a set made by MakeWithClientExpiry.
  int64_t client_not_after = 0;

  // Makes a new set; false (with `*error` set) when OpenSSL fails.
  static bool Make(const std::string& server_name, TestCertificates* certs,
                   std::string* error);

  // As Make, but the server and client certificates expired an hour ago
  // (they were valid for the day before); the authority's is valid.
  static bool MakeExpired(const std::string& server_name,
                          TestCertificates* certs, std::string* error);

  // As Make, but the client certificate is valid from an hour ago until
  // `client_not_after` (seconds since the epoch), for a session that sees
  // it expire.
  static bool MakeWithClientExpiry(const std::string& server_name,
                                   int64_t client_not_after,
                                   TestCertificates* certs, std::string* error);

  // As Make, with the authority's certificate valid as `authority` says and
  // the server's and client's as `leaves` says.
  static bool MakeWithValidity(const std::string& server_name,
                               Validity authority, Validity leaves,
                               TestCertificates* certs, std::string* error);
};

// Makes a new set of certificates for `server_name` into *certs and starts
// a service with `options` that serves its server certificate and key over
// TLS, into *server. False, with *error set, when either fails.
bool StartTlsService(const std::string& server_name, ServerOptions options,
                     TestCertificates* certs,
                     std::unique_ptr<LoopbackStorageServer>* server,
                     std::string* error);

}  // namespace loopback_storage
}  // namespace talvenor

#endif  // TESTING_LOOPBACK_STORAGE_TEST_CERTIFICATES_H_
