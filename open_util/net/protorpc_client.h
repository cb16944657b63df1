// ProtoRpcClient: a protobuf RpcChannel that carries calls of generated
// service stubs as ProtoRPC frames over a client Transport. It frames each
// call (a 4-byte big-endian header length, the request header, the
// serialized argument, the optional argument payload), sends it again when
// it times out (as often as the call's retry count allows, doubling the
// timeout when the call asks for backoff, and never from the call's send
// deadline on, when it has one), validates the reply frame into
// the controller's response half and runs the caller's completion.
//
// A failed call's error detail ends with " (server <address:port>)", the
// transport's ServerDescription, whatever failed: the transport (its own
// details name it), a reply that does not decode, or the server's status
// (kServiceError, kMethodError, ...). Only kAppError's detail is the
// service's text as it came: the service's answer, not a failure to reach
// it.
//
// Ownership: a call in flight holds its controller through the callback it
// gave the transport; the controller holds the caller's closure until it
// runs. Destroying the client mutes those callbacks and waits for running
// ones: replies that arrive later are dropped, their callbacks are freed by
// the transport and with them the controllers they held, whose unrun
// closures are deleted (never run).
#ifndef OPEN_UTIL_NET_PROTORPC_CLIENT_H_
#define OPEN_UTIL_NET_PROTORPC_CLIENT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "google/protobuf/service.h"
#include "open_util/base/zero_copy_buffer.h"
#include "open_util/net/protorpc.h"
#include "open_util/net/protorpc.pb.h"
#include "open_util/net/transport_endpoint.h"
#include "open_util/thread/callback_muter.h"

namespace talvenor {
namespace net {

class ProtoRpcClient : public google::protobuf::RpcChannel {
 public:
  // Where framed requests go.
  class Transport {
   public:
    // (status, error detail, connection used, reply frame, other
    // protocol). The reply frame is set only with kNoError. kTimeout is sent
    // again as the call allows; kTransportError ends the call. The other
    // protocol may be other than kNone only with kTransportError: the
    // server's port showed that it speaks that protocol (an HTTP/2 server's
    // preface where a reply was awaited, a TLS server's answer), and no
    // transmission can reach the service there; the call's response says so
    // (ProtoRpc::Response::other_protocol).
    typedef std::function<void(ProtoRpcStatus_Type, const std::string&,
                               TcpConnectionHandle::PtrConst,
                               ZeroCopyBuffer::Ptr, OtherProtocol)>
        DoneCallback;

    virtual ~Transport() = default;
    virtual bool IsLocalServer() const = 0;
    // The server ("10.1.2.3:11111"), for log lines and the details of
    // failed calls.
    virtual std::string ServerDescription() const = 0;
    // Sends one request frame. `done_cb` runs exactly once per call, unless
    // the transport is destroyed first; then it is deleted unrun. With
    // `at_most_once` the frame reaches the server at most once: a
    // transport that would write it again over a new connection fails it
    // instead. With a `send_deadline_usecs` (MonotonicTime microseconds; 0:
    // none) the frame is written, over any connection, only before that
    // time, and the call times out then at the latest.
    virtual void SendRequest(ZeroCopyBuffer::Ptr request, int32_t timeout_msecs,
                             bool at_most_once, int64_t send_deadline_usecs,
                             DoneCallback done_cb) = 0;
  };

  // A negative `incarnation_id` is replaced by a random one; `cluster_id`
  // goes into each call's id when it is 0 or more.
  ProtoRpcClient(std::shared_ptr<Transport> transport, int64_t incarnation_id,
                 int64_t cluster_id);
  ~ProtoRpcClient() override;

  ProtoRpcClient(const ProtoRpcClient&) = delete;
  ProtoRpcClient& operator=(const ProtoRpcClient&) = delete;

  // `controller` must be a client ProtoRpc (ProtoRpc::CreatePtr(false)).
  // Returns at once; `done` runs later, exactly once, on the thread that
  // completes the call (unless the client is destroyed first). `request`
  // and `response` must live until then.
  void CallMethod(const google::protobuf::MethodDescriptor* method,
                  google::protobuf::RpcController* controller,
                  const google::protobuf::Message* request,
                  google::protobuf::Message* response,
                  google::protobuf::Closure* done) override;

  int64_t incarnation_id() const { return incarnation_id_; }

 private:
  // Sends (or re-sends) the call of `protorpc`.
  void SendRequest(const ProtoRpc::Ptr& protorpc);
  void HandleResponse(const ProtoRpc::Ptr& protorpc, ProtoRpcStatus_Type status,
                      const std::string& error_detail,
                      TcpConnectionHandle::PtrConst tcp_conn_handle,
                      ZeroCopyBuffer::Ptr response_zcbuf,
                      OtherProtocol other_protocol);
  // `detail` followed by " (server <ServerDescription>)" (without the
  // leading space when `detail` is empty).
  std::string NamingServer(const std::string& detail) const;
  static void MarkCompleted(const ProtoRpc::Ptr& protorpc);

  thread::CallbackMuter callback_muter_;
  static std::atomic<int64_t> request_id_generator_;
  const std::shared_ptr<Transport> transport_;
  const int64_t incarnation_id_;
  const int64_t cluster_id_;
};

}  // namespace net
}  // namespace talvenor

#endif  // OPEN_UTIL_NET_PROTORPC_CLIENT_H_
