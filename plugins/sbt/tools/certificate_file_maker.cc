#include "plugins/sbt/tools/certificate_file_maker.h"

#include <openssl/crypto.h>
#include <string.h>
#include <sys/uio.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "bridge/snap_fs/utils/utils.h"
#include "open_util/base/aes_encryptor.h"
#include "open_util/base/walltime.h"
#include "open_util/base/zero_copy_buffer.h"
#include "plugins/sbt/certificate_validity.h"
#include "plugins/sbt/text_proto.h"
#include "plugins/sbt/tls_pem.h"
#include "util/storage/file_util.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

Error Invalid(std::string message) {
  return Error(ErrorProto::kInvalid, std::move(message));
}

// The text of a TLS problem, naming the tool's option that gave the input.
Error PemProblemError(TlsPemProblem problem) {
  switch (problem) {
    case TlsPemProblem::kNone:
      return Error();
    case TlsPemProblem::kClusterCertNotPem:
      return Invalid("--cluster-cert: not a PEM certificate");
    case TlsPemProblem::kClientCertNotPem:
      return Invalid("--client-cert: not a PEM certificate");
    case TlsPemProblem::kClientKeyNotPem:
      return Invalid(
          "--client-key: not a PEM private key without a passphrase (TLS "
          "cannot use a key that needs one)");
    case TlsPemProblem::kClientKeyNotForCert:
      return Invalid(
          "--client-key: the key does not belong to the --client-cert "
          "certificate");
  }
  return Invalid("unknown problem of the PEM input");
}

// The refusal of the certificates `option` gave, taken in `role`, when TLS
// could build no chain from them valid at `now_secs`: a session would
// refuse the file.
Error CheckCertificateTime(const char* option, const std::string& pem,
                           CertificateRole role, int64_t now_secs) {
  // PemProblemError has refused a text without a certificate.
  const std::string problem = CertificateTimeProblem(pem, role, now_secs);
  if (problem.empty()) return Error();
  return Invalid(std::string(option) + ": the certificate " + problem);
}

std::vector<iovec> WholeString(const std::string& text) {
  return {{const_cast<char*>(text.data()), text.size()}};
}

}  // namespace

Error MakeCertificateRecord(const CertificateFileContent& content,
                            const std::string& key_encryption_key,
                            SbtCertificateProto* record) {
  const bool mutual = !content.client_cert.empty();
  if (mutual != !content.client_key.empty()) {
    return Invalid(mutual ? "--client-cert needs --client-key as well"
                          : "--client-key needs --client-cert as well");
  }
  const Error pem =
      PemProblemError(CheckTlsPem(content.cluster_cert, content.client_cert,
                                  mutual ? &content.client_key : nullptr));
  if (!pem.Ok()) return pem;
  const int64_t now = WallTime::NowSecs();
  Error time = CheckCertificateTime("--cluster-cert", content.cluster_cert,
                                    CertificateRole::kAuthorities, now);
  if (time.Ok() && mutual) {
    time = CheckCertificateTime("--client-cert", content.client_cert,
                                CertificateRole::kClientChain, now);
  }
  if (!time.Ok()) return time;

  record->Clear();
  SbtCertificateProto_ConnectionConfig* config =
      record->add_connection_config_vec();
  config->set_cluster_cert(content.cluster_cert);
  if (content.server_name) {
    config->set_grpc_server_common_name(*content.server_name);
  }
  if (!mutual) return Error();

  // The encryptor refuses (null) a key of another length; the text tells
  // the length, never the key.
  const AESEncryptorInterface::PtrConst encryptor =
      AESEncryptorInterface::CreatePtr(key_encryption_key);
  if (!encryptor) {
    return Invalid(std::string(bridge::snap_fs::Utils::kKeySetting) + " has " +
                   std::to_string(key_encryption_key.size()) +
                   " bytes; it must have 16 or 32");
  }
  const ZeroCopyBuffer::Ptr encrypted =
      encryptor->Encrypt(WholeString(content.client_key));
  if (!encrypted) return Invalid("the client key could not be encrypted");
  const std::string encrypted_key = encrypted->MakeAccessor()->FetchString(-1);

  // What a session will do with the file: decrypt the key with the same
  // setting. Only a key that comes back unchanged is written.
  std::string decrypted;
  const Error back = bridge::snap_fs::Utils::DecryptCertPrivKey(
      encryptor, encrypted_key, &decrypted);
  const bool same = back.Ok() && decrypted == content.client_key;
  OPENSSL_cleanse(&decrypted[0], decrypted.size());
  if (!same) {
    return Invalid(
        "the encrypted client key does not decrypt back to the "
        "key: nothing written");
  }
  config->set_self_cert(content.client_cert);
  config->set_self_cert_priv_key_encrypted(encrypted_key);
  return Error();
}

std::vector<std::string> CertificateFileWarnings(
    const CertificateFileContent& content, int64_t now_secs) {
  constexpr int64_t kWarningSecs = kExpiryWarningDays * 24 * 3600;
  std::vector<std::string> warnings;
  const struct {
    const char* field;
    const std::string& pem;
    CertificateRole role;
  } fields[] = {
      {"cluster_cert", content.cluster_cert, CertificateRole::kAuthorities},
      {"self_cert", content.client_cert, CertificateRole::kClientChain}};
  for (const auto& field : fields) {
    int64_t until_secs = 0;
    if (!CertificatesValidUntil(field.pem, field.role, now_secs, &until_secs) ||
        until_secs - now_secs >= kWarningSecs) {
      continue;
    }
    warnings.push_back(std::string(field.field) + " expires " +
                       UtcDateText(until_secs) + ", within " +
                       std::to_string(kExpiryWarningDays) +
                       " days: make a new certificate file before then");
  }
  return warnings;
}

Error WriteCertificateFile(const SbtCertificateProto& record,
                           const std::string& path, bool replace) {
  auto text = std::make_shared<ZeroCopyBuffer>();
  if (!PrintTextProto(record, text.get())) {
    return Error(ErrorProto::kIOError,
                 "Cannot write " + path + ": the record does not print");
  }
  if (FileUtil::AtomicWriteFile(path, text, replace)) return Error();
  const int err = errno;
  if (!replace && err == EEXIST) {
    return Invalid(path + " exists; give --force to replace it");
  }
  char buf[256];
  return Error(ErrorProto::kIOError, "Cannot write " + path + ": " +
                                         strerror_r(err, buf, sizeof(buf)));
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
