// Fuzz target: the bytes of the certificate file, read from a file as the
// storage accessor reads it (ReadSbtCertificateProto), then its first entry's
// key decrypted with the configured key-encryption key and the channel
// security built from the entry (MakeGRpcChannelSecurity: PEM parsing and
// the key's match with the client certificate).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bridge/snap_fs/utils/utils.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/support/channel_arguments.h"
#include "open_util/base/aes_encryptor.h"
#include "plugins/base/error.h"
#include "plugins/sbt/grpc_channel_setup.h"
#include "plugins/sbt/library_files.h"
#include "plugins/sbt/sbt_certificate.pb.h"
#include "testing/fuzz/fuzz_environment.h"

namespace {

using talvenor::AESEncryptorInterface;
using talvenor::bridge::snap_fs::Utils;
using talvenor::plugins::Error;
using talvenor::plugins::sbt::SbtCertificateProto;
using talvenor::plugins::sbt::TlsMaterial;

const AESEncryptorInterface::PtrConst& Encryptor() {
  static const AESEncryptorInterface::PtrConst* const encryptor =
      new AESEncryptorInterface::PtrConst(AESEncryptorInterface::CreatePtr(
          Utils::GetCertPrivKeyEncryptionKey()));
  return *encryptor;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
  talvenor::fuzz::InitFuzzEnvironment((*argv)[0]);
  if (Encryptor() == nullptr) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path =
      talvenor::fuzz::WriteScratchFile("sbt_certificate.cfg", data, size);
  SbtCertificateProto certificate;
  if (!talvenor::plugins::sbt::ReadSbtCertificateProto(&certificate, path)) {
    return 0;
  }
  const SbtCertificateProto::ConnectionConfig& config =
      certificate.connection_config_vec(0);

  std::string key;
  const Error decrypted = Utils::DecryptCertPrivKey(
      Encryptor(), config.self_cert_priv_key_encrypted(), &key);
  if (!decrypted.Ok() && !key.empty()) __builtin_trap();

  TlsMaterial tls;
  tls.cluster_cert = config.cluster_cert();
  tls.self_cert_priv_key_encrypted = config.self_cert_priv_key_encrypted();
  tls.self_cert = config.self_cert();
  tls.server_common_name = config.grpc_server_common_name();
  grpc::ChannelArguments args;
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  const Error made = talvenor::plugins::sbt::MakeGRpcChannelSecurity(
      tls, Encryptor(), &args, &credentials);
  if (made.Ok() != (credentials != nullptr)) __builtin_trap();
  return 0;
}
