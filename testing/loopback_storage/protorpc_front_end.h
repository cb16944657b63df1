// ProtoRpcFrontEnd: the loopback storage service's ProtoRPC server, the
// storage service talvenor.bridge.ddw_portal.stub.RpcService on SunRPC
// (program 0x23456789, version 1, procedure 1). It serves the same
// LoopbackStorageService as the gRPC server: the same root, chunk store,
// fault rules and call record.
//
// A request frame is untrusted: its header length H and both argument sizes
// must be non-negative and 4 + H + argument + payload must be the frame's
// length (in 64 bits), and header and argument must parse; otherwise the
// reply is kMethodError naming what was wrong. An unknown service is
// kServiceError, an unknown method kMethodError. Write's data is the
// argument payload; Read's data goes back as the result payload. Every
// kNoError reply carries the result (`result_proto_size`), and every reply
// to a readable header echoes its `protorpc_id`.
//
// Fault rules apply as on gRPC, with `protorpc_status` (and `app_error`) in
// place of `grpc_status`, which is gRPC's only and not applied here; a
// rule's `reply_bytes` go out as the reply's result message, with status
// kNoError. A rule's `drop_reply` (ProtoRPC only) sends no reply and
// forgets the call, as a restart of the service would: a re-send of it
// runs it again.
//
// Calls run on a pool of threads (holds and file I/O block), never on the
// server's event driver. Replies are kept in a bounded cache by call id: a
// re-sent call (after a client timeout) gets its first answer, also while
// the first is still running, instead of running twice (as long as the
// answer is still kept).
//
// Thread-safe. Destruction stops serving: the transport goes first, so no
// reply leaves any more; calls still queued then run out ("call given up"
// where a rule holds or delays them, the owner's FaultInjector::Stop having
// let held calls go before).
#ifndef TESTING_LOOPBACK_STORAGE_PROTORPC_FRONT_END_H_
#define TESTING_LOOPBACK_STORAGE_PROTORPC_FRONT_END_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "open_util/base/zero_copy_buffer.h"
#include "open_util/net/protorpc_server.h"
#include "open_util/net/protorpc_transport_sunrpc.h"
#include "open_util/net/sunrpc_server.h"
#include "open_util/thread/event_driver.h"
#include "open_util/thread/thread_pool.h"
#include "plugins/base/error.h"
#include "testing/loopback_storage/loopback_storage_service.h"

namespace talvenor {
namespace loopback_storage {

class ProtoRpcFrontEnd {
 public:
  // Replies kept for re-sent calls: at most this many, holding at most
  // this many bytes (Read replies carry their data); the oldest go first.
  static constexpr size_t kReplyCacheEntries = 4096;
  static constexpr int64_t kReplyCacheBytes = int64_t{64} << 20;
  // Threads that run calls.
  static constexpr int kWorkers = 16;
  // Threads that read and write the connections. A connection is run by
  // one thread at a time; with one thread for all of them, four clients'
  // reads got no more bytes through than one client's.
  static constexpr int kConnectionThreads = 4;
  // A connection whose client does not take its replies is not read
  // further once it has this many unanswered calls (as many as can run at
  // once: more would only wait for a worker) or once its replies waiting
  // to be written hold this many bytes. Its calls then wait in the
  // client's socket; other connections go on being served.
  static constexpr int kMaxUnansweredCalls = kWorkers;
  static constexpr int64_t kMaxQueuedReplyBytes = int64_t{32} << 20;

  // Serves `service` on `address` ("127.0.0.1", "::1", ...) at `port` (0:
  // chosen by the system). Null with *error (kInvalid) when the address is
  // no IP address or the port cannot be bound. `service` and `faults` must
  // outlive the front end.
  static std::unique_ptr<ProtoRpcFrontEnd> Start(
      LoopbackStorageService* service, FaultInjector* faults,
      const std::string& address, int port, plugins::Error* error);

  ~ProtoRpcFrontEnd();

  ProtoRpcFrontEnd(const ProtoRpcFrontEnd&) = delete;
  ProtoRpcFrontEnd& operator=(const ProtoRpcFrontEnd&) = delete;

  int port() const { return port_; }

 private:
  using SendResponse = net::ProtoRpcServer::Transport::SendResponseCallback;
  // (incarnation id, request id, whether a cluster id is named, cluster
  // id): a named cluster -1 is not the same as none.
  using CallKey = std::tuple<int64_t, int64_t, bool, int64_t>;

  // A call's reply once known, and the sends waiting for it.
  struct CacheEntry {
    ZeroCopyBuffer::Ptr reply;
    std::vector<SendResponse> waiting;
  };

  ProtoRpcFrontEnd(LoopbackStorageService* service, FaultInjector* faults);

  // On the server's event driver: queues the call on the pool.
  void HandleRequest(ZeroCopyBuffer::Ptr frame, SendResponse send);
  // On the pool: checks, runs and answers one request frame.
  void Serve(const ZeroCopyBuffer::Ptr& frame, const SendResponse& send);
  // Runs a checked call of `method` and returns its reply frame; null when
  // a rule drops the reply.
  ZeroCopyBuffer::Ptr RunCall(const google::protobuf::MethodDescriptor* method,
                              const net::ProtoRpcRequestHeader& header,
                              const ZeroCopyBuffer::Ptr& frame,
                              int64_t arg_offset);
  // Sends `reply` for `key` to every send waiting for it and keeps it.
  void Complete(const CallKey& key, const ZeroCopyBuffer::Ptr& reply);
  // Forgets the unanswered call `key` and the sends waiting for it.
  void Forget(const CallKey& key);

  LoopbackStorageService* const service_;
  FaultInjector* const faults_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};

  std::mutex mu_;
  std::map<CallKey, CacheEntry> cache_;
  // Keys of answered calls, oldest first, for eviction, and the bytes of
  // their replies.
  std::deque<CallKey> answered_;
  int64_t answered_bytes_ = 0;

  std::unique_ptr<thread::ThreadPool> pool_;
  std::shared_ptr<thread::EventDriver> ed_;
  std::shared_ptr<net::SunRpcServer> server_;
  std::unique_ptr<net::ServerProtoRpcTransportSunRpc> transport_;
};

}  // namespace loopback_storage
}  // namespace talvenor

#endif  // TESTING_LOOPBACK_STORAGE_PROTORPC_FRONT_END_H_
