// EchoCallContext: the per-call context of EchoService.Echo, written the way
// the generated asynchronous clients write theirs (see
// client_rpc_base_context.h). For tests and benchmarks of GRpcClient.

#ifndef UTIL_NET_GRPCLIB_ECHO_CALL_CONTEXT_H_
#define UTIL_NET_GRPCLIB_ECHO_CALL_CONTEXT_H_

#include <atomic>
#include <functional>
#include <memory>

#include "grpcpp/completion_queue.h"
#include "grpcpp/support/status.h"
#include "util/net/grpclib/client_rpc_base_context.h"
#include "util/net/grpclib/echo_service.grpc.pb.h"
#include "util/net/grpclib/grpc_client.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {
namespace test {

class EchoCallContext : public ClientRpcBaseContext {
 public:
  using DoneCallback = std::function<void(
      const grpc::Status& status, std::shared_ptr<EchoResponse> result)>;

  EchoCallContext(std::shared_ptr<EchoService::Stub> stub,
                  ClientCallParams::Ptr params,
                  std::shared_ptr<grpc::CompletionQueue> cq,
                  std::shared_ptr<const EchoRequest> arg, DoneCallback done_cb);
  ~EchoCallContext() override;

  // Starts one Echo call on client with new parameters when params is null.
  static void Echo(GRpcClient* client,
                   const std::shared_ptr<EchoService::Stub>& stub,
                   std::shared_ptr<const EchoRequest> arg, DoneCallback done_cb,
                   ClientCallParams::Ptr params = nullptr);

  void SendRequest() override;
  void ProcessResponse(bool ok) override;

  // Contexts of this class alive in the process.
  static int live_count() { return live_count_.load(); }

 private:
  static std::atomic<int> live_count_;

  const std::shared_ptr<EchoService::Stub> stub_;
  const std::shared_ptr<grpc::CompletionQueue> cq_;
  const std::shared_ptr<const EchoRequest> arg_;
  const std::shared_ptr<EchoResponse> result_;
  const DoneCallback done_cb_;
  grpc::Status status_;
};

}  // namespace test
}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor

#endif  // UTIL_NET_GRPCLIB_ECHO_CALL_CONTEXT_H_
