/*
 * Carries ProtoRPC frames over SunRPC. The client side sends each request frame as the opaque
 * argument of the single procedure kProtoRpcSunRpcProcedure, then turns the SunRPC outcome into a
 * ProtoRPC status, an error text naming the server, and the reply frame on success. The server
 * side registers for one program and version, takes the opaque frame out of each call to that
 * procedure, hands it to the registered handler, and sends the handler's frame back as the result
 * of an accepted reply. On both sides, every callback that reaches the transport is wrapped in a
 * callback muter, and each destructor mutes and waits for those callbacks before the object goes
 * away.
 */
#include "open_util/net/protorpc_transport_sunrpc.h"

#include <rpc/rpc.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "glog/logging.h"
#include "open_util/base/monotonic_time.h"

namespace talvenor {
namespace net {

namespace {

xdrproc_t XdrZeroCopyBuffer() {
  // The buffer codec is cast to the generic XDR procedure type, so SunRPC can encode and decode a
  // ZeroCopyBuffer as a call's argument or result.
  return reinterpret_cast<xdrproc_t>(&ZeroCopyBuffer::XDRZeroCopyBuffer);
}

// Answers `sunrpc` with an accepted reply of `accept_status`, carrying
// `result` as an opaque when it is not null.
void SendAcceptedReply(const SunRpc::Ptr& sunrpc, accept_stat accept_status,
                       ZeroCopyBuffer* result) {
  rpc_msg reply;
  // Zeroing first leaves every part of the reply that is not set below empty.
  memset(&reply, 0, sizeof(reply));
  // The reply carries the request's xid, which the client uses to match it to its call.
  reply.rm_xid = sunrpc->request().header()->rm_xid;
  reply.rm_direction = REPLY;
  reply.rm_reply.rp_stat = MSG_ACCEPTED;
  reply.acpted_rply.ar_verf = _null_auth;
  reply.acpted_rply.ar_stat = accept_status;
  if (result != nullptr) {
    reply.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(result);
    reply.acpted_rply.ar_results.proc = XdrZeroCopyBuffer();
  } else {
    reply.acpted_rply.ar_results.where = nullptr;
    // xdr_void takes no arguments: cast through the generic function type.
    reply.acpted_rply.ar_results.proc = reinterpret_cast<xdrproc_t>(
        reinterpret_cast<void (*)()>(xdr_void));
  }
  auto zcbuf = std::make_shared<ZeroCopyBuffer>();
  {
    // The serializer lives only inside these braces, so it is released before the buffer is handed
    // to SendResponse.
    const std::shared_ptr<XDR> xdr = zcbuf->MakeSerializerXDR();
    // A reply that fails to encode is fatal.
    CHECK(xdr_replymsg(xdr.get(), &reply));
  }
  sunrpc->SendResponse(std::move(zcbuf));
}

// "10.1.2.3:11111", "[fe80::1]:11111": where `client` connects. The client
// must not be null.
std::string DescribeServer(const std::shared_ptr<SunRpcClient>& client) {
  // This runs in the constructor's initializer list, so a null client stops construction there.
  CHECK(client);
  return client->server_ip().IpAddrStr(true) + ":" +
         std::to_string(client->server_port());
}

}  // namespace

// ---------------------------------------------------------------------------
// Client

ClientProtoRpcTransportSunRpc::ClientProtoRpcTransportSunRpc(
    std::shared_ptr<SunRpcClient> sunrpc_client, uint32_t program,
    uint32_t version)
    : sunrpc_client_(std::move(sunrpc_client)),
      program_(program),
      version_(version),
      server_description_(DescribeServer(sunrpc_client_)) {}

ClientProtoRpcTransportSunRpc::~ClientProtoRpcTransportSunRpc() {
  // Muting comes before waiting, so no new completion can reach HandleResponse once the wait for
  // running ones begins.
  callback_muter_.MuteCallbacks();
  callback_muter_.WaitForCompletion(__FILE__, __LINE__);
}

std::string ClientProtoRpcTransportSunRpc::ServerDescription() const {
  return server_description_;
}

void ClientProtoRpcTransportSunRpc::SendRequest(ZeroCopyBuffer::Ptr request,
                                                int32_t timeout_msecs,
                                                bool at_most_once,
                                                int64_t send_deadline_usecs,
                                                DoneCallback done_cb) {
  // The SunRPC call decodes its result into this buffer. The closure captures it, keeping it alive
  // until HandleResponse passes it on.
  auto response_zcbuf = std::make_shared<ZeroCopyBuffer>();
  // Every call uses the one procedure that the server side accepts. Any other procedure is
  // answered with PROC_UNAVAIL.
  SunRpc::Ptr sunrpc = sunrpc_client_->CreateSunRpc(
      program_, version_, kProtoRpcSunRpcProcedure, request.get(),
      XdrZeroCopyBuffer(), response_zcbuf.get(), XdrZeroCopyBuffer(),
      sunrpc_client_->cached_none_auth());
  CHECK(sunrpc);
  sunrpc->mutable_request()->set_at_most_once(at_most_once);
  // The closure holds the call: the client lets go of it before the
  // completion runs. It uses this transport only while the muter lets it
  // run, that is while the transport lives.
  std::function<void()> closure = [this, sunrpc, response_zcbuf, done_cb] {
    HandleResponse(sunrpc, response_zcbuf, done_cb);
  };
  callback_muter_.Wrap(&closure);
  if (send_deadline_usecs > 0) {
    // The SunRPC client writes no call at or after its deadline, neither
    // the first time nor over a new connection: the call's deadline is
    // its timeout's end or the send deadline, whichever comes first.
    int64_t deadline_usecs = send_deadline_usecs;
    if (timeout_msecs > 0) {
      // For example, with a send deadline of 5000000, a current time of 1000000 and a 2000 ms
      // timeout, the deadline becomes min(5000000, 3000000) = 3000000.
      deadline_usecs =
          std::min(deadline_usecs,
                   MonotonicTime::NowUsecs() + int64_t{timeout_msecs} * 1000);
    }
    sunrpc->mutable_request()->set_deadline_usecs(deadline_usecs);
    timeout_msecs = 0;  // keeps that deadline
  }
  // A zero timeout, set above when there is a deadline, leaves the call governed by that deadline
  // alone.
  sunrpc->SendRequest(std::move(closure), timeout_msecs);
}

void ClientProtoRpcTransportSunRpc::HandleResponse(
    const SunRpc::Ptr& sunrpc, ZeroCopyBuffer::Ptr response_zcbuf,
    const DoneCallback& done_cb) const {
  // The connection handle is passed to `done_cb` on every outcome, failures included.
  const TcpConnectionHandle::PtrConst& handle = sunrpc->tcp_conn_handle();
  // Every failure names the address, which tells an operator which server
  // or port setting to check.
  const std::string server_text = " (server " + server_description_ + ")";
  switch (sunrpc->status()) {
    case SunRpc::Status::kResponseParsed: {
      const rpc_msg* reply = sunrpc->response().header_body().get();
      // Only an accepted reply with SUCCESS carries a frame. A denial, or PROC_UNAVAIL or
      // GARBAGE_ARGS from the server side, becomes a transport error with no frame.
      if (reply != nullptr && reply->rm_reply.rp_stat == MSG_ACCEPTED &&
          reply->acpted_rply.ar_stat == SUCCESS) {
        done_cb(ProtoRpcStatus::kNoError, "", handle, std::move(response_zcbuf),
                OtherProtocol::kNone);
      } else {
        done_cb(ProtoRpcStatus::kTransportError,
                "Server refused to accept our request." + server_text, handle,
                nullptr, OtherProtocol::kNone);
      }
      return;
    }
    case SunRpc::Status::kResponseParseError:
      done_cb(ProtoRpcStatus::kTransportError,
              "Error while parsing the response." + server_text, handle,
              nullptr, OtherProtocol::kNone);
      return;
    case SunRpc::Status::kConnectionError:
      // A refusal of the system names its cause, which tells the operator
      // what to raise.
      done_cb(ProtoRpcStatus::kTransportError,
              (sunrpc->system_refusal().empty()
                   ? "Connection error while communicating with the server."
                   : sunrpc->system_refusal()) +
                  server_text,
              handle, nullptr, OtherProtocol::kNone);
      return;
    case SunRpc::Status::kConnectionReset:
      done_cb(ProtoRpcStatus::kTransportError,
              "Connection reset by the server." + server_text, handle, nullptr,
              OtherProtocol::kNone);
      return;
    case SunRpc::Status::kPeerSpeaksHttp2:
      done_cb(ProtoRpcStatus::kTransportError,
              "The server's port speaks HTTP/2, not SunRPC." + server_text,
              handle, nullptr, OtherProtocol::kHttp2);
      return;
    case SunRpc::Status::kPeerSpeaksTls:
      done_cb(ProtoRpcStatus::kTransportError,
              kPeerSpeaksTlsDetail + server_text, handle, nullptr,
              OtherProtocol::kTls);
      return;
    case SunRpc::Status::kTimeout:
      // A timeout is reported as kTimeout, kept apart from transport errors.
      done_cb(ProtoRpcStatus::kTimeout,
              "Timeout while communicating with the server." + server_text,
              handle, nullptr, OtherProtocol::kNone);
      return;
    // A call still awaiting its response has not completed, so this falls through to the fatal
    // log, as any unlisted status value would.
    case SunRpc::Status::kResponseAwaited:
      break;
  }
  LOG(FATAL) << "Unexpected status " << static_cast<int>(sunrpc->status());
}

// ---------------------------------------------------------------------------
// Server

ServerProtoRpcTransportSunRpc::ServerProtoRpcTransportSunRpc(
    std::shared_ptr<SunRpcServer> sunrpc_server, uint32_t program,
    uint32_t version)
    : sunrpc_server_(std::move(sunrpc_server)),
      program_(program),
      version_(version) {
  CHECK(sunrpc_server_);
}

ServerProtoRpcTransportSunRpc::~ServerProtoRpcTransportSunRpc() {
  callback_muter_.MuteCallbacks();
  callback_muter_.WaitForCompletion(__FILE__, __LINE__);
  // Unregistering comes after the wait, once no wrapped callback can still run.
  sunrpc_server_->UnregisterService(program_, version_);
}

void ServerProtoRpcTransportSunRpc::RegisterRequestHandler(
    RequestHandler handler) {
  // The handler is stored before the service is registered, so the first dispatched call finds it.
  request_handler_ = std::move(handler);
  std::function<void(SunRpc::Ptr)> cb = [this](SunRpc::Ptr sunrpc) {
    HandleRequest(sunrpc);
  };
  // Wrapping the callback lets the destructor's mute stop requests from reaching a transport that
  // is being destroyed.
  callback_muter_.Wrap(&cb);
  sunrpc_server_->RegisterService(program_, version_, std::move(cb));
}

void ServerProtoRpcTransportSunRpc::HandleRequest(const SunRpc::Ptr& sunrpc) {
  if (sunrpc->request().GetProcedure() != kProtoRpcSunRpcProcedure) {
    // A call to any other procedure gets PROC_UNAVAIL, and the handler never sees it.
    SendAcceptedReply(sunrpc, PROC_UNAVAIL, nullptr);
    return;
  }
  auto request_frame = std::make_shared<ZeroCopyBuffer>();
  {
    const std::shared_ptr<XDR> xdr =
        sunrpc->request().header_body_zcbuf()->MakeParserXDR();
    // The parse position skips the serialized call header to reach the opaque argument. If either
    // step fails, the client gets GARBAGE_ARGS.
    if (!xdr_setpos(xdr.get(), sunrpc->request().serialized_header_len()) ||
        !ZeroCopyBuffer::XDRZeroCopyBuffer(xdr.get(), request_frame.get())) {
      SendAcceptedReply(sunrpc, GARBAGE_ARGS, nullptr);
      return;
    }
  }
  CHECK(request_handler_);
  SendResponseCallback send_response =
      [sunrpc](ZeroCopyBuffer::Ptr response_frame) {
        SendResponse(response_frame, sunrpc);
      };
  // The reply sender is wrapped by the same muter, so it too comes under the mute that the
  // destructor starts.
  callback_muter_.Wrap(&send_response);
  request_handler_(std::move(request_frame), sunrpc->tcp_conn_handle(),
                   std::move(send_response));
}

void ServerProtoRpcTransportSunRpc::SendResponse(
    const ZeroCopyBuffer::Ptr& response_frame, const SunRpc::Ptr& sunrpc) {
  // The handler's frame becomes the result of a SUCCESS reply, the only case the client side reads
  // as a reply frame.
  SendAcceptedReply(sunrpc, SUCCESS, response_frame.get());
}

}  // namespace net
}  // namespace talvenor
