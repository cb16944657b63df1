// Test helper: the text of a certificate file whose one connection entry
// trusts a test certificate authority and expects the server's certificate
// to carry a given name. Header-only; used by tests, never by the library.

#ifndef PLUGINS_SBT_CERTIFICATE_FILE_FOR_TEST_H_
#define PLUGINS_SBT_CERTIFICATE_FILE_FOR_TEST_H_

#include <string>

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

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_CERTIFICATE_FILE_FOR_TEST_H_
