// GRpcStub: the StubInterface over the storage service's gRPC service
// talvenor.bridge.ddw_portal.stub.GRpcService, through the generated
// asynchronous GRpcServiceClient on one GRpcClient (channel, completion
// queue, poller). The channel is plain or TLS, and has a connection of its
// own: stubs to the same address never share one.
//
// Each completion becomes the library's error as StubInterface says:
//  - a failed gRPC status: GRpcStatusToError with the target
//    ("[<code>]:<message> (server <target>)"; kRetry for
//    DEADLINE_EXCEEDED, INTERNAL and UNAVAILABLE, else kTransportError; on
//    a TLS channel, a handshake refused for a certificate is
//    kTransportError with the refusal's text first);
//  - a connection closed before gRPC's opening was through
//    (GRpcClosedBeforeConnected), as a port of another protocol closes it:
//    first the stub's probe of the port answers, once per stub (PortProbe,
//    at most twice kPortProbeTimeoutMsecs after the first such failure); a
//    port that answers SunRPC, or on a plain channel one that answers TLS,
//    gives GRpcWrongPortError (kTransportError "Wrong port: ...", never
//    re-sent), any other answer the error above;
//  - on a TLS channel, a handshake refused because the service's
//    certificate did not verify: first the stub's check of that
//    certificate answers, once per stub (ServiceCertificateProbe, at most
//    kServiceCertificateProbeTimeoutMsecs after the first such failure),
//    and the error is GRpcServiceCertRefusedError with what it found (the
//    certificate expired or not valid yet, with the date, or not signed by
//    cluster_cert);
//  - on a channel with a client certificate, a connection the service
//    ended in its handshake (GRpcHandshakeEndedByService) once that
//    certificate has expired: GRpcClientCertExpiredError, which names the
//    certificate and its date (never re-sent), before any probe;
//  - an OK status whose result reports a storage error: BridgeResultError
//    (FromBridgeToSbtError of the type, kUnknownError for a type number this
//    build does not know; the message is the error's one-line text form);
//  - memory the system refused while that text is made: kUnknownError "no
//    memory to read the reply (server <target>)";
//  - otherwise kNoError.
// Read hands over the reply's data bytes as a buffer that references gRPC's
// receive buffers, without a copy (empty when the call failed or the reply
// carried none); the result holds the reply's other fields, never `data`.
// Write sends the request with the payload's bytes as its `data`:
// encoded straight from the payload's buffers (EncodeWriteRequest, no copy
// of the data), or, when that cannot be done, as a copy of the request
// holding the bytes; the caller's request itself when the payload is null
// or empty.
//
// Deadline: each call gets --sbt_grpc_client_timeout_msecs milliseconds
// from the moment it is made when the flag is 0 or more (0: already
// expired, so the call fails with DEADLINE_EXCEEDED), and the generated
// client's default of 60 s when the flag is negative. A call with a send
// deadline (StubInterface::CallOptions) gets that one when it comes
// first: gRPC neither starts nor retries a call after its deadline. One
// whose send deadline has passed is not started: it fails at once with
// DEADLINE_EXCEEDED.
//
// Receive limit: the channel takes replies up to the gRPC client's default
// (64 MiB) or, when --sbt_max_read_size_bytes (read when the stub is built)
// asks for more, that many data bytes and the message around them.
//
// Target: "<host>:<port>" where an IPv6 literal is put in brackets and an
// IPv4 address or a host name is used as given (GRpcTargetHost).
//
// Destruction mutes every completion handler, waits for those running on
// other threads, then releases the channel: calls still in flight never
// call back. The last reference must not be dropped on the stub's event
// driver or poller thread (the GRpcClient's destruction waits for them).

#ifndef PLUGINS_SBT_GRPC_STUB_H_
#define PLUGINS_SBT_GRPC_STUB_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bridge/ddw_portal/stub/grpc_service_client.talvenor.pb.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/support/channel_arguments.h"
#include "open_util/base/aes_encryptor.h"
#include "open_util/thread/callback_muter.h"
#include "open_util/thread/event_driver.h"
#include "plugins/base/error.h"
#include "plugins/sbt/grpc_channel_setup.h"
#include "plugins/sbt/storage_connection_options.h"
#include "plugins/sbt/stub_interface.h"
#include "util/net/grpclib/client_call_params.h"
#include "util/net/grpclib/grpc_client.h"

namespace talvenor {
namespace plugins {
namespace sbt {

class PortProbe;
class ServiceCertificateProbe;

class GRpcStub : public StubInterface {
 public:
  // A plain (insecure) channel to ip_address (an IP address or a host name)
  // at port; every completion runs on ed; the call deadline and the
  // receive limit come from `settings`, kept for the stub's life. A server
  // that cannot be reached shows up as failed calls. For tests and tools: a
  // thread or descriptors the system refuses are fatal (Create with no TLS
  // material gives the same stub and reports them).
  GRpcStub(const std::string& ip_address, int32_t port,
           std::shared_ptr<thread::EventDriver> ed,
           const GRpcStubSettings& settings);

  // A stub whose channel is secured by `tls`: plain when tls.cluster_cert
  // is empty (the other certificate fields are then ignored); TLS that
  // authenticates the server when only cluster_cert is given; mutual TLS
  // with self_cert and the private key self_cert_priv_key_encrypted, which
  // encryptor decrypts here, before the channel is built. The server's
  // certificate must name tls.server_common_name (the dialled address when
  // that is empty).
  // `settings` as for the plain constructor. On success sets *stub and
  // returns kNoError; on bad material (see MakeGRpcChannelSecurity: a client
  // key or certificate without the cluster certificate, a key without a
  // certificate or the reverse, a key that does not decrypt or decrypts to
  // nothing, text that is no PEM) returns kInvalid and leaves *stub
  // unchanged; when the system refuses the channel's poller thread or the
  // descriptors gRPC takes as it starts (MakeGRpcChannelSecurity), returns
  // kUnknownError with the cause, *stub unchanged. stub must not be null.
  static Error Create(const std::string& ip_address, int32_t port,
                      std::shared_ptr<thread::EventDriver> ed,
                      const TlsMaterial& tls,
                      AESEncryptorInterface::PtrConst encryptor,
                      const GRpcStubSettings& settings,
                      std::shared_ptr<GRpcStub>* stub);

  ~GRpcStub() override;

  // The channel target, "<host>:<port>".
  std::string server() const override;

  // For tests: how many probes of the port were sent (0 or 1).
  int port_probes_sent() const;

 private:
  using GRpcServiceClient = bridge::ddw_portal::stub::GRpcServiceClient;

  void DoLookupFileHandle(ArgPtr<LookupFileHandleArg> arg,
                          LookupFileHandleCallback done,
                          const CallOptions& options) override;
  void DoSetFileSize(ArgPtr<SetFileSizeArg> arg, SetFileSizeCallback done,
                     const CallOptions& options) override;
  void DoReadDir(ArgPtr<ReadDirArg> arg, ReadDirCallback done,
                 const CallOptions& options) override;
  void DoCloneDirectory(ArgPtr<CloneDirectoryArg> arg,
                        CloneDirectoryCallback done,
                        const CallOptions& options) override;
  void DoRename(ArgPtr<RenameArg> arg, RenameCallback done,
                const CallOptions& options) override;
  void DoGetFileSize(ArgPtr<GetFileSizeArg> arg, GetFileSizeCallback done,
                     const CallOptions& options) override;
  void DoRemoveFile(ArgPtr<RemoveFileArg> arg, RemoveFileCallback done,
                    const CallOptions& options) override;
  // gRPC sends a call once: the same as RemoveFile.
  void DoRemoveFileOnce(ArgPtr<RemoveFileArg> arg, RemoveFileCallback done,
                        const CallOptions& options) override;
  void DoCreateFile(ArgPtr<CreateFileOrDirArg> arg,
                    CreateFileOrDirCallback done,
                    const CallOptions& options) override;
  void DoWrite(ArgPtr<WriteArg> arg, ZeroCopyBuffer::PtrConst payload,
               WriteCallback done, const CallOptions& options) override;
  void DoRead(ArgPtr<ReadArg> arg, ReadCallback done,
              const CallOptions& options) override;
  void DoCreateDirectory(ArgPtr<CreateFileOrDirArg> arg,
                         CreateFileOrDirCallback done,
                         const CallOptions& options) override;

  // A stub on `grpc_client`, a channel to ip_address at port; `cert_probe`
  // is null on a plain channel; `client_cert_not_after_secs` is the end of
  // the client certificate's validity, 0 without one.
  GRpcStub(const std::string& ip_address, int32_t port,
           std::shared_ptr<thread::EventDriver> ed,
           int32_t client_timeout_msecs,
           std::shared_ptr<util::net::grpclib::GRpcClient> grpc_client,
           GRpcChannelSecurity security,
           std::unique_ptr<ServiceCertificateProbe> cert_probe,
           int64_t client_cert_not_after_secs);

  // Whether `status` tells of a handshake the service ended after the
  // client certificate expired (now, by the wall clock).
  bool ClientCertExpired(const grpc::Status& status) const;

  // The parameters of one call: null (the generated client's default
  // deadline) when client_timeout_msecs_ is negative, else fresh parameters
  // whose deadline is that many milliseconds from now; either deadline
  // brought forward to the call's send deadline, when it has one.
  util::net::grpclib::ClientCallParams::Ptr GetGrpcClientCallParams(
      const CallOptions& options) const;

  // Whether the call's send deadline has passed; then `done`, a completion
  // handler, gets DEADLINE_EXCEEDED on ed_ and the call is not started.
  template <typename Result>
  bool SendDeadlinePassed(
      const CallOptions& options,
      const std::function<void(const grpc::Status&, std::shared_ptr<Result>)>&
          done) const;

  // error_of(status, result), or kUnknownError "no memory to read the reply
  // (server <server>)" when the system refused it memory.
  template <typename Result, typename ErrorOf>
  Error ReplyErrorOrNoMemory(const grpc::Status& status, const Result& result,
                             const ErrorOf& error_of) const;

  // The completion handler of a call whose caller waits in `done`, wrapped
  // by callback_muter_: it makes sure there is a result object and calls
  // `done` with error_of(status, result) and the result; a status that
  // GRpcClosedBeforeConnected tells waits for probe_'s answer first, and
  // a port of another protocol gives GRpcWrongPortError instead; a
  // handshake refused for the service's certificate waits for cert_probe_'s
  // finding and gives GRpcServiceCertRefusedError; ClientCertExpired
  // gives GRpcClientCertExpiredError before any of these.
  template <typename Result, typename ErrorOf>
  std::function<void(const grpc::Status&, std::shared_ptr<Result>)>
  MakeProbingHandler(std::function<void(Error, std::shared_ptr<Result>)> done,
                     ErrorOf error_of) const;

  // The generated client's completion handler for a call whose caller waits
  // in `done`: maps the status and the result's error, then calls `done`
  // (MakeProbingHandler).
  template <typename Result>
  std::function<void(const grpc::Status&, std::shared_ptr<Result>)>
  MakeHandler(Callback<Result> done) const;

  // Starts a call of the generated client's `method` with `arg`, whose
  // outcome goes to `done`, unless its send deadline has passed.
  template <typename Arg, typename Result>
  void Start(
      void (GRpcServiceClient::*method)(
          std::shared_ptr<const Arg>,
          std::function<void(const grpc::Status&, std::shared_ptr<Result>)>,
          util::net::grpclib::ClientCallParams::Ptr),
      ArgPtr<Arg> arg, Callback<Result> done, const CallOptions& options);

  // Host part of the target: the address, an IPv6 literal in brackets.
  const std::string ip_address_;
  const int32_t port_;
  // The target, "<host>:<port>", which failed connections name.
  const std::string server_;
  // See StubCallSettings::client_timeout_msecs.
  const int32_t client_timeout_msecs_;
  // What the channel's credentials bring to a handshake; tells refused
  // handshakes apart in the completions.
  const GRpcChannelSecurity security_;
  // The end of the client certificate's validity, in seconds since the
  // epoch; 0 without a client certificate.
  const int64_t client_cert_not_after_secs_;
  std::shared_ptr<thread::EventDriver> ed_;
  // Asked, once, what the port speaks when calls fail as a port of another
  // protocol makes them fail.
  const std::unique_ptr<PortProbe> probe_;
  // Asked, once, why the service's certificate did not verify when a
  // handshake is refused for it; null on a plain channel.
  const std::unique_ptr<ServiceCertificateProbe> cert_probe_;
  std::shared_ptr<GRpcServiceClient> rpc_client_;
  std::shared_ptr<util::net::grpclib::GRpcClient> grpc_client_;
  thread::CallbackMuter callback_muter_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_GRPC_STUB_H_
