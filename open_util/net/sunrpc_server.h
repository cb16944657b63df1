// SunRpcServer: accepts TCP connections, reads ONC RPC calls from them,
// answers itself the calls it cannot dispatch (RPC version, credential
// flavor, unknown program or version), hands every other call to the
// handler registered for its program and version, and writes the handlers'
// replies back on the connection the call came from, the lowest ready call
// first.
//
// Connections are spread at random over shards, each with its own
// connection and service tables and lock; all shards run on one event
// driver component. A connection is run by one thread at a time: socket
// events, replies, idle checks and shutdown are all posted into its event
// loop (MaybeRunEventLoop), which decides there.
//
// Handlers run on the component and may answer at once or later, from any
// thread, by calling SendResponse on the call with a complete encoded
// reply. Replies for a connection that is gone are dropped. A connection
// whose peer does not take its replies stops being read once it has too
// many unanswered calls or too many queued reply bytes (Params), so it
// cannot make the server hold replies without bound. The destructor
// ends every connection and returns once no callback of the server runs.
#ifndef OPEN_UTIL_NET_SUNRPC_SERVER_H_
#define OPEN_UTIL_NET_SUNRPC_SERVER_H_

#include <rpc/rpc.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "open_util/base/acmrandom.h"
#include "open_util/net/ip6_address.h"
#include "open_util/net/sunrpc.h"
#include "open_util/net/sunrpc_connection.h"
#include "open_util/thread/callback_muter.h"
#include "open_util/thread/event_driver.h"
#include "plugins/base/error.h"

namespace talvenor {
namespace net {

class SunRpcServer {
 public:
  typedef SunRpcConnection::TerminateReason TerminateReason;
  typedef std::function<void(SunRpc::Ptr)> Handler;

  struct Params {
    // Called whenever a connection ends; may be empty.
    std::function<void(TerminateReason::Type, TcpConnectionHandle::PtrConst)>
        termination_notifier;
    // Call the notifier inside the removal instead of posting it.
    bool termination_notify_inline = false;
    // Close a connection without events and unanswered calls after this
    // many seconds; <= 0: never.
    int32_t idle_connection_timeout_secs = 0;
    // Stop reading a connection with this many unanswered calls; <= 0: no
    // limit. Calls that arrive together count one by one: those beyond
    // the limit wait in the connection's buffer, unparsed, until replies
    // have gone out.
    int32_t max_unresponded_requests = 0;
    // Also stop reading a connection while the replies queued on it and
    // not yet completely written hold at least this many bytes; <= 0: no
    // limit. Calls already read still get their replies, so a connection
    // may queue up to this plus max_unresponded_requests replies' worth.
    int64_t max_queued_response_bytes = 0;
    // Threads of the component; <= 0: one per shard.
    int32_t num_threads = 0;
  };

  class ShardServer;

  // Does not listen yet.
  SunRpcServer(std::shared_ptr<thread::EventDriver> ed, uint16_t listen_port,
               int num_shards, Params params);
  ~SunRpcServer();

  SunRpcServer(const SunRpcServer&) = delete;
  SunRpcServer& operator=(const SunRpcServer&) = delete;

  // Listens on `listen_ip` (the IPv6 wildcard by default; an IPv4 address
  // listens on IPv4 only). A port given to the constructor wins over
  // `port`. Port 0 on the wildcard means no listening (true); port 0 on a
  // given address takes a port the kernel picks (listen_port() tells it).
  // False, with the reason in *error (when not null) and an ERROR line,
  // when the socket cannot be made, bound, listened on or watched. Fatal
  // when already listening.
  bool StartListening(uint16_t port, const Ip6Address& listen_ip = Ip6Address(),
                      std::string* error = nullptr);

  // Adopts an already connected socket; false (socket closed) when its
  // peer cannot be read.
  bool AddConnection(int sock);

  // For every shard; registering a program and version again replaces
  // the handler.
  void RegisterService(uint32_t program, uint32_t version, Handler handler);
  void UnregisterService(uint32_t program, uint32_t version);

  // At most once (fatal otherwise): `notifier` runs on the event driver
  // once every connection of every shard has answered every call it has
  // read (at once when none has any outstanding).
  void RegisterAllRespondedNotifier(std::function<void()> notifier);

  const std::shared_ptr<thread::EventDriver>& ed() const { return ed_; }
  uint16_t listen_port() const { return listen_port_; }
  int32_t idle_connection_timeout_secs() const {
    return idle_connection_timeout_secs_;
  }
  int32_t max_unresponded_requests() const {
    return max_unresponded_requests_;
  }
  int64_t max_queued_response_bytes() const {
    return max_queued_response_bytes_;
  }

 private:
  // Accepts one connection from the listening socket.
  void AcceptConnection(uint32_t events);
  // Watches the listening socket (again); the refusal of the system, if
  // it refuses the watch.
  plugins::Error WatchListenSocket();
  // Stops accepting for a while, then watches the listening socket again
  // (and again, as long as the watch is refused).
  void PauseAccepting();
  bool AddAcceptedSocket(int sock, const TcpEndpoint& peer);

  thread::CallbackMuter callback_muter_;
  std::shared_ptr<thread::EventDriver> ed_;
  thread::EventDriver::Component* ed_component_;
  uint16_t listen_port_;
  const std::function<void(TerminateReason::Type,
                           TcpConnectionHandle::PtrConst)>
      termination_notifier_;
  const bool termination_notify_inline_;
  const int32_t idle_connection_timeout_secs_;
  const int32_t max_unresponded_requests_;
  const int64_t max_queued_response_bytes_;
  int listen_sock_ = -1;
  // Set while accepting is paused after running out of descriptors.
  bool accept_paused_ = false;
  int64_t accept_resume_id_ = -1;
  // The failure to accept was logged; cleared by the next accept.
  bool accept_error_logged_ = false;
  std::atomic<int64_t> next_connection_id_{0};
  std::vector<std::shared_ptr<ShardServer>> shard_vec_;
  thread::SpinLock rndm_sl_;
  ACMRandom rndm_;
  AUTH* cached_none_auth_;
  std::function<void()> all_responded_notifier_;
  // Shards still monitoring.
  std::atomic<int> unresponded_shards_{0};

  friend class ShardServer;
};

}  // namespace net
}  // namespace talvenor

#endif  // OPEN_UTIL_NET_SUNRPC_SERVER_H_
