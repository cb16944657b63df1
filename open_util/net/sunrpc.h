// SunRpc: one ONC RPC (SunRPC, version 2) exchange, shared by the client and
// the server. It holds the call half (Request) and the reply half
// (Response), the completion status, an id, the connection the call
// travelled on and closures to run when the exchange dies.
//
// Call and reply headers are encoded and decoded by the system's ONC RPC
// library (libtirpc) over XDR streams that read or append ZeroCopyBuffers;
// the library's structures are kept in shared pointers whose deleters
// (CallMsgDestroyer, ReplyMsgDestroyer, AuthUnixParmsDestroyer) free what
// the library allocated inside them.
//
// A SunRpc is always held by shared pointer (CreatePtr). Its fields are
// written by its owner (the client's or the server's connection thread);
// the final status is written before the completion is handed to another
// thread, which only reads it.

#ifndef OPEN_UTIL_NET_SUNRPC_H_
#define OPEN_UTIL_NET_SUNRPC_H_

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "open_util/base/scoped_runner.h"
#include "open_util/base/zero_copy_buffer.h"
#include "open_util/net/transport_endpoint.h"

// Structures of the ONC RPC library (<rpc/rpc_msg.h>, <rpc/auth_unix.h>),
// declared here so that includers do not take in the library's macros.
struct rpc_msg;
struct authunix_parms;

namespace talvenor {
namespace net {

class SunRpc : public std::enable_shared_from_this<SunRpc> {
 public:
  typedef std::shared_ptr<SunRpc> Ptr;

  enum class Status {
    kResponseAwaited = 0,
    // The reply was decoded; whether the server accepted the call is in the
    // decoded reply.
    kResponseParsed = 1,
    kResponseParseError = 2,
    kConnectionError = 3,
    kTimeout = 4,
    // The server's port answered with an HTTP/2 server's preface: it speaks
    // HTTP/2 (a gRPC port), and no call to it can succeed.
    kPeerSpeaksHttp2 = 5,
    // The client's owner found that the server's port speaks TLS
    // (SunRpcClient::FailCallsForTlsPeer): no call to it can succeed.
    kPeerSpeaksTls = 6,
    // The server reset the connection the call was written on (wholly or
    // in part): it aborted the call, which is not written again.
    kConnectionReset = 7,
  };

  // Release functions of the library's structures, for shared pointers.
  // A decoded call header: xdr_free with xdr_callmsg, then free().
  struct CallMsgDestroyer {
    void operator()(rpc_msg* msg) const;
  };
  // A client's reply structure (allocated with new): the result routine is
  // first replaced by xdr_void, so that the caller's result object is left
  // alone, then xdr_free with xdr_replymsg, then delete.
  struct ReplyMsgDestroyer {
    void operator()(rpc_msg* msg) const;
  };
  // Decoded AUTH_UNIX credentials: xdr_free with xdr_authunix_parms, then
  // free().
  struct AuthUnixParmsDestroyer {
    void operator()(authunix_parms* parms) const;
  };

  // The call half.
  class Request {
   public:
    // Sends the call: (the owner, the completion to run once the call is
    // done).
    typedef std::function<void(Ptr, std::function<void()>)> SendFunc;

    explicit Request(SunRpc* owner) : owner_(owner) {}
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // Client side. For `timeout_msecs` > 0 sets the deadline to that long
    // from now on the monotonic clock (the clock of the event driver that
    // times calls out, so a step of the wall clock neither expires nor
    // stalls the call); otherwise the deadline keeps its value. Then moves
    // the send function out and calls it with the owner and `done_cb`. The
    // send function must be set, and is used once: a second Send is fatal.
    void Send(std::function<void()> done_cb, int32_t timeout_msecs);

    // Server side (fatal on a client call): decodes the call header of
    // `zcbuf`, which becomes header_body_zcbuf, into header(), sets
    // serialized_header_len to where the arguments begin and, for AUTH_UNIX
    // credentials, decodes them into auth_unix(). False when the header or
    // the credentials do not decode (a truncated or malformed call).
    bool Parse(ZeroCopyBuffer::PtrConst zcbuf);

    // From the decoded header; header() must be set (fatal otherwise).
    uint32_t GetProgramNumber() const;
    uint32_t GetProgramVersion() const;
    uint32_t GetProcedure() const;

    // Client side: a call that reaches the server at most once. When its
    // connection ends after the call was written (wholly or in part), the
    // client does not write it again over the next connection, as it does
    // other calls: it completes with kConnectionError, so that its caller
    // knows no copy of it is still to come. Set before Send.
    bool at_most_once() const { return at_most_once_; }
    void set_at_most_once(bool at_most_once) { at_most_once_ = at_most_once; }

    // Deadline in microseconds on MonotonicTime; 0 = none.
    int64_t deadline_usecs() const { return deadline_usecs_; }
    void set_deadline_usecs(int64_t deadline_usecs) {
      deadline_usecs_ = deadline_usecs;
    }
    // The whole encoded call: header, then arguments.
    const ZeroCopyBuffer::PtrConst& header_body_zcbuf() const {
      return header_body_zcbuf_;
    }
    void set_header_body_zcbuf(ZeroCopyBuffer::PtrConst zcbuf) {
      header_body_zcbuf_ = std::move(zcbuf);
    }
    // Bytes of the call header at the start of header_body_zcbuf.
    int32_t serialized_header_len() const { return serialized_header_len_; }
    void set_serialized_header_len(int32_t len) {
      serialized_header_len_ = len;
    }
    const std::shared_ptr<rpc_msg>& header() const { return header_; }
    void set_header(std::shared_ptr<rpc_msg> header) {
      header_ = std::move(header);
    }
    // Decoded AUTH_UNIX credentials; null when the call has other ones.
    const std::shared_ptr<authunix_parms>& auth_unix() const {
      return auth_unix_;
    }
    void set_auth_unix(std::shared_ptr<authunix_parms> auth_unix) {
      auth_unix_ = std::move(auth_unix);
    }
    void set_send_func(SendFunc send_func) {
      send_func_ = std::move(send_func);
    }

   private:
    SunRpc* const owner_;
    bool at_most_once_ = false;
    int64_t deadline_usecs_ = 0;
    ZeroCopyBuffer::PtrConst header_body_zcbuf_;
    int32_t serialized_header_len_ = 0;
    std::shared_ptr<rpc_msg> header_;
    std::shared_ptr<authunix_parms> auth_unix_;
    SendFunc send_func_;
  };

  // The reply half.
  class Response {
   public:
    // Sends the reply held in header_body_zcbuf.
    typedef std::function<void(Ptr)> SendFunc;

    explicit Response(SunRpc* owner) : owner_(owner) {}
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;

    // Server side. A non-null `zcbuf` becomes header_body_zcbuf; then the
    // send function (which must be set) is moved out and called once.
    void Send(ZeroCopyBuffer::PtrConst zcbuf);

    // Client side (fatal on a server call): decodes `zcbuf`, which becomes
    // header_body_zcbuf, with xdr_replymsg into header_body(), which the
    // client prepared with its result object and routine (fatal when it is
    // not set). False when the reply does not decode.
    bool Parse(ZeroCopyBuffer::PtrConst zcbuf);

    const ZeroCopyBuffer::PtrConst& header_body_zcbuf() const {
      return header_body_zcbuf_;
    }
    void set_header_body_zcbuf(ZeroCopyBuffer::PtrConst zcbuf) {
      header_body_zcbuf_ = std::move(zcbuf);
    }
    const std::shared_ptr<rpc_msg>& header_body() const {
      return header_body_;
    }
    rpc_msg* mutable_header_body() { return header_body_.get(); }
    void set_header_body(std::shared_ptr<rpc_msg> header_body) {
      header_body_ = std::move(header_body);
    }
    void set_send_func(SendFunc send_func) {
      send_func_ = std::move(send_func);
    }

   private:
    SunRpc* const owner_;
    ZeroCopyBuffer::PtrConst header_body_zcbuf_;
    std::shared_ptr<rpc_msg> header_body_;
    SendFunc send_func_;
  };

  // A new exchange: `is_server` for a call received by the server, false
  // for one made by the client; `sunrpc_id` is the client's call id or the
  // call's sequence number on the server's connection.
  static Ptr CreatePtr(bool is_server, int64_t sunrpc_id);

  // Runs the destructor actions, in the order they were added, on the
  // thread that drops the last reference.
  virtual ~SunRpc();

  SunRpc(const SunRpc&) = delete;
  SunRpc& operator=(const SunRpc&) = delete;

  // Adds a closure to run when the exchange is destroyed.
  void AddDestructorAction(std::function<void()> closure);

  // Forward to the halves' Send.
  void SendRequest(std::function<void()> done_cb, int32_t timeout_msecs) {
    request_->Send(std::move(done_cb), timeout_msecs);
  }
  void SendResponse(ZeroCopyBuffer::PtrConst response_zcbuf) {
    response_->Send(std::move(response_zcbuf));
  }

  bool is_server() const { return is_server_; }
  int64_t sunrpc_id() const { return sunrpc_id_; }
  Status status() const { return status_; }
  void set_status(Status status) { status_ = status; }
  // Client side, with kConnectionError: what the system refused the client
  // that the call needed, and why ("unable to create a socket: Too many
  // open files"); empty when no refusal ended the call. Written with the
  // status.
  const std::string& system_refusal() const { return system_refusal_; }
  void set_system_refusal(std::string refusal) {
    system_refusal_ = std::move(refusal);
  }
  const Request& request() const { return *request_; }
  Request* mutable_request() { return request_.get(); }
  const Response& response() const { return *response_; }
  Response* mutable_response() { return response_.get(); }
  const TcpConnectionHandle::PtrConst& tcp_conn_handle() const {
    return tcp_conn_handle_;
  }
  void set_tcp_conn_handle(TcpConnectionHandle::PtrConst handle) {
    tcp_conn_handle_ = std::move(handle);
  }

 protected:
  SunRpc(bool is_server, int64_t sunrpc_id);

 private:
  const bool is_server_;
  const int64_t sunrpc_id_;
  Status status_ = Status::kResponseAwaited;
  std::string system_refusal_;
  std::shared_ptr<Request> request_;
  std::shared_ptr<Response> response_;
  TcpConnectionHandle::PtrConst tcp_conn_handle_;
  std::list<ScopedRunner> scoped_runner_list_;
};

}  // namespace net
}  // namespace talvenor

#endif  // OPEN_UTIL_NET_SUNRPC_H_
