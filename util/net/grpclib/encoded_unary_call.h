// StartEncodedUnaryCall: one asynchronous unary call whose request the
// caller has already encoded into a grpc::ByteBuffer, for requests built
// straight from the caller's buffers (slices referencing them) instead of
// a message that protobuf would serialise into a fresh copy. The reply is
// decoded into a Result as the generated clients do (a message, or any type
// with gRPC SerializationTraits, Clear() and GetTypeName()), and the call
// runs through GRpcClient::StartCall like theirs: the callback runs on the
// client's event driver, never when the client shuts down first.

#ifndef UTIL_NET_GRPCLIB_ENCODED_UNARY_CALL_H_
#define UTIL_NET_GRPCLIB_ENCODED_UNARY_CALL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "glog/logging.h"
#include "grpcpp/client_context.h"
#include "grpcpp/impl/codegen/async_unary_call.h"
#include "grpcpp/impl/codegen/rpc_method.h"
#include "grpcpp/support/byte_buffer.h"
#include "open_util/base/fork_safe_log.h"
#include "util/net/grpclib/client_call_params.h"
#include "util/net/grpclib/client_rpc_base_context.h"
#include "util/net/grpclib/grpc_client.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {

template <typename Result>
using EncodedCallCallback =
    std::function<void(const grpc::Status&, std::shared_ptr<Result>)>;

// The context of one call; see StartEncodedUnaryCall.
template <typename Result>
class EncodedUnaryCallContext final : public ClientRpcBaseContext {
 public:
  EncodedUnaryCallContext(std::shared_ptr<grpc::Channel> channel,
                          std::shared_ptr<grpc::CompletionQueue> cq,
                          const char* method, grpc::ByteBuffer request,
                          EncodedCallCallback<Result> done_cb,
                          ClientCallParams::Ptr params)
      : ClientRpcBaseContext(std::move(params)),
        channel_(std::move(channel)),
        cq_(std::move(cq)),
        method_(method, grpc::internal::RpcMethod::NORMAL_RPC),
        request_(std::move(request)),
        result_(std::make_shared<Result>()),
        done_cb_(std::move(done_cb)) {}

  void SendRequest() override {
    // The request's slices are referenced, not copied, by the call. Once
    // Finish is asked for, this may be deleted at any moment.
    grpc::ClientAsyncResponseReader<Result>* reader =
        grpc::internal::ClientAsyncResponseReaderHelper::Create<
            Result, grpc::ByteBuffer>(channel_.get(), cq_.get(), method_,
                                      client_call_params_->GetClientContext()
                                          .get(),
                                      request_);
    reader->StartCall();
    reader->Finish(result_.get(), &status_, tag(this));
  }

  void ProcessResponse(bool ok) override {
    status_ = CompletedCallStatus(ok, status_, result_->GetTypeName());
    if (!status_.ok()) {
      result_->Clear();
      FORK_SAFE_LOG(ERROR) << "Rpc failed with status code:"
                           << static_cast<int>(status_.error_code())
                           << " error_msg: " << status_.error_message();
    }
    done_cb_(status_, result_);
    delete this;
  }

 private:
  const std::shared_ptr<grpc::Channel> channel_;
  const std::shared_ptr<grpc::CompletionQueue> cq_;
  const grpc::internal::RpcMethod method_;
  const grpc::ByteBuffer request_;
  const std::shared_ptr<Result> result_;
  const EncodedCallCallback<Result> done_cb_;
  grpc::Status status_;
};

// Starts a call of `method` (the full name, "/package.Service/Method", in
// storage that outlives the call) on `client` with the encoded `request`.
// The call runs under `params` when they carry a deadline, else under
// fresh ones with `default_deadline_msecs`, as the generated clients do.
// `done_cb` gets the status and the decoded reply (cleared when the call
// failed).
template <typename Result>
void StartEncodedUnaryCall(GRpcClient* client, const char* method,
                           grpc::ByteBuffer request,
                           EncodedCallCallback<Result> done_cb,
                           ClientCallParams::Ptr params,
                           int32_t default_deadline_msecs) {
  CHECK(client != nullptr);
  CHECK(done_cb != nullptr);
  if (params == nullptr || params->DeadlineMsecs() == -1) {
    params = std::make_shared<ClientCallParams>();
    params->SetDeadlineMsecs(default_deadline_msecs);
  }
  client->StartCall(new EncodedUnaryCallContext<Result>(
      client->get_channel(), client->get_cq(), method, std::move(request),
      std::move(done_cb), std::move(params)));
}

}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor

#endif  // UTIL_NET_GRPCLIB_ENCODED_UNARY_CALL_H_
