// storage_connection: how a storage accessor reaches the storage service:
// the TLS material of its certificate file, the one address it talks to,
// and the transport built from both and the session's connection options.
// The accessor (remote_bridge_storage.h) calls these while it is created;
// they hold no state. A second transport is one more branch of MakeStub.

#ifndef PLUGINS_SBT_STORAGE_CONNECTION_H_
#define PLUGINS_SBT_STORAGE_CONNECTION_H_

#include <memory>
#include <string>

#include "open_util/thread/event_driver.h"
#include "plugins/base/error.h"
#include "plugins/sbt/grpc_channel_setup.h"
#include "plugins/sbt/storage_connection_options.h"
#include "plugins/sbt/storage_options.h"
#include "plugins/sbt/stub_interface.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// How ReadTlsMaterial's refusals of a certificate file begin.
inline constexpr char kCertificateFileUnreadable[] =
    "cannot read certificate file ";
inline constexpr char kCertificateFileUnparsed[] =
    "Unable to parse sbt certificate file ";

// Reads the TLS material of `certificate_file` into *tls; an empty path is
// no material (*tls untouched). The file is a text-format
// SbtCertificateProto whose first entry is used; an empty server name
// there takes options.default_server_common_name. A file that cannot be
// read: kInvalid "cannot read certificate file <path>: <reason>"; one that
// does not parse or holds no entry: kInvalid "Unable to parse sbt
// certificate file <path>: <cause>" (the cause as ReadSbtCertificateProto
// gives it, for a parse failure "<line>:<column>: <reason>[ in <field>]",
// never the file's text); a client
// certificate or key without the cluster certificate: kInvalid
// (CheckTlsMaterialCombination). Traces
// whether the material selects TLS; the line that says it does ("Enable
// secureGRPC with certificate file <path>") ends with when the cluster and
// client certificates expire (": cluster_cert expires <date>, self_cert
// expires <date>", one for each authority of cluster_cert and for the
// client's own certificate, marked when not valid now, as
// CertificateExpiries gives them). *tls is set only on success.
Error ReadTlsMaterial(const std::string& certificate_file,
                      const StorageConnectionOptions& options,
                      TlsMaterial* tls);

// Chooses one address of `vips` at random (vip_list.h; "|"-separated with
// `use_ipv6`, else ":"-separated) and resolves it once, IPv6 results
// allowed with `use_ipv6`, into *ip_text (IP text without brackets). A list
// of separators only, or a name that does not resolve, is kInvalid; no
// other address is tried. May block in name resolution.
Error ChooseServiceAddress(const std::string& vips, bool use_ipv6,
                           std::string* ip_text);

// Builds the transport to `vip` whose callbacks run on `ed`, first match
// wins: a non-empty tls.cluster_cert gives TLS gRPC on
// options.secure_server_port (even with use_grpc off; bad key or
// certificate material fails with kInvalid); a client certificate or key
// without the cluster certificate fails with kInvalid; options.use_grpc
// gives plain gRPC on options.server_port; otherwise ProtoRPC over SunRPC
// on options.sunrpc_server_port (SunrpcStub; an address it cannot use is
// kInvalid). A gRPC channel whose poller thread or start-up descriptors the
// system refuses fails with kUnknownError and the cause (GRpcStub::Create).
// Either transport's calls time out after
// options.stub.client_timeout_msecs when that is 0 or more; otherwise a
// SunRPC call's first timeout is
// storage_options.sunrpc_first_call_timeout_msecs. A gRPC channel's
// connection limit is storage_options.grpc_connect_timeout_msecs. Sets
// *stub on success only.
Error MakeStub(const std::string& vip, const TlsMaterial& tls,
               const StorageConnectionOptions& options,
               const StorageOptions& storage_options,
               const std::shared_ptr<thread::EventDriver>& ed,
               StubInterface::Ptr* stub);

// Whether MakeStub builds the SunRPC transport for `tls` and `options`,
// whose messages have a size limit that blocks and reads must fit.
bool UsesSunRpc(const TlsMaterial& tls,
                const StorageConnectionOptions& options);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_STORAGE_CONNECTION_H_
