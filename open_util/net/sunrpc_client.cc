#include "open_util/net/sunrpc_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "glog/logging.h"
#include "open_util/base/fork_safe_log.h"
#include "open_util/base/monotonic_time.h"
#include "open_util/base/scoped_runner.h"
#include "open_util/base/unique_id.h"
#include "open_util/net/http2_preface.h"
#include "open_util/thread/closure_runner.h"
#include "plugins/base/error.h"

DEFINE_int32(sunrpc_client_retry_connect_msecs, 250,
             "Retry establishing a failed connection after this much time.");
DEFINE_bool(sunrpc_client_graceful_drop_large_requests, true,
            "If set to true, the sun rpc client will mark RPCs with large "
            "message size as kTimeout. Otherwise, it will trigger a crash.");

namespace {

// Settable from outside the process: 0 or below would reconnect in a busy
// loop, more than a minute would leave calls stuck for most of a storage
// call's deadline.
bool ValidateRetryConnectMsecs(const char* flagname, int32_t value) {
  if (value >= 1 && value <= 60000) return true;
  FORK_SAFE_LOG(ERROR) << "Invalid value for --" << flagname << ": " << value
                       << " (allowed: 1 to 60000)";
  return false;
}

}  // namespace

DEFINE_validator(sunrpc_client_retry_connect_msecs,
                 &ValidateRetryConnectMsecs);

namespace talvenor {
namespace net {

using plugins::Error;
using plugins::ErrnoText;

namespace {

// Longest wait between reconnects to a server that keeps closing at once
// (unless the flag's base delay is longer still).
constexpr int64_t kMaxReconnectBackoffMsecs = 5000;

// The blocks replies are read into: large enough that a read of what the
// socket holds takes few of them and a large reply few buckets.
constexpr int64_t kReceiveBlockBytes = int64_t{256} << 10;

// Receive blocks kept idle: twice the largest message. Replies hold their
// blocks until their holders let go of them (a Read's data until the
// reader has taken it); a client whose replies waiting to be taken stay
// within this reads into the same memory from then on.
int32_t ReceiveBlocksKept() {
  return static_cast<int32_t>(
      std::max<int64_t>(2 * int64_t{FLAGS_sunrpc_max_message_size} /
                            kReceiveBlockBytes,
                        1));
}

}  // namespace

bool SunRpcClient::SunRpcStateComparator::operator()(
    const SunRpcStatePtr& a, const SunRpcStatePtr& b) const {
  if (a->deadline_usecs != b->deadline_usecs) {
    return a->deadline_usecs < b->deadline_usecs;
  }
  return a.get() < b.get();
}

// ---------------------------------------------------------------------------
// Construction and destruction

SunRpcClient::SunRpcClient(std::shared_ptr<thread::EventDriver> ed,
                           Ip6Address server_ip, uint16_t server_port,
                           Params params)
    : SunRpcClient(std::move(ed), std::move(params), /*can_reconnect=*/true) {
  server_ip_ = std::move(server_ip);
  server_port_ = server_port;
}

SunRpcClient::SunRpcClient(std::shared_ptr<thread::EventDriver> ed,
                           Params params, bool can_reconnect)
    : ed_(std::move(ed)),
      termination_notifier_(std::move(params.termination_notifier)),
      termination_notify_inline_(params.termination_notify_inline),
      closed_unanswered_notifier_(std::move(params.closed_unanswered_notifier)),
      idle_connection_timeout_secs_(params.idle_connection_timeout_secs),
      ignore_connection_errors_(params.ignore_connection_errors),
      server_sockaddr_flowinfo_(params.server_sockaddr_flowinfo),
      server_sockaddr_scope_id_(params.server_sockaddr_scope_id),
      can_reconnect_(can_reconnect),
      receive_pool_(std::make_shared<BufferPool>(kReceiveBlockBytes,
                                                 ReceiveBlocksKept())),
      xid_base_(static_cast<uint32_t>(NewUniqueId())) {
  ed_component_ = ed_->CreateComponent(1, false);
  cached_none_auth_ = authnone_create();
  CHECK(cached_none_auth_);
  sunrpc_state_list_iter_ = sunrpc_state_list_.end();
  epoll_events_handler_func_ = [this](uint32_t events) {
    EpollEventsHandler(events);
  };
  callback_muter_.Wrap(&epoll_events_handler_func_);
}

SunRpcClient::SunRpcClient(std::shared_ptr<thread::EventDriver> ed, int sock,
                           Params params)
    : SunRpcClient(std::move(ed), std::move(params), /*can_reconnect=*/false) {
  unconnected_sock_ = sock;
  TcpEndpoint peer;
  std::function<void()> start;
  if (GetSocketTcpEndpoint(sock, true, &peer)) {
    server_ip_ = peer.ip6_addr();
    server_port_ = peer.port();
    start = [this] { ConnectionEstablished(); };
  } else {
    FORK_SAFE_LOG(ERROR) << "getpeername failed on " << sock << ": "
                         << ErrnoText(errno);
    start = [this] {
      ScopedRunner finish([this] {
        MaybeRegisterEpollEvents();
        MaybeChangeAlarm();
      });
      TerminateConnection(TerminateReason::kSyscallError);
    };
  }
  callback_muter_.Wrap(&start);
  ed_component_->ExecuteOrAdd(std::move(start));
}

SunRpcClient::~SunRpcClient() {
  callback_muter_.MuteCallbacks();
  callback_muter_.WaitForCompletion(__FILE__, __LINE__);
  if (alarm_id_ >= 0) ed_component_->Cancel(alarm_id_);
  alarm_id_ = -1;
  if (sunrpc_conn_) {
    sunrpc_conn_->set_terminate_reason(TerminateReason::kShuttingDown);
  }
  if (sunrpc_conn_ || unconnected_sock_ >= 0) {
    TerminateConnection(TerminateReason::kShuttingDown);
  }
  // Also while waiting to reconnect: every pending call completes, so
  // callers can release what they attached to it.
  while (!sunrpc_state_list_.empty()) {
    const SunRpcStatePtr state = sunrpc_state_list_.front();
    state->response_awaited = false;
    MarkSunRpcCompleted(state, SunRpc::Status::kConnectionError);
  }
  ed_component_->Deactivate();
  if (cached_unix_auth_ != nullptr) AUTH_DESTROY(cached_unix_auth_);
  AUTH_DESTROY(cached_none_auth_);
}

AUTH* SunRpcClient::cached_unix_auth() {
  std::call_once(unix_auth_once_, [this] {
    cached_unix_auth_ = authunix_create_default();
    if (cached_unix_auth_ == nullptr) {
      FORK_SAFE_LOG(ERROR)
          << "Unable to create AUTH_UNIX credentials of this process";
      return;
    }
    const opaque_auth& cred = cached_unix_auth_->ah_cred;
    std::shared_ptr<authunix_parms> parms(
        static_cast<authunix_parms*>(calloc(1, sizeof(authunix_parms))),
        SunRpc::AuthUnixParmsDestroyer());
    XDR xdr;
    xdrmem_create(&xdr, cred.oa_base, cred.oa_length, XDR_DECODE);
    if (xdr_authunix_parms(&xdr, parms.get())) {
      cached_deserialized_auth_ = std::move(parms);
    } else {
      FORK_SAFE_LOG(ERROR)
          << "Unable to decode the AUTH_UNIX credentials of this "
             "process";
    }
    xdr_destroy(&xdr);
  });
  return cached_unix_auth_;
}

// ---------------------------------------------------------------------------
// Creating calls (any thread)

SunRpc::Ptr SunRpcClient::CreateSunRpc(uint32_t program, uint32_t version,
                                       uint32_t procedure, void* argp,
                                       xdrproc_t arg_xdrproc, void* resultp,
                                       xdrproc_t result_xdrproc, AUTH* auth) {
  if (auth == nullptr) {
    auth = cached_unix_auth();
    if (auth == nullptr) return nullptr;
  }

  int64_t id;
  uint32_t xid;
  for (;;) {
    id = id_generator_.fetch_add(1);
    // Wraps around: xids are 32 bits.
    xid = static_cast<uint32_t>(id) + xid_base_;
    thread::ScopedSpinLocker lock(&sl_);
    if (xid_2_sunrpc_id_map_.emplace(xid, id).second) break;
  }

  SunRpc::Ptr sunrpc = SunRpc::CreatePtr(false, id);
  std::function<void()> xid_remove = [this, xid] { XidRemove(xid); };
  callback_muter_.Wrap(&xid_remove);
  sunrpc->AddDestructorAction(std::move(xid_remove));

  SunRpc::Request::SendFunc send_func =
      [this](SunRpc::Ptr call, std::function<void()> done_cb) {
        QueueSunRpc(std::move(call), std::move(done_cb));
      };
  callback_muter_.Wrap(&send_func);
  ed_component_->Wrap(&send_func, /*can_execute_inline=*/true,
                      /*run_once=*/true, /*need_callback_muter_wrap=*/false);
  sunrpc->mutable_request()->set_send_func(std::move(send_func));

  std::shared_ptr<rpc_msg> header(new rpc_msg());
  header->rm_xid = xid;
  header->rm_direction = CALL;
  header->rm_call.cb_rpcvers = RPC_MSG_VERSION;
  header->rm_call.cb_prog = program;
  header->rm_call.cb_vers = version;
  header->rm_call.cb_proc = procedure;
  header->rm_call.cb_cred = auth->ah_cred;
  header->rm_call.cb_verf = auth->ah_verf;

  ZeroCopyBuffer::Ptr zcbuf = std::make_shared<ZeroCopyBuffer>();
  {
    const std::shared_ptr<XDR> xdr = zcbuf->MakeSerializerXDR();
    CHECK(xdr_callmsg(xdr.get(), header.get()));
    sunrpc->mutable_request()->set_serialized_header_len(
        static_cast<int32_t>(zcbuf->size()));
    // The routines of this system append to a growable buffer and do not
    // fail; a failing one leaves a short call the server refuses.
    if (arg_xdrproc != nullptr && !arg_xdrproc(xdr.get(), argp)) {
      FORK_SAFE_LOG(WARNING) << "Encoding the arguments of a call to program "
                             << program << " failed";
    }
  }
  sunrpc->mutable_request()->set_header_body_zcbuf(std::move(zcbuf));
  sunrpc->mutable_request()->set_header(std::move(header));

  if (auth->ah_cred.oa_flavor == AUTH_UNIX) {
    if (auth == cached_unix_auth_) {
      sunrpc->mutable_request()->set_auth_unix(cached_deserialized_auth_);
    } else {
      std::shared_ptr<authunix_parms> parms(
          static_cast<authunix_parms*>(calloc(1, sizeof(authunix_parms))),
          SunRpc::AuthUnixParmsDestroyer());
      XDR xdr;
      xdrmem_create(&xdr, auth->ah_cred.oa_base, auth->ah_cred.oa_length,
                    XDR_DECODE);
      if (xdr_authunix_parms(&xdr, parms.get())) {
        sunrpc->mutable_request()->set_auth_unix(std::move(parms));
      }
      xdr_destroy(&xdr);
    }
  }

  std::shared_ptr<rpc_msg> reply(new rpc_msg(), SunRpc::ReplyMsgDestroyer());
  reply->acpted_rply.ar_results.where = static_cast<caddr_t>(resultp);
  reply->acpted_rply.ar_results.proc =
      result_xdrproc != nullptr
          ? result_xdrproc
          : reinterpret_cast<xdrproc_t>(
                reinterpret_cast<void (*)()>(xdr_void));
  sunrpc->mutable_response()->set_header_body(std::move(reply));
  return sunrpc;
}

void SunRpcClient::XidRemove(uint32_t xid) {
  thread::ScopedSpinLocker lock(&sl_);
  CHECK_NE(xid_2_sunrpc_id_map_.erase(xid), 0U);
}

// ---------------------------------------------------------------------------
// Events on the component

void SunRpcClient::QueueSunRpc(SunRpc::Ptr sunrpc,
                               std::function<void()> done_cb) {
  ScopedRunner finish([this] {
    MaybeRegisterEpollEvents();
    MaybeChangeAlarm();
  });
  if (!can_reconnect_ && !sunrpc_conn_ && unconnected_sock_ < 0) {
    sunrpc->set_status(SunRpc::Status::kConnectionError);
    ed_->Add(std::move(done_cb));
    return;
  }
  if (peer_speaks_tls_) {
    sunrpc->set_status(SunRpc::Status::kPeerSpeaksTls);
    ed_->Add(std::move(done_cb));
    return;
  }
  SunRpcStatePtr state = std::make_shared<SunRpcState>();
  state->deadline_usecs = sunrpc->request().deadline_usecs();
  state->sunrpc = std::move(sunrpc);
  state->done_cb = std::move(done_cb);
  sunrpc_id_map_[state->sunrpc->sunrpc_id()] = state;
  state->list_iter =
      sunrpc_state_list_.insert(sunrpc_state_list_.end(), state);
  if (sunrpc_state_list_iter_ == sunrpc_state_list_.end()) {
    sunrpc_state_list_iter_ = state->list_iter;
  }
  if (state->deadline_usecs > 0) {
    const auto it = sunrpc_state_set_.insert(state).first;
    if (it == sunrpc_state_set_.begin()) change_alarm_ = true;
  }
  // The idle period ends with the first call.
  if (sunrpc_state_list_.size() == 1) change_alarm_ = true;
  if (sunrpc_conn_) {
    MaybeSendRequests();
  } else if (unconnected_sock_ < 0) {
    // A server that keeps failing is not hurried by new calls: the timer
    // reconnects once its delay is over.
    if (terminations_without_reply_ >= 2 && ReconnectDelayUsecs() > 0) {
      change_alarm_ = true;
    } else {
      CreateConnection();
    }
  }
}

int64_t SunRpcClient::ReconnectDelayUsecs() const {
  if (last_terminate_reason_ == TerminateReason::kLive ||
      last_terminate_reason_ == TerminateReason::kIdleTooLong ||
      last_terminate_reason_ == TerminateReason::kShuttingDown) {
    return 0;
  }
  // The first close by the peer reconnects at once. Any other failure
  // waits the flag's delay, and a server that keeps failing without a
  // reply in between gets a doubling one (up to 5 s), not a loop.
  if (last_terminate_reason_ == TerminateReason::kTerminatedByPeer &&
      terminations_without_reply_ <= 1) {
    return 0;
  }
  int64_t delay_msecs = FLAGS_sunrpc_client_retry_connect_msecs;
  const int64_t cap =
      std::max<int64_t>(kMaxReconnectBackoffMsecs, delay_msecs);
  for (int i = 2; i < terminations_without_reply_ && delay_msecs < cap; ++i) {
    delay_msecs *= 2;
  }
  delay_msecs = std::min(delay_msecs, cap);
  const int64_t due = last_terminate_usecs_ + delay_msecs * 1000;
  return std::max<int64_t>(0, due - MonotonicTime::NowUsecs());
}

void SunRpcClient::CreateConnection() {
  CHECK_LT(unconnected_sock_, 0);
  CHECK(!sunrpc_conn_);
  CHECK_EQ(registered_epoll_events_, 0U);
  // An IPv4 server is reached with an IPv4 socket, so the attempt works
  // whatever the host's IPv6 settings.
  sockaddr_storage addr;
  const socklen_t addr_len =
      MakeSocketAddress(server_ip_, server_port_, server_sockaddr_flowinfo_,
                        server_sockaddr_scope_id_, &addr);
  const int sock =
      socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    // Out of descriptors, or no IPv6: the waiting calls fail with the
    // cause (see the header).
    const std::string refusal =
        "unable to create a socket: " + ErrnoText(errno);
    FORK_SAFE_LOG(ERROR) << "For " << ServerText() << ": " << refusal;
    TerminateConnection(TerminateReason::kSyscallError, refusal);
    return;
  }
  unconnected_sock_ = sock;
  int rv;
  do {
    rv = connect(sock, reinterpret_cast<const sockaddr*>(&addr), addr_len);
  } while (rv != 0 && errno == EINTR);
  if (rv == 0 || errno == EINPROGRESS) return;
  const int connect_errno = errno;
  FORK_SAFE_LOG(ERROR) << "Unable to connect to " << server_ip_.IpAddrStr(false)
                       << ":" << server_port_ << ": "
                       << ErrnoText(connect_errno);
  // SO_ERROR stays 0 after an immediate failure: classify by connect's own
  // errno.
  ClassifyConnectError(connect_errno);
}

void SunRpcClient::ClassifyConnectError(int connect_errno) {
  if (connect_errno == ECONNREFUSED) {
    TerminateConnection(TerminateReason::kConnRefused);
  } else if (connect_errno == ETIMEDOUT) {
    TerminateConnection(TerminateReason::kConnTimeout);
  } else if (connect_errno == ECONNRESET) {
    // Accepted and reset before a call was written: the calls waiting for
    // this connection fail as those written on a reset one do.
    TerminateConnection(TerminateReason::kResetByPeer);
  } else {
    FORK_SAFE_LOG(WARNING) << "Received errno " << connect_errno
                           << " on unconnected "
                           << "socket " << unconnected_sock_;
    TerminateConnection(TerminateReason::kSyscallError);
  }
}

void SunRpcClient::UnconnectedEpollOutHandler() {
  int connect_errno = 0;
  socklen_t len = sizeof(connect_errno);
  if (getsockopt(unconnected_sock_, SOL_SOCKET, SO_ERROR, &connect_errno,
                 &len) != 0) {
    FORK_SAFE_LOG(ERROR) << "getsockopt(SO_ERROR) failed on "
                         << unconnected_sock_ << ": " << ErrnoText(errno);
    TerminateConnection(TerminateReason::kSyscallError);
    return;
  }
  if (connect_errno == 0) {
    ConnectionEstablished();
  } else {
    ClassifyConnectError(connect_errno);
  }
}

void SunRpcClient::ConnectionEstablished() {
  ScopedRunner finish([this] {
    MaybeRegisterEpollEvents();
    MaybeChangeAlarm();
  });
  TcpEndpoint local;
  if (!GetSocketTcpEndpoint(unconnected_sock_, false, &local)) {
    FORK_SAFE_LOG(ERROR) << "getsockname failed, closing socket "
                         << unconnected_sock_ << ": " << ErrnoText(errno);
    TerminateConnection(TerminateReason::kSyscallError);
    return;
  }
  const int64_t connection_id = id_generator_.fetch_add(1);
  auto handle = std::make_shared<TcpConnectionHandle>(
      connection_id, local, TcpEndpoint(server_ip_, server_port_));
  sunrpc_conn_ = std::make_shared<SunRpcConnection>(unconnected_sock_, handle,
                                                    receive_pool_);
  unconnected_sock_ = -1;
  if (idle_connection_timeout_secs_ > 0 && sunrpc_state_list_.empty()) {
    StartIdlePeriod();
  }
  MaybeSendRequests();
}

void SunRpcClient::StartIdlePeriod() {
  idle_begin_usecs_ = MonotonicTime::NowUsecs();
  change_alarm_ = true;
}

void SunRpcClient::EpollEventsHandler(uint32_t epoll_events) {
  ScopedRunner finish([this] {
    MaybeRegisterEpollEvents();
    MaybeChangeAlarm();
  });
  // The driver no longer watches the socket while this runs; what is
  // wanted afterwards is registered again at the end.
  if (!sunrpc_conn_ && unconnected_sock_ < 0) {
    FORK_SAFE_LOG(WARNING) << "Saw spurious epoll events " << epoll_events;
    return;
  }
  if (epoll_events & (EPOLLIN | EPOLLOUT)) {
    if (epoll_events & EPOLLIN) {
      if (!sunrpc_conn_) {
        FORK_SAFE_LOG(WARNING) << "Saw spurious epoll events " << epoll_events;
        return;
      }
      EpollInHandler();
      if (!sunrpc_conn_) return;
    }
    if (epoll_events & EPOLLOUT) {
      if (sunrpc_conn_) {
        if (sunrpc_conn_->write_state().writing()) {
          ConnectedEpollOutHandler();
          MaybeSendRequests();
        } else {
          FORK_SAFE_LOG(WARNING)
              << "Saw spurious epoll events " << epoll_events;
        }
      } else {
        pollfd pfd = {unconnected_sock_, POLLOUT, 0};
        if (poll(&pfd, 1, 0) == 1) {
          UnconnectedEpollOutHandler();
        } else {
          FORK_SAFE_LOG(WARNING)
              << "Saw spurious EPOLLOUT on " << unconnected_sock_;
        }
      }
    }
    return;
  }
  if (!(epoll_events & (EPOLLERR | EPOLLHUP))) {
    FORK_SAFE_LOG(WARNING) << "Unexpected epoll events " << epoll_events;
    return;
  }
  FORK_SAFE_LOG(WARNING) << "Saw EPOLLERR/EPOLLHUP";
  if (sunrpc_conn_) {
    // A reset the socket reports only as an error event is still a reset.
    int pending_errno = 0;
    socklen_t len = sizeof(pending_errno);
    const TerminateReason::Type reason =
        getsockopt(sunrpc_conn_->sock(), SOL_SOCKET, SO_ERROR, &pending_errno,
                   &len) == 0 &&
                pending_errno == ECONNRESET
            ? TerminateReason::kResetByPeer
            : TerminateReason::kSyscallError;
    sunrpc_conn_->set_terminate_reason(reason);
    TerminateConnection(reason);
  } else {
    // A failed attempt: its pending error tells refused from the rest.
    UnconnectedEpollOutHandler();
  }
}

void SunRpcClient::EpollInHandler() {
  std::vector<ZeroCopyBuffer::Ptr> messages =
      sunrpc_conn_->mutable_read_state()->HandleEpollIn();
  const SunRpcConnection::ReadState& read_state = sunrpc_conn_->read_state();
  // A SunRPC server sends nothing before it has a call to answer; an HTTP/2
  // server begins with its settings, unprompted, and every connection to
  // the port would bring them again. Read as record marking, a settings
  // frame's header is a first fragment whose message begins with xid 0: a
  // reply in fragments may begin so too, but only one to a call of that
  // xid, so the bytes tell HTTP/2 only while no such call awaits its reply.
  if (read_state.total() == 0 &&
      IsHttp2ServerPrefaceStart(read_state.first_bytes()) &&
      !AwaitsReply(kHttp2ServerPrefaceXid)) {
    FORK_SAFE_LOG(ERROR) << "The server at " << ServerText()
                         << " speaks HTTP/2, not SunRPC";
    sunrpc_conn_->set_terminate_reason(TerminateReason::kPeerSpeaksHttp2);
    TerminateConnection(TerminateReason::kPeerSpeaksHttp2);
    return;
  }
  if (sunrpc_conn_->terminate_reason() != TerminateReason::kLive) {
    TerminateConnection(sunrpc_conn_->terminate_reason());
    return;
  }
  for (const ZeroCopyBuffer::Ptr& message : messages) {
    HandleResponse(message);
    if (!sunrpc_conn_) return;
  }
}

bool SunRpcClient::AwaitsReply(uint32_t xid) {
  int64_t sunrpc_id = -1;
  {
    thread::ScopedSpinLocker lock(&sl_, /*is_exclusive=*/false);
    const auto it = xid_2_sunrpc_id_map_.find(xid);
    if (it != xid_2_sunrpc_id_map_.end()) sunrpc_id = it->second;
  }
  if (sunrpc_id < 0) return false;
  const auto it = sunrpc_id_map_.find(sunrpc_id);
  return it != sunrpc_id_map_.end() && it->second->response_awaited;
}

void SunRpcClient::FailProtocol(const std::string& message) {
  FORK_SAFE_LOG(ERROR) << message;
  sunrpc_conn_->set_terminate_reason(TerminateReason::kProtocolError);
  TerminateConnection(TerminateReason::kProtocolError);
}

void SunRpcClient::HandleResponse(const ZeroCopyBuffer::Ptr& message) {
  if (message->size() < 4) {
    FailProtocol("Incorrect response size " + std::to_string(message->size()));
    return;
  }
  uint32_t xid = 0;
  {
    // Unsigned 32 bits: xdr_u_long would keep the sign extension of this
    // decoding stream's words, and an xid with bit 31 set would not match.
    const std::shared_ptr<XDR> xdr = message->MakeParserXDR();
    CHECK(xdr_u_int32_t(xdr.get(), &xid));
  }
  int64_t sunrpc_id = -1;
  {
    thread::ScopedSpinLocker lock(&sl_, /*is_exclusive=*/false);
    const auto it = xid_2_sunrpc_id_map_.find(xid);
    if (it != xid_2_sunrpc_id_map_.end()) sunrpc_id = it->second;
  }
  if (sunrpc_id < 0) {
    FailProtocol("Unexpected xid " + std::to_string(xid) +
                 " seen in response");
    return;
  }
  const auto it = sunrpc_id_map_.find(sunrpc_id);
  if (it == sunrpc_id_map_.end()) {
    FailProtocol("Unexpected sunrpc id " + std::to_string(sunrpc_id));
    return;
  }
  const SunRpcStatePtr state = it->second;
  if (!state->response_awaited) {
    FailProtocol("Received response for unset request with sunrpc id " +
                 std::to_string(sunrpc_id));
    return;
  }
  SunRpc::Status status = SunRpc::Status::kResponseParsed;
  if (state->done_cb) {
    state->sunrpc->set_tcp_conn_handle(sunrpc_conn_->tcp_conn_handle());
    if (!state->sunrpc->mutable_response()->Parse(message)) {
      status = SunRpc::Status::kResponseParseError;
    }
  }
  terminations_without_reply_ = 0;
  state->response_awaited = false;
  MarkSunRpcCompleted(state, status);
}

void SunRpcClient::MaybeSendRequests() {
  while (sunrpc_conn_ && !sunrpc_conn_->write_state().writing() &&
         sunrpc_state_list_iter_ != sunrpc_state_list_.end()) {
    const SunRpcStatePtr state = *sunrpc_state_list_iter_;
    if (state->deadline_usecs > 0 &&
        state->deadline_usecs <= MonotonicTime::NowUsecs()) {
      ++sunrpc_state_list_iter_;
      FORK_SAFE_LOG(INFO) << "Timing out rpc to server IP=" << ServerText()
                          << " before it can be sent.";
      MarkSunRpcCompleted(state, SunRpc::Status::kTimeout);
      continue;
    }
    const int64_t size = state->sunrpc->request().header_body_zcbuf()->size();
    if (size > FLAGS_sunrpc_max_message_size) {
      CHECK(FLAGS_sunrpc_client_graceful_drop_large_requests)
          << "Call of " << size << " bytes to " << ServerText()
          << " exceeds sunrpc_max_message_size "
          << FLAGS_sunrpc_max_message_size;
      FORK_SAFE_LOG(ERROR) << "Failing rpc to server IP=" << ServerText()
                           << " with kTimeout due to large payload size: "
                           << size << " > " << FLAGS_sunrpc_max_message_size;
      ++sunrpc_state_list_iter_;
      MarkSunRpcCompleted(state, SunRpc::Status::kTimeout);
      continue;
    }
    sunrpc_conn_->mutable_write_state()->Queue(
        state->sunrpc->request().header_body_zcbuf());
    ConnectedEpollOutHandler();
  }
}

void SunRpcClient::ConnectedEpollOutHandler() {
  sunrpc_conn_->mutable_write_state()->HandleEpollOut();
  if (sunrpc_conn_->terminate_reason() != TerminateReason::kLive) {
    TerminateConnection(sunrpc_conn_->terminate_reason());
    return;
  }
  if (sunrpc_conn_->write_state().writing()) return;
  CHECK(sunrpc_state_list_iter_ != sunrpc_state_list_.end());
  (*sunrpc_state_list_iter_)->response_awaited = true;
  ++sunrpc_state_list_iter_;
}

void SunRpcClient::MaybeRegisterEpollEvents() {
  int sock;
  uint32_t wanted;
  if (sunrpc_conn_) {
    sock = sunrpc_conn_->sock();
    wanted = EPOLLIN;
    if (sunrpc_conn_->write_state().writing()) wanted |= EPOLLOUT;
  } else if (unconnected_sock_ >= 0) {
    sock = unconnected_sock_;
    wanted = EPOLLOUT;
  } else {
    return;
  }
  if (wanted == registered_epoll_events_) return;
  const Error error = ed_->RegisterDescriptor(
      sock, wanted, epoll_events_handler_func_, ed_component_);
  if (error.Ok()) {
    registered_epoll_events_ = wanted;
    return;
  }
  // Out of kernel memory or of epoll watches: nothing would be heard of the
  // socket, and the driver holds no registration of it now. The waiting
  // calls fail with the cause (see the header).
  FORK_SAFE_LOG(ERROR) << "For " << ServerText() << ": " << error.error_msg();
  registered_epoll_events_ = 0;
  if (sunrpc_conn_) {
    sunrpc_conn_->set_terminate_reason(TerminateReason::kSyscallError);
  }
  TerminateConnection(TerminateReason::kSyscallError, error.error_msg());
}

void SunRpcClient::MarkSunRpcCompleted(SunRpcStatePtr state,
                                       SunRpc::Status status,
                                       const std::string& system_refusal) {
  CHECK(!state->response_awaited);
  if (state->done_cb) {
    state->sunrpc->set_status(status);
    state->sunrpc->set_system_refusal(system_refusal);
    std::function<void()> done_cb = std::move(state->done_cb);
    state->done_cb = nullptr;
    ed_->Add(std::move(done_cb));
  }
  if (state->deadline_usecs > 0) {
    if (*sunrpc_state_set_.begin() == state) change_alarm_ = true;
    sunrpc_state_set_.erase(state);
    state->deadline_usecs = 0;
  }
  if (sunrpc_state_list_iter_ == state->list_iter) {
    CHECK(!sunrpc_conn_);
    ++sunrpc_state_list_iter_;
  }
  sunrpc_state_list_.erase(state->list_iter);
  sunrpc_id_map_.erase(state->sunrpc->sunrpc_id());
  if (idle_connection_timeout_secs_ > 0 && sunrpc_state_list_.empty() &&
      sunrpc_conn_) {
    StartIdlePeriod();
  }
}

bool SunRpcClient::IsRemovable(const SunRpcState& state) const {
  if (state.response_awaited) return false;
  return !(sunrpc_conn_ && sunrpc_state_list_iter_ != sunrpc_state_list_.end() &&
           sunrpc_state_list_iter_->get() == &state);
}

void SunRpcClient::MaybeChangeAlarm() {
  if (!change_alarm_) return;
  change_alarm_ = false;
  if (alarm_id_ >= 0) ed_component_->Cancel(alarm_id_);
  alarm_id_ = -1;

  int64_t target = 0;
  if (idle_connection_timeout_secs_ > 0 && sunrpc_conn_ &&
      sunrpc_state_list_.empty()) {
    CHECK_GT(idle_begin_usecs_, 0);
    target = idle_begin_usecs_ +
             int64_t{idle_connection_timeout_secs_} * 1000000;
  }
  if (!sunrpc_state_set_.empty()) {
    const int64_t earliest = (*sunrpc_state_set_.begin())->deadline_usecs;
    if (target == 0 || earliest < target) target = earliest;
  }
  const int64_t now = MonotonicTime::NowUsecs();
  if (!sunrpc_conn_ && unconnected_sock_ < 0 && !sunrpc_state_list_.empty()) {
    CHECK(can_reconnect_);
    const int64_t reconnect = now + ReconnectDelayUsecs();
    if (target == 0 || reconnect < target) target = reconnect;
  }
  if (target == 0) return;
  // At least 1 ms: a delayed event of 0 ms would be an undelayed one
  // without an id to cancel.
  const int64_t delay_msecs =
      std::max<int64_t>(1, (target - now + 999) / 1000);
  std::function<void()> alarm = [this] { AlarmHandler(); };
  callback_muter_.Wrap(&alarm);
  alarm_id_ = ed_component_->Add(
      std::move(alarm),
      static_cast<int>(std::min<int64_t>(delay_msecs, 1 << 30)));
}

void SunRpcClient::AlarmHandler() {
  ScopedRunner finish([this] {
    MaybeRegisterEpollEvents();
    MaybeChangeAlarm();
  });
  alarm_id_ = -1;
  change_alarm_ = true;
  const int64_t now = MonotonicTime::NowUsecs();
  if (idle_connection_timeout_secs_ > 0 && sunrpc_state_list_.empty() &&
      sunrpc_conn_ &&
      idle_begin_usecs_ + int64_t{idle_connection_timeout_secs_} * 1000000 <=
          now) {
    sunrpc_conn_->set_terminate_reason(TerminateReason::kIdleTooLong);
    TerminateConnection(TerminateReason::kIdleTooLong);
  }
  while (!sunrpc_state_set_.empty() &&
         (*sunrpc_state_set_.begin())->deadline_usecs <= now) {
    const SunRpcStatePtr state = *sunrpc_state_set_.begin();
    FORK_SAFE_LOG(INFO) << "Timing out rpc to server IP=" << ServerText()
                        << " since the deadline has elapsed. "
                        << "Waiting for response = " << state->response_awaited;
    CHECK(state->done_cb);
    if (IsRemovable(*state)) {
      MarkSunRpcCompleted(state, SunRpc::Status::kTimeout);
    } else {
      // Being written or awaiting its reply: the caller is told now, the
      // call leaves when its reply comes or the connection ends.
      state->sunrpc->set_status(SunRpc::Status::kTimeout);
      std::function<void()> done_cb = std::move(state->done_cb);
      state->done_cb = nullptr;
      ed_->Add(std::move(done_cb));
      sunrpc_state_set_.erase(sunrpc_state_set_.begin());
      state->deadline_usecs = 0;
    }
  }
  if (!sunrpc_conn_ && unconnected_sock_ < 0 && !sunrpc_state_list_.empty() &&
      ReconnectDelayUsecs() == 0) {
    CHECK(can_reconnect_);
    CreateConnection();
  }
}

void SunRpcClient::CloseUnconnectedSocket() {
  if (registered_epoll_events_ != 0) {
    ed_->UnregisterDescriptor(unconnected_sock_);
  }
  CloseSocketOnce(unconnected_sock_);
  unconnected_sock_ = -1;
}

void SunRpcClient::FailCallsForTlsPeer() {
  std::function<void()> fail = [this] {
    ScopedRunner finish([this] {
      MaybeRegisterEpollEvents();
      MaybeChangeAlarm();
    });
    peer_speaks_tls_ = true;
    if (sunrpc_conn_) {
      sunrpc_conn_->set_terminate_reason(TerminateReason::kPeerSpeaksTls);
    }
    if (sunrpc_conn_ || unconnected_sock_ >= 0) {
      TerminateConnection(TerminateReason::kPeerSpeaksTls);
      return;
    }
    // Waiting to reconnect: no call is written anywhere.
    while (!sunrpc_state_list_.empty()) {
      MarkSunRpcCompleted(sunrpc_state_list_.front(),
                          SunRpc::Status::kPeerSpeaksTls);
    }
    sunrpc_state_list_iter_ = sunrpc_state_list_.begin();
    change_alarm_ = true;
  };
  callback_muter_.Wrap(&fail);
  ed_component_->Add(std::move(fail));
}

void SunRpcClient::TerminateConnection(TerminateReason::Type reason,
                                       const std::string& system_refusal) {
  FORK_SAFE_LOG(INFO) << "Terminated connection to server IP=" << ServerText()
                      << " reason=" << TerminateReason::ToString(reason);
  // A close or reset before the server sent a byte, after calls were
  // written whole: the server read them and said nothing (see the header).
  // A refusal of the system tells nothing of the server.
  if (sunrpc_conn_ && closed_unanswered_notifier_ && system_refusal.empty() &&
      (reason == TerminateReason::kTerminatedByPeer ||
       reason == TerminateReason::kResetByPeer ||
       reason == TerminateReason::kSyscallError) &&
      sunrpc_conn_->read_state().first_bytes().empty() &&
      sunrpc_conn_->write_state().total() > 0) {
    closed_unanswered_notifier_();
  }
  TcpConnectionHandle::PtrConst handle;
  if (sunrpc_conn_) {
    if (registered_epoll_events_ != 0) {
      ed_->UnregisterDescriptor(sunrpc_conn_->sock());
    }
    handle = sunrpc_conn_->tcp_conn_handle();
    sunrpc_conn_.reset();
  } else if (unconnected_sock_ >= 0) {
    CloseUnconnectedSocket();
  }
  registered_epoll_events_ = 0;

  if (termination_notifier_) {
    if (termination_notify_inline_) {
      termination_notifier_(reason, handle);
    } else {
      TerminationNotifier notifier = termination_notifier_;
      ed_->Add([notifier, reason, handle] { notifier(reason, handle); });
    }
  }
  last_terminate_reason_ = reason;
  last_terminate_usecs_ = MonotonicTime::NowUsecs();
  if (reason != TerminateReason::kIdleTooLong) ++terminations_without_reply_;

  // What the calls that this termination ends fail with.
  SunRpc::Status failed = SunRpc::Status::kConnectionError;
  if (reason == TerminateReason::kPeerSpeaksHttp2) {
    failed = SunRpc::Status::kPeerSpeaksHttp2;
  } else if (reason == TerminateReason::kPeerSpeaksTls) {
    failed = SunRpc::Status::kPeerSpeaksTls;
  }
  // Calls written or being written return to queued, but those that may
  // reach the server at most once: the server may have read them already.
  // A reset fails those at once with its own status, and the calls queued
  // too unless the owner ignores connection errors (below): one that
  // resets each connection would otherwise see them written again until
  // their deadlines, which the caller would read as a server that does not
  // answer. A restarting server may reset the connection as it closes:
  // with connection errors ignored, the calls that may be sent again are.
  const bool reset = reason == TerminateReason::kResetByPeer;
  if (!sunrpc_state_list_.empty()) {
    const auto stop = sunrpc_state_list_iter_ == sunrpc_state_list_.end()
                          ? sunrpc_state_list_.end()
                          : std::next(sunrpc_state_list_iter_);
    std::vector<SunRpcStatePtr> timed_out;
    std::vector<SunRpcStatePtr> not_written_again;
    for (auto it = sunrpc_state_list_.begin(); it != stop; ++it) {
      const SunRpcStatePtr& state = *it;
      CHECK(state->response_awaited || it == sunrpc_state_list_iter_);
      state->response_awaited = false;
      if (!state->done_cb) {
        timed_out.push_back(state);
      } else if (state->sunrpc->request().at_most_once()) {
        not_written_again.push_back(state);
      }
    }
    sunrpc_state_list_iter_ = sunrpc_state_list_.begin();
    for (const SunRpcStatePtr& state : timed_out) {
      MarkSunRpcCompleted(state, SunRpc::Status::kTimeout);
    }
    for (const SunRpcStatePtr& state : not_written_again) {
      MarkSunRpcCompleted(state,
                          reset ? SunRpc::Status::kConnectionReset : failed,
                          system_refusal);
    }
  }

  // A port that speaks HTTP/2 or TLS will on the next connection too: no
  // call waits for it, whatever the parameters say of refused attempts;
  // nor for a refusal of the system (see the header).
  // A reset ends the calls that waited for the connection too, as a
  // refused attempt does: the next connection would be reset alike.
  const bool keep =
      can_reconnect_ && reason != TerminateReason::kShuttingDown &&
      reason != TerminateReason::kPeerSpeaksHttp2 &&
      reason != TerminateReason::kPeerSpeaksTls && system_refusal.empty() &&
      (ignore_connection_errors_ ||
       (reason != TerminateReason::kConnRefused &&
        reason != TerminateReason::kConnTimeout && !reset));
  if (!keep) {
    while (!sunrpc_state_list_.empty()) {
      MarkSunRpcCompleted(sunrpc_state_list_.front(),
                          reset ? SunRpc::Status::kConnectionReset : failed,
                          system_refusal);
    }
  }
  sunrpc_state_list_iter_ = sunrpc_state_list_.begin();
  change_alarm_ = true;
}

std::string SunRpcClient::ServerText() const {
  return server_ip_.IpAddrStr(false) + " port=" + std::to_string(server_port_);
}

}  // namespace net
}  // namespace talvenor
