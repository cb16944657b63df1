// SunRpcClient: an asynchronous ONC RPC client for one server address over
// at most one TCP connection. The connection is opened when there is a call
// to send; any number of calls are pipelined on it (each written as soon as
// the previous one is fully written), replies are matched to calls by xid,
// per-call deadlines share one timer, the connection is closed after a
// period without calls, and it is opened again while calls are waiting.
// Xids start at a random value per client, as ONC RPC clients do, and go
// up by one per call. A server whose first bytes on a connection are an
// HTTP/2 server's preface (http2_preface.h) and cannot begin a reply (no
// call of the xid they hold in a reply's place awaits its reply) speaks
// another protocol: the connection ends (kPeerSpeaksHttp2) and every call
// waiting on the client completes with kPeerSpeaksHttp2 at once, never
// waiting for a reconnection. A server that resets a connection (or an
// attempt, before a call was written) aborts the calls written on it
// (wholly or in part): one that may reach the server at most once
// completes with kConnectionReset at once; the others, and the calls
// waiting for the connection, complete so too, as on a refused attempt,
// unless Params::ignore_connection_errors keeps them for the next
// connection (a restarting server may reset as it closes). A
// server that closes or resets a connection
// without a byte after calls were written on it tells nothing of its
// protocol (a TLS server does so to bytes that are no TLS): the client
// tells its owner (Params::closed_unanswered_notifier), which may find out
// by a question of its own on another connection and fail the waiting
// calls (FailCallsForTlsPeer). A socket, or a watch of it, that the system
// refuses the client (out of descriptors, of kernel memory or of epoll
// watches) ends the attempt or connection (kSyscallError) and completes
// every call waiting on the client at once with kConnectionError and the
// refusal (SunRpc::system_refusal), whatever the parameters say of
// refused attempts, instead of leaving them to wait for a reconnection and
// end as timeouts that hide the cause. A call sent later connects again,
// as after any failed attempt. (A watch the driver loses in a race with a
// stale event and the system then refuses to restore is only logged; see
// EventDriver::RegisterDescriptor: the calls end at their deadlines.)
//
// All socket and bookkeeping work runs on one event-driver component with
// one thread. Callers may create and send calls from any thread; each
// call's completion runs on a worker of the client's event driver, exactly
// once while the client lives. Destroying the client completes every call
// still pending with kConnectionError (posted to the driver) and returns
// once no callback of the client runs; calls sent after that are dropped.
//
// Every time on this client (deadlines, idle start, last termination, the
// timer) is on MonotonicTime, the event driver's clock.
#ifndef OPEN_UTIL_NET_SUNRPC_CLIENT_H_
#define OPEN_UTIL_NET_SUNRPC_CLIENT_H_

#include <rpc/rpc.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "gflags/gflags.h"
#include "open_util/base/buffer_pool.h"
#include "open_util/net/ip6_address.h"
#include "open_util/net/sunrpc.h"
#include "open_util/net/sunrpc_connection.h"
#include "open_util/thread/callback_muter.h"
#include "open_util/thread/event_driver.h"
#include "open_util/thread/spin_lock.h"

// Base delay before a failed connection is tried again (1 to 60000 ms).
DECLARE_int32(sunrpc_client_retry_connect_msecs);
// True: a call larger than sunrpc_max_message_size completes with kTimeout;
// false: such a call ends the process.
DECLARE_bool(sunrpc_client_graceful_drop_large_requests);

namespace talvenor {
namespace net {

class SunRpcClientTestPeer;

class SunRpcClient {
 public:
  typedef SunRpcConnection::TerminateReason TerminateReason;
  typedef std::function<void(TerminateReason::Type,
                             TcpConnectionHandle::PtrConst)>
      TerminationNotifier;

  struct Params {
    // Called whenever the connection or a connection attempt ends (the
    // handle is empty for an attempt); may be empty.
    TerminationNotifier termination_notifier;
    // Call the notifier inside the termination instead of posting it.
    bool termination_notify_inline = false;
    // Called whenever the server closed or reset a connection before it
    // sent a byte on it, after at least one call was written on it whole;
    // may be empty. It runs on the client's component, inside the
    // connection's end and before any call that end completes runs its
    // completion; it must return at once and must not call the client
    // (post what it does to the event driver).
    std::function<void()> closed_unanswered_notifier;
    // Close the connection after this many seconds without calls; <= 0:
    // never.
    int32_t idle_connection_timeout_secs = 0;
    // Keep calls queued when an attempt is refused or times out, or a
    // connection is reset before they were written on it.
    bool ignore_connection_errors = false;
    // Placed in the server's IPv6 socket address.
    uint32_t server_sockaddr_flowinfo = 0;
    uint32_t server_sockaddr_scope_id = 0;
  };

  // A client that connects to server_ip:server_port when it has calls.
  SunRpcClient(std::shared_ptr<thread::EventDriver> ed, Ip6Address server_ip,
               uint16_t server_port, Params params);
  // A client over the connected socket `sock`, which it adopts; it never
  // reconnects.
  SunRpcClient(std::shared_ptr<thread::EventDriver> ed, int sock,
               Params params);
  ~SunRpcClient();

  SunRpcClient(const SunRpcClient&) = delete;
  SunRpcClient& operator=(const SunRpcClient&) = delete;

  // Builds an encoded call, ready for SendRequest. `resultp` receives the
  // results through `result_xdrproc` on an accepted SUCCESS reply. A null
  // `auth` means AUTH_UNIX of the process; null is returned (with an ERROR
  // line) when those credentials cannot be made. Any thread.
  SunRpc::Ptr CreateSunRpc(uint32_t program, uint32_t version,
                           uint32_t procedure, void* argp,
                           xdrproc_t arg_xdrproc, void* resultp,
                           xdrproc_t result_xdrproc, AUTH* auth);

  // For an owner that found that the server's port speaks TLS: ends the
  // connection or attempt (kPeerSpeaksTls) and completes every call waiting
  // on the client with kPeerSpeaksTls, on the client's component, soon
  // after the call; every call sent later completes so at once, unsent:
  // the port keeps its protocol. Any thread.
  void FailCallsForTlsPeer();

  const std::shared_ptr<thread::EventDriver>& ed() const { return ed_; }
  thread::EventDriver::Component* ed_component() const {
    return ed_component_;
  }
  const Ip6Address& server_ip() const { return server_ip_; }
  uint16_t server_port() const { return server_port_; }
  // AUTH_UNIX of the process, made on first use; null when it cannot be.
  AUTH* cached_unix_auth();
  AUTH* cached_none_auth() const { return cached_none_auth_; }

 private:
  friend class SunRpcClientTestPeer;

  struct SunRpcState;
  typedef std::shared_ptr<SunRpcState> SunRpcStatePtr;
  struct SunRpcStateComparator {
    bool operator()(const SunRpcStatePtr& a, const SunRpcStatePtr& b) const;
  };
  typedef std::list<SunRpcStatePtr> StateList;

  struct SunRpcState {
    SunRpc::Ptr sunrpc;
    // Empty once handed out.
    std::function<void()> done_cb;
    StateList::iterator list_iter;
    // Monotonic; 0 = none or already expired.
    int64_t deadline_usecs = 0;
    bool response_awaited = false;
  };

  // What both public constructors share.
  SunRpcClient(std::shared_ptr<thread::EventDriver> ed, Params params,
               bool can_reconnect);

  // Event entry points; each ends with MaybeRegisterEpollEvents and
  // MaybeChangeAlarm.
  void QueueSunRpc(SunRpc::Ptr sunrpc, std::function<void()> done_cb);
  void EpollEventsHandler(uint32_t epoll_events);
  void AlarmHandler();
  void ConnectionEstablished();

  void CreateConnection();
  void EpollInHandler();
  void UnconnectedEpollOutHandler();
  // Ends the attempt by the errno of a failed connect or of SO_ERROR.
  void ClassifyConnectError(int connect_errno);
  void ConnectedEpollOutHandler();
  // Ends the connection or attempt. With a `system_refusal` (what the
  // system refused the client, and why), every waiting call fails with it.
  void TerminateConnection(TerminateReason::Type reason,
                           const std::string& system_refusal = "");
  void HandleResponse(const ZeroCopyBuffer::Ptr& message);
  // Whether the call of `xid` was written on the connection and awaits its
  // reply.
  bool AwaitsReply(uint32_t xid);
  void FailProtocol(const std::string& message);
  void MaybeRegisterEpollEvents();
  void MaybeSendRequests();
  void MaybeChangeAlarm();
  void XidRemove(uint32_t xid);
  // `state` by value: callers may pass a reference into the list it is
  // erased from. A call whose caller is still to be told gets `status` and
  // `system_refusal`.
  void MarkSunRpcCompleted(SunRpcStatePtr state, SunRpc::Status status,
                           const std::string& system_refusal = "");
  bool IsRemovable(const SunRpcState& state) const;
  // Delay before the next connection attempt after the last termination.
  int64_t ReconnectDelayUsecs() const;
  void StartIdlePeriod();
  void CloseUnconnectedSocket();
  std::string ServerText() const;

  std::shared_ptr<thread::EventDriver> ed_;
  thread::EventDriver::Component* ed_component_ = nullptr;
  Ip6Address server_ip_;
  uint16_t server_port_ = 0;
  const TerminationNotifier termination_notifier_;
  const bool termination_notify_inline_;
  const std::function<void()> closed_unanswered_notifier_;
  const int32_t idle_connection_timeout_secs_;
  const bool ignore_connection_errors_;
  const uint32_t server_sockaddr_flowinfo_;
  const uint32_t server_sockaddr_scope_id_;
  thread::CallbackMuter callback_muter_;
  const bool can_reconnect_;
  // The blocks every connection of the client reads into, kept from one
  // connection to the next.
  const std::shared_ptr<BufferPool> receive_pool_;
  // Added to the low 32 bits of each call id to make its xid: random, so
  // that the xids of a client's first calls are no fixed values.
  uint32_t xid_base_;
  std::function<void(uint32_t)> epoll_events_handler_func_;
  int64_t alarm_id_ = -1;

  std::once_flag unix_auth_once_;
  AUTH* cached_unix_auth_ = nullptr;
  std::shared_ptr<authunix_parms> cached_deserialized_auth_;
  AUTH* cached_none_auth_ = nullptr;

  std::atomic<int64_t> id_generator_{0};
  int unconnected_sock_ = -1;
  SunRpcConnection::Ptr sunrpc_conn_;
  int64_t idle_begin_usecs_ = 0;
  uint32_t registered_epoll_events_ = 0;
  std::unordered_map<int64_t, SunRpcStatePtr> sunrpc_id_map_;
  StateList sunrpc_state_list_;
  StateList::iterator sunrpc_state_list_iter_;
  std::set<SunRpcStatePtr, SunRpcStateComparator> sunrpc_state_set_;
  bool change_alarm_ = false;
  TerminateReason::Type last_terminate_reason_ = TerminateReason::kLive;
  int64_t last_terminate_usecs_ = 0;
  // Terminations since the last reply: the first after a peer's close
  // reconnects at once, later ones back off.
  int terminations_without_reply_ = 0;
  // Set by FailCallsForTlsPeer.
  bool peer_speaks_tls_ = false;

  thread::SpinLock sl_;
  std::unordered_map<uint32_t, int64_t> xid_2_sunrpc_id_map_;
};

}  // namespace net
}  // namespace talvenor

#endif  // OPEN_UTIL_NET_SUNRPC_CLIENT_H_
