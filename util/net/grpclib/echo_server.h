// EchoServer: an in-process gRPC server of EchoService for tests and
// benchmarks, listening on a loopback address at a port the system picks.
// Echo returns the request's payload and adds the requested trailing
// metadata; a request with hold set is held until the client cancels it or
// its deadline passes (or the server stops).

#ifndef UTIL_NET_GRPCLIB_ECHO_SERVER_H_
#define UTIL_NET_GRPCLIB_ECHO_SERVER_H_

#include <atomic>
#include <memory>
#include <string>

#include "grpcpp/server.h"
#include "util/net/grpclib/echo_service.grpc.pb.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {
namespace test {

class EchoServer {
 public:
  // Listens on address ("127.0.0.1", "[::1]") at port 0. Check ok() for
  // whether that worked.
  explicit EchoServer(const std::string& address = "127.0.0.1");
  ~EchoServer();

  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  bool ok() const { return server_ != nullptr && port_ > 0; }
  int port() const { return port_; }

  // Wait until n held calls have arrived / have been cancelled; false when
  // that has not happened within a minute.
  bool WaitForHeldCalls(int n) const;
  bool WaitForCancelledHeldCalls(int n) const;

 private:
  class Service : public EchoService::Service {
   public:
    grpc::Status Echo(grpc::ServerContext* context, const EchoRequest* request,
                      EchoResponse* response) override;

    // Held calls that have arrived, and those of them the client
    // cancelled.
    std::atomic<int> held_calls{0};
    std::atomic<int> cancelled_held_calls{0};
    std::atomic<bool> stopping{false};
  };

  Service service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace test
}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor

#endif  // UTIL_NET_GRPCLIB_ECHO_SERVER_H_
