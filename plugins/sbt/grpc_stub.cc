#include "plugins/sbt/grpc_stub.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>

#include "glog/logging.h"
#include "grpc/grpc.h"
#include "open_util/base/monotonic_time.h"
#include "open_util/base/walltime.h"
#include "plugins/sbt/bridge_result_error.h"
#include "plugins/sbt/grpc_channel_setup.h"
#include "plugins/sbt/grpc_status_error.h"
#include "plugins/sbt/port_probe.h"
#include "plugins/sbt/read_reply_decoder.h"
#include "plugins/sbt/service_certificate_probe.h"
#include "plugins/sbt/write_request_encoder.h"
#include "util/net/grpclib/encoded_unary_call.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using util::net::grpclib::ClientCallParams;
using util::net::grpclib::GRpcClient;

// gRPC takes no shorter connection limit.
constexpr int32_t kLeastGRpcConnectTimeoutMsecs = 100;

// The channel arguments every stub starts from: a receive limit that holds
// the largest Read reply the stub's settings ask for.
grpc::ChannelArguments BaseChannelArguments(const GRpcStubSettings& settings) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(
      GRpcReceiveLimitBytes(settings.calls.max_read_size_bytes));
  // A connection of its own: stubs to the same address with the same
  // arguments would otherwise share gRPC's process-wide subchannel, and so
  // one TCP connection, whose transport handles the bytes of every
  // session in turn. A stub number among the arguments keeps the
  // subchannels apart in that pool. (gRPC's per-channel pool,
  // GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, failed connection attempts now and
  // then on a loaded machine, "failed to connect to all addresses".)
  static std::atomic<int> next_stub_number{0};
  args.SetInt("talvenor.stub_number", next_stub_number++);
  // gRPC reads its connection limit from the least pause between
  // connection attempts.
  args.SetInt(
      GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
      std::max(settings.connect_timeout_msecs, kLeastGRpcConnectTimeoutMsecs));
  return args;
}

// The error a finished call to `server` on a channel secured as `security`
// reports: the status first, then the result's own error report.
template <typename Result>
Error CompletionError(const grpc::Status& status, GRpcChannelSecurity security,
                      const std::string& server, const Result* result) {
  if (!status.ok()) return GRpcStatusToError(status, security, server);
  if (result == nullptr) return Error();
  return BridgeResultError(*result);
}

// The refusal of a channel secured as `security` whose port answered the
// probe with `answer`: a port that answers SunRPC is never a gRPC port, and
// one that answers TLS is the wrong one for a plain channel.
PortProtocolRefusal WrongPortRefusal(GRpcChannelSecurity security,
                                     PortProbe::Answer answer) {
  const bool plain = security == GRpcChannelSecurity::kPlain;
  switch (answer) {
    case PortProbe::Answer::kSunRpc:
      return plain ? PortProtocolRefusal::kGRpcPortSpeaksSunRpc
                   : PortProtocolRefusal::kTlsPortSpeaksSunRpc;
    case PortProbe::Answer::kTls:
      return plain ? PortProtocolRefusal::kGRpcPortSpeaksTls
                   : PortProtocolRefusal::kNone;
    case PortProbe::Answer::kHttp2:
    case PortProbe::Answer::kUnknown:
      break;
  }
  return PortProtocolRefusal::kNone;
}

// The full names of the storage service's Write and Read methods.
constexpr char kWriteMethod[] = "/talvenor.bridge.ddw_portal.stub.GRpcService/Write";
constexpr char kReadMethod[] = "/talvenor.bridge.ddw_portal.stub.GRpcService/Read";

// The request a Write sends when it cannot be encoded straight from the
// payload: the caller's own when there is no data, else a copy carrying the
// payload's bytes (one copy, gathered region by region).
StubInterface::ArgPtr<StubInterface::WriteArg> WithData(
    StubInterface::ArgPtr<StubInterface::WriteArg> arg,
    const ZeroCopyBuffer::PtrConst& payload) {
  if (!payload || payload->size() == 0) return arg;
  auto copy = std::make_shared<StubInterface::WriteArg>(*arg);
  std::string* data = copy->mutable_data();
  data->clear();
  data->reserve(payload->size());
  ZeroCopyBuffer::Accessor accessor(payload.get());
  for (ZeroCopyBuffer::Region region = accessor.Peek();
       region.first != nullptr; region = accessor.PeekNext()) {
    data->append(region.first, region.second);
  }
  DCHECK_EQ(static_cast<int64_t>(data->size()), payload->size());
  return copy;
}

}  // namespace

GRpcStub::GRpcStub(const std::string& ip_address, int32_t port,
                   std::shared_ptr<thread::EventDriver> ed,
                   const GRpcStubSettings& settings)
    : GRpcStub(ip_address, port, ed, settings.calls.client_timeout_msecs,
               std::make_shared<GRpcClient>(GRpcTargetHost(ip_address), port,
                                            ed, BaseChannelArguments(settings),
                                            grpc::InsecureChannelCredentials()),
               GRpcChannelSecurity::kPlain, nullptr, 0) {}

GRpcStub::GRpcStub(const std::string& ip_address, int32_t port,
                   std::shared_ptr<thread::EventDriver> ed,
                   int32_t client_timeout_msecs,
                   std::shared_ptr<GRpcClient> grpc_client,
                   GRpcChannelSecurity security,
                   std::unique_ptr<ServiceCertificateProbe> cert_probe,
                   int64_t client_cert_not_after_secs)
    : ip_address_(GRpcTargetHost(ip_address)),
      port_(port),
      server_(GRpcClient::MakeTarget(ip_address_, port_)),
      client_timeout_msecs_(client_timeout_msecs),
      security_(security),
      client_cert_not_after_secs_(client_cert_not_after_secs),
      ed_(std::move(ed)),
      probe_(std::make_unique<PortProbe>(ip_address, port, ed_)),
      cert_probe_(std::move(cert_probe)),
      grpc_client_(std::move(grpc_client)) {
  CHECK(ed_);
  rpc_client_ = std::make_shared<GRpcServiceClient>(grpc_client_);
}

Error GRpcStub::Create(const std::string& ip_address, int32_t port,
                       std::shared_ptr<thread::EventDriver> ed,
                       const TlsMaterial& tls,
                       AESEncryptorInterface::PtrConst encryptor,
                       const GRpcStubSettings& settings,
                       std::shared_ptr<GRpcStub>* stub) {
  CHECK(stub);
  grpc::ChannelArguments args = BaseChannelArguments(settings);
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  Error error = MakeGRpcChannelSecurity(tls, encryptor, &args, &credentials);
  if (!error.Ok()) return error;
  std::shared_ptr<GRpcClient> grpc_client;
  error = GRpcClient::Create(GRpcTargetHost(ip_address), port, ed, args,
                             std::move(credentials), &grpc_client);
  if (!error.Ok()) return error;
  const GRpcChannelSecurity security = GRpcChannelSecurityOf(tls);
  std::unique_ptr<ServiceCertificateProbe> cert_probe;
  if (security != GRpcChannelSecurity::kPlain) {
    cert_probe = std::make_unique<ServiceCertificateProbe>(
        ip_address, port, tls.cluster_cert, tls.server_common_name, ed);
  }
  // MakeGRpcChannelSecurity has read the client certificate.
  const int64_t client_cert_not_after_secs = ClientCertNotAfterSecs(tls);
  // The constructor is private; make_shared cannot reach it.
  stub->reset(new GRpcStub(ip_address, port, std::move(ed),
                           settings.calls.client_timeout_msecs,
                           std::move(grpc_client), security,
                           std::move(cert_probe), client_cert_not_after_secs));
  return Error();
}

GRpcStub::~GRpcStub() {
  callback_muter_.MuteCallbacks();
  callback_muter_.WaitForCompletion(__FILE__, __LINE__);
}

std::string GRpcStub::server() const { return server_; }

int GRpcStub::port_probes_sent() const { return probe_->probes_sent(); }

ClientCallParams::Ptr GRpcStub::GetGrpcClientCallParams(
    const CallOptions& options) const {
  ClientCallParams::Ptr params = GRpcCallParams(client_timeout_msecs_);
  if (options.send_deadline_usecs <= 0) return params;
  if (params == nullptr) {
    params = std::make_shared<ClientCallParams>();
    params->SetDeadlineMsecs(GRpcServiceClient::kDefaultDeadlineMsecs);
  }
  params->SetDeadlineNoLaterThan(options.send_deadline_usecs);
  return params;
}

template <typename Result>
bool GRpcStub::SendDeadlinePassed(
    const CallOptions& options,
    const std::function<void(const grpc::Status&, std::shared_ptr<Result>)>&
        done) const {
  if (options.send_deadline_usecs <= 0 ||
      MonotonicTime::NowUsecs() < options.send_deadline_usecs) {
    return false;
  }
  // gRPC ends a call whose deadline has passed, but may hand it to the
  // connection first.
  ed_->Add([done] {
    done(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                      "The call's send deadline passed before it was sent"),
         nullptr);
  });
  return true;
}

bool GRpcStub::ClientCertExpired(const grpc::Status& status) const {
  return GRpcClientCertExpired(status, client_cert_not_after_secs_,
                               WallTime::NowSecs());
}

template <typename Result, typename ErrorOf>
Error GRpcStub::ReplyErrorOrNoMemory(const grpc::Status& status,
                                     const Result& result,
                                     const ErrorOf& error_of) const {
  // The reply's text (its storage error's, its descriptors) may need memory
  // the system refuses: the call then fails with the cause, and its caller,
  // who waits for the callback, gets it.
  try {
    return error_of(status, result);
  } catch (const std::bad_alloc&) {
    return Error(ErrorProto::kUnknownError,
                 "no memory to read the reply (server " + server_ + ")");
  }
}

template <typename Result, typename ErrorOf>
std::function<void(const grpc::Status&, std::shared_ptr<Result>)>
GRpcStub::MakeProbingHandler(
    std::function<void(Error, std::shared_ptr<Result>)> done,
    ErrorOf error_of) const {
  CHECK(done);
  std::function<void(const grpc::Status&, std::shared_ptr<Result>)> handler =
      [this, done = std::move(done), error_of](const grpc::Status& status,
                                               std::shared_ptr<Result> result) {
        if (!result) result = std::make_shared<Result>();
        // A service refuses an expired client certificate by closing the
        // connection, which reads as a passing fault: only the
        // certificate's date tells, and no re-send cures it.
        if (ClientCertExpired(status)) {
          done(GRpcClientCertExpiredError(status, client_cert_not_after_secs_,
                                          server_),
               std::move(result));
          return;
        }
        // gRPC's text is the same for each fault of the service's
        // certificate: only a look at the certificate tells which.
        if (ExplainServiceCertRefusal(
                cert_probe_.get(), security_, status, server_,
                callback_muter_, [done, result](Error error) {
                  done(std::move(error), result);
                })) {
          return;
        }
        if (!GRpcClosedBeforeConnected(status)) {
          Error error = ReplyErrorOrNoMemory(status, *result, error_of);
          done(std::move(error), std::move(result));
          return;
        }
        // A SunRPC or a TLS server closes gRPC's connection as any other
        // closing service would: only the port's answer to the probe tells
        // them apart, and decides whether the call may be sent again.
        std::function<void(PortProbe::Answer)> answered =
            [this, done, error_of, status, result](PortProbe::Answer answer) {
              const PortProtocolRefusal refusal =
                  WrongPortRefusal(security_, answer);
              Error error =
                  refusal != PortProtocolRefusal::kNone
                      ? GRpcWrongPortError(refusal, status, server_)
                      : ReplyErrorOrNoMemory(status, *result, error_of);
              done(std::move(error), result);
            };
        callback_muter_.Wrap(&answered);
        probe_->Ask(std::move(answered));
      };
  callback_muter_.Wrap(&handler);
  return handler;
}

template <typename Result>
std::function<void(const grpc::Status&, std::shared_ptr<Result>)>
GRpcStub::MakeHandler(Callback<Result> done) const {
  // The stub outlives every handler that runs (they are muted with it), so
  // its settings are read in place rather than copied for each call.
  return MakeProbingHandler(
      std::move(done), [this](const grpc::Status& status,
                              const Result& result) {
        return CompletionError(status, security_, server_, &result);
      });
}

template <typename Arg, typename Result>
void GRpcStub::Start(
    void (GRpcServiceClient::*method)(
        std::shared_ptr<const Arg>,
        std::function<void(const grpc::Status&, std::shared_ptr<Result>)>,
        ClientCallParams::Ptr),
    ArgPtr<Arg> arg, Callback<Result> done, const CallOptions& options) {
  auto handler = MakeHandler(std::move(done));
  if (SendDeadlinePassed(options, handler)) return;
  (rpc_client_.get()->*method)(std::move(arg), std::move(handler),
                               GetGrpcClientCallParams(options));
}

void GRpcStub::DoLookupFileHandle(ArgPtr<LookupFileHandleArg> arg,
                                  LookupFileHandleCallback done,
                                  const CallOptions& options) {
  Start(&GRpcServiceClient::LookupFileHandle, std::move(arg), std::move(done),
        options);
}

void GRpcStub::DoSetFileSize(ArgPtr<SetFileSizeArg> arg,
                             SetFileSizeCallback done,
                             const CallOptions& options) {
  Start(&GRpcServiceClient::SetFileSize, std::move(arg), std::move(done),
        options);
}

void GRpcStub::DoReadDir(ArgPtr<ReadDirArg> arg, ReadDirCallback done,
                         const CallOptions& options) {
  Start(&GRpcServiceClient::ReadDir, std::move(arg), std::move(done), options);
}

void GRpcStub::DoCloneDirectory(ArgPtr<CloneDirectoryArg> arg,
                                CloneDirectoryCallback done,
                                const CallOptions& options) {
  Start(&GRpcServiceClient::CloneDirectory, std::move(arg), std::move(done),
        options);
}

void GRpcStub::DoRename(ArgPtr<RenameArg> arg, RenameCallback done,
                        const CallOptions& options) {
  Start(&GRpcServiceClient::Rename, std::move(arg), std::move(done), options);
}

void GRpcStub::DoGetFileSize(ArgPtr<GetFileSizeArg> arg,
                             GetFileSizeCallback done,
                             const CallOptions& options) {
  Start(&GRpcServiceClient::GetFileSize, std::move(arg), std::move(done),
        options);
}

void GRpcStub::DoRemoveFile(ArgPtr<RemoveFileArg> arg, RemoveFileCallback done,
                            const CallOptions& options) {
  Start(&GRpcServiceClient::RemoveFile, std::move(arg), std::move(done),
        options);
}

void GRpcStub::DoRemoveFileOnce(ArgPtr<RemoveFileArg> arg,
                                RemoveFileCallback done,
                                const CallOptions& options) {
  DoRemoveFile(std::move(arg), std::move(done), options);
}

void GRpcStub::DoCreateFile(ArgPtr<CreateFileOrDirArg> arg,
                            CreateFileOrDirCallback done,
                            const CallOptions& options) {
  Start(&GRpcServiceClient::CreateFile, std::move(arg), std::move(done),
        options);
}

void GRpcStub::DoCreateDirectory(ArgPtr<CreateFileOrDirArg> arg,
                                 CreateFileOrDirCallback done,
                                 const CallOptions& options) {
  Start(&GRpcServiceClient::CreateDirectory, std::move(arg), std::move(done),
        options);
}

void GRpcStub::DoWrite(ArgPtr<WriteArg> arg, ZeroCopyBuffer::PtrConst payload,
                       WriteCallback done, const CallOptions& options) {
  if (payload != nullptr && payload->size() > 0) {
    // The data goes to gRPC as slices of the payload's own buffers, with
    // the same bytes on the wire as the request with the data copied in.
    grpc::ByteBuffer request;
    if (EncodeWriteRequest(*arg, payload, &request)) {
      auto handler = MakeHandler(std::move(done));
      if (SendDeadlinePassed(options, handler)) return;
      util::net::grpclib::StartEncodedUnaryCall<WriteResult>(
          grpc_client_.get(), kWriteMethod, std::move(request),
          std::move(handler), GetGrpcClientCallParams(options),
          GRpcServiceClient::kDefaultDeadlineMsecs);
      return;
    }
  }
  Start(&GRpcServiceClient::Write, WithData(std::move(arg), payload),
        std::move(done), options);
}

void GRpcStub::DoRead(ArgPtr<ReadArg> arg, ReadCallback done,
                      const CallOptions& options) {
  CHECK(done);
  // The request goes out as the generated client would send it; the reply
  // is decoded with its data left in gRPC's receive buffers, which the
  // caller's buffer references.
  grpc::ByteBuffer request;
  bool own_buffer = false;
  const grpc::Status encoded =
      grpc::SerializationTraits<ReadArg>::Serialize(*arg, &request, &own_buffer);
  CHECK(encoded.ok()) << encoded.error_message();
  Callback<ReadReply> with_data = [done = std::move(done)](
                                      Error error,
                                      std::shared_ptr<ReadReply> reply) {
    ZeroCopyBuffer::PtrConst data = reply->data;
    std::shared_ptr<ReadResult> result(reply, &reply->result);
    done(std::move(error), std::move(result), std::move(data));
  };
  auto handler = MakeProbingHandler(
      std::move(with_data),
      [security = security_, server = server_](const grpc::Status& status,
                                               const ReadReply& reply) {
        return CompletionError(status, security, server, &reply.result);
      });
  if (SendDeadlinePassed(options, handler)) return;
  util::net::grpclib::StartEncodedUnaryCall<ReadReply>(
      grpc_client_.get(), kReadMethod, std::move(request), std::move(handler),
      GetGrpcClientCallParams(options),
      GRpcServiceClient::kDefaultDeadlineMsecs);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
