/*
 * Replaces the serialized reply of a server call with bytes that a FaultInjector holds for that
 * call. The factory makes one interceptor per call, bound to the call's server context. At the
 * send-message hook the interceptor takes the marked bytes, if any, and swaps them in before the
 * call proceeds.
 */
#include "testing/loopback_storage/reply_bytes_interceptor.h"

#include <string>

#include "grpcpp/support/byte_buffer.h"
#include "grpcpp/support/slice.h"

namespace talvenor {
namespace loopback_storage {
namespace {

using grpc::experimental::InterceptionHookPoints;

// One per call; gRPC deletes it when the call ends.
class ReplyBytesInterceptor : public grpc::experimental::Interceptor {
 public:
  ReplyBytesInterceptor(FaultInjector* faults,
                        const grpc::ServerContextBase* call)
      : faults_(faults), call_(call) {}

  // Takes and discards any mark still held, so a mark for a call whose reply never went out does
  // not stay in the injector.
  ~ReplyBytesInterceptor() override {
    std::string unsent;
    faults_->TakeReplyBytes(call_, &unsent);
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    std::string bytes;
    if (methods->QueryInterceptionHookPoint(
            InterceptionHookPoints::PRE_SEND_MESSAGE) &&
        faults_->TakeReplyBytes(call_, &bytes)) {
      grpc::ByteBuffer* message = methods->GetSerializedSendMessage();
      if (message != nullptr) {
        grpc::Slice slice(bytes);
        *message = grpc::ByteBuffer(&slice, 1);
      }
    }
    // Runs at every hook, marked or not, since the call only goes on once Proceed is called.
    methods->Proceed();
  }

 private:
  FaultInjector* const faults_;
  const grpc::ServerContextBase* const call_;
};

}  // namespace

grpc::experimental::Interceptor*
ReplyBytesInterceptorFactory::CreateServerInterceptor(
    grpc::experimental::ServerRpcInfo* info) {
  return new ReplyBytesInterceptor(faults_, info->server_context());
}

}  // namespace loopback_storage
}  // namespace talvenor
