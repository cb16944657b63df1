#include "open_util/net/sunrpc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "open_util/net/sunrpc_for_test.h"
#include "open_util/thread/wait_until_for_test.h"

namespace talvenor {
namespace net {
namespace {

using Reason = SunRpcConnection::TerminateReason;

// An accepted SUCCESS reply to `xid` with `result`, padded to `size` bytes
// (the result routine leaves the padding alone).
ZeroCopyBuffer::Ptr PaddedReply(uint32_t xid, uint32_t result, size_t size) {
  std::string bytes = BytesOf(*EncodeU32Reply(xid, result));
  bytes.resize(std::max(size, bytes.size()), 'p');
  auto reply = std::make_shared<ZeroCopyBuffer>();
  reply->Append(std::move(bytes));
  return reply;
}

// A server on 127.0.0.1 and a hand-played client. The test program's
// handler answers at once unless told to hold the calls.
class SunRpcServerTest : public testing::Test {
 protected:
  SunRpcServerTest()
      : ed_(std::make_shared<thread::EventDriver>(4, "sunrpc_server_test", 1)) {}

  void TearDown() override {
    peer_.CloseConnection();
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_.clear();
    }
    server_.reset();
  }

  void MakeServer(SunRpcServer::Params params = {}) {
    params.termination_notifier = [this](Reason::Type reason,
                                         TcpConnectionHandle::PtrConst) {
      std::lock_guard<std::mutex> lock(mu_);
      reasons_.push_back(reason);
    };
    params.termination_notify_inline = true;
    server_ = std::make_unique<SunRpcServer>(ed_, 0, 2, params);
    server_->RegisterService(
        kTestProgram, kTestVersion, [this](SunRpc::Ptr call) {
          std::lock_guard<std::mutex> lock(mu_);
          if (hold_) {
            held_.push_back(call);
          } else if (reply_bytes_ > 0) {
            call->SendResponse(PaddedReply(call->request().header()->rm_xid,
                                           1, reply_bytes_));
          } else {
            AnswerAddOne(call);
          }
          ++handled_;
        });
    ASSERT_TRUE(server_->StartListening(0, Ip6Address("127.0.0.1")));
    ASSERT_TRUE(peer_.Connect(server_->listen_port()));
  }

  void Call(uint32_t xid, uint32_t arg) {
    peer_.Write(EncodeRawCall(xid, 2, kTestProgram, kTestVersion, kAddOneProc,
                              AUTH_NONE, {arg}));
  }

  size_t HeldCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return held_.size();
  }

  size_t HandledCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return handled_;
  }

  bool WaitHandled(size_t count) {
    return WaitCount(&SunRpcServerTest::HandledCount, count, 10000);
  }

  // Held call `i`.
  SunRpc::Ptr Held(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return held_.at(i);
  }

  bool WaitHeld(size_t count, int timeout_ms = 10000) {
    return WaitCount(&SunRpcServerTest::HeldCount, count, timeout_ms);
  }

  // Whether `count_of` reaches `count` within `timeout_ms`.
  bool WaitCount(size_t (SunRpcServerTest::*count_of)(), size_t count,
                 int timeout_ms) {
    const int64_t end = MonotonicTime::NowUsecs() + timeout_ms * 1000LL;
    while ((this->*count_of)() < count) {
      if (MonotonicTime::NowUsecs() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  int ReasonCount(Reason::Type reason) {
    std::lock_guard<std::mutex> lock(mu_);
    int count = 0;
    for (Reason::Type r : reasons_) count += r == reason;
    return count;
  }

  RawPeer peer_;
  std::mutex mu_;
  bool hold_ = false;
  // When > 0 (and not holding), calls are answered at once with replies
  // of this size.
  size_t reply_bytes_ = 0;
  // Calls the handler has seen.
  size_t handled_ = 0;
  std::vector<SunRpc::Ptr> held_;
  std::vector<Reason::Type> reasons_;
  // Destroyed first: nothing posted to the driver outlives the above.
  std::shared_ptr<thread::EventDriver> ed_;
  std::unique_ptr<SunRpcServer> server_;
};

// The calls the server answers itself, each followed by a good call on the
// same connection (the connection is kept).
TEST_F(SunRpcServerTest, AnswersCallsItCannotDispatch) {
  MakeServer();
  server_->RegisterService(kTestProgram + 1, 1, [](SunRpc::Ptr) {});
  server_->RegisterService(kTestProgram + 1, 3, [](SunRpc::Ptr) {});
  struct Row {
    const char* name;
    uint32_t rpc_version, program, version, flavor;
    int stat;  // MSG_ACCEPTED or MSG_DENIED
    int detail;  // accept status, or reject status
    uint32_t low, high;
  };
  const Row rows[] = {
      {"rpc version 3", 3, kTestProgram, 1, AUTH_NONE, MSG_DENIED,
       RPC_MISMATCH, 2, 2},
      {"credential flavor 7", 2, kTestProgram, 1, 7, MSG_DENIED, AUTH_ERROR,
       0, 0},
      {"unknown program", 2, kTestProgram + 2, 1, AUTH_NONE, MSG_ACCEPTED,
       PROG_UNAVAIL, 0, 0},
      {"versions 1 and 3, 2 asked", 2, kTestProgram + 1, 2, AUTH_NONE,
       MSG_ACCEPTED, PROG_MISMATCH, 1, 3},
  };
  uint32_t xid = 0x80000010;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    peer_.Write(EncodeRawCall(xid, row.rpc_version, row.program, row.version,
                              1, row.flavor, {1}));
    DecodedReply reply = DecodeReply(peer_.ReadCall());
    ASSERT_TRUE(reply.decoded);
    EXPECT_EQ(reply.msg.rm_xid, xid);
    ASSERT_EQ(reply.msg.rm_reply.rp_stat, row.stat);
    if (row.stat == MSG_DENIED) {
      ASSERT_EQ(reply.msg.rjcted_rply.rj_stat, row.detail);
      if (row.detail == RPC_MISMATCH) {
        EXPECT_EQ(reply.msg.rjcted_rply.rj_vers.low, row.low);
        EXPECT_EQ(reply.msg.rjcted_rply.rj_vers.high, row.high);
      } else {
        EXPECT_EQ(reply.msg.rjcted_rply.rj_why, AUTH_BADCRED);
      }
    } else {
      ASSERT_EQ(reply.msg.acpted_rply.ar_stat, row.detail);
      if (row.detail == PROG_MISMATCH) {
        EXPECT_EQ(reply.msg.acpted_rply.ar_vers.low, row.low);
        EXPECT_EQ(reply.msg.acpted_rply.ar_vers.high, row.high);
      }
    }
    ++xid;
    Call(xid, 10);
    reply = DecodeReply(peer_.ReadCall());
    ASSERT_TRUE(reply.decoded);
    EXPECT_EQ(reply.msg.rm_xid, xid);
    EXPECT_EQ(reply.result, 11U);
    ++xid;
  }
}

// A call that does not decode ends the connection with a protocol error;
// a peer that goes away in the middle of a message ends it as closed by
// the peer. Either way the server keeps serving.
TEST_F(SunRpcServerTest, BrokenCallsEndTheConnection) {
  MakeServer();
  const std::string call =
      EncodeRawCall(1, 2, kTestProgram, 1, 1, AUTH_NONE, {});
  // A whole message cut short inside its credentials.
  peer_.Write(call.substr(0, 26));
  EXPECT_EQ(peer_.ReadCall(), "");
  // Half a message, then the peer closes.
  ASSERT_TRUE(peer_.Connect(server_->listen_port()));
  peer_.WriteBytes(FrameForTest(call).substr(0, 20));
  peer_.CloseConnection();
  // However long the server's thread takes to see them.
  thread::WaitUntil([this] {
    return ReasonCount(Reason::kProtocolError) != 0 &&
           ReasonCount(Reason::kTerminatedByPeer) != 0;
  });
  EXPECT_EQ(ReasonCount(Reason::kProtocolError), 1);
  EXPECT_EQ(ReasonCount(Reason::kTerminatedByPeer), 1);
  // Still serving.
  ASSERT_TRUE(peer_.Connect(server_->listen_port()));
  Call(7, 1);
  EXPECT_EQ(DecodeReply(peer_.ReadCall()).result, 2U);
}

TEST_F(SunRpcServerTest, StopsReadingAtMaxUnrespondedRequests) {
  SunRpcServer::Params params;
  params.max_unresponded_requests = 2;
  hold_ = true;
  MakeServer(params);
  // One at a time: a read takes whatever has arrived.
  Call(0, 0);
  ASSERT_TRUE(WaitHeld(1));
  Call(1, 1);
  ASSERT_TRUE(WaitHeld(2));
  Call(2, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(HeldCount(), 2U);
  SunRpc::Ptr first;
  {
    std::lock_guard<std::mutex> lock(mu_);
    first = held_[0];
  }
  AnswerAddOne(first);
  EXPECT_EQ(XidOf(peer_.ReadCall()), 0U);
  ASSERT_TRUE(WaitHeld(3));
}

// Calls that arrive in one read are taken only as far as the limit
// allows; the rest wait unparsed and are taken one by one as replies go out.
TEST_F(SunRpcServerTest, CallsArrivingTogetherWaitForRoom) {
  SunRpcServer::Params params;
  params.max_unresponded_requests = 2;
  hold_ = true;
  MakeServer(params);
  constexpr uint32_t kCalls = 5;
  std::string burst;
  for (uint32_t i = 0; i < kCalls; ++i) {
    burst += FrameForTest(EncodeRawCall(i, 2, kTestProgram, kTestVersion,
                                        kAddOneProc, AUTH_NONE, {i}));
  }
  peer_.WriteBytes(burst);
  for (uint32_t answered = 0; answered < kCalls; ++answered) {
    SCOPED_TRACE(answered);
    const size_t taken = std::min(answered + 2, kCalls);
    ASSERT_TRUE(WaitHeld(taken));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(HeldCount(), taken);
    AnswerAddOne(Held(answered));
    const DecodedReply reply = DecodeReply(peer_.ReadCall());
    EXPECT_EQ(reply.msg.rm_xid, answered);
    EXPECT_EQ(reply.result, answered + 1);
  }
}

// Replies the peer does not take stop the reading once they hold the
// configured bytes; as they are written, reading goes on.
TEST_F(SunRpcServerTest, StopsReadingWhileQueuedRepliesHoldTooManyBytes) {
  gflags::FlagSaver flag_saver;
  // Small socket buffers, so the replies stay queued in the server.
  FLAGS_sunrpc_connection_send_buffer_size = 256 << 10;
  constexpr size_t kReplyBytes = 1 << 20;
  SunRpcServer::Params params;
  params.max_queued_response_bytes = 3 << 19;
  reply_bytes_ = kReplyBytes;
  MakeServer(params);
  // One at a time: calls read together would all be taken. The handler
  // answers on the server's thread, so each reply counts before the next
  // call can be read.
  for (uint32_t i = 0; i < 2; ++i) {
    Call(i, i);
    ASSERT_TRUE(WaitHandled(i + 1));
  }
  Call(2, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(HandledCount(), 2U);
  for (uint32_t i = 0; i < 3; ++i) {
    const std::string reply = peer_.ReadCall();
    EXPECT_EQ(reply.size(), kReplyBytes);
    EXPECT_EQ(XidOf(reply), i);
  }
  EXPECT_EQ(HandledCount(), 3U);
}

// A call sent as one-byte fragments: handed over whole, and holding memory
// within a small multiple of its size.
TEST_F(SunRpcServerTest, CallInOneByteFragmentsArrivesWhole) {
  hold_ = true;
  MakeServer();
  // The argument, then bytes the handler does not read.
  std::string call = EncodeRawCall(9, 2, kTestProgram, kTestVersion,
                                   kAddOneProc, AUTH_NONE, {41});
  const size_t header_size = call.size();
  call.resize(256 << 10);
  for (size_t i = header_size; i < call.size(); ++i) {
    call[i] = static_cast<char>(i % 251);
  }
  peer_.WriteBytes(FrameInFragments(call, 1));
  ASSERT_TRUE(WaitHeld(1));
  const SunRpc::Ptr held = Held(0);
  const ZeroCopyBuffer& received = *held->request().header_body_zcbuf();
  EXPECT_EQ(BytesOf(received), call);
  EXPECT_LE(HeldBytesBound(received),
            2 * received.size() + 4 * FLAGS_zero_copy_buffer_page_size)
      << received.num_contiguous_buffers() << " buckets";
  AnswerAddOne(held);
  EXPECT_EQ(DecodeReply(peer_.ReadCall()).result, 42U);
}

TEST_F(SunRpcServerTest, ReadyRepliesGoOutLowestCallFirst) {
  hold_ = true;
  MakeServer();
  // The client reads nothing yet, so a large first reply stays being
  // written while replies 5 and 4 become ready.
  for (uint32_t i = 0; i < 6; ++i) Call(i, i);
  ASSERT_TRUE(WaitHeld(6));
  std::vector<SunRpc::Ptr> held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    held = held_;
  }
  held[0]->SendResponse(PaddedReply(0, 1, 8 << 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  AnswerAddOne(held[5]);
  AnswerAddOne(held[4]);
  EXPECT_EQ(XidOf(peer_.ReadCall()), 0U);
  EXPECT_EQ(XidOf(peer_.ReadCall()), 4U);
  EXPECT_EQ(XidOf(peer_.ReadCall()), 5U);
}

TEST_F(SunRpcServerTest, ReplyForRemovedConnectionIsDropped) {
  hold_ = true;
  MakeServer();
  Call(1, 1);
  ASSERT_TRUE(WaitHeld(1));
  peer_.CloseConnection();
  // However long the server's thread takes to see the close.
  thread::WaitUntil(
      [this] { return ReasonCount(Reason::kTerminatedByPeer) != 0; });
  ASSERT_EQ(ReasonCount(Reason::kTerminatedByPeer), 1);
  std::lock_guard<std::mutex> lock(mu_);
  AnswerAddOne(held_[0]);
}

TEST_F(SunRpcServerTest, IdleConnectionClosesBetweenTimeoutAndOneAndAHalf) {
  SunRpcServer::Params params;
  params.idle_connection_timeout_secs = 1;
  MakeServer(params);
  Call(1, 1);
  ASSERT_NE(peer_.ReadCall(), "");
  const int64_t last_event = MonotonicTime::NowUsecs();
  EXPECT_EQ(peer_.ReadCall(5000), "");
  const int64_t idle_ms = (MonotonicTime::NowUsecs() - last_event) / 1000;
  EXPECT_GE(idle_ms, 950);
  EXPECT_LE(idle_ms, 1600);
  EXPECT_EQ(ReasonCount(Reason::kIdleTooLong), 1);
}

TEST_F(SunRpcServerTest, PortInUseIsAnError) {
  MakeServer();
  SunRpcServer second(ed_, server_->listen_port(), 1, SunRpcServer::Params());
  std::string error;
  EXPECT_FALSE(second.StartListening(0, Ip6Address("127.0.0.1"), &error));
  EXPECT_NE(error.find("Failed to bind to port " +
                       std::to_string(server_->listen_port())),
            std::string::npos)
      << error;
}

// Out of descriptors, a pending connection cannot be accepted and keeps
// the listening socket readable: the server pauses accepting instead of
// spinning, and accepts the connection once descriptors are back.
TEST_F(SunRpcServerTest, PausesAcceptingWhenOutOfDescriptors) {
  MakeServer();
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server_->listen_port());
  ScopedLogCapture log;
  ScopedDescriptorLimit limit;
  // The kernel completes the connection from its backlog.
  const int connected =
      connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  limit.Restore();
  ASSERT_EQ(connected, 0);
  int failures = 0;
  for (const std::string& line : log.Lines(google::GLOG_ERROR)) {
    failures += line.find("Unable to accept a connection") == 0;
  }
  EXPECT_EQ(failures, 1);
  const std::string call = FrameForTest(
      EncodeRawCall(3, 2, kTestProgram, kTestVersion, kAddOneProc, AUTH_NONE,
                    {4}));
  ASSERT_EQ(send(sock, call.data(), call.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(call.size()));
  pollfd pfd = {sock, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 10000), 1);
  char reply[64];
  EXPECT_GT(read(sock, reply, sizeof(reply)), 4);
  close(sock);
}

// The notifier runs once every call read on every connection has been
// answered: not while one is held, once after the last reply.
TEST_F(SunRpcServerTest, AllRespondedNotifierRunsOnceAfterTheLastReply) {
  hold_ = true;
  MakeServer();
  RawPeer second;
  ASSERT_TRUE(second.Connect(server_->listen_port()));
  Call(1, 1);
  second.Write(EncodeRawCall(2, 2, kTestProgram, kTestVersion, kAddOneProc,
                             AUTH_NONE, {2}));
  ASSERT_TRUE(WaitHeld(2));
  std::atomic<int> notified{0};
  server_->RegisterAllRespondedNotifier([&notified] { ++notified; });
  std::vector<SunRpc::Ptr> held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    held = held_;
  }
  AnswerAddOne(held[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(notified.load(), 0);
  AnswerAddOne(held[1]);
  // However long the server's thread takes to write the reply.
  thread::WaitUntil([&notified] { return notified.load() != 0; });
  EXPECT_EQ(notified.load(), 1);
  // Later calls and replies do not run it again.
  hold_ = false;
  Call(3, 3);
  EXPECT_EQ(DecodeReply(peer_.ReadCall()).result, 2U);
  EXPECT_EQ(DecodeReply(peer_.ReadCall()).result, 4U);
  EXPECT_EQ(notified.load(), 1);
}

// Clients pipelining calls to a server with both limits small, answered
// from threads in random order with replies large enough to reach the byte
// limit: every call is answered once, with its own result.
TEST(SunRpcServerStressTest, LimitedConnectionsAnswerEveryCall) {
  constexpr int kClients = 4;
  constexpr int kCallsPerClient = 300;
  constexpr int kTotal = kClients * kCallsPerClient;
  constexpr size_t kReplyBytes = 16 << 10;
  auto ed =
      std::make_shared<thread::EventDriver>(4, "sunrpc_server_stress", 1);
  RandomOrderAnswerer answerer(3, [](const SunRpc::Ptr& call) {
    call->SendResponse(PaddedReply(call->request().header()->rm_xid,
                                   DecodeU32Argument(*call) + 1, kReplyBytes));
  });
  SunRpcServer::Params server_params;
  server_params.max_unresponded_requests = 3;
  server_params.max_queued_response_bytes = 4 * kReplyBytes;
  auto server = std::make_unique<SunRpcServer>(ed, 0, 2, server_params);
  server->RegisterService(kTestProgram, kTestVersion, [&](SunRpc::Ptr call) {
    answerer.Add(std::move(call));
  });
  ASSERT_TRUE(server->StartListening(0, Ip6Address("127.0.0.1")));

  // Call ids are a client's own: one recorder per client.
  CompletionRecorder recorders[kClients];
  std::vector<std::unique_ptr<SunRpcClient>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<SunRpcClient>(
        ed, Ip6Address("127.0.0.1"), server->listen_port(),
        SunRpcClient::Params()));
  }
  std::vector<uint32_t> args(kTotal), results(kTotal);
  std::vector<SunRpc::Ptr> calls(kTotal);
  std::vector<std::thread> senders;
  for (int c = 0; c < kClients; ++c) {
    senders.emplace_back([&, c] {
      for (int i = 0; i < kCallsPerClient; ++i) {
        const int slot = c * kCallsPerClient + i;
        args[slot] = slot;
        calls[slot] = SendAddOne(clients[c].get(), &recorders[c],
                                 &args[slot], &results[slot], 60000);
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  bool all_done = true;
  for (CompletionRecorder& recorder : recorders) {
    all_done = recorder.WaitFor(kCallsPerClient, 60000) && all_done;
  }
  answerer.Stop();
  ASSERT_TRUE(all_done);
  clients.clear();
  server.reset();
  for (int slot = 0; slot < kTotal; ++slot) {
    const CompletionRecorder& recorder = recorders[slot / kCallsPerClient];
    const int64_t id = calls[slot]->sunrpc_id();
    ASSERT_EQ(recorder.CountOf(id), 1) << slot;
    ASSERT_EQ(recorder.StatusOf(id), SunRpc::Status::kResponseParsed) << slot;
    ASSERT_EQ(recorder.ResultOf(id), static_cast<uint32_t>(slot) + 1) << slot;
  }
}

}  // namespace
}  // namespace net
}  // namespace talvenor
