#include "open_util/net/sunrpc_client.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gflags/gflags.h"
#include "gtest/gtest.h"
#include "open_util/base/monotonic_time.h"
#include "open_util/base/scoped_log_capture.h"
#include "open_util/base/zero_copy_buffer_for_test.h"
#include "open_util/net/refusing_port_for_test.h"
#include "open_util/net/sunrpc_for_test.h"
#include "open_util/net/sunrpc_server.h"
#include "open_util/thread/event_driver.h"
#include "open_util/thread/refusal_budget.h"
#include "open_util/thread/refusal_limit_for_test.h"
#include "open_util/thread/wait_until_for_test.h"

namespace talvenor {
namespace net {

class SunRpcClientTestPeer {
 public:
  static void SetNextId(SunRpcClient* client, int64_t id) {
    client->id_generator_.store(id);
  }
  // Makes each later call's xid the low 32 bits of its id plus `base`.
  static void SetXidBase(SunRpcClient* client, uint32_t base) {
    client->xid_base_ = base;
  }
  // How many of the peer's first bytes the client has read on its
  // connection (at most SunRpcConnection::ReadState::kFirstBytesKept), -1
  // without a connection. Read on the client's component, after whatever
  // it is handling now.
  static int FirstBytesRead(SunRpcClient* client) {
    std::promise<int> read;
    client->ed_component()->Add([client, &read] {
      read.set_value(
          client->sunrpc_conn_
              ? static_cast<int>(
                    client->sunrpc_conn_->read_state().first_bytes().size())
              : -1);
    });
    return read.get_future().get();
  }
};

namespace {

using Reason = SunRpcConnection::TerminateReason;
using Status = SunRpc::Status;

// Raw bytes as call arguments, with no XDR padding, so a call can have any
// size.
bool_t PutRawBytes(XDR* xdrs, std::string* bytes) {
  return XDR_PUTBYTES(xdrs, &(*bytes)[0], bytes->size());
}

// Termination reasons seen by a client's notifier.
class TerminationLog {
 public:
  SunRpcClient::TerminationNotifier Notifier() {
    return [this](Reason::Type reason, TcpConnectionHandle::PtrConst handle) {
      std::lock_guard<std::mutex> lock(mu_);
      reasons_.push_back(reason);
      connections_ended_ += handle != nullptr;
    };
  }
  // Terminations of established connections (not of attempts).
  int connections_ended() const {
    std::lock_guard<std::mutex> lock(mu_);
    return connections_ended_;
  }
  int Count(Reason::Type reason) const {
    std::lock_guard<std::mutex> lock(mu_);
    int count = 0;
    for (Reason::Type r : reasons_) count += r == reason;
    return count;
  }
  bool WaitFor(Reason::Type reason, int count, int timeout_ms = 10000) const {
    const int64_t end = MonotonicTime::NowUsecs() + timeout_ms * 1000LL;
    while (Count(reason) < count) {
      if (MonotonicTime::NowUsecs() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Reason::Type> reasons_;
  int connections_ended_ = 0;
};

// A client against a SunRpcServer on 127.0.0.1 whose handler either
// answers at once or holds the calls for the test to answer.
class SunRpcClientTest : public testing::Test {
 protected:
  SunRpcClientTest()
      : budgets_(thread::RefusalBudgets::Made()),
        ed_(std::make_shared<thread::EventDriver>(4, "sunrpc_client_test", 1,
                                                  budgets_)) {}

  void SetUp() override {
    saved_max_message_size_ = FLAGS_sunrpc_max_message_size;
    saved_retry_ = FLAGS_sunrpc_client_retry_connect_msecs;
    server_ = std::make_unique<SunRpcServer>(ed_, 0, 2,
                                             SunRpcServer::Params());
    server_->RegisterService(kTestProgram, kTestVersion,
                             [this](SunRpc::Ptr call) { OnCall(call); });
    ASSERT_TRUE(server_->StartListening(0, Ip6Address("127.0.0.1")));
  }

  void TearDown() override {
    client_.reset();
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_.clear();
    }
    server_.reset();
    FLAGS_sunrpc_max_message_size = saved_max_message_size_;
    FLAGS_sunrpc_client_retry_connect_msecs = saved_retry_;
  }

  void OnCall(const SunRpc::Ptr& call) {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_seen_;
    if (hold_) {
      held_.push_back(call);
    } else if (call->request().GetProcedure() == kAddOneProc) {
      AnswerAddOne(call);
    } else {
      call->SendResponse(EncodeU32Reply(call->request().header()->rm_xid, 0));
    }
  }

  void MakeClient(uint16_t port, SunRpcClient::Params params = {}) {
    params.termination_notifier = terminations_.Notifier();
    client_ = std::make_unique<SunRpcClient>(ed_, Ip6Address("127.0.0.1"),
                                             port, params);
  }

  // Sends procedure 1 with `arg`; the result goes to results_[slot].
  SunRpc::Ptr Send(uint32_t arg, int32_t timeout_msecs, int slot) {
    args_[slot] = arg;
    return SendAddOne(client_.get(), &recorder_, &args_[slot], &results_[slot],
                      timeout_msecs);
  }

  std::vector<SunRpc::Ptr> TakeHeld(size_t count) {
    const int64_t end = MonotonicTime::NowUsecs() + 10000000;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (held_.size() >= count) {
          std::vector<SunRpc::Ptr> taken(held_.begin(), held_.begin() + count);
          held_.erase(held_.begin(), held_.begin() + count);
          return taken;
        }
      }
      if (MonotonicTime::NowUsecs() > end) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  CompletionRecorder recorder_;
  TerminationLog terminations_;
  std::mutex mu_;
  bool hold_ = false;
  int calls_seen_ = 0;
  std::vector<SunRpc::Ptr> held_;
  uint32_t args_[16] = {};
  uint32_t results_[16] = {};
  int32_t saved_max_message_size_ = 0;
  int32_t saved_retry_ = 0;
  // The budgets of ed_'s thread starts and watches.
  const thread::RefusalBudgets budgets_;
  // Destroyed first: completions and notifications posted to the driver
  // never outlive what they record into.
  std::shared_ptr<thread::EventDriver> ed_;
  std::unique_ptr<SunRpcServer> server_;
  std::unique_ptr<SunRpcClient> client_;
};

TEST_F(SunRpcClientTest, FirstCallHasIdZeroOnConnectionOne) {
  MakeClient(server_->listen_port());
  const SunRpc::Ptr call = Send(41, 0, 0);
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(call->sunrpc_id(), 0);
  EXPECT_EQ(recorder_.StatusOf(0), Status::kResponseParsed);
  EXPECT_EQ(recorder_.ResultOf(0), 42U);
  ASSERT_TRUE(call->tcp_conn_handle());
  EXPECT_EQ(call->tcp_conn_handle()->connection_id(), 1);
  EXPECT_EQ(call->tcp_conn_handle()->remote_tcp_endpoint().port(),
            server_->listen_port());
  // IPv4 endpoints read from the socket keep their byte order.
  EXPECT_TRUE(call->tcp_conn_handle()->local_tcp_endpoint().ip6_addr().ip6_addr_int() ==
              Ip6Address("127.0.0.1").ip6_addr_int());
}

TEST_F(SunRpcClientTest, TenCallsBeforeConnectWrittenInOrderAnsweredInReverse) {
  hold_ = true;
  MakeClient(server_->listen_port());
  std::vector<SunRpc::Ptr> calls;
  for (uint32_t i = 0; i < 10; ++i) calls.push_back(Send(100 + i, 0, i));
  std::vector<SunRpc::Ptr> held = TakeHeld(10);
  ASSERT_EQ(held.size(), 10U);
  // The server numbers calls in arrival order on the connection.
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(held[i]->sunrpc_id(), i);
    EXPECT_EQ(DecodeU32Argument(*held[i]), 100 + i);
    EXPECT_EQ(held[i]->tcp_conn_handle()->connection_id(),
              held[0]->tcp_conn_handle()->connection_id());
  }
  for (int i = 9; i >= 0; --i) AnswerAddOne(held[i]);
  ASSERT_TRUE(recorder_.WaitFor(10));
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(recorder_.StatusOf(calls[i]->sunrpc_id()),
              Status::kResponseParsed);
    EXPECT_EQ(recorder_.ResultOf(calls[i]->sunrpc_id()), 101 + i);
  }
}

// The first calls of clients get xids that tell them apart from those of
// other clients and other processes: they start at a random value, never
// at a fixed one, and go up by one.
TEST_F(SunRpcClientTest, XidsStartAtARandomValue) {
  std::vector<uint32_t> first_xids;
  for (int i = 0; i < 4; ++i) {
    SunRpcClient client(ed_, Ip6Address("127.0.0.1"), server_->listen_port(),
                        SunRpcClient::Params());
    uint32_t arg = 0;
    uint32_t result = 0;
    const SunRpc::Ptr first = client.CreateSunRpc(
        kTestProgram, kTestVersion, kAddOneProc, &arg, XdrU32(), &result,
        XdrU32(), client.cached_none_auth());
    const SunRpc::Ptr second = client.CreateSunRpc(
        kTestProgram, kTestVersion, kAddOneProc, &arg, XdrU32(), &result,
        XdrU32(), client.cached_none_auth());
    const uint32_t xid = XidOf(BytesOf(*first->request().header_body_zcbuf()));
    EXPECT_EQ(XidOf(BytesOf(*second->request().header_body_zcbuf())), xid + 1);
    first_xids.push_back(xid);
  }
  // Four equal draws of 32 random bits: odds of 2^-96.
  EXPECT_FALSE(std::all_of(first_xids.begin(), first_xids.end(),
                           [&](uint32_t xid) { return xid == first_xids[0]; }))
      << first_xids[0];
}

TEST_F(SunRpcClientTest, XidOfLiveCallIsSkipped) {
  MakeClient(server_->listen_port());
  const SunRpc::Ptr first = Send(1, 0, 0);
  ASSERT_TRUE(recorder_.WaitFor(1));
  // The next id's low 32 bits equal the first call's, whose xid is still
  // alive.
  SunRpcClientTestPeer::SetNextId(client_.get(), int64_t{1} << 32);
  const SunRpc::Ptr second = Send(2, 0, 1);
  EXPECT_EQ(second->sunrpc_id(), (int64_t{1} << 32) + 1);
  EXPECT_EQ(XidOf(BytesOf(*second->request().header_body_zcbuf())),
            XidOf(BytesOf(*first->request().header_body_zcbuf())) + 1);
  ASSERT_TRUE(recorder_.WaitFor(2));
  EXPECT_EQ(recorder_.ResultOf(second->sunrpc_id()), 3U);
}

TEST_F(SunRpcClientTest, XidWithTopBitSetMatchesItsCall) {
  MakeClient(server_->listen_port());
  SunRpcClientTestPeer::SetXidBase(client_.get(), 0);
  SunRpcClientTestPeer::SetNextId(client_.get(), 0x80000000LL);
  const SunRpc::Ptr call = Send(7, 0, 0);
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.StatusOf(call->sunrpc_id()), Status::kResponseParsed);
  EXPECT_EQ(recorder_.ResultOf(call->sunrpc_id()), 8U);
  EXPECT_EQ(terminations_.Count(Reason::kProtocolError), 0);
}

TEST_F(SunRpcClientTest, DeadlineWithoutAnswerTimesOutOnceAndLateReplyIsConsumed) {
  hold_ = true;
  MakeClient(server_->listen_port());
  const int64_t start = MonotonicTime::NowUsecs();
  const SunRpc::Ptr call = Send(5, 1000, 0);
  ASSERT_TRUE(recorder_.WaitFor(1, 5000));
  const int64_t elapsed_ms = (MonotonicTime::NowUsecs() - start) / 1000;
  EXPECT_GE(elapsed_ms, 950);
  EXPECT_EQ(recorder_.StatusOf(call->sunrpc_id()), Status::kTimeout);
  std::vector<SunRpc::Ptr> held = TakeHeld(1);
  ASSERT_EQ(held.size(), 1U);
  AnswerAddOne(held[0]);
  // The connection stays: a later call on it completes normally.
  hold_ = false;
  const SunRpc::Ptr next = Send(9, 0, 1);
  ASSERT_TRUE(recorder_.WaitFor(2));
  EXPECT_EQ(recorder_.StatusOf(next->sunrpc_id()), Status::kResponseParsed);
  EXPECT_EQ(recorder_.CountOf(call->sunrpc_id()), 1);
  EXPECT_EQ(terminations_.Count(Reason::kProtocolError), 0);
}

TEST_F(SunRpcClientTest, RefusedConnection) {
  FLAGS_sunrpc_client_retry_connect_msecs = 50;
  struct Row {
    bool ignore_connection_errors;
    Status status;
    int min_attempts;
  };
  const Row rows[] = {
      // Every queued call fails at once.
      {false, Status::kConnectionError, 1},
      // The calls stay queued until their deadline; attempts repeat.
      {true, Status::kTimeout, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ignore_connection_errors);
    CompletionRecorder recorder;
    TerminationLog terminations;
    SunRpcClient::Params params;
    params.ignore_connection_errors = row.ignore_connection_errors;
    params.termination_notifier = terminations.Notifier();
    SunRpcClient client(ed_, Ip6Address("127.0.0.1"), RefusingPort(), params);
    uint32_t arg = 1, result = 0;
    std::vector<SunRpc::Ptr> calls;
    for (int i = 0; i < 3; ++i) {
      calls.push_back(SendAddOne(&client, &recorder, &arg, &result, 600));
    }
    ASSERT_TRUE(recorder.WaitFor(3));
    for (const SunRpc::Ptr& call : calls) {
      EXPECT_EQ(recorder.StatusOf(call->sunrpc_id()), row.status);
    }
    // A refusal is never taken for an established connection.
    // Notifications are posted like completions: wait for them.
    EXPECT_TRUE(terminations.WaitFor(Reason::kConnRefused, row.min_attempts));
    EXPECT_EQ(terminations.Count(Reason::kTerminatedByPeer), 0);
    EXPECT_EQ(terminations.Count(Reason::kSyscallError), 0);
  }
}

// connect fails at once (a link-local address without its interface):
// the attempt ends as a system call error and is never taken for a
// connection, though the socket's pending error reads 0.
TEST_F(SunRpcClientTest, ImmediateConnectFailureIsNotAConnection) {
  SunRpcClient::Params params;
  params.termination_notifier = terminations_.Notifier();
  client_ = std::make_unique<SunRpcClient>(ed_, Ip6Address("fe80::1"),
                                           server_->listen_port(), params);
  const SunRpc::Ptr call = Send(1, 300, 0);
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.StatusOf(call->sunrpc_id()), Status::kTimeout);
  client_.reset();
  EXPECT_GE(terminations_.Count(Reason::kSyscallError), 1);
  EXPECT_EQ(terminations_.connections_ended(), 0);
}

TEST_F(SunRpcClientTest, IdleConnectionClosesAndNextCallReconnects) {
  SunRpcClient::Params params;
  params.idle_connection_timeout_secs = 1;
  MakeClient(server_->listen_port(), params);
  const SunRpc::Ptr first = Send(1, 0, 0);
  ASSERT_TRUE(recorder_.WaitFor(1));
  ASSERT_TRUE(terminations_.WaitFor(Reason::kIdleTooLong, 1, 5000));
  const SunRpc::Ptr second = Send(2, 0, 1);
  ASSERT_TRUE(recorder_.WaitFor(2));
  EXPECT_EQ(recorder_.StatusOf(second->sunrpc_id()), Status::kResponseParsed);
  EXPECT_NE(second->tcp_conn_handle()->connection_id(),
            first->tcp_conn_handle()->connection_id());
  EXPECT_FALSE(first->tcp_conn_handle()->is_live());
}

TEST_F(SunRpcClientTest, CallOverTheSizeLimit) {
  FLAGS_sunrpc_max_message_size = 64 * 1024;
  MakeClient(server_->listen_port());
  // Header of an AUTH_NONE call: ten 4-byte words.
  const size_t kHeader = 40;
  struct Row {
    int64_t total;
    Status status;
  };
  const Row rows[] = {{64 * 1024, Status::kResponseParsed},
                      {64 * 1024 + 1, Status::kTimeout}};
  ScopedLogCapture log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.total);
    std::string body(row.total - kHeader, 'x');
    uint32_t result = 0;
    const SunRpc::Ptr call = client_->CreateSunRpc(
        kTestProgram, kTestVersion, 2, &body,
        reinterpret_cast<xdrproc_t>(PutRawBytes), &result, XdrU32(),
        client_->cached_none_auth());
    ASSERT_EQ(call->request().header_body_zcbuf()->size(), row.total);
    const int before = recorder_.count();
    call->SendRequest(recorder_.Done(call, nullptr), 0);
    ASSERT_TRUE(recorder_.WaitFor(before + 1));
    EXPECT_EQ(recorder_.StatusOf(call->sunrpc_id()), row.status);
  }
  EXPECT_TRUE(log.AnyLineContains("Failing rpc to server IP=127.0.0.1 port="));
}

TEST_F(SunRpcClientTest, DestructionCompletesAwaitedCallsOnce) {
  hold_ = true;
  MakeClient(server_->listen_port());
  std::vector<SunRpc::Ptr> calls;
  for (uint32_t i = 0; i < 3; ++i) calls.push_back(Send(i, 0, i));
  ASSERT_EQ(TakeHeld(3).size(), 3U);
  client_.reset();
  ASSERT_TRUE(recorder_.WaitFor(3));
  for (const SunRpc::Ptr& call : calls) {
    EXPECT_EQ(recorder_.StatusOf(call->sunrpc_id()), Status::kConnectionError);
    EXPECT_EQ(recorder_.CountOf(call->sunrpc_id()), 1);
  }
}

TEST_F(SunRpcClientTest, DestructionWhileWaitingToReconnectCompletesCalls) {
  FLAGS_sunrpc_client_retry_connect_msecs = 60000;
  SunRpcClient::Params params;
  params.ignore_connection_errors = true;
  MakeClient(RefusingPort(), params);
  const SunRpc::Ptr call = Send(1, 0, 0);
  ASSERT_TRUE(terminations_.WaitFor(Reason::kConnRefused, 1));
  const int64_t start = MonotonicTime::NowUsecs();
  client_.reset();
  // Without waiting for the reconnection: however slow the machine, long
  // before its 60 s.
  EXPECT_LT(MonotonicTime::NowUsecs() - start, 30000000);
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.StatusOf(call->sunrpc_id()), Status::kConnectionError);
}

// A socket the system refuses (descriptors used up), or a watch of it (at
// the limit of epoll watches), ends the attempt as a system call error and
// fails the waiting calls at once with the refusal and its cause, though
// their deadlines are far off and the parameters keep calls through
// refused attempts; the process lives, and once the system gives again the
// next call goes through.
TEST_F(SunRpcClientTest, RefusedSocketOrWatchFailsTheWaitingCallsAtOnce) {
  const struct {
    const char* label;
    bool refuse_watch;
    bool ignore_connection_errors;
    const char* refusal;
  } kCases[] = {
      {"socket refused", false, false,
       "unable to create a socket: Too many open files"},
      {"watch refused", true, true,
       "unable to watch a descriptor: No space left on device"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const int done = recorder_.count();
    const int ended = terminations_.Count(Reason::kSyscallError);
    int seen;
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen = calls_seen_;
    }
    SunRpcClient::Params params;
    params.ignore_connection_errors = c.ignore_connection_errors;
    MakeClient(server_->listen_port(), params);
    std::vector<SunRpc::Ptr> calls;
    {
      std::unique_ptr<ScopedDescriptorLimit> files;
      std::unique_ptr<thread::ScopedRefusalLimit> watches;
      if (c.refuse_watch) {
        watches = std::make_unique<thread::ScopedRefusalLimit>(
            budgets_.descriptor_watches, 0);
      } else {
        files = std::make_unique<ScopedDescriptorLimit>();
      }
      for (int i = 0; i < 2; ++i) calls.push_back(Send(i, 60000, i));
      // Long before the deadlines.
      ASSERT_TRUE(recorder_.WaitFor(done + 2));
    }
    for (const SunRpc::Ptr& call : calls) {
      EXPECT_EQ(recorder_.StatusOf(call->sunrpc_id()),
                Status::kConnectionError);
      EXPECT_EQ(call->system_refusal(), c.refusal);
    }
    EXPECT_TRUE(terminations_.WaitFor(Reason::kSyscallError, ended + 1));
    {
      std::lock_guard<std::mutex> lock(mu_);
      EXPECT_EQ(calls_seen_, seen) << "a call was written";
    }
    const SunRpc::Ptr next = Send(7, 0, 2);
    ASSERT_TRUE(recorder_.WaitFor(done + 3));
    EXPECT_EQ(recorder_.StatusOf(next->sunrpc_id()), Status::kResponseParsed);
    EXPECT_TRUE(next->system_refusal().empty());
  }
}

TEST(SunRpcClientFlagsTest, RetryConnectMsecsRange) {
  const struct {
    const char* value;
    bool accepted;
  } rows[] = {{"0", false}, {"1", true}, {"60000", true}, {"60001", false}};
  const std::string saved =
      google::GetCommandLineFlagInfoOrDie("sunrpc_client_retry_connect_msecs")
          .current_value;
  for (const auto& row : rows) {
    EXPECT_EQ(!google::SetCommandLineOption("sunrpc_client_retry_connect_msecs",
                                            row.value)
                   .empty(),
              row.accepted)
        << row.value;
  }
  google::SetCommandLineOption("sunrpc_client_retry_connect_msecs",
                               saved.c_str());
}

// The raw peer plays a misbehaving server.
class SunRpcClientRawPeerTest : public testing::Test {
 protected:
  SunRpcClientRawPeerTest()
      : ed_(std::make_shared<thread::EventDriver>(2, "sunrpc_raw_test", 1)) {}
  void SetUp() override { saved_retry_ = FLAGS_sunrpc_client_retry_connect_msecs; }
  void TearDown() override {
    client_.reset();
    FLAGS_sunrpc_client_retry_connect_msecs = saved_retry_;
  }

  void MakeClient(SunRpcClient::Params params = {}) {
    params.termination_notifier = terminations_.Notifier();
    client_ = std::make_unique<SunRpcClient>(ed_, Ip6Address("127.0.0.1"),
                                             peer_.port(), params);
  }

  SunRpc::Ptr Send(uint32_t arg, int slot, int32_t timeout_msecs = 0,
                   bool at_most_once = false) {
    args_[slot] = arg;
    return SendAddOne(client_.get(), &recorder_, &args_[slot], &results_[slot],
                      timeout_msecs, at_most_once);
  }

  void Reply(uint32_t xid, uint32_t result) {
    peer_.Write(BytesOf(*EncodeU32Reply(xid, result)));
  }

  RawPeer peer_;
  CompletionRecorder recorder_;
  TerminationLog terminations_;
  uint32_t args_[4] = {};
  uint32_t results_[4] = {};
  int32_t saved_retry_ = 0;
  // Destroyed first (see SunRpcClientTest).
  std::shared_ptr<thread::EventDriver> ed_;
  std::unique_ptr<SunRpcClient> client_;
};

TEST_F(SunRpcClientRawPeerTest, PeerClosesWithThreeAwaitingCallsResentSameXids) {
  // A retry delay far beyond the peer's wait for the new connection.
  FLAGS_sunrpc_client_retry_connect_msecs = 60000;
  MakeClient();
  std::vector<SunRpc::Ptr> calls;
  for (uint32_t i = 0; i < 3; ++i) calls.push_back(Send(i, i));
  ASSERT_TRUE(peer_.Accept());
  std::vector<std::string> first;
  for (int i = 0; i < 3; ++i) first.push_back(peer_.ReadCall());
  peer_.CloseConnection();
  const int64_t closed = MonotonicTime::NowUsecs();
  ASSERT_TRUE(peer_.Accept());
  // At once, not after the retry delay: however slow the machine, long
  // before the 60 s.
  EXPECT_LT(MonotonicTime::NowUsecs() - closed, 30000000);
  for (int i = 0; i < 3; ++i) {
    const std::string again = peer_.ReadCall();
    EXPECT_EQ(again, first[i]);
    Reply(XidOf(again), 50 + i);
  }
  ASSERT_TRUE(recorder_.WaitFor(3));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(recorder_.StatusOf(calls[i]->sunrpc_id()), Status::kResponseParsed);
    EXPECT_EQ(recorder_.ResultOf(calls[i]->sunrpc_id()), 50U + i);
  }
  EXPECT_EQ(terminations_.Count(Reason::kTerminatedByPeer), 1);
}

// A call that may reach the server at most once and that the server may
// have read is not written again over the next connection: it fails,
// while the other call written with it is sent again.
TEST_F(SunRpcClientRawPeerTest, AtMostOnceCallIsNotResentOverANewConnection) {
  FLAGS_sunrpc_client_retry_connect_msecs = 60000;
  MakeClient();
  const SunRpc::Ptr once = Send(1, 0, 0, /*at_most_once=*/true);
  const SunRpc::Ptr plain = Send(2, 1);
  ASSERT_TRUE(peer_.Accept());
  peer_.ReadCall();
  const std::string plain_call = peer_.ReadCall();
  peer_.CloseConnection();
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.StatusOf(once->sunrpc_id()), Status::kConnectionError);
  ASSERT_TRUE(peer_.Accept());
  // The only call on the new connection is the other one.
  const std::string again = peer_.ReadCall();
  EXPECT_EQ(again, plain_call);
  Reply(XidOf(again), 7);
  ASSERT_TRUE(recorder_.WaitFor(2));
  EXPECT_EQ(recorder_.StatusOf(plain->sunrpc_id()), Status::kResponseParsed);
  EXPECT_EQ(recorder_.ResultOf(plain->sunrpc_id()), 7U);
}

// A server that resets the connection aborts the calls written on it: each
// fails at once with kConnectionReset, whatever its deadline or
// at_most_once, and none is written again; the next call goes on a new
// connection.
TEST_F(SunRpcClientRawPeerTest, ResetFailsTheWrittenCallsAtOnce) {
  FLAGS_sunrpc_client_retry_connect_msecs = 1;
  MakeClient();
  // Deadlines far beyond the test's run: only the reset can end the calls.
  constexpr int32_t kTenMinutes = 600000;
  const SunRpc::Ptr plain = Send(1, 0, kTenMinutes);
  const SunRpc::Ptr once = Send(2, 1, kTenMinutes, /*at_most_once=*/true);
  ASSERT_TRUE(peer_.Accept());
  peer_.ReadCall();
  peer_.ReadCall();
  peer_.ResetConnection();
  ASSERT_TRUE(recorder_.WaitFor(2));
  EXPECT_EQ(recorder_.StatusOf(plain->sunrpc_id()), Status::kConnectionReset);
  EXPECT_EQ(recorder_.StatusOf(once->sunrpc_id()), Status::kConnectionReset);
  EXPECT_TRUE(terminations_.WaitFor(Reason::kResetByPeer, 1));

  const SunRpc::Ptr next = Send(3, 2, kTenMinutes);
  ASSERT_TRUE(peer_.Accept());
  // The only call on the new connection is the new one.
  const std::string call = peer_.ReadCall();
  EXPECT_EQ(XidOf(call), next->request().header()->rm_xid);
  Reply(XidOf(call), 9);
  ASSERT_TRUE(recorder_.WaitFor(3));
  EXPECT_EQ(recorder_.StatusOf(next->sunrpc_id()), Status::kResponseParsed);
  EXPECT_EQ(recorder_.ResultOf(next->sunrpc_id()), 9U);
  EXPECT_EQ(recorder_.CountOf(plain->sunrpc_id()), 1);
}

// An owner that ignores connection errors (a server that restarts may
// reset as it closes) keeps the calls that may be sent again: after a
// reset the at-most-once call fails at once with kConnectionReset, and the
// plain one is written again, same xid, on the next connection.
TEST_F(SunRpcClientRawPeerTest, ResetKeepsPlainCallsWhenErrorsAreIgnored) {
  FLAGS_sunrpc_client_retry_connect_msecs = 1;
  SunRpcClient::Params params;
  params.ignore_connection_errors = true;
  MakeClient(params);
  constexpr int32_t kTenMinutes = 600000;
  const SunRpc::Ptr plain = Send(1, 0, kTenMinutes);
  const SunRpc::Ptr once = Send(2, 1, kTenMinutes, /*at_most_once=*/true);
  ASSERT_TRUE(peer_.Accept());
  const std::string first = peer_.ReadCall();
  peer_.ReadCall();
  peer_.ResetConnection();
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.StatusOf(once->sunrpc_id()), Status::kConnectionReset);

  ASSERT_TRUE(peer_.Accept());
  const std::string again = peer_.ReadCall();
  EXPECT_EQ(XidOf(again), XidOf(first));
  Reply(XidOf(again), 9);
  ASSERT_TRUE(recorder_.WaitFor(2));
  EXPECT_EQ(recorder_.StatusOf(plain->sunrpc_id()), Status::kResponseParsed);
  EXPECT_EQ(recorder_.CountOf(plain->sunrpc_id()), 1);
}

TEST_F(SunRpcClientRawPeerTest, UnknownXidEndsConnectionAndCallIsResent) {
  MakeClient();
  ScopedLogCapture log;
  const SunRpc::Ptr call = Send(1, 0);
  ASSERT_TRUE(peer_.Accept());
  const std::string sent = peer_.ReadCall();
  Reply(999, 0);
  ASSERT_TRUE(peer_.Accept());
  const std::string again = peer_.ReadCall();
  EXPECT_EQ(again, sent);
  Reply(XidOf(again), 2);
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.ResultOf(call->sunrpc_id()), 2U);
  EXPECT_EQ(terminations_.Count(Reason::kProtocolError), 1);
  EXPECT_EQ(log.Count(google::GLOG_ERROR, "Unexpected xid 999 seen in response"),
            1);
}

// A port that speaks HTTP/2 fails every call waiting on the client at
// once, calls without a deadline too, however its settings frame is split;
// the next call connects again and fails the same way. No call of xid 0
// awaits its reply: the calls' xids are 1 to 4.
TEST_F(SunRpcClientRawPeerTest, PortThatSpeaksHttp2FailsTheWaitingCalls) {
  FLAGS_sunrpc_client_retry_connect_msecs = 60000;
  MakeClient();
  SunRpcClientTestPeer::SetXidBase(client_.get(), 1);
  const std::string settings = Http2ServerSettingsForTest();
  std::vector<SunRpc::Ptr> calls;
  for (uint32_t i = 0; i < 3; ++i) calls.push_back(Send(i, i));
  ASSERT_TRUE(peer_.Accept());
  peer_.WriteBytes(settings.substr(0, 4));
  peer_.WriteBytes(settings.substr(4));
  ASSERT_TRUE(recorder_.WaitFor(3));
  for (const SunRpc::Ptr& call : calls) {
    EXPECT_EQ(recorder_.StatusOf(call->sunrpc_id()), Status::kPeerSpeaksHttp2);
  }
  EXPECT_TRUE(terminations_.WaitFor(Reason::kPeerSpeaksHttp2, 1));

  const SunRpc::Ptr next = Send(9, 3);
  ASSERT_TRUE(peer_.Accept());
  peer_.WriteBytes(settings);
  ASSERT_TRUE(recorder_.WaitFor(4));
  EXPECT_EQ(recorder_.StatusOf(next->sunrpc_id()), Status::kPeerSpeaksHttp2);
  EXPECT_EQ(terminations_.Count(Reason::kTerminatedByPeer), 0);
}

// A reply to the call of xid 0 sent in fragments whose first nine bytes
// read as an HTTP/2 server's settings header (a first fragment of 4 bytes
// or of 1540 bytes, then the xid) is a reply: the call it answers awaits
// it. The client reads those bytes before the rest of the reply is sent,
// so that they are all it knows of the reply when it judges them.
TEST_F(SunRpcClientRawPeerTest, FragmentedReplyThatBeginsAsHttp2IsAReply) {
  const struct {
    size_t fragment_bytes;
    std::string first_nine;
  } rows[] = {
      {4, std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9)},
      {1540, std::string("\x00\x00\x06\x04\x00\x00\x00\x00\x00", 9)},
  };
  int64_t id = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fragment_bytes);
    MakeClient();
    // A call id of its own for each client, every one with xid 0.
    SunRpcClientTestPeer::SetNextId(client_.get(), ++id);
    SunRpcClientTestPeer::SetXidBase(client_.get(), static_cast<uint32_t>(-id));
    const SunRpc::Ptr call = Send(5, 0);
    ASSERT_TRUE(peer_.Accept());
    const std::string sent = peer_.ReadCall();
    ASSERT_EQ(XidOf(sent), 0U);
    // The result, then bytes the result routine leaves alone, so that the
    // reply needs more than one fragment of either size.
    std::string reply = BytesOf(*EncodeU32Reply(0, 6));
    reply.resize(4096, 'r');
    const std::string wire = FrameInFragments(reply, row.fragment_bytes);
    ASSERT_EQ(wire.substr(0, 9), row.first_nine);
    constexpr size_t kFirst = SunRpcConnection::ReadState::kFirstBytesKept;
    peer_.WriteBytes(wire.substr(0, kFirst));
    int read = 0;
    thread::WaitUntil([&] {
      read = SunRpcClientTestPeer::FirstBytesRead(client_.get());
      return read < 0 || read == static_cast<int>(kFirst);
    });
    ASSERT_EQ(read, static_cast<int>(kFirst)) << "the connection ended";
    peer_.WriteBytes(wire.substr(kFirst));
    ASSERT_TRUE(recorder_.WaitFor(static_cast<int>(id)));
    EXPECT_EQ(recorder_.StatusOf(call->sunrpc_id()), Status::kResponseParsed);
    EXPECT_EQ(recorder_.ResultOf(call->sunrpc_id()), 6U);
    client_.reset();
    peer_.CloseConnection();
  }
  EXPECT_EQ(terminations_.Count(Reason::kPeerSpeaksHttp2), 0);
}

// A server that closes the connection on the calls written to it without a
// byte is reported to the client's owner, and the calls are sent again; one
// that sent a byte before it closed is not reported. When the owner finds
// that the port speaks TLS, the calls waiting fail with kPeerSpeaksTls at
// once, and so does a call sent afterwards, unsent.
TEST_F(SunRpcClientRawPeerTest, CloseWithoutAWordIsReportedToTheOwner) {
  FLAGS_sunrpc_client_retry_connect_msecs = 1;
  std::atomic<int> notices{0};
  SunRpcClient::Params params;
  params.closed_unanswered_notifier = [&notices] { ++notices; };
  MakeClient(params);
  const SunRpc::Ptr call = Send(1, 0);
  ASSERT_TRUE(peer_.Accept());
  const std::string sent = peer_.ReadCall();
  // A byte of a reply, then the close.
  peer_.WriteBytes(std::string(1, '\x80'));
  peer_.CloseConnection();
  ASSERT_TRUE(peer_.Accept());
  EXPECT_EQ(peer_.ReadCall(), sent);
  peer_.CloseConnection();
  thread::WaitUntil([&] { return notices.load() == 1; });
  ASSERT_TRUE(peer_.Accept());
  EXPECT_EQ(peer_.ReadCall(), sent);

  client_->FailCallsForTlsPeer();
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.StatusOf(call->sunrpc_id()), Status::kPeerSpeaksTls);
  EXPECT_TRUE(terminations_.WaitFor(Reason::kPeerSpeaksTls, 1));
  EXPECT_EQ(peer_.ReadCall(), "");  // the client closed the connection

  const SunRpc::Ptr next = Send(2, 1);
  ASSERT_TRUE(recorder_.WaitFor(2));
  EXPECT_EQ(recorder_.StatusOf(next->sunrpc_id()), Status::kPeerSpeaksTls);
  EXPECT_EQ(notices.load(), 1);
}

// Less than a whole frame header tells nothing: a peer that sends part of
// one and closes is a peer that closed, and the call is sent again.
TEST_F(SunRpcClientRawPeerTest, PartOfAFrameHeaderIsNoSignOfHttp2) {
  FLAGS_sunrpc_client_retry_connect_msecs = 60000;
  MakeClient();
  const SunRpc::Ptr call = Send(1, 0);
  ASSERT_TRUE(peer_.Accept());
  const std::string sent = peer_.ReadCall();
  peer_.WriteBytes(Http2ServerSettingsForTest().substr(0, 8));
  peer_.CloseConnection();
  ASSERT_TRUE(peer_.Accept());
  const std::string again = peer_.ReadCall();
  EXPECT_EQ(again, sent);
  Reply(XidOf(again), 2);
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.StatusOf(call->sunrpc_id()), Status::kResponseParsed);
  EXPECT_EQ(terminations_.Count(Reason::kPeerSpeaksHttp2), 0);
}

// A large reply sent as one-byte fragments: decoded whole, and holding
// memory within a small multiple of its size.
TEST_F(SunRpcClientRawPeerTest, ReplyInOneByteFragmentsArrivesWhole) {
  MakeClient();
  const SunRpc::Ptr call = Send(5, 0);
  ASSERT_TRUE(peer_.Accept());
  const std::string sent = peer_.ReadCall();
  // The result, then bytes the result routine leaves alone.
  std::string reply = BytesOf(*EncodeU32Reply(XidOf(sent), 6));
  const size_t header_size = reply.size();
  reply.resize(256 << 10);
  for (size_t i = header_size; i < reply.size(); ++i) {
    reply[i] = static_cast<char>(i % 251);
  }
  peer_.WriteBytes(FrameInFragments(reply, 1));
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.StatusOf(call->sunrpc_id()), Status::kResponseParsed);
  EXPECT_EQ(recorder_.ResultOf(call->sunrpc_id()), 6U);
  const ZeroCopyBuffer& received = *call->response().header_body_zcbuf();
  EXPECT_EQ(BytesOf(received), reply);
  EXPECT_LE(HeldBytesBound(received),
            2 * received.size() + 4 * FLAGS_zero_copy_buffer_page_size)
      << received.num_contiguous_buffers() << " buckets";
}

// A peer that takes the call and closes at once: after the first immediate
// reconnect, attempts back off instead of looping. The delays (0, 0, 100,
// 200, 400 ms) are timers started after the peer closed, so each gap
// between two accepts is at least its delay, however slow the machine.
// Then the peer answers, and the call completes.
TEST_F(SunRpcClientRawPeerTest, PeerThatKeepsClosingGetsBackoff) {
  FLAGS_sunrpc_client_retry_connect_msecs = 100;
  MakeClient();
  const SunRpc::Ptr call = Send(1, 0, 600000);
  std::vector<int64_t> accepted;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(peer_.Accept()) << "connection " << i + 1;
    accepted.push_back(MonotonicTime::NowUsecs());
    // Read first: a close with the call unread would be a reset, which
    // fails the call.
    EXPECT_NE(peer_.ReadCall(), "");
    peer_.CloseConnection();
  }
  const int64_t min_gap_msecs[] = {0, 100, 200, 400};
  for (int i = 0; i < 4; ++i) {
    EXPECT_GE(accepted[i + 1] - accepted[i], min_gap_msecs[i] * 1000)
        << "between connections " << i + 1 << " and " << i + 2;
  }
  ASSERT_TRUE(peer_.Accept());
  Reply(XidOf(peer_.ReadCall()), 2);
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.StatusOf(call->sunrpc_id()), Status::kResponseParsed);
  EXPECT_EQ(recorder_.ResultOf(call->sunrpc_id()), 2U);
}

// 8 threads x 1000 calls on one client; the server answers from a pool in
// random order and is restarted once on the same port midway. Every call
// completes exactly once, with its own result.
TEST(SunRpcClientStressTest, ManyThreadsAndAServerRestart) {
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 1000;
  constexpr int kTotal = kThreads * kCallsPerThread;
  CompletionRecorder recorder;
  auto ed = std::make_shared<thread::EventDriver>(4, "sunrpc_stress", 1);

  RandomOrderAnswerer answerer(2, AnswerAddOne);
  auto make_server = [&](uint16_t port) {
    auto server =
        std::make_unique<SunRpcServer>(ed, port, 2, SunRpcServer::Params());
    server->RegisterService(kTestProgram, kTestVersion, [&](SunRpc::Ptr call) {
      answerer.Add(std::move(call));
    });
    EXPECT_TRUE(server->StartListening(0, Ip6Address("127.0.0.1")));
    return server;
  };
  std::unique_ptr<SunRpcServer> server = make_server(0);
  const uint16_t port = server->listen_port();

  SunRpcClient::Params params;
  params.ignore_connection_errors = true;
  auto client = std::make_unique<SunRpcClient>(ed, Ip6Address("127.0.0.1"),
                                               port, params);
  std::vector<uint32_t> args(kTotal), results(kTotal);
  std::vector<SunRpc::Ptr> calls(kTotal);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        const int slot = t * kCallsPerThread + i;
        args[slot] = slot;
        calls[slot] = SendAddOne(client.get(), &recorder, &args[slot],
                                 &results[slot], 30000);
      }
    });
  }
  ASSERT_TRUE(recorder.WaitFor(kTotal / 2, 30000));
  server.reset();
  // Calls of the old server are never answered: the client re-sends them.
  answerer.Clear();
  server = make_server(port);
  for (std::thread& sender : senders) sender.join();
  const bool all_done = recorder.WaitFor(kTotal, 30000);
  answerer.Stop();
  ASSERT_TRUE(all_done) << recorder.count();
  client.reset();
  server.reset();
  EXPECT_EQ(recorder.count(), kTotal);
  for (int slot = 0; slot < kTotal; ++slot) {
    const int64_t id = calls[slot]->sunrpc_id();
    ASSERT_EQ(recorder.CountOf(id), 1) << slot;
    ASSERT_EQ(recorder.StatusOf(id), Status::kResponseParsed) << slot;
    ASSERT_EQ(recorder.ResultOf(id), static_cast<uint32_t>(slot) + 1) << slot;
  }
}

}  // namespace
}  // namespace net
}  // namespace talvenor
