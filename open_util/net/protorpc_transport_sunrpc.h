// ProtoRPC transports over ONC RPC (SunRPC). Every ProtoRPC frame travels
// as the variable-length opaque argument of procedure 1 of a program and
// version, with AUTH_NONE credentials, and its reply frame as the opaque
// result of that call.
//
// ClientProtoRpcTransportSunRpc sends frames through a SunRpcClient and maps
// the call's outcome to a ProtoRPC status. ServerProtoRpcTransportSunRpc
// takes frames from a SunRpcServer and sends the handler's reply frames
// back. Both mute their callbacks on destruction and wait for running ones,
// so a late completion never reaches a destroyed owner; a muted callback is
// freed unrun with the call that held it.
#ifndef OPEN_UTIL_NET_PROTORPC_TRANSPORT_SUNRPC_H_
#define OPEN_UTIL_NET_PROTORPC_TRANSPORT_SUNRPC_H_

#include <cstdint>
#include <memory>
#include <string>

#include "open_util/net/protorpc_client.h"
#include "open_util/net/protorpc_server.h"
#include "open_util/net/sunrpc.h"
#include "open_util/net/sunrpc_client.h"
#include "open_util/net/sunrpc_server.h"
#include "open_util/thread/callback_muter.h"

namespace talvenor {
namespace net {

// The procedure that carries ProtoRPC frames.
constexpr uint32_t kProtoRpcSunRpcProcedure = 1;

// The error detail of a call to a port that speaks TLS (before " (server
// <address:port>)").
inline constexpr char kPeerSpeaksTlsDetail[] =
    "The server's port speaks TLS, not SunRPC.";

class ClientProtoRpcTransportSunRpc : public ProtoRpcClient::Transport {
 public:
  ClientProtoRpcTransportSunRpc(std::shared_ptr<SunRpcClient> sunrpc_client,
                                uint32_t program, uint32_t version);
  ~ClientProtoRpcTransportSunRpc() override;

  ClientProtoRpcTransportSunRpc(const ClientProtoRpcTransportSunRpc&) =
      delete;
  ClientProtoRpcTransportSunRpc& operator=(
      const ClientProtoRpcTransportSunRpc&) = delete;

  bool IsLocalServer() const override { return false; }
  // "10.1.2.3:11111", "[fe80::1]:11111".
  std::string ServerDescription() const override;
  // kNoError with the reply frame for an accepted, successful call;
  // kTransportError for a refused call, an undecodable reply or a
  // connection error ("Connection error while communicating with the
  // server.", or the refusal and its cause when the system refused the
  // client a socket or a watch of it: "unable to create a socket: Too many
  // open files"), or "Connection reset by the server." when the server
  // reset the connection the call was written on, and, when the server's
  // port answered as an HTTP/2
  // server does, kTransportError with the other protocol kHttp2 ("The
  // server's port speaks HTTP/2, not SunRPC."), or kTls ("... speaks TLS
  // ...") when the SunRPC client's owner found that it speaks TLS; kTimeout
  // ("Timeout while communicating with the server.") when `timeout_msecs`
  // passed without reply. The detail of every failure ends with
  // " (server <address:port>)", as ServerDescription gives it.
  void SendRequest(ZeroCopyBuffer::Ptr request, int32_t timeout_msecs,
                   bool at_most_once, int64_t send_deadline_usecs,
                   DoneCallback done_cb) override;

 private:
  void HandleResponse(const SunRpc::Ptr& sunrpc,
                      ZeroCopyBuffer::Ptr response_zcbuf,
                      const DoneCallback& done_cb) const;

  thread::CallbackMuter callback_muter_;
  const std::shared_ptr<SunRpcClient> sunrpc_client_;
  const uint32_t program_;
  const uint32_t version_;
  // ServerDescription(), made once: the client's address never changes.
  const std::string server_description_;
};

class ServerProtoRpcTransportSunRpc : public ProtoRpcServer::Transport {
 public:
  ServerProtoRpcTransportSunRpc(std::shared_ptr<SunRpcServer> sunrpc_server,
                                uint32_t program, uint32_t version);
  // Also unregisters the program and version from the server.
  ~ServerProtoRpcTransportSunRpc() override;

  ServerProtoRpcTransportSunRpc(const ServerProtoRpcTransportSunRpc&) =
      delete;
  ServerProtoRpcTransportSunRpc& operator=(
      const ServerProtoRpcTransportSunRpc&) = delete;

  bool IsLocalClient() const override { return false; }
  // Stores `handler` and registers the program and version with the
  // server. A call of another procedure is answered PROC_UNAVAIL, one whose
  // argument is not an opaque GARBAGE_ARGS, without reaching the handler.
  void RegisterRequestHandler(RequestHandler handler) override;

 private:
  void HandleRequest(const SunRpc::Ptr& sunrpc);
  static void SendResponse(const ZeroCopyBuffer::Ptr& response_frame,
                           const SunRpc::Ptr& sunrpc);

  thread::CallbackMuter callback_muter_;
  const std::shared_ptr<SunRpcServer> sunrpc_server_;
  const uint32_t program_;
  const uint32_t version_;
  RequestHandler request_handler_;
};

}  // namespace net
}  // namespace talvenor

#endif  // OPEN_UTIL_NET_PROTORPC_TRANSPORT_SUNRPC_H_
