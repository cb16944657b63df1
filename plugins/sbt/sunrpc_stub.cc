#include "plugins/sbt/sunrpc_stub.h"

#include <new>
#include <utility>

#include "glog/logging.h"
#include "open_util/base/string_util.h"
#include "open_util/net/ip6_address.h"
#include "open_util/net/protorpc.h"
#include "open_util/net/protorpc_transport_sunrpc.h"
#include "open_util/net/sunrpc_client.h"
#include "open_util/net/sunrpc_connection.h"
#include "plugins/sbt/bridge_result_error.h"
#include "plugins/sbt/port_probe.h"
#include "plugins/sbt/port_protocol_refusal.h"
#include "plugins/sbt/error_type_mapping.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

using net::ProtoRpc;
using net::ProtoRpcStatus;

constexpr int32_t kIdleConnectionTimeoutSecs = 60;
// What a storage call carries besides its data, at most: headers and the
// request or result message ...
constexpr int64_t kMessageAllowanceBytes = 64 << 10;
// ... and a deduplicated write's range list, a share of the data.
constexpr int64_t kRangeListShare = 8;

// The error of a call whose ProtoRPC status `status` (named
// `status_text`) is not kNoError, with the response's error detail,
// application error code and other protocol.
Error StatusError(ProtoRpcStatus::Type status, const std::string& status_text,
                  const std::string& detail, int32_t app_error,
                  net::OtherProtocol other) {
  std::string message =
      StringPrintf("[%s]: %s", status_text.c_str(), detail.c_str());
  if (status == ProtoRpcStatus::kTransportError &&
      other != net::OtherProtocol::kNone) {
    // Not kRetry: every re-send would meet the same port, each after the
    // pause, and the host would wait minutes for a failure that hides the
    // setting to fix.
    const PortProtocolRefusal refusal =
        other == net::OtherProtocol::kTls
            ? PortProtocolRefusal::kSunRpcPortSpeaksTls
            : PortProtocolRefusal::kSunRpcPortSpeaksHttp2;
    return Error(ErrorProto::kTransportError,
                 PortProtocolRefusalText(refusal) + "; " + message);
  }
  if (status != ProtoRpcStatus::kAppError) {
    // kTimeout, kTransportError, kServiceError, kMethodError: another
    // attempt may find the server able to answer.
    return Error(ErrorProto::kRetry, message);
  }
  const auto bridge_type = static_cast<bridge::ErrorProto::Type>(app_error);
  message += ", bridge_err: ";
  if (bridge::ErrorProto::Type_IsValid(app_error)) {
    message += bridge::ErrorProto::Type_Name(bridge_type);
  }
  ErrorProto::Type type = FromBridgeToSbtError(bridge_type);
  // The server said the call failed; whatever its code maps to, it is no
  // success.
  if (type == ErrorProto::kNoError) type = ErrorProto::kUnknownError;
  return Error(type, message);
}

// The state of one call, owned by its completion closure.
template <typename Result>
struct Ctx {
  // Held by the ProtoRPC client while the call is in flight and while its
  // completion runs; the context must not hold it, or a call the client
  // drops unrun would keep its controller, and with it the closure that
  // owns this context, alive for ever.
  std::weak_ptr<ProtoRpc> protorpc;
  // Kept alive until completion: the client refers to both.
  std::shared_ptr<const google::protobuf::Message> arg;
  std::shared_ptr<Result> result = std::make_shared<Result>();
  // The caller's callback, handed the reply's result payload too (Read
  // passes it on; the other operations drop it).
  std::function<void(Error, std::shared_ptr<Result>, ZeroCopyBuffer::PtrConst)>
      done_cb;
  // "<address>:<port>", named by a reply without a result as by every
  // other failure of the call.
  std::string server;
  // Hands a failure of the call's connection to `deliver`, once the port's
  // protocol is known when that is in question (SunrpcStub::Settle).
  std::function<void(Error, std::function<void(Error)>)> settle;

  void Done() {
    const ProtoRpc::Ptr rpc = protorpc.lock();
    CHECK(rpc) << "completion without its controller";
    const ProtoRpc::Response& response = rpc->response();
    // Memory the system refused while the reply is read (its text, the
    // result's descriptors) fails the call with the cause: the caller waits
    // for its callback, which runs once, outside the catch.
    Error error;
    try {
      error = ReplyError(response);
    } catch (const std::bad_alloc&) {
      error = Error(ErrorProto::kUnknownError,
                    "no memory to read the reply (server " + server + ")");
    }
    if (response.Status() == ProtoRpcStatus::kTransportError &&
        response.other_protocol() == net::OtherProtocol::kNone) {
      // The connection failed (or the reply did not do): the port it was
      // made to may speak another protocol.
      settle(std::move(error),
             [result = std::move(result), done = std::move(done_cb)](
                 Error settled) { done(std::move(settled), result, nullptr); });
      return;
    }
    done_cb(std::move(error), std::move(result), response.result_payload());
  }

  // The call's outcome as the reply tells it.
  Error ReplyError(const ProtoRpc::Response& response) {
    Error error;
    if (response.Status() != ProtoRpcStatus::kNoError) {
      error = StatusError(
          response.Status(), response.StatusText(),
          response.HasErrorDetail() ? response.ErrorDetail() : std::string(),
          response.AppError(), response.other_protocol());
      // A storage error the service answered with as the call's status is
      // handed over as the result's own, as gRPC carries it: the caller
      // tells by it a call the service refused from one that got no
      // answer.
      const int32_t app_error = response.AppError();
      if (response.Status() == ProtoRpcStatus::kAppError &&
          bridge::ErrorProto::Type_IsValid(app_error)) {
        bridge::ErrorProto* refused = result->mutable_error();
        refused->set_type(static_cast<bridge::ErrorProto::Type>(app_error));
        if (response.HasErrorDetail()) {
          refused->set_error_detail(response.ErrorDetail());
        }
      }
    } else if (!response.response_header().has_result_proto_size()) {
      // gRPC always delivers a message; an absent one here would read as
      // an empty, successful result.
      error =
          Error(ErrorProto::kRetry,
                "[kNoError]: Response carries no result protobuf. (server " +
                    server + ")");
    } else {
      error = BridgeResultError(*result);
    }
    return error;
  }
};

// A one-shot closure that owns what it runs: deleted unrun, it frees the
// call's context with it.
class OwningClosure : public google::protobuf::Closure {
 public:
  explicit OwningClosure(std::function<void()> run) : run_(std::move(run)) {}
  void Run() override {
    run_();
    delete this;
  }

 private:
  std::function<void()> run_;
};

// `done` as a callback that is also handed the result payload, which it
// drops.
template <typename Result>
std::function<void(Error, std::shared_ptr<Result>, ZeroCopyBuffer::PtrConst)>
DropPayload(StubInterface::Callback<Result> done) {
  CHECK(done);
  return [done = std::move(done)](Error error, std::shared_ptr<Result> result,
                                  ZeroCopyBuffer::PtrConst) {
    done(std::move(error), std::move(result));
  };
}

}  // namespace

Error CheckSunrpcDataFits(const char* flag, int64_t data_bytes) {
  const int64_t limit = FLAGS_sunrpc_max_message_size;
  const int64_t needed =
      data_bytes + kMessageAllowanceBytes + data_bytes / kRangeListShare;
  if (needed <= limit) return Error();
  return Error(ErrorProto::kInvalid,
               StringPrintf("%s %ld does not fit the SunRPC transport's "
                            "messages: with headers and range list a call "
                            "takes %ld bytes, above sunrpc_max_message_size "
                            "%ld; lower %s or raise sunrpc_max_message_size",
                            flag, static_cast<long>(data_bytes),
                            static_cast<long>(needed),
                            static_cast<long>(limit), flag));
}

SunrpcStub::SunrpcStub(const std::string& ip_address, int32_t port,
                       int32_t call_timeout_msecs, int32_t first_timeout_msecs,
                       std::shared_ptr<thread::EventDriver> ed)
    : ip_address_(ip_address),
      port_(port),
      call_timeout_msecs_(call_timeout_msecs),
      first_timeout_msecs_(first_timeout_msecs),
      ed_(std::move(ed)),
      probe_(std::make_unique<PortProbe>(ip_address, port, ed_)) {
  CHECK(ed_);
  net::SunRpcClient::Params params;
  params.termination_notify_inline = false;
  params.idle_connection_timeout_secs = kIdleConnectionTimeoutSecs;
  params.ignore_connection_errors = false;
  params.server_sockaddr_flowinfo = 0;
  params.server_sockaddr_scope_id = 0;
  // A TLS server closes on the calls' bytes without a word, as a service
  // that turns clients away may: only the port's answer to the probe tells
  // them apart. The calls that close ended wait for that answer (Settle);
  // once it is TLS every later call fails at once, unsent. Called inside
  // the connection's end, before the calls it ends complete, so that they
  // find the question asked.
  std::function<void()> closed_unanswered = [this] {
    closed_unanswered_.store(true);
    std::function<void()> ask = [this] {
      std::function<void(PortProbe::Answer)> answered =
          [this](PortProbe::Answer answer) {
            if (answer == PortProbe::Answer::kTls) {
              sunrpc_client_->FailCallsForTlsPeer();
            }
          };
      callback_muter_.Wrap(&answered);
      probe_->Ask(std::move(answered));
    };
    callback_muter_.Wrap(&ask);
    ed_->Add(std::move(ask));
  };
  callback_muter_.Wrap(&closed_unanswered);
  params.closed_unanswered_notifier = std::move(closed_unanswered);
  net::Ip6Address address;
  CHECK(address.Reset(ip_address_));
  sunrpc_client_ = std::make_shared<net::SunRpcClient>(
      ed_, address, static_cast<uint16_t>(port_), params);
  auto transport = std::make_shared<net::ClientProtoRpcTransportSunRpc>(
      sunrpc_client_, kStorageSunRpcProgram, kStorageSunRpcVersion);
  server_ = transport->ServerDescription();
  protorpc_client_ =
      std::make_shared<net::ProtoRpcClient>(std::move(transport), -1, -1);
  service_ = std::make_shared<RpcService_Stub>(protorpc_client_.get());
}

Error SunrpcStub::Create(const std::string& ip_address, int32_t port,
                         int32_t call_timeout_msecs,
                         int32_t first_timeout_msecs,
                         std::shared_ptr<thread::EventDriver> ed,
                         std::shared_ptr<SunrpcStub>* stub) {
  CHECK(stub);
  net::Ip6Address address;
  if (!address.Reset(ip_address)) {
    return Error(ErrorProto::kInvalid,
                 "Not an IP address for the SunRPC connection: " + ip_address);
  }
  if (port < 1 || port > 65535) {
    return Error(ErrorProto::kInvalid,
                 StringPrintf("SunRPC port %d is outside 1 to 65535.", port));
  }
  // The constructor is private; make_shared cannot reach it.
  stub->reset(new SunrpcStub(ip_address, port, call_timeout_msecs,
                             first_timeout_msecs, std::move(ed)));
  return Error();
}

std::string SunrpcStub::server() const { return server_; }

void SunrpcStub::Settle(Error error, std::function<void(Error)> deliver) {
  if (!closed_unanswered_.load()) {
    deliver(std::move(error));
    return;
  }
  // A connection that ended without a word may be a TLS port's: the call
  // fails with the refusal that names the setting to fix when the probe
  // finds TLS, and as it failed otherwise.
  std::function<void(PortProbe::Answer)> answered =
      [this, error = std::move(error),
       deliver = std::move(deliver)](PortProbe::Answer answer) {
        if (answer != PortProbe::Answer::kTls) {
          deliver(error);
          return;
        }
        deliver(StatusError(ProtoRpcStatus::kTransportError, "kTransportError",
                            std::string(net::kPeerSpeaksTlsDetail) +
                                " (server " + server_ + ")",
                            0, net::OtherProtocol::kTls));
      };
  callback_muter_.Wrap(&answered);
  probe_->Ask(std::move(answered));
}

SunrpcStub::~SunrpcStub() {
  callback_muter_.MuteCallbacks();
  callback_muter_.WaitForCompletion(__FILE__, __LINE__);
}

template <typename Arg, typename Result>
void SunrpcStub::Send(ServiceMethod<Arg, Result> method, ArgPtr<Arg> arg,
                      ZeroCopyBuffer::PtrConst payload,
                      PayloadCallback<Result> done,
                      const CallOptions& options) {
  CHECK(arg);
  CHECK(done);
  if (call_timeout_msecs_ == 0) {
    // A deadline that has already passed: the call is never sent (a
    // ProtoRPC timeout of 0 would mean no deadline at all). The text ends
    // without a full stop: the re-send trace line follows it with its own
    // (". Retry :<n>").
    std::function<void()> expired = [this, done = std::move(done)] {
      done(Error(ErrorProto::kRetry,
                 "[kTimeout]: The call's deadline of 0 ms passed before it "
                 "was sent (server " +
                     server_ + ")"),
           std::make_shared<Result>(), nullptr);
    };
    callback_muter_.Wrap(&expired);
    ed_->Add(std::move(expired));
    return;
  }
  const ProtoRpc::Ptr rpc = ProtoRpc::CreatePtr(false);
  ProtoRpc::Request* const request = rpc->mutable_request();
  // One send of one timeout: the call deadline, or without one the first
  // timeout of the service options' schedule.
  if (call_timeout_msecs_ > 0) {
    request->SetTimeoutMsecs(call_timeout_msecs_);
  } else if (first_timeout_msecs_ >= 0) {
    request->SetTimeoutMsecs(first_timeout_msecs_);
  }
  // Neither the ProtoRPC layer after a timeout nor the SunRPC layer over a
  // new connection sends it again: every re-send is the caller's
  // (RetryingStub), under its count, pause and deadline, and stops when
  // the caller gives the call up.
  request->set_at_most_once(true);
  request->set_send_deadline_usecs(options.send_deadline_usecs);
  if (payload) request->set_arg_payload(std::move(payload));

  auto ctx = std::make_shared<Ctx<Result>>();
  ctx->protorpc = rpc;
  ctx->arg = arg;
  ctx->done_cb = std::move(done);
  ctx->server = server_;
  ctx->settle = [this](Error error, std::function<void(Error)> deliver) {
    Settle(std::move(error), std::move(deliver));
  };
  Result* const result = ctx->result.get();

  std::function<void()> complete = [ctx] { ctx->Done(); };
  callback_muter_.Wrap(&complete);
  (service_.get()->*method)(rpc.get(), arg.get(), result,
                            new OwningClosure(std::move(complete)));
}

void SunrpcStub::DoLookupFileHandle(ArgPtr<LookupFileHandleArg> arg,
                                    LookupFileHandleCallback done,
                                    const CallOptions& options) {
  Send(&RpcService_Stub::LookupFileHandle, std::move(arg), nullptr,
       DropPayload(std::move(done)), options);
}

void SunrpcStub::DoSetFileSize(ArgPtr<SetFileSizeArg> arg,
                               SetFileSizeCallback done,
                               const CallOptions& options) {
  Send(&RpcService_Stub::SetFileSize, std::move(arg), nullptr,
       DropPayload(std::move(done)), options);
}

void SunrpcStub::DoReadDir(ArgPtr<ReadDirArg> arg, ReadDirCallback done,
                           const CallOptions& options) {
  Send(&RpcService_Stub::ReadDir, std::move(arg), nullptr,
       DropPayload(std::move(done)), options);
}

void SunrpcStub::DoCloneDirectory(ArgPtr<CloneDirectoryArg> arg,
                                  CloneDirectoryCallback done,
                                  const CallOptions& options) {
  Send(&RpcService_Stub::CloneDirectory, std::move(arg), nullptr,
       DropPayload(std::move(done)), options);
}

void SunrpcStub::DoRename(ArgPtr<RenameArg> arg, RenameCallback done,
                          const CallOptions& options) {
  Send(&RpcService_Stub::Rename, std::move(arg), nullptr,
       DropPayload(std::move(done)), options);
}

void SunrpcStub::DoGetFileSize(ArgPtr<GetFileSizeArg> arg,
                               GetFileSizeCallback done,
                               const CallOptions& options) {
  Send(&RpcService_Stub::GetFileSize, std::move(arg), nullptr,
       DropPayload(std::move(done)), options);
}

void SunrpcStub::DoRemoveFile(ArgPtr<RemoveFileArg> arg,
                              RemoveFileCallback done,
                              const CallOptions& options) {
  Send(&RpcService_Stub::RemoveFile, std::move(arg), nullptr,
       DropPayload(std::move(done)), options);
}

void SunrpcStub::DoRemoveFileOnce(ArgPtr<RemoveFileArg> arg,
                                  RemoveFileCallback done,
                                  const CallOptions& options) {
  // Every call reaches the service at most once per send (see Send).
  Send(&RpcService_Stub::RemoveFile, std::move(arg), nullptr,
       DropPayload(std::move(done)), options);
}

void SunrpcStub::DoCreateFile(ArgPtr<CreateFileOrDirArg> arg,
                              CreateFileOrDirCallback done,
                              const CallOptions& options) {
  Send(&RpcService_Stub::CreateFile, std::move(arg), nullptr,
       DropPayload(std::move(done)), options);
}

void SunrpcStub::DoCreateDirectory(ArgPtr<CreateFileOrDirArg> arg,
                                   CreateFileOrDirCallback done,
                                   const CallOptions& options) {
  Send(&RpcService_Stub::CreateDirectory, std::move(arg), nullptr,
       DropPayload(std::move(done)), options);
}

void SunrpcStub::DoWrite(ArgPtr<WriteArg> arg, ZeroCopyBuffer::PtrConst payload,
                         WriteCallback done, const CallOptions& options) {
  // The payload goes after the request as it is, shared; an empty one is
  // still sent (its size 0 tells the server the write carries no bytes).
  Send(&RpcService_Stub::Write, std::move(arg), std::move(payload),
       DropPayload(std::move(done)), options);
}

void SunrpcStub::DoRead(ArgPtr<ReadArg> arg, ReadCallback done,
                        const CallOptions& options) {
  CHECK(done);
  Send<ReadArg, ReadResult>(&RpcService_Stub::Read, std::move(arg), nullptr,
                            std::move(done), options);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
