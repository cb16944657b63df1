// Test helper: the text of a certificate file whose one connection entry
// trusts a test certificate authority and expects the server's certificate
// to carry a given name, with or without a client certificate and its
// encrypted key. Header-only; used by tests, never by the library.

#ifndef PLUGINS_SBT_CERTIFICATE_FILE_FOR_TEST_H_
#define PLUGINS_SBT_CERTIFICATE_FILE_FOR_TEST_H_

#include <sys/uio.h>

#include <string>
#include <vector>

#include "bridge/snap_fs/utils/utils.h"
#include "glog/logging.h"
#include "google/protobuf/text_format.h"
#include "open_util/base/aes_encryptor.h"
#include "plugins/sbt/sbt_certificate.pb.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// A certificate file (text format) with `ca_cert` (PEM) as its cluster
// certificate and `server_name` as its server common name; no client
// certificate.
inline std::string CertificateFileText(const std::string& ca_cert,
                                       const std::string& server_name) {
  std::string text = "connection_config_vec {\n  cluster_cert: \"";
  for (const char ch : ca_cert) {
    text += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  }
  text += "\"\n  grpc_server_common_name: \"" + server_name + "\"\n}\n";
  return text;
}

// A certificate file (text format) for mutual TLS: CertificateFileText's
// entry with `client_cert` (PEM) as the client certificate and its key
// `client_key` (PEM) encrypted with the key-encryption key's default, as
// sbt_make_certificate_file writes them.
inline std::string MutualCertificateFileText(const std::string& ca_cert,
                                             const std::string& client_cert,
                                             const std::string& client_key,
                                             const std::string& server_name) {
  const AESEncryptorInterface::PtrConst encryptor =
      AESEncryptorInterface::CreatePtr(
          bridge::snap_fs::Utils::GetCertPrivKeyEncryptionKey());
  CHECK(encryptor);
  const std::vector<iovec> key = {
      {const_cast<char*>(client_key.data()), client_key.size()}};
  SbtCertificateProto file;
  auto* entry = file.add_connection_config_vec();
  entry->set_cluster_cert(ca_cert);
  entry->set_self_cert(client_cert);
  entry->set_self_cert_priv_key_encrypted(
      encryptor->Encrypt(key)->MakeAccessor()->FetchString(-1));
  entry->set_grpc_server_common_name(server_name);
  std::string text;
  CHECK(google::protobuf::TextFormat::PrintToString(file, &text));
  return text;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_CERTIFICATE_FILE_FOR_TEST_H_
