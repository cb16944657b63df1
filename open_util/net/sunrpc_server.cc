/*
 * Runs an ONC RPC server over TCP whose work is split across shards. Each accepted socket goes to
 * a randomly chosen shard, which keeps a ConnectionState per connection. A connection's loop runs
 * on whichever thread brings it an event, and an atomic state word lets only one thread run it at
 * a time. The loop writes queued replies, reads framed calls within limits on unanswered calls and
 * queued reply bytes, and passes each call to ProcessRequest. ProcessRequest either answers a
 * rejection itself or calls the handler found in the shard's program/version map. Replies come
 * back through SendResponse, possibly from other threads; termination removes the connection, and
 * the shards count down to the all-responded notifier.
 */
#include "open_util/net/sunrpc_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "glog/logging.h"
#include "open_util/base/fork_safe_log.h"
#include "open_util/base/monotonic_time.h"
#include "open_util/thread/spin_lock.h"

namespace talvenor {
namespace net {

namespace {

using Reason = SunRpcConnection::TerminateReason;

// A pending event of a connection's loop besides the epoll bits: check
// whether the connection is idle (an otherwise unused epoll bit).
constexpr uint32_t kIdleCheckEvent = 1u << 27;
// Another: (re-)register the connection's socket events.
constexpr uint32_t kRegisterEvent = 1u << 26;
// The low 32 bits carry pending epoll bits plus the two internal events, and bit 32 marks a
// running loop. Keeping both in one word lets a single compare-exchange add events and claim the
// loop together.
constexpr uint64_t kInEventLoop = uint64_t{1} << 32;
constexpr uint64_t kPendingMask = 0xFFFFFFFFu;
// How long accepting pauses when descriptors have run out.
constexpr int kAcceptPauseMsecs = 100;

// The size of the reply `call` carries.
int64_t ResponseBytes(const SunRpc& call) {
  // A call whose response has no buffer counts as 0 bytes.
  const ZeroCopyBuffer::PtrConst& reply = call.response().header_body_zcbuf();
  return reply ? reply->size() : 0;
}

// Encodes `reply` and sends it as the answer to `call`.
void SendReply(const SunRpc::Ptr& call, rpc_msg* reply) {
  auto zcbuf = std::make_shared<ZeroCopyBuffer>();
  {
    const std::shared_ptr<XDR> xdr = zcbuf->MakeSerializerXDR();
    // Encoding failure aborts the process.
    CHECK(xdr_replymsg(xdr.get(), reply));
  }
  call->SendResponse(std::move(zcbuf));
}

}  // namespace

// ---------------------------------------------------------------------------
// Shards and connections

class SunRpcServer::ShardServer
    : public std::enable_shared_from_this<SunRpcServer::ShardServer> {
 public:
  class ConnectionState;

  // An accepted socket on its way to a shard: closed unless adopted.
  struct SocketState {
    int sock = -1;
    TcpConnectionHandle::Ptr tcp_conn_handle;
    // Runs when the socket was never adopted, for example when the hand-off task is dropped. In
    // that case it closes the socket and marks the handle not live. AddSocket clears both fields
    // before this can happen.
    ~SocketState() {
      if (sock >= 0) CloseSocketOnce(sock);
      if (tcp_conn_handle) tcp_conn_handle->set_is_live(false);
    }
  };

  explicit ShardServer(SunRpcServer* owner);
  ~ShardServer();

  void StartIdleAlarm();
  void AddSocket(int64_t connection_id, std::shared_ptr<SocketState> state);
  void RegisterService(uint32_t program, uint32_t version, Handler handler);
  void UnregisterService(uint32_t program, uint32_t version);
  void EpollEventsHandler(int64_t connection_id, uint32_t events);
  void SendResponse(int64_t connection_id, SunRpc::Ptr call);
  void ProcessRequest(const SunRpc::Ptr& call, bool rpc_mismatch,
                      uint32_t xid);
  void RemoveConnectionState(int64_t connection_id);
  void AlarmHandler();
  // Starts watching for the moment every connection has answered every
  // call it read.
  void MonitorUnrespondedRequests();
  // When monitoring and no connection has unanswered calls: stops
  // monitoring and tells the server.
  void CheckUnrespondedRequests();

  SunRpcServer* owner() const { return owner_; }
  thread::CallbackMuter* callback_muter() { return &callback_muter_; }

 private:
  // Returns null for an id that was never added or has already been removed.
  std::shared_ptr<ConnectionState> Find(int64_t connection_id);

  thread::CallbackMuter callback_muter_;
  SunRpcServer* const owner_;
  int64_t alarm_id_ = -1;
  // The idle alarm has fired once.
  bool started_ = false;
  // Set by MonitorUnrespondedRequests. It is cleared by exactly one compare-exchange, so the shard
  // decrements the server's counter at most once per monitoring.
  std::atomic<bool> monitor_unresponded_requests_{false};
  // Guards connection_map_ and program_map_.
  thread::SpinLock sl_;
  std::unordered_map<int64_t, std::shared_ptr<ConnectionState>>
      connection_map_;
  // program -> version -> handler; version maps are replaced, never
  // changed, so a copy taken under the lock stays valid.
  std::unordered_map<uint32_t,
                     std::shared_ptr<const std::map<uint32_t, Handler>>>
      program_map_;
};

class SunRpcServer::ShardServer::ConnectionState
    : public std::enable_shared_from_this<ConnectionState> {
 public:
  // The idle clock starts at construction, so a new connection is not idle until a full timeout
  // has passed with no events.
  ConnectionState(ShardServer* owner, int64_t connection_id, int sock,
                  TcpConnectionHandle::Ptr handle)
      : owner_(owner),
        connection_id_(connection_id),
        sunrpc_conn_(sock, std::move(handle)),
        last_epoll_events_time_usecs_(MonotonicTime::NowUsecs()) {}

  // Adds `events` to the connection's pending events and runs its loop
  // unless another thread already does (that thread sees them).
  void MaybeRunEventLoop(uint32_t events);
  void SendResponse(SunRpc::Ptr call);
  // Registers the events the connection wants now.
  void MaybeRegisterEpollEvents();

  SunRpcConnection* sunrpc_conn() { return &sunrpc_conn_; }
  // Calls read and not yet answered, as last published by the loop; any
  // thread.
  int64_t published_unresponded() const {
    return published_unresponded_.load();
  }
  uint32_t registered_epoll_events() const { return registered_epoll_events_; }

 private:
  // When rpc_mismatch is set, the request was never parsed and xid comes from the raw header
  // words.
  struct Call {
    SunRpc::Ptr sunrpc;
    bool rpc_mismatch;
    uint32_t xid;
  };
  // Ids follow the order in which calls were read, so among queued replies the earliest-read call
  // is written first. Two replies for one id collide in the set.
  struct SunRpcComparator {
    bool operator()(const SunRpc::Ptr& a, const SunRpc::Ptr& b) const {
      return a->sunrpc_id() < b->sunrpc_id();
    }
  };

  // For example, 5 calls read and 3 replies written leaves 2 unanswered.
  int64_t Unresponded() const {
    return sunrpc_conn_.read_state().total() -
           sunrpc_conn_.write_state().total();
  }
  // How many more calls the connection may take in now: 0 at either of
  // the server's limits, -1 for no limit.
  int64_t ReadAllowance() const;
  bool IsIdle() const;
  std::vector<Call> EpollEventsHandler(uint32_t events);
  // Up to `max_calls` (-1: all) calls: read from the socket first, or only
  // those already buffered.
  std::vector<Call> EpollInHandler(bool read_socket, int64_t max_calls);
  void EpollOutHandler();

  ShardServer* const owner_;
  const int64_t connection_id_;
  SunRpcConnection sunrpc_conn_;
  uint32_t registered_epoll_events_ = 0;
  thread::SpinLock outgoing_response_q_sl_;
  std::set<SunRpc::Ptr, SunRpcComparator> outgoing_response_q_;
  // Bytes of the replies in outgoing_response_q_ and of the one being
  // written; added by SendResponse on any thread, taken off by the loop
  // once a reply is written.
  std::atomic<int64_t> queued_response_bytes_{0};
  // The size of the reply being written; only the loop uses it.
  int64_t writing_response_bytes_ = 0;
  // Monotonic; read and written only inside the connection's loop.
  int64_t last_epoll_events_time_usecs_;
  // Bit 32: a thread runs the loop; bits 0-31: pending events.
  std::atomic<uint64_t> event_loop_state_{0};
  // Unresponded(), published by the loop for the shard's all-answered
  // check, which runs on other threads.
  std::atomic<int64_t> published_unresponded_{0};
};

using ConnectionState = SunRpcServer::ShardServer::ConnectionState;

// The CAS loop merges `events` into the word and sets the in-loop bit. If the bit was already set,
// the running thread will pick up the merged events, so this call returns. Example: state
// 0x1_00000000 plus EPOLLOUT becomes 0x1_00000004 and returns.
void ConnectionState::MaybeRunEventLoop(uint32_t events) {
  uint64_t old_state = event_loop_state_.load();
  for (;;) {
    const uint64_t new_state = old_state | events | kInEventLoop;
    if (event_loop_state_.compare_exchange_weak(old_state, new_state)) break;
  }
  if (old_state & kInEventLoop) return;

  // Keeps the object alive after RemoveConnectionState drops the map's reference.
  const std::shared_ptr<ConnectionState> self = shared_from_this();
  while (sunrpc_conn_.terminate_reason() == Reason::kLive) {
    uint64_t state = event_loop_state_.load();
    if ((state & kPendingMask) == 0) {
      // The loop exits only if the word still holds no pending events. If another thread added
      // some between the load and the CAS, the CAS fails and the loop runs again, so no event is
      // lost.
      if (event_loop_state_.compare_exchange_strong(state, 0)) return;
      continue;
    }
    // Clears the pending bits, keeps the in-loop bit, and returns the bits that were taken.
    state = event_loop_state_.fetch_and(~kPendingMask);
    const uint32_t pending = static_cast<uint32_t>(state & kPendingMask);
    if ((pending & kIdleCheckEvent) && IsIdle()) {
      sunrpc_conn_.set_terminate_reason(Reason::kIdleTooLong);
      break;
    }
    // Only real epoll bits go to the handler. A bare kRegisterEvent or a non-idle check falls
    // through to registration alone.
    const uint32_t epoll_events =
        pending & ~(kIdleCheckEvent | kRegisterEvent);
    std::vector<Call> calls;
    if (epoll_events != 0) {
      calls = EpollEventsHandler(epoll_events);
      // A connection that ended while reading drops the calls of this pass.
      if (sunrpc_conn_.terminate_reason() != Reason::kLive) break;
    }
    // Runs on every pass. This covers kRegisterEvent, and it re-arms EPOLLIN once room opens or
    // the buffered calls are gone.
    MaybeRegisterEpollEvents();
    const int64_t unresponded = Unresponded();
    // The exchange always publishes the new count. The shard check runs only on a transition from
    // above zero to zero.
    if (published_unresponded_.exchange(unresponded) > 0 &&
        unresponded == 0) {
      owner_->CheckUnrespondedRequests();
    }
    // Handlers may reply inline. That SendResponse only adds EPOLLOUT to the pending bits, because
    // the in-loop bit is set, and the next pass writes the reply.
    for (Call& call : calls) {
      ShardServer* shard = owner_;
      const int64_t id = connection_id_;
      // Captures the shard and the id rather than the connection. A reply is looked up again on
      // arrival and is dropped if the connection is gone.
      SunRpc::Response::SendFunc send = [shard, id](SunRpc::Ptr sunrpc) {
        shard->SendResponse(id, std::move(sunrpc));
      };
      shard->callback_muter()->Wrap(&send);
      shard->owner()->ed_component_->Wrap(&send, /*can_execute_inline=*/true,
                                          /*run_once=*/true,
                                          /*need_callback_muter_wrap=*/false);
      call.sunrpc->mutable_response()->set_send_func(std::move(send));
      owner_->ProcessRequest(call.sunrpc, call.rpc_mismatch, call.xid);
    }
  }
  // Reached only after termination. A later MaybeRunEventLoop on a terminated connection skips the
  // while loop and comes here again, where RemoveConnectionState finds the id gone and returns.
  owner_->RemoveConnectionState(connection_id_);
  const uint64_t prev = event_loop_state_.fetch_and(~kInEventLoop);
  // Only the thread that set the in-loop bit clears it.
  CHECK(prev & kInEventLoop);
}

// A timeout of 0 or less turns idle closing off, and unanswered calls keep a connection open.
// Example: 30 s gives 30,000,000 usecs since the last epoll event.
bool ConnectionState::IsIdle() const {
  const int64_t timeout_usecs =
      int64_t{owner_->owner()->idle_connection_timeout_secs_} * 1000000;
  return timeout_usecs > 0 && Unresponded() == 0 &&
         MonotonicTime::NowUsecs() - last_epoll_events_time_usecs_ >=
             timeout_usecs;
}

// Example: a limit of 8 with 5 unanswered calls gives 3; 9 unanswered gives 0 through the max. The
// bytes limit is checked first and overrides everything.
int64_t ConnectionState::ReadAllowance() const {
  const SunRpcServer* server = owner_->owner();
  if (server->max_queued_response_bytes_ > 0 &&
      queued_response_bytes_.load() >= server->max_queued_response_bytes_) {
    return 0;
  }
  if (server->max_unresponded_requests_ <= 0) return -1;
  return std::max<int64_t>(0, server->max_unresponded_requests_ -
                                  Unresponded());
}

std::vector<ConnectionState::Call> ConnectionState::EpollEventsHandler(
    uint32_t events) {
  // Any epoll event, including hangup or error, resets the idle clock.
  last_epoll_events_time_usecs_ = MonotonicTime::NowUsecs();
  std::vector<Call> calls;
  // Writing comes first because written replies are what free room under both limits.
  if (events & EPOLLOUT) EpollOutHandler();
  if (sunrpc_conn_.terminate_reason() == Reason::kLive) {
    // Calls left buffered at a limit come first, without reading the
    // socket: it is watched again only once they are all taken. Room for
    // them comes only from written replies, which this pass may just have
    // written. A readable event that finds the connection at a limit
    // reads nothing; the socket is watched again when there is room.
    const int64_t allowance = ReadAllowance();
    if (allowance != 0 && sunrpc_conn_.read_state().maybe_buffered()) {
      calls = EpollInHandler(false, allowance);
    } else if (allowance != 0 && (events & EPOLLIN)) {
      calls = EpollInHandler(true, allowance);
    }
  }
  // Hangup or error without IN or OUT ends the connection. When IN or OUT came with them, the
  // handlers above have already run.
  if (!(events & (EPOLLIN | EPOLLOUT)) && (events & (EPOLLHUP | EPOLLERR))) {
    FORK_SAFE_LOG(WARNING)
        << "Terminating connection from peer IP="
        << sunrpc_conn_.tcp_conn_handle()
               ->remote_tcp_endpoint()
               .ip6_addr()
               .IpAddrStr(false)
        << " port="
        << sunrpc_conn_.tcp_conn_handle()->remote_tcp_endpoint().port();
    sunrpc_conn_.set_terminate_reason(Reason::kSyscallError);
  }
  return calls;
}

std::vector<ConnectionState::Call> ConnectionState::EpollInHandler(
    bool read_socket, int64_t max_calls) {
  SunRpcConnection::ReadState* read_state = sunrpc_conn_.mutable_read_state();
  std::vector<ZeroCopyBuffer::Ptr> messages =
      read_socket ? read_state->HandleEpollIn(max_calls)
                  : read_state->FetchBuffered(max_calls);
  if (sunrpc_conn_.terminate_reason() != Reason::kLive) return {};
  std::vector<Call> calls;
  // Ids continue the connection's read count. Example: total 10 after reading 3 messages gives ids
  // 7, 8 and 9.
  int64_t id = sunrpc_conn_.read_state().total() -
               static_cast<int64_t>(messages.size());
  for (const ZeroCopyBuffer::Ptr& message : messages) {
    Call call{SunRpc::CreatePtr(true, id++), false, 0};
    call.sunrpc->set_tcp_conn_handle(sunrpc_conn_.tcp_conn_handle());
    // The library refuses to decode a call of another RPC version: read
    // xid, message type and version first, so that it can be answered.
    uint32_t words[3] = {0, 0, 0};
    bool decoded = false;
    {
      const std::shared_ptr<XDR> xdr = message->MakeParserXDR();
      decoded = xdr_u_int32_t(xdr.get(), &words[0]) &&
                xdr_u_int32_t(xdr.get(), &words[1]) &&
                xdr_u_int32_t(xdr.get(), &words[2]);
    }
    if (decoded && words[1] == CALL && words[2] != RPC_MSG_VERSION) {
      call.rpc_mismatch = true;
      call.xid = words[0];
    } else if (!call.sunrpc->mutable_request()->Parse(message)) {
      FORK_SAFE_LOG(WARNING) << "Undecodable call from peer IP="
                             << sunrpc_conn_.tcp_conn_handle()
                                    ->remote_tcp_endpoint()
                                    .ip6_addr()
                                    .IpAddrStr(false);
      sunrpc_conn_.set_terminate_reason(Reason::kProtocolError);
      return {};
    } else {
      call.xid = call.sunrpc->request().header()->rm_xid;
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

// Takes the lowest-id queued reply whenever no write is in progress, then pushes bytes. It stops
// when the queue is empty, the connection ends, or a write is left partial.
void ConnectionState::EpollOutHandler() {
  SunRpcConnection::WriteState* write_state =
      sunrpc_conn_.mutable_write_state();
  for (;;) {
    if (!write_state->writing()) {
      SunRpc::Ptr next;
      {
        thread::ScopedSpinLocker lock(&outgoing_response_q_sl_);
        if (outgoing_response_q_.empty()) break;
        next = *outgoing_response_q_.begin();
        outgoing_response_q_.erase(outgoing_response_q_.begin());
      }
      // Remembered so the bytes can be taken off once this reply is finished.
      writing_response_bytes_ = ResponseBytes(*next);
      write_state->Queue(next->response().header_body_zcbuf());
    }
    write_state->HandleEpollOut();
    if (!write_state->writing()) {
      // Written, or dropped with the connection.
      queued_response_bytes_.fetch_sub(writing_response_bytes_);
      writing_response_bytes_ = 0;
    }
    // A partial write ends the pass. The loop then registers EPOLLOUT because writing() is true.
    if (sunrpc_conn_.terminate_reason() != Reason::kLive) return;
    if (write_state->writing()) return;
  }
}

void ConnectionState::SendResponse(SunRpc::Ptr call) {
  // Counted before the loop can take the reply (and take its bytes off).
  queued_response_bytes_.fetch_add(ResponseBytes(*call));
  {
    thread::ScopedSpinLocker lock(&outgoing_response_q_sl_);
    // A second reply for the same sunrpc_id aborts the process.
    CHECK(outgoing_response_q_.insert(call).second)
        << "Unable to insert sunprc with id=" << call->sunrpc_id()
        << " into outgoing_response_q_";
  }
  // A pending EPOLLOUT makes the loop run a write pass even if the socket is not registered for
  // output.
  MaybeRunEventLoop(EPOLLOUT);
}

// EPOLLIN is wanted only while there is room and nothing is buffered, and EPOLLOUT only while a
// write is partial. Example: at the unanswered limit with no partial write, wanted is 0 and the
// descriptor is unregistered.
void ConnectionState::MaybeRegisterEpollEvents() {
  uint32_t wanted = 0;
  if (ReadAllowance() != 0 && !sunrpc_conn_.read_state().maybe_buffered()) {
    wanted |= EPOLLIN;
  }
  if (sunrpc_conn_.write_state().writing()) wanted |= EPOLLOUT;
  // An unchanged set causes no registration call.
  if (wanted == registered_epoll_events_) return;
  registered_epoll_events_ = wanted;
  SunRpcServer* server = owner_->owner();
  if (wanted == 0) {
    server->ed_->UnregisterDescriptor(sunrpc_conn_.sock());
    return;
  }
  ShardServer* shard = owner_;
  const int64_t id = connection_id_;
  std::function<void(uint32_t)> cb = [shard, id](uint32_t events) {
    shard->EpollEventsHandler(id, events);
  };
  shard->callback_muter()->Wrap(&cb);
  const plugins::Error error = server->ed_->RegisterDescriptor(
      sunrpc_conn_.sock(), wanted, std::move(cb), server->ed_component_);
  if (error.Ok()) return;
  // Out of kernel memory or of epoll watches: nothing would be heard of the
  // connection, which ends as after a failed system call.
  FORK_SAFE_LOG(ERROR) << "Connection " << connection_id_ << ": "
                       << error.error_msg();
  // Zero makes RemoveConnectionState skip UnregisterDescriptor.
  registered_epoll_events_ = 0;
  sunrpc_conn_.set_terminate_reason(Reason::kSyscallError);
}

SunRpcServer::ShardServer::ShardServer(SunRpcServer* owner) : owner_(owner) {}

// Muting and waiting first stops the alarm and event callbacks. Each connection is then marked as
// shutting down, and a loop with no events removes it, unless a running loop on another thread
// does that instead.
SunRpcServer::ShardServer::~ShardServer() {
  callback_muter_.MuteCallbacks();
  callback_muter_.WaitForCompletion(__FILE__, __LINE__);
  if (alarm_id_ >= 0) owner_->ed_component_->Cancel(alarm_id_);
  std::vector<std::shared_ptr<ConnectionState>> conns;
  {
    thread::ScopedSpinLocker lock(&sl_, false);
    for (const auto& entry : connection_map_) conns.push_back(entry.second);
  }
  for (const auto& conn : conns) {
    conn->sunrpc_conn()->set_terminate_reason(Reason::kShuttingDown);
    conn->MaybeRunEventLoop(0);
  }
}

// Example: 30 s makes the first alarm fire at 30000 ms and later ones every 15000 ms.
void SunRpcServer::ShardServer::StartIdleAlarm() {
  const int32_t secs = owner_->idle_connection_timeout_secs_;
  if (secs <= 0) return;
  std::function<void()> alarm = [this] { AlarmHandler(); };
  callback_muter_.Wrap(&alarm);
  // The first check a full timeout after start, then every half timeout,
  // so an idle connection closes within 1.5 timeouts of its last event.
  alarm_id_ = owner_->ed_component_->Add(
      std::move(alarm), !started_ ? secs * 1000 : secs * 500);
}

std::shared_ptr<ConnectionState> SunRpcServer::ShardServer::Find(
    int64_t connection_id) {
  thread::ScopedSpinLocker lock(&sl_, false);
  const auto it = connection_map_.find(connection_id);
  return it == connection_map_.end() ? nullptr : it->second;
}

// Clearing the SocketState fields hands the socket to the connection, so the SocketState
// destructor no longer closes it. kRegisterEvent runs the loop once to register EPOLLIN.
void SunRpcServer::ShardServer::AddSocket(
    int64_t connection_id, std::shared_ptr<SocketState> socket_state) {
  auto conn = std::make_shared<ConnectionState>(
      this, connection_id, socket_state->sock, socket_state->tcp_conn_handle);
  socket_state->sock = -1;
  socket_state->tcp_conn_handle.reset();
  {
    thread::ScopedSpinLocker lock(&sl_);
    connection_map_[connection_id] = conn;
  }
  conn->MaybeRunEventLoop(kRegisterEvent);
}

// Copy-on-write: readers holding the old map keep using it. A second registration of the same
// version replaces its handler.
void SunRpcServer::ShardServer::RegisterService(uint32_t program,
                                                uint32_t version,
                                                Handler handler) {
  thread::ScopedSpinLocker lock(&sl_);
  auto versions = std::make_shared<std::map<uint32_t, Handler>>();
  const auto it = program_map_.find(program);
  if (it != program_map_.end()) *versions = *it->second;
  (*versions)[version] = std::move(handler);
  program_map_[program] = std::move(versions);
}

// Removing the last version erases the program. Later calls then get PROG_UNAVAIL, and no empty
// version map is left for ProcessRequest's begin/rbegin.
void SunRpcServer::ShardServer::UnregisterService(uint32_t program,
                                                  uint32_t version) {
  thread::ScopedSpinLocker lock(&sl_);
  const auto it = program_map_.find(program);
  if (it == program_map_.end()) return;
  auto versions = std::make_shared<std::map<uint32_t, Handler>>(*it->second);
  versions->erase(version);
  if (versions->empty()) {
    program_map_.erase(it);
  } else {
    it->second = std::move(versions);
  }
}

void SunRpcServer::ShardServer::EpollEventsHandler(int64_t connection_id,
                                                   uint32_t events) {
  const std::shared_ptr<ConnectionState> conn = Find(connection_id);
  if (conn) conn->MaybeRunEventLoop(events);
}

void SunRpcServer::ShardServer::SendResponse(int64_t connection_id,
                                             SunRpc::Ptr call) {
  const std::shared_ptr<ConnectionState> conn = Find(connection_id);
  // The connection is gone: the reply has nowhere to go.
  if (conn) conn->SendResponse(std::move(call));
}

// Checks, in order: RPC message version, credential flavor, program, then version. Only a call
// that passes all four reaches the handler; the others get a reply built here.
void SunRpcServer::ShardServer::ProcessRequest(const SunRpc::Ptr& call,
                                               bool rpc_mismatch,
                                               uint32_t xid) {
  rpc_msg reply;
  // Zeroing clears every reply field this function does not set.
  memset(&reply, 0, sizeof(reply));
  reply.rm_xid = xid;
  reply.rm_direction = REPLY;
  if (rpc_mismatch) {
    reply.rm_reply.rp_stat = MSG_DENIED;
    reply.rjcted_rply.rj_stat = RPC_MISMATCH;
    // Both bounds name the single supported RPC version.
    reply.rjcted_rply.rj_vers.low = RPC_MSG_VERSION;
    reply.rjcted_rply.rj_vers.high = RPC_MSG_VERSION;
    SendReply(call, &reply);
    return;
  }
  const rpc_msg& header = *call->request().header();
  const uint32_t flavor = header.rm_call.cb_cred.oa_flavor;
  if (flavor != AUTH_NONE && flavor != AUTH_UNIX) {
    reply.rm_reply.rp_stat = MSG_DENIED;
    reply.rjcted_rply.rj_stat = AUTH_ERROR;
    reply.rjcted_rply.rj_why = AUTH_BADCRED;
    SendReply(call, &reply);
    return;
  }
  const uint32_t program = call->request().GetProgramNumber();
  const uint32_t version = call->request().GetProgramVersion();
  std::shared_ptr<const std::map<uint32_t, Handler>> versions;
  {
    thread::ScopedSpinLocker lock(&sl_, false);
    const auto it = program_map_.find(program);
    if (it != program_map_.end()) versions = it->second;
  }
  // When versions is null, the default iterator is never compared, because the !versions test
  // comes first.
  const auto handler_it =
      versions ? versions->find(version) : decltype(versions->end())();
  if (!versions || handler_it == versions->end()) {
    FORK_SAFE_LOG(WARNING) << "Request received for unregistered service prog="
                           << program << " vers=" << version;
    reply.rm_reply.rp_stat = MSG_ACCEPTED;
    reply.acpted_rply.ar_verf = _null_auth;
    if (!versions) {
      reply.acpted_rply.ar_stat = PROG_UNAVAIL;
    } else {
      reply.acpted_rply.ar_stat = PROG_MISMATCH;
      // The map is sorted and never empty, so begin and rbegin give the lowest and highest
      // versions. Example: 1 and 3 registered, version 2 asked, low 1 and high 3.
      reply.acpted_rply.ar_vers.low = versions->begin()->first;
      reply.acpted_rply.ar_vers.high = versions->rbegin()->first;
    }
    SendReply(call, &reply);
    return;
  }
  // Runs on the connection's loop thread. The handler answers through the call's response send
  // func.
  handler_it->second(call);
}

// Only the first caller finds the id; every later call returns at once.
void SunRpcServer::ShardServer::RemoveConnectionState(int64_t connection_id) {
  std::shared_ptr<ConnectionState> conn;
  {
    thread::ScopedSpinLocker lock(&sl_);
    const auto it = connection_map_.find(connection_id);
    if (it == connection_map_.end()) return;
    conn = std::move(it->second);
    connection_map_.erase(it);
  }
  SunRpcConnection* sunrpc_conn = conn->sunrpc_conn();
  const Reason::Type reason = sunrpc_conn->terminate_reason();
  CHECK_NE(reason, Reason::kLive);
  const TcpConnectionHandle::PtrConst handle = sunrpc_conn->tcp_conn_handle();
  FORK_SAFE_LOG(INFO) << "Terminating connection from peer IP="
                      << handle->remote_tcp_endpoint().ip6_addr().IpAddrStr(
                             false)
                      << " port=" << handle->remote_tcp_endpoint().port()
                      << " reason=" << Reason::ToString(reason);
  if (conn->registered_epoll_events() != 0) {
    owner_->ed_->UnregisterDescriptor(sunrpc_conn->sock());
  }
  // Removing a connection that had unanswered calls may leave the shard all-answered.
  if (conn->published_unresponded() > 0) CheckUnrespondedRequests();
  const auto& notifier = owner_->termination_notifier_;
  if (notifier) {
    // The inline notifier runs on the loop thread. Otherwise a copy of the notifier is posted to
    // the event driver.
    if (owner_->termination_notify_inline_) {
      notifier(reason, handle);
    } else {
      auto copy = notifier;
      owner_->ed_->Add([copy, reason, handle] { copy(reason, handle); });
    }
  }
}

void SunRpcServer::ShardServer::MonitorUnrespondedRequests() {
  monitor_unresponded_requests_ = true;
  CheckUnrespondedRequests();
}

// Reads each connection's published count under the lock. The compare-exchange lets one caller
// win, and the shard whose decrement takes the counter from 1 to 0 posts the notifier.
void SunRpcServer::ShardServer::CheckUnrespondedRequests() {
  if (!monitor_unresponded_requests_.load()) return;
  {
    thread::ScopedSpinLocker lock(&sl_, false);
    for (const auto& entry : connection_map_) {
      if (entry.second->published_unresponded() > 0) return;
    }
  }
  bool monitoring = true;
  if (!monitor_unresponded_requests_.compare_exchange_strong(monitoring,
                                                             false)) {
    return;
  }
  if (owner_->unresponded_shards_.fetch_sub(1) == 1) {
    owner_->ed_->Add(owner_->all_responded_notifier_);
  }
}

void SunRpcServer::ShardServer::AlarmHandler() {
  // The alarm has fired, so its id no longer needs cancelling; started_ switches later periods to
  // half a timeout.
  alarm_id_ = -1;
  started_ = true;
  std::vector<std::shared_ptr<ConnectionState>> conns;
  {
    thread::ScopedSpinLocker lock(&sl_, false);
    for (const auto& entry : connection_map_) conns.push_back(entry.second);
  }
  // Each connection decides in its own loop, where its times and totals
  // are read.
  for (const auto& conn : conns) conn->MaybeRunEventLoop(kIdleCheckEvent);
  StartIdleAlarm();
}

// ---------------------------------------------------------------------------
// SunRpcServer

SunRpcServer::SunRpcServer(std::shared_ptr<thread::EventDriver> ed,
                           uint16_t listen_port, int num_shards, Params params)
    : ed_(std::move(ed)),
      listen_port_(listen_port),
      termination_notifier_(std::move(params.termination_notifier)),
      termination_notify_inline_(params.termination_notify_inline),
      idle_connection_timeout_secs_(params.idle_connection_timeout_secs),
      max_unresponded_requests_(params.max_unresponded_requests),
      max_queued_response_bytes_(params.max_queued_response_bytes),
      rndm_(ACMRandom::HostnamePidTimeSeed()),
      cached_none_auth_(authnone_create()) {
  CHECK_GT(num_shards, 0);
  CHECK(cached_none_auth_);
  // num_threads of 0 or less means one component thread per shard.
  ed_component_ = ed_->CreateComponent(
      params.num_threads > 0 ? params.num_threads : num_shards, false);
  for (int i = 0; i < num_shards; ++i) {
    shard_vec_.push_back(std::make_shared<ShardServer>(this));
    shard_vec_.back()->StartIdleAlarm();
  }
}

// Server callbacks are muted first: accept, socket hand-off and accept resumption. Shards are
// destroyed before the listen socket is closed. A paused listen socket is not registered, so it is
// only closed.
SunRpcServer::~SunRpcServer() {
  callback_muter_.MuteCallbacks();
  callback_muter_.WaitForCompletion(__FILE__, __LINE__);
  if (accept_resume_id_ >= 0) ed_component_->Cancel(accept_resume_id_);
  shard_vec_.clear();
  if (listen_sock_ >= 0) {
    if (!accept_paused_) ed_->UnregisterDescriptor(listen_sock_);
    CloseSocketOnce(listen_sock_);
  }
  AUTH_DESTROY(cached_none_auth_);
  ed_component_->Deactivate();
}

bool SunRpcServer::StartListening(uint16_t port, const Ip6Address& listen_ip,
                                  std::string* error) {
  CHECK_LT(listen_sock_, 0);
  // A port given to the constructor wins over `port`.
  if (listen_port_ == 0) listen_port_ = port;
  const bool wildcard = listen_ip.ip6_addr_int() == 0;
  // Port 0 on the wildcard address means no listening, which counts as success.
  if (listen_port_ == 0 && wildcard) return true;

  // Logs, fills *error when given, and closes the socket when one was made.
  auto fail = [this, error](const std::string& what, int sock,
                            const std::string& cause) {
    const std::string reason =
        what + " port " + std::to_string(listen_port_) + ": " + cause;
    FORK_SAFE_LOG(ERROR) << reason;
    if (error != nullptr) *error = reason;
    if (sock >= 0) CloseSocketOnce(sock);
    return false;
  };

  sockaddr_storage addr;
  const socklen_t addr_len =
      MakeSocketAddress(listen_ip, listen_port_, 0, 0, &addr);
  const int sock = socket(addr.ss_family,
                          SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    return fail("Failed to create a socket for", -1, strerror(errno));
  }
  const int one = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    return fail("Failed to set SO_REUSEADDR for", sock, strerror(errno));
  }
  if (bind(sock, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
    return fail("Failed to bind to", sock, strerror(errno));
  }
  if (listen(sock, 500) != 0) {
    return fail("Failed to listen on", sock, strerror(errno));
  }
  TcpEndpoint local;
  if (!GetSocketTcpEndpoint(sock, false, &local)) {
    return fail("Failed to read the address of", sock, strerror(errno));
  }
  // Reads back the bound port, which is the chosen ephemeral port when 0 was asked.
  listen_port_ = local.port();
  listen_sock_ = sock;
  const plugins::Error watched = WatchListenSocket();
  if (!watched.Ok()) {
    // Reset so the destructor does not close the socket that fail closes.
    listen_sock_ = -1;
    return fail("Failed to watch", sock, watched.error_msg());
  }
  return true;
}

// Clears the pause state because it runs both at start and from the resume timer.
plugins::Error SunRpcServer::WatchListenSocket() {
  accept_paused_ = false;
  accept_resume_id_ = -1;
  std::function<void(uint32_t)> cb = [this](uint32_t events) {
    AcceptConnection(events);
  };
  callback_muter_.Wrap(&cb);
  return ed_->RegisterDescriptor(listen_sock_, EPOLLIN, std::move(cb),
                                 ed_component_);
}

// Retries every kAcceptPauseMsecs until watching the listen socket succeeds.
void SunRpcServer::PauseAccepting() {
  accept_paused_ = true;
  std::function<void()> resume = [this] {
    const plugins::Error error = WatchListenSocket();
    if (error.Ok()) return;
    FORK_SAFE_LOG(ERROR) << "Unable to watch port " << listen_port_
                         << " for connections: " << error.error_msg()
                         << "; trying again in " << kAcceptPauseMsecs << " ms";
    PauseAccepting();
  };
  callback_muter_.Wrap(&resume);
  accept_resume_id_ = ed_component_->Add(std::move(resume), kAcceptPauseMsecs);
}

// Accepts one connection per event. Errors other than running out of descriptors are dropped
// without logging.
void SunRpcServer::AcceptConnection(uint32_t events) {
  if (!(events & EPOLLIN)) {
    FORK_SAFE_LOG(ERROR) << "Unexpected epoll events 0x" << std::hex << events
                         << " seen on listen socket";
    return;
  }
  sockaddr_storage addr;
  socklen_t len = sizeof(addr);
  const int sock = accept4(listen_sock_, reinterpret_cast<sockaddr*>(&addr),
                           &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (sock < 0) {
    if (errno == EMFILE || errno == ENFILE) {
      // The pending connection keeps the socket readable: stop watching it
      // for a while instead of spinning. Logged once until an accept works.
      if (!accept_error_logged_) {
        FORK_SAFE_LOG(ERROR)
            << "Unable to accept a connection on port " << listen_port_ << ": "
            << strerror(errno) << "; pausing for " << kAcceptPauseMsecs
            << " ms at a time";
        accept_error_logged_ = true;
      }
      ed_->UnregisterDescriptor(listen_sock_);
      PauseAccepting();
    }
    return;
  }
  // A successful accept re-arms the log, so the next run of descriptor errors is reported again.
  accept_error_logged_ = false;
  TcpEndpoint peer;
  if (!GetSocketTcpEndpoint(sock, true, &peer)) {
    FORK_SAFE_LOG(WARNING) << "getpeername failed, closing socket " << sock
                           << ": " << strerror(errno);
    CloseSocketOnce(sock);
    return;
  }
  AddAcceptedSocket(sock, peer);
}

// Takes a socket connected elsewhere. On failure the socket is closed and false is returned.
bool SunRpcServer::AddConnection(int sock) {
  TcpEndpoint peer;
  if (!GetSocketTcpEndpoint(sock, true, &peer)) {
    FORK_SAFE_LOG(WARNING) << "getpeername failed, closing socket " << sock
                           << ": " << strerror(errno);
    CloseSocketOnce(sock);
    return false;
  }
  return AddAcceptedSocket(sock, peer);
}

bool SunRpcServer::AddAcceptedSocket(int sock, const TcpEndpoint& peer) {
  TcpEndpoint local;
  if (!GetSocketTcpEndpoint(sock, false, &local)) {
    FORK_SAFE_LOG(WARNING) << "getsockname failed, closing socket " << sock
                           << ": " << strerror(errno);
    CloseSocketOnce(sock);
    return false;
  }
  const int64_t connection_id = next_connection_id_.fetch_add(1);
  auto socket_state = std::make_shared<ShardServer::SocketState>();
  socket_state->sock = sock;
  socket_state->tcp_conn_handle =
      std::make_shared<TcpConnectionHandle>(connection_id, local, peer);
  int shard_index;
  {
    thread::ScopedSpinLocker lock(&rndm_sl_);
    // Example: 4 shards and a random value of 7 pick shard 3.
    shard_index = static_cast<int>(
        static_cast<uint32_t>(rndm_.Next()) % shard_vec_.size());
  }
  ShardServer* shard = shard_vec_[shard_index].get();
  // AddSocket runs on a component thread. If the task is dropped, the SocketState destructor
  // closes the socket.
  std::function<void()> add = [shard, connection_id, socket_state] {
    shard->AddSocket(connection_id, socket_state);
  };
  callback_muter_.Wrap(&add);
  ed_component_->Add(std::move(add));
  return true;
}

// May be called once. The counter is set before any shard starts monitoring, and each shard then
// checks on a component thread.
void SunRpcServer::RegisterAllRespondedNotifier(
    std::function<void()> notifier) {
  CHECK(!all_responded_notifier_);
  all_responded_notifier_ = std::move(notifier);
  unresponded_shards_ = static_cast<int>(shard_vec_.size());
  for (const auto& shard : shard_vec_) {
    ShardServer* shard_ptr = shard.get();
    std::function<void()> monitor = [shard_ptr] {
      shard_ptr->MonitorUnrespondedRequests();
    };
    callback_muter_.Wrap(&monitor);
    ed_component_->Add(std::move(monitor));
  }
}

// Each shard keeps its own map, so the handler is copied per shard.
void SunRpcServer::RegisterService(uint32_t program, uint32_t version,
                                   Handler handler) {
  for (const auto& shard : shard_vec_) {
    shard->RegisterService(program, version, handler);
  }
}

void SunRpcServer::UnregisterService(uint32_t program, uint32_t version) {
  for (const auto& shard : shard_vec_) {
    shard->UnregisterService(program, version);
  }
}

}  // namespace net
}  // namespace talvenor
