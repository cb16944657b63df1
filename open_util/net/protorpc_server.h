// ProtoRpcServer: the scope of the server-side ProtoRPC transport interface.
// The dispatcher that would sit on a transport is not part of this library;
// a server front end registers its own request handler.
#ifndef OPEN_UTIL_NET_PROTORPC_SERVER_H_
#define OPEN_UTIL_NET_PROTORPC_SERVER_H_

#include <functional>

#include "open_util/base/zero_copy_buffer.h"
#include "open_util/net/transport_endpoint.h"

namespace talvenor {
namespace net {

class ProtoRpcServer {
 public:
  // Receives request frames and sends reply frames.
  class Transport {
   public:
    // Sends the reply frame of one request; call it once.
    typedef std::function<void(ZeroCopyBuffer::Ptr)> SendResponseCallback;
    // (request frame, connection it came on, how to answer it).
    typedef std::function<void(ZeroCopyBuffer::Ptr,
                               TcpConnectionHandle::PtrConst,
                               SendResponseCallback)>
        RequestHandler;

    virtual ~Transport() = default;
    virtual bool IsLocalClient() const = 0;
    // Installs the handler of every request; call it once, before requests
    // can arrive.
    virtual void RegisterRequestHandler(RequestHandler handler) = 0;
  };
};

}  // namespace net
}  // namespace talvenor

#endif  // OPEN_UTIL_NET_PROTORPC_SERVER_H_
