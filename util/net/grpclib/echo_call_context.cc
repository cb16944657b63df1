/*
 * Implements the Echo call's context: Echo creates one on the heap and hands it to
 * GRpcClient::StartCall, SendRequest issues the asynchronous call tagged with this context, and
 * ProcessResponse runs once it finishes, calls back and deletes the context. live_count_ counts
 * contexts constructed but not yet destroyed, so tests can check that finished calls free theirs.
 */
#include "util/net/grpclib/echo_call_context.h"

#include <utility>

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {
namespace test {

std::atomic<int> EchoCallContext::live_count_{0};

EchoCallContext::EchoCallContext(std::shared_ptr<EchoService::Stub> stub,
                                 ClientCallParams::Ptr params,
                                 std::shared_ptr<grpc::CompletionQueue> cq,
                                 std::shared_ptr<const EchoRequest> arg,
                                 DoneCallback done_cb)
    : ClientRpcBaseContext(std::move(params)),
      stub_(std::move(stub)),
      cq_(std::move(cq)),
      arg_(std::move(arg)),
      result_(std::make_shared<EchoResponse>()),
      done_cb_(std::move(done_cb)) {
  live_count_.fetch_add(1);
}

EchoCallContext::~EchoCallContext() { live_count_.fetch_sub(1); }

void EchoCallContext::Echo(GRpcClient* client,
                           const std::shared_ptr<EchoService::Stub>& stub,
                           std::shared_ptr<const EchoRequest> arg,
                           DoneCallback done_cb, ClientCallParams::Ptr params) {
  // Default parameters keep client_call_params_ non-null in SendRequest.
  if (params == nullptr) params = std::make_shared<ClientCallParams>();
  client->StartCall(new EchoCallContext(stub, std::move(params),
                                        client->get_cq(), std::move(arg),
                                        std::move(done_cb)));
}

void EchoCallContext::SendRequest() {
  // Finish fills result_ and status_ on completion; both live as long as this context, which is
  // deleted only in ProcessResponse.
  stub_
      ->AsyncEcho(client_call_params_->GetClientContext().get(), *arg_,
                  cq_.get())
      ->Finish(result_.get(), &status_, tag(this));
}

void EchoCallContext::ProcessResponse(bool ok) {
  status_ = CompletedCallStatus(ok, status_, *result_);
  // A failed call hands back an empty result rather than partial content.
  if (!status_.ok()) result_->Clear();
  done_cb_(status_, result_);
  // Nothing may touch the context after this.
  delete this;
}

}  // namespace test
}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor
