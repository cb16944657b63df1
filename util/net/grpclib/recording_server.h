// RecordingServer: an in-process gRPC server for tests that answers every
// method path, of any service, without knowing its messages. It listens on
// a loopback address at a port the system picks, receives and sends
// messages up to 64 MiB, and records each call that arrives: its path, the
// request's bytes and how long its deadline had left. Each path is answered
// as set with SetAnswer (by default: OK with an empty response, which reads
// as an empty message of any type), or held until the client cancels the
// call, its deadline passes or the server stops.

#ifndef UTIL_NET_GRPCLIB_RECORDING_SERVER_H_
#define UTIL_NET_GRPCLIB_RECORDING_SERVER_H_

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "grpcpp/generic/async_generic_service.h"
#include "grpcpp/server.h"
#include "grpcpp/support/status.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {
namespace test {

class RecordingServer {
 public:
  struct Answer {
    // The final status; response is sent only when it is OK.
    grpc::Status status;
    // The response message's bytes.
    std::string response;
    // Leave the call unanswered (ends CANCELLED when cancelled or stopped).
    bool hold = false;
  };

  struct Call {
    std::string path;
    std::string request;
    // Milliseconds from arrival to the call's deadline; -1 without one.
    int64_t deadline_left_msecs = -1;
  };

  // Listens on address ("127.0.0.1", "[::1]") at port 0. Check ok().
  explicit RecordingServer(const std::string& address = "127.0.0.1");
  // Stops at once: calls still open end CANCELLED.
  ~RecordingServer();

  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  bool ok() const { return server_ != nullptr && port_ > 0; }
  int port() const { return port_; }

  // How calls to path that arrive from now on are answered.
  void SetAnswer(const std::string& path, Answer answer);

  // The calls that have arrived so far, in arrival order.
  std::vector<Call> calls() const;

  // Waits until at least n calls have arrived; false when that has not
  // happened within a minute.
  bool WaitForCalls(size_t n) const;

 private:
  class Reactor;

  class Service : public grpc::CallbackGenericService {
   public:
    explicit Service(RecordingServer* server) : server_(server) {}
    grpc::ServerGenericBidiReactor* CreateReactor(
        grpc::GenericCallbackServerContext* context) override;

   private:
    RecordingServer* const server_;
  };

  // Records call and returns the answer for its path.
  Answer Record(Call call);

  mutable std::mutex mutex_;
  mutable std::condition_variable call_arrived_;
  std::map<std::string, Answer> answers_;
  std::vector<Call> calls_;

  Service service_{this};
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace test
}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor

#endif  // UTIL_NET_GRPCLIB_RECORDING_SERVER_H_
