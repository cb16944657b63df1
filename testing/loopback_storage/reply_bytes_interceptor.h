// ReplyBytesInterceptorFactory: a server interceptor of the loopback
// storage server that sends a call's reply message as raw bytes. A fault
// rule with `reply_bytes` makes the service's handler mark its call in the
// FaultInjector (SetReplyBytes, keyed by the call's server context) and
// answer OK; when that reply goes out, the interceptor replaces its
// serialized message with the marked bytes. So a test can make the service
// answer with bytes no message decodes from, or with a message that lacks a
// field the generated types would always fill in, without a second,
// generic service.
//
// Calls without a mark go out unchanged. A mark whose reply never went out
// (the call ended first) is dropped when the call ends.

#ifndef TESTING_LOOPBACK_STORAGE_REPLY_BYTES_INTERCEPTOR_H_
#define TESTING_LOOPBACK_STORAGE_REPLY_BYTES_INTERCEPTOR_H_

#include "grpcpp/support/server_interceptor.h"
#include "testing/loopback_storage/fault_injector.h"

namespace talvenor {
namespace loopback_storage {

class ReplyBytesInterceptorFactory
    : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  // `faults` must outlive the server the factory is installed on.
  explicit ReplyBytesInterceptorFactory(FaultInjector* faults)
      : faults_(faults) {}

  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override;

 private:
  FaultInjector* const faults_;
};

}  // namespace loopback_storage
}  // namespace talvenor

#endif  // TESTING_LOOPBACK_STORAGE_REPLY_BYTES_INTERCEPTOR_H_
