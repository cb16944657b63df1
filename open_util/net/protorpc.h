// ProtoRpc: the controller of one ProtoRPC call, on the client or the
// server side, holding the call's request half (header, argument, optional
// payload, timeout settings) and response half (header, result, optional
// payload). It implements protobuf's RpcController; the two sides allow
// different operations, and a use on the wrong side is a fatal error.
//
// Also here: the rule that picks a method's timeout from the options of its
// schema (GetMethodTimeoutMsecs), and hashing and comparison of call ids.
//
// A controller is reachable only through the shared pointer that CreatePtr
// returns. It serves one call at a time and has no lock: the client channel
// writes the response half on the thread that completes the call before it
// runs the completion closure, and the caller reads it from that closure or
// after it.

#ifndef OPEN_UTIL_NET_PROTORPC_H_
#define OPEN_UTIL_NET_PROTORPC_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "google/protobuf/service.h"
#include "google/protobuf/stubs/callback.h"
#include "open_util/base/zero_copy_buffer.h"
#include "open_util/net/protorpc.pb.h"
#include "open_util/net/transport_endpoint.h"

namespace talvenor {
namespace net {

// A protocol other than its own that a server's port showed a client it
// speaks, so that no call of the client's can reach a service there.
enum class OtherProtocol {
  kNone,
  // An HTTP/2 server's preface where a reply was awaited (a gRPC port).
  kHttp2,
  // A TLS server's answer to a question of the client's owner.
  kTls,
};

class ProtoRpc : public google::protobuf::RpcController {
 public:
  typedef std::shared_ptr<ProtoRpc> Ptr;

  // The request half.
  class Request {
   public:
    explicit Request(ProtoRpc* owner) : owner_(owner) {}
    // On the server the argument message is owned and deleted here.
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // The header's call id (an empty id when not set).
    const ProtoRpcId& GetProtoRpcId() const;
    // "(incarnation_id, request_id)" in decimal; the cluster id is not
    // shown.
    std::string GetProtoRpcIdString() const;
    const std::string& GetServiceName() const;
    const std::string& GetMethodName() const;
    int64_t ClientSendTimeUsecs() const;

    // The header's timeout when set, else -1. A caller may set one before
    // the call; it wins over the schema's options.
    int32_t TimeoutMsecs() const;
    void SetTimeoutMsecs(int32_t timeout_msecs);

    // -1 when TimeoutMsecs() < 1; otherwise the base time plus the timeout,
    // in wall-clock microseconds. The base is server_recv_time_usecs on the
    // server and the header's client_send_time_usecs on the client.
    int64_t DeadlineUsecs() const;
    // Whether the deadline (when there is one) has passed at `now_usecs`,
    // or, for `now_usecs` <= 0, at the current wall-clock time.
    bool HasTimedOut(int64_t now_usecs = 0) const;

    const ProtoRpcRequestHeader& request_header() const {
      return request_header_;
    }
    ProtoRpcRequestHeader* mutable_request_header() {
      return &request_header_;
    }
    // The argument: the caller's on the client (not owned), owned on the
    // server.
    const google::protobuf::Message* arg_proto() const { return arg_proto_; }
    void set_arg_proto(const google::protobuf::Message* arg_proto);
    // The argument serialized once at call time, reused by re-sends.
    const ZeroCopyBuffer::Ptr& serialized_arg_proto() const {
      return serialized_arg_proto_;
    }
    void set_serialized_arg_proto(ZeroCopyBuffer::Ptr serialized) {
      serialized_arg_proto_ = std::move(serialized);
    }
    // The optional opaque payload sent after the argument; null when none.
    const ZeroCopyBuffer::PtrConst& arg_payload() const {
      return arg_payload_;
    }
    void set_arg_payload(ZeroCopyBuffer::PtrConst arg_payload) {
      arg_payload_ = std::move(arg_payload);
    }
    // Unset, or whether re-sends after a timeout double the timeout; a
    // value set before the call wins over the options.
    const std::optional<bool>& timeout_exponential_backoff() const {
      return timeout_exponential_backoff_;
    }
    void set_timeout_exponential_backoff(bool backoff) {
      timeout_exponential_backoff_ = backoff;
    }
    // Unset, or how many re-sends after a timeout are allowed.
    const std::optional<int32_t>& timeout_max_retries() const {
      return timeout_max_retries_;
    }
    void set_timeout_max_retries(int32_t retries) {
      timeout_max_retries_ = retries;
    }
    // Client side: the call reaches the server at most once: it is never
    // sent again, neither after a timeout (whatever the options allow) nor
    // by the transport over a new connection. Set before the call.
    bool at_most_once() const { return at_most_once_; }
    void set_at_most_once(bool at_most_once) { at_most_once_ = at_most_once; }
    // Client side: a time (MonotonicTime microseconds; 0: none, the
    // default) from which the call leaves the client no more: every
    // transmission ends by then (its timeout shortened to reach no
    // further, which makes it the last), the transport writes no frame of
    // it from then on, over no connection, and no re-send after a timeout
    // starts then. Set before the call.
    int64_t send_deadline_usecs() const { return send_deadline_usecs_; }
    void set_send_deadline_usecs(int64_t usecs) {
      send_deadline_usecs_ = usecs;
    }
    // Re-sends after a timeout made so far.
    int32_t timeout_retries() const { return timeout_retries_; }
    void set_timeout_retries(int32_t retries) { timeout_retries_ = retries; }
    // Server side: when the request arrived (wall clock, microseconds).
    int64_t server_recv_time_usecs() const { return server_recv_time_usecs_; }
    void set_server_recv_time_usecs(int64_t usecs) {
      server_recv_time_usecs_ = usecs;
    }

   private:
    ProtoRpc* const owner_;
    ProtoRpcRequestHeader request_header_;
    const google::protobuf::Message* arg_proto_ = nullptr;
    ZeroCopyBuffer::Ptr serialized_arg_proto_;
    ZeroCopyBuffer::PtrConst arg_payload_;
    std::optional<bool> timeout_exponential_backoff_;
    std::optional<int32_t> timeout_max_retries_;
    bool at_most_once_ = false;
    int64_t send_deadline_usecs_ = 0;
    int32_t timeout_retries_ = 0;
    int64_t server_recv_time_usecs_ = 0;
  };

  // The response half.
  class Response {
   public:
    explicit Response(ProtoRpc* owner) : owner_(owner) {}
    // On the server the result message is owned and deleted here.
    ~Response();
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;

    ProtoRpcStatus_Type Status() const { return response_header_.status(); }
    // The status's name ("kNoError" ... "kAppError"); null for a value
    // outside the enum.
    const char* StatusString() const;
    // For logs: the status's name, or its number when it has no name.
    std::string StatusText() const;
    void SetStatus(ProtoRpcStatus_Type status) {
      response_header_.set_status(status);
    }

    bool HasErrorDetail() const { return response_header_.has_error_detail(); }
    std::string ErrorDetail() const { return response_header_.error_detail(); }
    void SetErrorDetail(const std::string& error_detail) {
      response_header_.set_error_detail(error_detail);
    }

    // The application error code (0 when absent).
    int32_t AppError() const { return response_header_.app_error(); }
    // Status kAppError with `code`.
    void SetAppError(int32_t code);
    // Clears the status (kNoError again), the code and the error detail.
    void ClearError();

    const ProtoRpcResponseHeader& response_header() const {
      return response_header_;
    }
    ProtoRpcResponseHeader* mutable_response_header() {
      return &response_header_;
    }
    // The result: the caller's object on the client (not owned), owned on
    // the server.
    google::protobuf::Message* result_proto() const { return result_proto_; }
    void set_result_proto(google::protobuf::Message* result_proto);
    const ZeroCopyBuffer::PtrConst& result_payload() const {
      return result_payload_;
    }
    void set_result_payload(ZeroCopyBuffer::PtrConst result_payload) {
      result_payload_ = std::move(result_payload);
    }
    // Client side, never on the wire: the protocol the server's port showed
    // it speaks when the call failed (kTransportError) for that reason
    // (ProtoRpcClient::Transport::DoneCallback), in which case no re-send
    // can reach the service there; kNone otherwise.
    OtherProtocol other_protocol() const { return other_protocol_; }
    void set_other_protocol(OtherProtocol other_protocol) {
      other_protocol_ = other_protocol;
    }
    // A kAppError reply that nevertheless carries a result message.
    bool app_error_includes_result() const {
      return app_error_includes_result_;
    }
    void set_app_error_includes_result(bool includes) {
      app_error_includes_result_ = includes;
    }

   private:
    ProtoRpc* const owner_;
    ProtoRpcResponseHeader response_header_;
    google::protobuf::Message* result_proto_ = nullptr;
    ZeroCopyBuffer::PtrConst result_payload_;
    bool app_error_includes_result_ = false;
    OtherProtocol other_protocol_ = OtherProtocol::kNone;
  };

  // Hash of a call id: request_id ^ incarnation_id ^ cluster_id (0 when
  // absent).
  struct ProtoRpcIdHasher {
    size_t operator()(const ProtoRpcId& id) const;
  };
  // Equal ids: same incarnation and request ids, and the same cluster id or
  // none on both.
  struct ProtoRpcIdComparator {
    bool operator()(const ProtoRpcId& a, const ProtoRpcId& b) const;
  };

  // A new controller for one side of a call, with fresh halves.
  static Ptr CreatePtr(bool is_server);

  // Deletes a completion closure that is still set (it never ran).
  ~ProtoRpc() override;

  ProtoRpc(const ProtoRpc&) = delete;
  ProtoRpc& operator=(const ProtoRpc&) = delete;

  // The controller's own shared pointer.
  Ptr FetchSharedPtr() const;

  // The timeout of a method: its own timeout_msecs option, else its
  // service's default_timeout_msecs; a schema with neither is a fatal
  // error. The second form looks the method up by name, which must be one
  // of the service's methods (fatal otherwise).
  static int32_t GetMethodTimeoutMsecs(
      const google::protobuf::MethodDescriptor* method);
  static int32_t GetMethodTimeoutMsecs(
      const google::protobuf::ServiceDescriptor* service,
      const std::string& method_name);

  // RpcController. Client side only (fatal on the server): Reset (fresh
  // halves, a pending closure deleted; the connection handle stays),
  // Failed (status not kNoError), ErrorText (the error detail), StartCancel
  // (nothing: calls cannot be cancelled). Server side only (fatal on the
  // client): SetFailed (status kMethodError with `reason`), IsCanceled
  // (false), NotifyOnCancel (not supported: fatal on either side).
  void Reset() override;
  bool Failed() const override;
  std::string ErrorText() const override;
  void StartCancel() override;
  void SetFailed(const std::string& reason) override;
  bool IsCanceled() const override;
  void NotifyOnCancel(google::protobuf::Closure* callback) override;

  bool is_server() const { return is_server_; }
  const Request& request() const { return *request_; }
  Request* mutable_request() { return request_.get(); }
  const Response& response() const { return *response_; }
  Response* mutable_response() { return response_.get(); }
  // The connection that carried the reply (client) or the request (server).
  const TcpConnectionHandle::PtrConst& tcp_conn_handle() const {
    return tcp_conn_handle_;
  }
  void set_tcp_conn_handle(TcpConnectionHandle::PtrConst handle) {
    tcp_conn_handle_ = std::move(handle);
  }
  // The caller's completion while the call is in flight, else null.
  google::protobuf::Closure* done_cl() const { return done_cl_; }
  void set_done_cl(google::protobuf::Closure* done_cl) { done_cl_ = done_cl; }

 protected:
  explicit ProtoRpc(bool is_server);

 private:
  const bool is_server_;
  std::weak_ptr<ProtoRpc> weak_ptr_;
  std::shared_ptr<Request> request_;
  std::shared_ptr<Response> response_;
  TcpConnectionHandle::PtrConst tcp_conn_handle_;
  google::protobuf::Closure* done_cl_ = nullptr;
};

}  // namespace net
}  // namespace talvenor

#endif  // OPEN_UTIL_NET_PROTORPC_H_
