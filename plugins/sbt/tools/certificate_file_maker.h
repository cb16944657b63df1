// Makes the SBT library's certificate file (the file `sbt_certificate_file`
// names) from standard PEM files: the cluster's CA certificate and, for
// mutual TLS, the client's certificate and its private key. The key is
// stored encrypted with the key-encryption key by the library's own
// encryptor, and decrypted back with the library's own decryption before
// anything is written, so a file made here is one a session can use.
//
// Used by the sbt_make_certificate_file tool; callable from any thread.
// Nothing here logs key material or the key-encryption key.

#ifndef PLUGINS_SBT_TOOLS_CERTIFICATE_FILE_MAKER_H_
#define PLUGINS_SBT_TOOLS_CERTIFICATE_FILE_MAKER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plugins/base/error.h"
#include "plugins/sbt/sbt_certificate.pb.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// What goes into a certificate file, as PEM texts.
struct CertificateFileContent {
  // The cluster's CA certificate: what the server's certificate must be
  // signed by. Required.
  std::string cluster_cert;
  // This client's certificate (chain) and its private key, unencrypted.
  // Both for mutual TLS, or neither for TLS that authenticates the server
  // only.
  std::string client_cert;
  std::string client_key;
  // The name the server's certificate must carry. Absent: the field is not
  // written, and the library reads its default ("Talvenor Inc Server"). An
  // empty name makes the library use its sbt_grpc_server_common_name
  // setting.
  std::optional<std::string> server_name;
};

// Fills *record with one connection entry for `content`, the client key
// encrypted with `key_encryption_key` (16 or 32 bytes). Fails with
// kInvalid and a one-line text, naming the option of the
// sbt_make_certificate_file tool that gave the faulty input, when a
// certificate is no PEM certificate ("--cluster-cert", "--client-cert"), the
// key is no PEM private key without a passphrase or does not belong to the
// client certificate ("--client-key"), TLS could build no chain valid now
// from a certificate file, which the library would refuse as well
// (CertificateTimeProblem: "--cluster-cert: the certificate expired on
// <date>" when none of its authorities is valid now, "--client-cert: the
// certificate is not valid before <date>", dates as UtcDateText writes
// them; "--cluster-cert: the certificate has a notAfter date that cannot
// be read"), only one of the client certificate and key is given, or the
// key-encryption key has another length (its length is told, never its
// value). A cluster certificate file that holds an expired authority
// beside one valid now (a rotation) is taken.
Error MakeCertificateRecord(const CertificateFileContent& content,
                            const std::string& key_encryption_key,
                            SbtCertificateProto* record);

// A field whose certificates stop being valid within this many days is
// warned of, as certificate tools do.
inline constexpr int64_t kExpiryWarningDays = 30;

// What to warn of in `content` at `now_secs`, one line for each field
// (cluster_cert, then self_cert) whose certificates stop being valid
// within kExpiryWarningDays (CertificatesValidUntil: the last of the
// authorities valid now, the client's own certificate): "<field> expires
// <date> (UTC, as UtcDateText writes it), within 30 days: make a new
// certificate file before then". A field with no certificate valid now
// gives none: MakeCertificateRecord refuses it.
std::vector<std::string> CertificateFileWarnings(
    const CertificateFileContent& content, int64_t now_secs);

// Writes `record` in protobuf text form, as the library reads it, to
// `path`: a file of mode 0600 (it holds the encrypted key), put in place
// whole. An existing file at `path` is replaced only with `replace`;
// otherwise the call fails with kInvalid "<path> exists; give --force to
// replace it". Other failures are kIOError "Cannot write <path>: <reason>".
Error WriteCertificateFile(const SbtCertificateProto& record,
                           const std::string& path, bool replace);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_TOOLS_CERTIFICATE_FILE_MAKER_H_
