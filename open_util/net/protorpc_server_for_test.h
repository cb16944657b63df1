// Test helpers for ProtoRPC clients: frame building and parsing, and a
// scripted ProtoRPC server on 127.0.0.1 that records each request frame and
// answers what a script returns for it (or holds the call unanswered).
#ifndef OPEN_UTIL_NET_PROTORPC_SERVER_FOR_TEST_H_
#define OPEN_UTIL_NET_PROTORPC_SERVER_FOR_TEST_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "open_util/net/protorpc.pb.h"
#include "open_util/net/protorpc_transport_sunrpc.h"
#include "open_util/net/sunrpc_server.h"
#include "open_util/thread/event_driver.h"

namespace talvenor {
namespace net {

// `value` as 4 big-endian bytes.
std::string BigEndian32(uint32_t value);

// A frame: length word, `header_bytes`, then `body`.
std::string ProtoRpcFrame(const std::string& header_bytes,
                          const std::string& body);

// A request frame as the server saw it.
struct ReceivedRequest {
  ProtoRpcRequestHeader header;
  std::string arg;
  std::string payload;
};

// A well-formed request frame taken apart (a test failure when its header
// does not parse).
ReceivedRequest ParseRequestFrame(const std::string& bytes);

// A reply header answering `request` with `status`, echoing its call id.
ProtoRpcResponseHeader Answer(const ReceivedRequest& request,
                              ProtoRpcStatus_Type status);

class ScriptedProtoRpcServer {
 public:
  // What the server answers to a request: a frame, or none (the call is
  // held until the server goes).
  typedef std::function<std::optional<std::string>(const ReceivedRequest&)>
      Script;

  // Listens on 127.0.0.1 at a port the system chooses, serving `program`
  // and `version` on `ed` (fatal when it cannot listen). Without a script
  // every call is held.
  ScriptedProtoRpcServer(std::shared_ptr<thread::EventDriver> ed,
                         uint32_t program, uint32_t version);
  // Drops the held calls unanswered, then stops serving.
  ~ScriptedProtoRpcServer();

  ScriptedProtoRpcServer(const ScriptedProtoRpcServer&) = delete;
  ScriptedProtoRpcServer& operator=(const ScriptedProtoRpcServer&) = delete;

  uint16_t port() const { return server_->listen_port(); }
  void SetScript(Script script);
  // Every request received so far, in order.
  std::vector<ReceivedRequest> Received();
  // Waits up to 10 s until `count` requests have arrived.
  bool WaitForReceived(size_t count);
  // The held calls' reply senders, for the caller to answer (or drop).
  std::vector<ProtoRpcServer::Transport::SendResponseCallback> TakeHeld();

 private:
  std::shared_ptr<SunRpcServer> server_;
  std::unique_ptr<ServerProtoRpcTransportSunRpc> transport_;

  std::mutex mu_;
  std::condition_variable cv_;
  Script script_;
  std::vector<ReceivedRequest> received_;
  std::vector<ProtoRpcServer::Transport::SendResponseCallback> held_;
};

}  // namespace net
}  // namespace talvenor

#endif  // OPEN_UTIL_NET_PROTORPC_SERVER_FOR_TEST_H_
