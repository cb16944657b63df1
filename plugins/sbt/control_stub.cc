/*
 * Sets up and runs the asynchronous client of the coordinator's backup-job calls.
 * ControlStubSettingsFromFlags copies the flags once; Create uses that copy to pick a port and
 * credentials, opens one GRpcClient, and wraps it in exactly one of the two generated clients.
 * Each public operation goes through Send, which builds a completion handler with MakeHandler and
 * invokes the operation's member pointer on whichever client is set. The handler turns the reply
 * into one Error: first an expired client certificate, then a refusal of the service's certificate
 * explained by the probe, else CompletionError. The destructor mutes those handlers and waits for
 * any still running, so no handler touches a stub being torn down.
 */
#include "plugins/sbt/control_stub.h"

#include <utility>

#include "bridge/snap_fs/utils/utils.h"
#include "glog/logging.h"
#include "open_util/base/aes_encryptor.h"
#include "open_util/base/walltime.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/grpc_status_error.h"
#include "plugins/sbt/sbt_trace_log.h"
#include "plugins/sbt/service_certificate_probe.h"
#include "plugins/sbt/storage_connection_options.h"
#include "plugins/sbt/error_type_mapping.h"
#include "util/net/grpclib/grpc_process.h"

// With the default false, calls go through the storage service's forwarding service; true sends
// them straight to the coordinator's own port.
DEFINE_bool(sbt_disable_ddw_portal_to_quorvel_forwarder, false,
            "If true, then won't use ddw_portal to forward the"
            "Quorvel requests.");

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using util::net::grpclib::ClientCallParams;
using util::net::grpclib::GRpcClient;

// The error a finished call to `server` on a channel secured as `security`
// reports: the status first, then the coordinator's error inside the
// result (a missing base, error or type reads as 0, success).
template <typename Result>
Error CompletionError(const grpc::Status& status, GRpcChannelSecurity security,
                      const std::string& server, const Result& result) {
  if (!status.ok()) return GRpcStatusToError(status, security, server);
  const quorvel::api::ErrorProto& error = result.base().error();
  // The int is cast back to the coordinator's enum type before FromQuorvelApiToSbtError maps it,
  // and error_detail becomes the message.
  const int type = error.error_type().type();
  if (type == 0) return Error();
  return Error(FromQuorvelApiToSbtError(
                   static_cast<quorvel::api::QuorvelErrorTypeProto_Type>(type)),
               error.error_detail());
}

}  // namespace

// A snapshot: the stub keeps these values for its whole life, so later flag changes reach only
// stubs made afterwards.
ControlStubSettings ControlStubSettingsFromFlags() {
  const StorageConnectionOptions connection =
      StorageConnectionOptionsFromFlags();
  ControlStubSettings settings;
  settings.disable_forwarder = FLAGS_sbt_disable_ddw_portal_to_quorvel_forwarder;
  settings.quorvel_server_port = FLAGS_sbt_quorvel_server_port;
  settings.server_port = connection.server_port;
  settings.secure_server_port = connection.secure_server_port;
  settings.client_timeout_msecs = connection.stub.client_timeout_msecs;
  settings.cert_priv_key_encryption_key =
      connection.cert_priv_key_encryption_key;
  return settings;
}

ControlStub::ControlStub(const std::string& ip_address, int32_t port,
                         std::shared_ptr<thread::EventDriver> ed,
                         int32_t client_timeout_msecs,
                         GRpcChannelSecurity security,
                         int64_t client_cert_not_after_secs)
    : ip_address_(ip_address),
      port_(port),
      server_(GRpcClient::MakeTarget(GRpcTargetHost(ip_address), port)),
      client_timeout_msecs_(client_timeout_msecs),
      security_(security),
      client_cert_not_after_secs_(client_cert_not_after_secs),
      ed_(std::move(ed)) {}

Error ControlStub::Create(const std::string& ip_address,
                          std::shared_ptr<thread::EventDriver> ed,
                          const TlsMaterial& tls,
                          const ControlStubSettings& settings, Ptr* stub) {
  CHECK(ed);
  CHECK(stub);
  grpc::ChannelArguments args;
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  int32_t port = 0;
  GRpcChannelSecurity security = GRpcChannelSecurity::kPlain;
  int64_t client_cert_not_after_secs = 0;
  std::unique_ptr<ServiceCertificateProbe> cert_probe;
  // The route is fixed here and never changes for this stub; the port, credentials and generated
  // client chosen below all follow from this one test.
  if (settings.disable_forwarder) {
    // The coordinator's own port speaks no TLS: the material is not used.
    port = settings.quorvel_server_port;
    // Before the credentials, which would start gRPC otherwise.
    const Error started = util::net::grpclib::StartGrpc();
    // Returns before any member is made, so *stub is left as the caller passed it.
    if (!started.Ok()) return started;
    credentials = grpc::InsecureChannelCredentials();
    if (!tls.cluster_cert.empty()) {
      SBT_TRACE_INFO(
          "Forwarding through the storage service is disabled: the "
          "coordinator is reached in plain text on port %d, the cluster "
          "certificate is not used.",
          port);
    }
  } else {
    // With the defaults, an empty cluster certificate gives plain-text port 11113, and a given one
    // gives TLS port 11117.
    port = tls.cluster_cert.empty() ? settings.server_port
                                    : settings.secure_server_port;
    // Only a client key needs the encryptor.
    AESEncryptorInterface::PtrConst encryptor;
    // Without an encrypted private key the encryptor stays null, and the key-encryption key is
    // never used.
    if (!tls.self_cert_priv_key_encrypted.empty()) {
      encryptor = AESEncryptorInterface::CreatePtr(
          settings.cert_priv_key_encryption_key);
    }
    const Error error =
        MakeGRpcChannelSecurity(tls, encryptor, &args, &credentials);
    if (!error.Ok()) return error;
    security = GRpcChannelSecurityOf(tls);
    // Kept for the handler, which compares this date with the wall clock each time a call fails.
    client_cert_not_after_secs = ClientCertNotAfterSecs(tls);
    // A plain channel has no service certificate to inspect, so cert_probe_ stays null there.
    if (security != GRpcChannelSecurity::kPlain) {
      cert_probe = std::make_unique<ServiceCertificateProbe>(
          ip_address, port, tls.cluster_cert, tls.server_common_name, ed);
    }
  }
  SBT_TRACE_INFO("Connecting to quorvel vip: %s, port %d", ip_address.c_str(),
                 port);
  std::shared_ptr<GRpcClient> grpc_client;
  const Error error =
      GRpcClient::Create(GRpcTargetHost(ip_address), port, ed, args,
                         std::move(credentials), &grpc_client);
  if (!error.Ok()) return error;
  // The constructor is private; make_shared cannot reach it.
  Ptr made(new ControlStub(ip_address, port, std::move(ed),
                           settings.client_timeout_msecs, security,
                           client_cert_not_after_secs));
  // Set after construction because the constructor takes only plain values; nothing can call back
  // before *stub is returned.
  made->cert_probe_ = std::move(cert_probe);
  made->grpc_client_ = std::move(grpc_client);
  // Exactly one of the two generated clients is set, and both share grpc_client_; Send picks the
  // route and forwarding() reports it by testing which one is non-null.
  if (settings.disable_forwarder) {
    made->quorvel_grpc_client_ =
        std::make_shared<CoordinatorClient>(made->grpc_client_);
  } else {
    made->ddw_portal_grpc_client_ =
        std::make_shared<ProxyClient>(made->grpc_client_);
  }
  *stub = std::move(made);
  return Error();
}

// Muting first stops further handlers from starting; waiting then lets running ones finish before
// the members they read, cert_probe_ included, are destroyed.
ControlStub::~ControlStub() {
  callback_muter_.MuteCallbacks();
  callback_muter_.WaitForCompletion(__FILE__, __LINE__);
}

ClientCallParams::Ptr ControlStub::GetGrpcClientCallParams() const {
  // Built on each send, so every call's deadline counts from its own start rather than from the
  // stub's creation.
  return GRpcCallParams(client_timeout_msecs_);
}

template <typename Result>
std::function<void(const grpc::Status&, std::shared_ptr<Result>)>
ControlStub::MakeHandler(Callback<Result> done) const {
  CHECK(done);
  // The stub outlives every handler that runs (they are muted with it): its
  // settings are read in place.
  std::function<void(const grpc::Status&, std::shared_ptr<Result>)> handler =
      [this, done = std::move(done)](const grpc::Status& status,
                                     std::shared_ptr<Result> result) {
        // After a transport failure the generated client may hand over no result; an empty one
        // lets CompletionError read it and gives done an object in every case.
        if (!result) result = std::make_shared<Result>();
        // A service refuses an expired client certificate by closing the
        // connection, which reads as a passing fault: only the
        // certificate's date tells, and no re-send cures it.
        if (GRpcClientCertExpired(status, client_cert_not_after_secs_,
                                  WallTime::NowSecs())) {
          // Returns before the probe is asked, so an expired client certificate never waits for
          // the service certificate's check.
          done(GRpcClientCertExpiredError(status, client_cert_not_after_secs_,
                                          server_),
               std::move(result));
          return;
        }
        // gRPC's text is the same for each fault of the service's
        // certificate: only a look at the certificate tells which.
        if (ExplainServiceCertRefusal(cert_probe_.get(), security_, status,
                                      server_, callback_muter_,
                                      [done, result](Error error) {
                                        // Copies of done and result are captured because the probe
                                        // may answer later, after this handler has returned.
                                        done(std::move(error), result);
                                      })) {
          // The probe has taken over the reply and will call done itself; calling it here too
          // would run it twice.
          return;
        }
        Error error = CompletionError(status, security_, server_, *result);
        done(std::move(error), std::move(result));
      };
  // Wrapping after the handler is built registers it with the muter, so the destructor can both
  // stop it from starting and wait for it while it runs.
  callback_muter_.Wrap(&handler);
  return handler;
}

template <typename Arg, typename Result>
void ControlStub::Send(std::shared_ptr<const Arg> arg, Callback<Result> done,
                       Operation<CoordinatorClient, Arg, Result> direct,
                       Operation<ProxyClient, Arg, Result> forwarded) {
  // The handler is made before the route is chosen, so both routes report errors in exactly the
  // same way.
  auto handler = MakeHandler(std::move(done));
  // Only the direct route sets quorvel_grpc_client_; otherwise the forwarding client is the one
  // set, so the other branch always has a client.
  if (quorvel_grpc_client_) {
    (quorvel_grpc_client_.get()->*direct)(std::move(arg), std::move(handler),
                                          GetGrpcClientCallParams());
  } else {
    (ddw_portal_grpc_client_.get()->*forwarded)(
        std::move(arg), std::move(handler), GetGrpcClientCallParams());
  }
}

// Each operation passes the same-named method of both generated clients; Send uses only the one
// that matches the route chosen at creation.
void ControlStub::StartExternallyTriggeredBackup(
    std::shared_ptr<const StartArg> arg, Callback<StartResult> done) {
  Send(std::move(arg), std::move(done),
       &CoordinatorClient::StartExternallyTriggeredBackup,
       &ProxyClient::StartExternallyTriggeredBackup);
}

void ControlStub::EndExternallyTriggeredBackup(std::shared_ptr<const EndArg> arg,
                                               Callback<EndResult> done) {
  Send(std::move(arg), std::move(done),
       &CoordinatorClient::EndExternallyTriggeredBackup,
       &ProxyClient::EndExternallyTriggeredBackup);
}

void ControlStub::ExternallyTriggeredKeepAlive(
    std::shared_ptr<const KeepAliveArg> arg, Callback<KeepAliveResult> done) {
  Send(std::move(arg), std::move(done),
       &CoordinatorClient::ExternallyTriggeredKeepAlive,
       &ProxyClient::ExternallyTriggeredKeepAlive);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
