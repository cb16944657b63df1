// ControlStub: the asynchronous client of the coordinator's three job calls
// (start, end and keep-alive of an externally triggered backup), used by the
// backup-job connector (quorvel_connector.h).
//
// Route, chosen once when the stub is made, from its settings (values the
// session copied from its flags; the stub reads no flag afterwards):
//  - forwarding disabled: the coordinator's own service
//    talvenor.quorvel.api.GRpcService on `quorvel_server_port`, always in
//    plain text (that port speaks no TLS); TLS material is ignored, and one
//    trace line says so when a cluster certificate was given;
//  - otherwise the storage service's forwarding service
//    QuorvelProxyGRpcService: on `secure_server_port` with TLS when a
//    cluster certificate is given (the server name override and the client
//    certificate as for the storage stub), else on `server_port` in plain
//    text.
// The target is "<host>:<port>" with an IPv6 literal in brackets
// (GRpcTargetHost). Set-up writes the information trace line
// "Connecting to quorvel vip: <vip>, port <port>".
//
// Every reply becomes one library-wide error: a failed gRPC status gives
// GRpcStatusToError with the target ("[<code>]:<message> (server
// <target>)", kRetry for codes 4, 13 and 14, else kTransportError; on a
// TLS channel, a handshake refused for a certificate is kTransportError
// with the refusal's text first, and one refused because the service's
// certificate did not verify waits for the stub's check of that
// certificate, once per stub (ServiceCertificateProbe), and gives
// GRpcServiceCertRefusedError with what it found; on a channel with a
// client certificate, a handshake the service ended once that certificate
// has expired gives GRpcClientCertExpiredError, which names the
// certificate and its date, as the storage stub does); an OK
// status whose result names a coordinator error type other than 0 gives
// FromQuorvelApiToSbtError of that type with the coordinator's error_detail
// as the message; anything else kNoError.
// `done` always gets a result object (empty after a transport failure).
// The stub retries nothing.
//
// Threads: the operations may be called from any thread; every `done` runs
// on a worker of the event driver given at creation. Destruction mutes the
// handlers, waits for those running, then releases the channel (calls in
// flight never call back). The last reference must not be dropped on that
// event driver or on the channel's poller.

#ifndef PLUGINS_SBT_CONTROL_STUB_H_
#define PLUGINS_SBT_CONTROL_STUB_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bridge/ddw_portal/stub/quorvel_proxy_grpc_service_client.talvenor.pb.h"
#include "gflags/gflags.h"
#include "open_util/thread/callback_muter.h"
#include "open_util/thread/event_driver.h"
#include "plugins/base/error.h"
#include "plugins/sbt/grpc_channel_setup.h"
#include "quorvel/api/grpc_service_client.talvenor.pb.h"
#include "util/net/grpclib/client_call_params.h"
#include "util/net/grpclib/grpc_client.h"

DECLARE_bool(sbt_disable_ddw_portal_to_quorvel_forwarder);

namespace talvenor {
namespace plugins {
namespace sbt {

// What a control stub keeps for its whole life. The member defaults are
// the flags' defaults, apart from the key-encryption key.
struct ControlStubSettings {
  // Call the coordinator's own service directly, in plain text
  // (--sbt_disable_ddw_portal_to_quorvel_forwarder).
  bool disable_forwarder = false;
  // The coordinator's own port (--sbt_quorvel_server_port).
  int32_t quorvel_server_port = 21000;
  // The storage service's plain and TLS ports (--sbt_server_port,
  // --sbt_secure_server_port).
  int32_t server_port = 11113;
  int32_t secure_server_port = 11117;
  // The deadline of every call in milliseconds; negative: the generated
  // client's 60000 ms (--sbt_grpc_client_timeout_msecs).
  int32_t client_timeout_msecs = -1;
  // The key the client certificate's private key is encrypted with
  // (--cert_priv_key_encryption_key). Secret: never logged.
  std::string cert_priv_key_encryption_key;
};

// The settings as the process's flags hold them now; call it where no other
// session changes flags (under the session lock).
ControlStubSettings ControlStubSettingsFromFlags();

class ServiceCertificateProbe;

class ControlStub {
 public:
  using Ptr = std::shared_ptr<ControlStub>;
  template <typename Result>
  using Callback = std::function<void(Error, std::shared_ptr<Result>)>;

  using StartArg = quorvel::api::StartExternallyTriggeredBackupArg;
  using StartResult = quorvel::api::StartExternallyTriggeredBackupResult;
  using EndArg = quorvel::api::EndExternallyTriggeredBackupArg;
  using EndResult = quorvel::api::EndExternallyTriggeredBackupResult;
  using KeepAliveArg = quorvel::api::ExternallyTriggeredKeepAliveArg;
  using KeepAliveResult = quorvel::api::ExternallyTriggeredKeepAliveResult;

  // Makes a stub to `ip_address` (an IP address or a host name) whose
  // completions run on `ed`, routed as the top of this file says. On
  // success sets *stub and returns kNoError. On the forwarding routes, TLS
  // material that cannot make a working channel (MakeGRpcChannelSecurity:
  // mismatched pieces, a key that does not decrypt, text that is no PEM)
  // fails at once with kInvalid and leaves *stub unchanged, instead of
  // failing every call at the handshake. A channel whose poller thread or
  // gRPC's start-up descriptors or threads the system refuses fails with
  // kUnknownError and the cause (GRpcClient::Create, StartGrpc), *stub
  // unchanged.
  // A server that cannot be reached shows up later as failed calls. ed and
  // stub must not be null.
  static Error Create(const std::string& ip_address,
                      std::shared_ptr<thread::EventDriver> ed,
                      const TlsMaterial& tls,
                      const ControlStubSettings& settings, Ptr* stub);

  ~ControlStub();

  ControlStub(const ControlStub&) = delete;
  ControlStub& operator=(const ControlStub&) = delete;

  // Each sends `arg` and returns at once; `done` runs exactly once on a
  // worker of the event driver, unless the stub is destroyed first.
  void StartExternallyTriggeredBackup(std::shared_ptr<const StartArg> arg,
                                      Callback<StartResult> done);
  void EndExternallyTriggeredBackup(std::shared_ptr<const EndArg> arg,
                                    Callback<EndResult> done);
  void ExternallyTriggeredKeepAlive(std::shared_ptr<const KeepAliveArg> arg,
                                    Callback<KeepAliveResult> done);

  // The port chosen, the target ("<host>:<port>"), and whether the calls go
  // through the forwarding service.
  int32_t port() const { return port_; }
  const std::string& server() const { return server_; }
  bool forwarding() const { return ddw_portal_grpc_client_ != nullptr; }

  // The channel, for an owner that must release it after the event driver
  // (see ~QuorvelConnector).
  std::shared_ptr<grpc::Channel> channel() const {
    return grpc_client_->get_channel();
  }

 private:
  using ProxyClient = bridge::ddw_portal::stub::QuorvelProxyGRpcServiceClient;
  using CoordinatorClient = quorvel::api::GRpcServiceClient;

  // `client_cert_not_after_secs` is the end of the client certificate's
  // validity, 0 without one.
  ControlStub(const std::string& ip_address, int32_t port,
              std::shared_ptr<thread::EventDriver> ed,
              int32_t client_timeout_msecs, GRpcChannelSecurity security,
              int64_t client_cert_not_after_secs);

  // Null (the generated client's default deadline) when
  // client_timeout_msecs_ is negative, else fresh parameters whose deadline
  // is that many milliseconds from now.
  util::net::grpclib::ClientCallParams::Ptr GetGrpcClientCallParams() const;

  // The generated client's completion handler: maps the status and the
  // result's coordinator error, then calls `done` (after cert_probe_'s
  // finding, for a handshake refused for the service's certificate; a
  // handshake ended for an expired client certificate before that);
  // wrapped by callback_muter_.
  template <typename Result>
  std::function<void(const grpc::Status&, std::shared_ptr<Result>)>
  MakeHandler(Callback<Result> done) const;

  // An operation of one of the generated clients.
  template <typename Client, typename Arg, typename Result>
  using Operation = void (Client::*)(
      std::shared_ptr<const Arg>,
      std::function<void(const grpc::Status&, std::shared_ptr<Result>)>,
      util::net::grpclib::ClientCallParams::Ptr);

  // Sends `arg` through the client of the route: `direct` on the
  // coordinator's own client, `forwarded` on the proxy's.
  template <typename Arg, typename Result>
  void Send(std::shared_ptr<const Arg> arg, Callback<Result> done,
            Operation<CoordinatorClient, Arg, Result> direct,
            Operation<ProxyClient, Arg, Result> forwarded);

  const std::string ip_address_;
  const int32_t port_;
  const std::string server_;
  const int32_t client_timeout_msecs_;
  // What the channel's credentials bring to a handshake.
  const GRpcChannelSecurity security_;
  // The end of the client certificate's validity; 0 without one.
  const int64_t client_cert_not_after_secs_;
  std::shared_ptr<thread::EventDriver> ed_;
  // Asked, once, why the service's certificate did not verify when a
  // handshake is refused for it; null on a plain channel.
  std::unique_ptr<ServiceCertificateProbe> cert_probe_;
  // Exactly one of the two is set.
  std::shared_ptr<CoordinatorClient> quorvel_grpc_client_;
  std::shared_ptr<ProxyClient> ddw_portal_grpc_client_;
  std::shared_ptr<util::net::grpclib::GRpcClient> grpc_client_;
  thread::CallbackMuter callback_muter_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_CONTROL_STUB_H_
