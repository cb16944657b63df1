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

#include <optional>
#include <string>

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
// client certificate ("--client-key"), a certificate (the first of its
// text) is not valid now, which the library would refuse ("--cluster-cert:
// the certificate expired on <date>", "--client-cert: the certificate is
// not valid before <date>", dates as UtcDateText writes them), only one of
// the client certificate and key is given, or the key-encryption key has
// another length (its length is told, never its value).
Error MakeCertificateRecord(const CertificateFileContent& content,
                            const std::string& key_encryption_key,
                            SbtCertificateProto* record);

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
