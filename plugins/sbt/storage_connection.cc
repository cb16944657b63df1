#include "plugins/sbt/storage_connection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "open_util/base/acmrandom.h"
#include "open_util/base/aes_encryptor.h"
#include "open_util/base/unique_id.h"
#include "open_util/base/walltime.h"
#include "plugins/sbt/accessor_trace.h"
#include "plugins/sbt/certificate_validity.h"
#include "plugins/sbt/grpc_stub.h"
#include "plugins/sbt/library_files.h"
#include "plugins/sbt/sbt_certificate.pb.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/sunrpc_stub.h"
#include "plugins/sbt/vip_list.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// Why the file at `path` cannot be read, in the system's words ("No such
// file or directory"); empty when it can be opened for reading, so that what
// it holds decides.
std::string UnreadableReason(const std::string& path) {
  char buf[256];
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return strerror_r(errno, buf, sizeof(buf));
  if (S_ISDIR(st.st_mode)) return strerror_r(EISDIR, buf, sizeof(buf));
  if (access(path.c_str(), R_OK) != 0) {
    return strerror_r(errno, buf, sizeof(buf));
  }
  return "";
}

// When the certificates of `tls` expire, for the trace line that starts
// TLS, so that a reader of the trace sees an expiry coming, and an old
// authority still in the file: ": cluster_cert expires <date>, self_cert
// expires <date>", as CertificateExpiries gives them.
std::string ExpiryNote(const TlsMaterial& tls) {
  std::string note;
  for (const std::string& expiry : CertificateExpiries(
           tls.cluster_cert, tls.self_cert, WallTime::NowSecs())) {
    note += (note.empty() ? ": " : ", ") + expiry;
  }
  return note;
}

}  // namespace

Error ReadTlsMaterial(const std::string& certificate_file,
                      const StorageConnectionOptions& options,
                      TlsMaterial* tls) {
  if (certificate_file.empty()) return Error();
  const std::string unreadable = UnreadableReason(certificate_file);
  if (!unreadable.empty()) {
    return Error(
        ErrorProto::kInvalid,
        kCertificateFileUnreadable + certificate_file + ": " + unreadable);
  }
  SbtCertificateProto certificate;
  std::string why;
  if (!ReadSbtCertificateProto(&certificate, certificate_file, &why)) {
    return Error(ErrorProto::kInvalid,
                 kCertificateFileUnparsed + certificate_file + ": " + why);
  }
  // Only the first entry is used; the reader refuses a file without one.
  const auto& config = certificate.connection_config_vec(0);
  TlsMaterial read;
  read.cluster_cert = config.cluster_cert();
  read.self_cert_priv_key_encrypted = config.self_cert_priv_key_encrypted();
  read.self_cert = config.self_cert();
  read.server_common_name = config.grpc_server_common_name();
  if (read.server_common_name.empty()) {
    read.server_common_name = options.default_server_common_name;
  }
  // Client material without the cluster's certificate would give a plain
  // channel where the file asks for mutual TLS.
  const Error checked = CheckTlsMaterialCombination(read);
  if (!checked.Ok()) return checked;
  if (!read.cluster_cert.empty()) {
    SBT_ACCESSOR_TRACE_INFO("Enable secureGRPC with certificate file %s%s",
                            certificate_file.c_str(), ExpiryNote(read).c_str());
  } else {
    SBT_ACCESSOR_TRACE_INFO(
        "The certificate file %s holds no cluster certificate: "
        "TLS is not used.",
        certificate_file.c_str());
  }
  *tls = std::move(read);
  return Error();
}

Error ChooseServiceAddress(const std::string& vips, bool use_ipv6,
                           std::string* ip_text) {
  // A new generator per accessor, seeded apart from every other, so that
  // the accessors of many sessions and processes (also those made in one
  // microsecond) spread over the cluster's addresses.
  ACMRandom random(static_cast<int32_t>(NewUniqueId()));
  std::string chosen_vip;
  const Error chosen = ChooseVip(vips, use_ipv6, &random, &chosen_vip);
  if (!chosen.Ok()) return chosen;
  return ResolveVip(chosen_vip, use_ipv6, ip_text);
}

Error MakeStub(const std::string& vip, const TlsMaterial& tls,
               const StorageConnectionOptions& options,
               const StorageOptions& storage_options,
               const std::shared_ptr<thread::EventDriver>& ed,
               StubInterface::Ptr* stub) {
  GRpcStubSettings grpc_settings;
  grpc_settings.calls = options.stub;
  grpc_settings.connect_timeout_msecs =
      storage_options.grpc_connect_timeout_msecs;
  // Client material without a cluster certificate must not fall through to
  // a plain channel.
  const Error combination = CheckTlsMaterialCombination(tls);
  if (!combination.Ok()) return combination;
  // A cluster certificate means TLS whatever the transport setting says.
  if (!tls.cluster_cert.empty()) {
    SBT_ACCESSOR_TRACE_INFO("Using secure grpc.");
    // Only a client key needs the encryptor; a certificate file without one
    // asks for TLS that authenticates the server alone.
    AESEncryptorInterface::PtrConst encryptor;
    if (!tls.self_cert_priv_key_encrypted.empty()) {
      encryptor = AESEncryptorInterface::CreatePtr(
          options.cert_priv_key_encryption_key);
    }
    std::shared_ptr<GRpcStub> grpc_stub;
    const Error made =
        GRpcStub::Create(vip, options.secure_server_port, ed, tls, encryptor,
                         grpc_settings, &grpc_stub);
    if (!made.Ok()) return made;
    *stub = std::move(grpc_stub);
    return Error();
  }
  if (options.use_grpc) {
    SBT_ACCESSOR_TRACE_INFO("Using grpc.");
    // No TLS material: a plain channel.
    std::shared_ptr<GRpcStub> grpc_stub;
    const Error made =
        GRpcStub::Create(vip, options.server_port, ed, TlsMaterial(), nullptr,
                         grpc_settings, &grpc_stub);
    if (!made.Ok()) return made;
    *stub = std::move(grpc_stub);
    return Error();
  }
  SBT_ACCESSOR_TRACE_INFO("Using sunrpc.");
  std::shared_ptr<SunrpcStub> sunrpc_stub;
  const Error made = SunrpcStub::Create(
      vip, options.sunrpc_server_port, options.stub.client_timeout_msecs,
      storage_options.sunrpc_first_call_timeout_msecs, ed, &sunrpc_stub);
  if (!made.Ok()) return made;
  *stub = std::move(sunrpc_stub);
  return Error();
}

bool UsesSunRpc(const TlsMaterial& tls,
                const StorageConnectionOptions& options) {
  return tls.cluster_cert.empty() && !options.use_grpc;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
