#include "plugins/sbt/grpc_stub.h"

#include <atomic>
#include <utility>

#include "glog/logging.h"
#include "plugins/sbt/bridge_result_error.h"
#include "plugins/sbt/grpc_channel_setup.h"
#include "plugins/sbt/grpc_status_error.h"
#include "plugins/sbt/read_reply_decoder.h"
#include "plugins/sbt/write_request_encoder.h"
#include "util/net/grpclib/encoded_unary_call.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using util::net::grpclib::ClientCallParams;
using util::net::grpclib::GRpcClient;

// The channel arguments every stub starts from: a receive limit that holds
// the largest Read reply the stub's settings ask for.
grpc::ChannelArguments BaseChannelArguments(const GRpcStubSettings& settings) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(
      GRpcReceiveLimitBytes(settings.max_read_size_bytes));
  // A connection of its own: stubs to the same address with the same
  // arguments would otherwise share gRPC's process-wide subchannel, and so
  // one TCP connection, whose transport handles the bytes of every
  // session in turn. A stub number among the arguments keeps the
  // subchannels apart in that pool. (gRPC's per-channel pool,
  // GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, failed connection attempts now and
  // then on a loaded machine, "failed to connect to all addresses".)
  static std::atomic<int> next_stub_number{0};
  args.SetInt("talvenor.stub_number", next_stub_number++);
  return args;
}

// The error a finished call on a channel secured as `security` reports:
// the status first, then the result's own error report.
template <typename Result>
Error CompletionError(const grpc::Status& status, GRpcChannelSecurity security,
                      const Result* result) {
  if (!status.ok()) return GRpcStatusToError(status, security);
  if (result == nullptr) return Error();
  return BridgeResultError(*result);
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
    : GRpcStub(ip_address, port, std::move(ed), settings.client_timeout_msecs,
               BaseChannelArguments(settings),
               grpc::InsecureChannelCredentials(),
               GRpcChannelSecurity::kPlain) {}

GRpcStub::GRpcStub(const std::string& ip_address, int32_t port,
                   std::shared_ptr<thread::EventDriver> ed,
                   int32_t client_timeout_msecs,
                   const grpc::ChannelArguments& args,
                   std::shared_ptr<grpc::ChannelCredentials> credentials,
                   GRpcChannelSecurity security)
    : ip_address_(GRpcTargetHost(ip_address)),
      port_(port),
      client_timeout_msecs_(client_timeout_msecs),
      security_(security),
      ed_(std::move(ed)) {
  CHECK(ed_);
  grpc_client_ = std::make_shared<GRpcClient>(ip_address_, port_, ed_, args,
                                              std::move(credentials));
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
  // The constructor is private; make_shared cannot reach it.
  stub->reset(new GRpcStub(ip_address, port, std::move(ed),
                           settings.client_timeout_msecs, args,
                           std::move(credentials), GRpcChannelSecurityOf(tls)));
  return Error();
}

GRpcStub::~GRpcStub() {
  callback_muter_.MuteCallbacks();
  callback_muter_.WaitForCompletion(__FILE__, __LINE__);
}

std::string GRpcStub::target() const {
  return GRpcClient::MakeTarget(ip_address_, port_);
}

ClientCallParams::Ptr GRpcStub::GetGrpcClientCallParams() const {
  return GRpcCallParams(client_timeout_msecs_);
}

template <typename Result>
std::function<void(const grpc::Status&, std::shared_ptr<Result>)>
GRpcStub::MakeHandler(Callback<Result> done) const {
  return MakeGRpcCompletionHandler(
      callback_muter_, std::move(done),
      [security = security_](const grpc::Status& status,
                             const Result& result) {
        return CompletionError(status, security, &result);
      });
}

void GRpcStub::LookupFileHandle(ArgPtr<LookupFileHandleArg> arg,
                                LookupFileHandleCallback done) {
  rpc_client_->LookupFileHandle(std::move(arg), MakeHandler(std::move(done)),
                                GetGrpcClientCallParams());
}

void GRpcStub::SetFileSize(ArgPtr<SetFileSizeArg> arg,
                           SetFileSizeCallback done) {
  rpc_client_->SetFileSize(std::move(arg), MakeHandler(std::move(done)),
                           GetGrpcClientCallParams());
}

void GRpcStub::ReadDir(ArgPtr<ReadDirArg> arg, ReadDirCallback done) {
  rpc_client_->ReadDir(std::move(arg), MakeHandler(std::move(done)),
                       GetGrpcClientCallParams());
}

void GRpcStub::CloneDirectory(ArgPtr<CloneDirectoryArg> arg,
                              CloneDirectoryCallback done) {
  rpc_client_->CloneDirectory(std::move(arg), MakeHandler(std::move(done)),
                              GetGrpcClientCallParams());
}

void GRpcStub::Rename(ArgPtr<RenameArg> arg, RenameCallback done) {
  rpc_client_->Rename(std::move(arg), MakeHandler(std::move(done)),
                      GetGrpcClientCallParams());
}

void GRpcStub::GetFileSize(ArgPtr<GetFileSizeArg> arg,
                           GetFileSizeCallback done) {
  rpc_client_->GetFileSize(std::move(arg), MakeHandler(std::move(done)),
                           GetGrpcClientCallParams());
}

void GRpcStub::RemoveFile(ArgPtr<RemoveFileArg> arg,
                          RemoveFileCallback done) {
  rpc_client_->RemoveFile(std::move(arg), MakeHandler(std::move(done)),
                          GetGrpcClientCallParams());
}

void GRpcStub::RemoveFileOnce(ArgPtr<RemoveFileArg> arg,
                              RemoveFileCallback done) {
  RemoveFile(std::move(arg), std::move(done));
}

void GRpcStub::CreateFile(ArgPtr<CreateFileOrDirArg> arg,
                          CreateFileOrDirCallback done) {
  rpc_client_->CreateFile(std::move(arg), MakeHandler(std::move(done)),
                          GetGrpcClientCallParams());
}

void GRpcStub::CreateDirectory(ArgPtr<CreateFileOrDirArg> arg,
                               CreateFileOrDirCallback done) {
  rpc_client_->CreateDirectory(std::move(arg), MakeHandler(std::move(done)),
                               GetGrpcClientCallParams());
}

void GRpcStub::Write(ArgPtr<WriteArg> arg, ZeroCopyBuffer::PtrConst payload,
                     WriteCallback done) {
  if (payload != nullptr && payload->size() > 0) {
    // The data goes to gRPC as slices of the payload's own buffers, with
    // the same bytes on the wire as the request with the data copied in.
    grpc::ByteBuffer request;
    if (EncodeWriteRequest(*arg, payload, &request)) {
      util::net::grpclib::StartEncodedUnaryCall<WriteResult>(
          grpc_client_.get(), kWriteMethod, std::move(request),
          MakeHandler(std::move(done)), GetGrpcClientCallParams(),
          GRpcServiceClient::kDefaultDeadlineMsecs);
      return;
    }
  }
  rpc_client_->Write(WithData(std::move(arg), payload),
                     MakeHandler(std::move(done)), GetGrpcClientCallParams());
}

void GRpcStub::Read(ArgPtr<ReadArg> arg, ReadCallback done) {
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
  util::net::grpclib::StartEncodedUnaryCall<ReadReply>(
      grpc_client_.get(), kReadMethod, std::move(request),
      MakeGRpcCompletionHandler(
          callback_muter_, std::move(with_data),
          [security = security_](const grpc::Status& status,
                                 const ReadReply& reply) {
            return CompletionError(status, security, &reply.result);
          }),
      GetGrpcClientCallParams(), GRpcServiceClient::kDefaultDeadlineMsecs);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
