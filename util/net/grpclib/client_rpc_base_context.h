// ClientRpcBaseContext: the base of every per-call context object of the
// asynchronous gRPC clients. A client derives one context class per RPC
// method; each object serves one call:
//
// - The client allocates the context with new, giving it the call's
//   ClientCallParams (and, in the derived class, the stub, the completion
//   queue of its GRpcClient, the request and the completion callback), and
//   starts it with GRpcClient::StartCall, which runs SendRequest.
// - SendRequest, on the caller's thread, starts the asynchronous unary call
//   under the params' client context on that completion queue and asks for
//   the finish event (status, result, trailing metadata) with tag(this) as
//   its tag. Once it has asked, it must not touch the object again: the
//   completion may already be processed on another thread.
// - ProcessResponse runs on a worker of the client's event driver after the
//   call finished, with the completion queue's flag of the finish event: it
//   hands the call's status (CompletedCallStatus) and the result to the
//   callback and then deletes the object.
// - A context whose call finishes while its GRpcClient shuts down is
//   deleted through the virtual destructor instead, without ProcessResponse:
//   its callback never runs.
//
// The tag of a call is always the address of its context.

#ifndef UTIL_NET_GRPCLIB_CLIENT_RPC_BASE_CONTEXT_H_
#define UTIL_NET_GRPCLIB_CLIENT_RPC_BASE_CONTEXT_H_

#include <string>
#include <utility>

#include "google/protobuf/message_lite.h"
#include "grpcpp/support/status.h"
#include "util/net/grpclib/client_call_params.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {

class ClientRpcBaseContext {
 public:
  explicit ClientRpcBaseContext(ClientCallParams::Ptr client_call_params)
      : client_call_params_(std::move(client_call_params)) {}

  virtual ~ClientRpcBaseContext() = default;

  ClientRpcBaseContext(const ClientRpcBaseContext&) = delete;
  ClientRpcBaseContext& operator=(const ClientRpcBaseContext&) = delete;

  // Starts the call; see above.
  virtual void SendRequest() = 0;

  // Reports the finished call to its callback, then deletes this. ok is the
  // completion queue's flag of the finish event; see CompletedCallStatus.
  virtual void ProcessResponse(bool ok) = 0;

  // The status a call that finished with the flag ok reports, from the
  // status gRPC filled in. A completion that is not ok is never a success:
  // when a reply arrives whose message does not decode into `reply`, gRPC
  // clears the flag but keeps the server's status, OK included. Such a call
  // reports INTERNAL ("Reply did not decode as <reply's type>"), a failure
  // that a later attempt may cure; a status that is not OK stays as it is.
  static grpc::Status CompletedCallStatus(
      bool ok, const grpc::Status& status,
      const google::protobuf::MessageLite& reply) {
    return CompletedCallStatus(ok, status, reply.GetTypeName());
  }
  // The same for a reply decoded into something other than a message, which
  // stands for the message named `reply_type`.
  static grpc::Status CompletedCallStatus(bool ok, const grpc::Status& status,
                                          const std::string& reply_type) {
    if (ok || !status.ok()) return status;
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "Reply did not decode as " + reply_type);
  }

  const ClientCallParams::Ptr& client_call_params() const {
    return client_call_params_;
  }

  // The completion-queue tag of ctx's call, and back.
  static void* tag(ClientRpcBaseContext* ctx) { return ctx; }
  static ClientRpcBaseContext* detag(void* tag) {
    return static_cast<ClientRpcBaseContext*>(tag);
  }

 protected:
  ClientCallParams::Ptr client_call_params_;
};

}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor

#endif  // UTIL_NET_GRPCLIB_CLIENT_RPC_BASE_CONTEXT_H_
