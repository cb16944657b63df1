#include "util/net/grpclib/grpc_client.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "grpcpp/alarm.h"
#include "grpcpp/client_context.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "gtest/gtest.h"
#include "open_util/net/silent_peer_for_test.h"
#include "open_util/thread/event_driver.h"
#include "open_util/thread/refusal_budget.h"
#include "open_util/thread/refusal_limit_for_test.h"
#include "open_util/thread/thread_id.h"
#include "open_util/thread/thread_pool.h"
#include "open_util/thread/trigger.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/base/error.h"
#include "util/net/grpclib/echo_call_context.h"
#include "util/net/grpclib/echo_server.h"
#include "util/net/grpclib/grpc_process.h"
#include "util/net/grpclib/recording_server.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {
namespace {

using test::EchoCallContext;
using test::EchoRequest;
using test::EchoResponse;
using test::EchoServer;
using test::EchoService;
using test::RecordingServer;
using thread::EventDriver;
using thread::ThreadId;
using thread::Trigger;

struct CallOutcome {
  grpc::Status status;
  std::shared_ptr<EchoResponse> response;
  ThreadId thread = ThreadId(pthread_t());
};

std::shared_ptr<const EchoRequest> MakeRequest(const std::string& payload,
                                               bool hold = false) {
  auto request = std::make_shared<EchoRequest>();
  request->set_payload(payload);
  request->set_hold(hold);
  return request;
}

// Waits until every closure queued on the single-worker ed so far has run.
void Flush(EventDriver* ed) {
  Trigger done;
  ed->Add([&done] { done.Invoke(1); });
  done.Wait(1);
}

class GRpcClientTest : public ::testing::Test {
 protected:
  GRpcClientTest() : ed_(std::make_shared<EventDriver>(1, "grpc_test", 1)) {}

  void SetUp() override { ASSERT_TRUE(server_.ok()); }

  std::unique_ptr<GRpcClient> NewClient(const std::string& host,
                                        const EchoServer& server) {
    auto client = std::make_unique<GRpcClient>(
        host, server.port(), ed_, grpc::ChannelArguments(),
        grpc::InsecureChannelCredentials());
    stub_ = EchoService::NewStub(client->get_channel());
    return client;
  }
  std::unique_ptr<GRpcClient> NewClient() {
    return NewClient("127.0.0.1", server_);
  }

  // One call through client; returns once its callback has run.
  CallOutcome EchoAndWait(GRpcClient* client,
                          std::shared_ptr<const EchoRequest> request,
                          ClientCallParams::Ptr params = nullptr) {
    CallOutcome outcome;
    Trigger done;
    EchoCallContext::Echo(
        client, stub_, std::move(request),
        [&](const grpc::Status& status, std::shared_ptr<EchoResponse> result) {
          outcome = {status, std::move(result), ThreadId::Self()};
          done.Invoke(1);
        },
        std::move(params));
    done.Wait(1);
    return outcome;
  }

  EchoServer server_;
  const std::shared_ptr<EventDriver> ed_;
  std::shared_ptr<EchoService::Stub> stub_;
};

TEST_F(GRpcClientTest, CallbackRunsOnEventDriverWorker) {
  auto client = NewClient();
  const CallOutcome outcome = EchoAndWait(client.get(), MakeRequest("hello"));
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  EXPECT_EQ(outcome.response->payload(), "hello");
  // A worker of ed_ is neither the caller nor the poller (a thread of the
  // client's own pool).
  EXPECT_TRUE(ed_->IsWorkerThread(outcome.thread));
  EXPECT_NE(outcome.thread, ThreadId::Self());
  EXPECT_EQ(client->CallsInFlight(), 0);
}

// A poller thread the system refuses fails Create with the cause and hands
// out no client; once threads are given again, Create makes a client whose
// calls are answered.
TEST_F(GRpcClientTest, RefusedPollerFailsCreate) {
  // The poller's start is asked of the budgets of the driver it serves.
  const thread::RefusalBudgets budgets = thread::RefusalBudgets::Made();
  const auto ed = std::make_shared<EventDriver>(1, "grpc_test", 1, budgets);
  std::shared_ptr<GRpcClient> client;
  {
    thread::ScopedRefusalLimit limit(budgets.thread_starts, 0);
    const plugins::Error error = GRpcClient::Create(
        "127.0.0.1", server_.port(), ed, grpc::ChannelArguments(),
        grpc::InsecureChannelCredentials(), &client);
    EXPECT_EQ(error.ToString(),
              "[kUnknownError]: unable to start a thread: Resource "
              "temporarily unavailable");
    EXPECT_EQ(limit.refused(), 1);
  }
  EXPECT_EQ(client, nullptr);
  ASSERT_TRUE(GRpcClient::Create("127.0.0.1", server_.port(), ed,
                                 grpc::ChannelArguments(),
                                 grpc::InsecureChannelCredentials(), &client)
                  .Ok());
  stub_ = EchoService::NewStub(client->get_channel());
  const CallOutcome outcome = EchoAndWait(client.get(), MakeRequest("again"));
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  EXPECT_EQ(outcome.response->payload(), "again");
}

// The peer never answers (it takes the connection and never speaks), so
// only the client's own deadline can end the call. A server would end it
// too, at the deadline gRPC hands it, by its own reading of the clock,
// which on a busy machine may come a few milliseconds before the client's.
TEST_F(GRpcClientTest, DeadlineEndsCallWithCode4) {
  talvenor::net::SilentPeer silent;
  GRpcClient client("127.0.0.1", silent.port(), ed_, grpc::ChannelArguments(),
                    grpc::InsecureChannelCredentials());
  stub_ = EchoService::NewStub(client.get_channel());
  auto params = std::make_shared<ClientCallParams>();
  params->SetDeadlineMsecs(100);
  const CallOutcome outcome = EchoAndWait(&client, MakeRequest(""), params);
  EXPECT_EQ(outcome.status.error_code(), 4);
  EXPECT_TRUE(params->HasTimedOut());
  // A failed call still reports a (empty) result.
  ASSERT_NE(outcome.response, nullptr);
  EXPECT_EQ(outcome.response->payload(), "");
}

TEST_F(GRpcClientTest, ResponsesBeyondGrpcDefaultLimitArrive) {
  // gRPC refuses received messages over 4 MiB unless the channel allows
  // more; a data block of 4 MiB with its message around it is over that.
  auto client = NewClient();
  const std::string payload(5 << 20, 'x');
  const CallOutcome outcome = EchoAndWait(client.get(), MakeRequest(payload));
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  EXPECT_EQ(outcome.response->payload().size(), payload.size());
}

TEST_F(GRpcClientTest, ReceiveLimitOfCallerIsKept) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(1 << 20);
  GRpcClient client("127.0.0.1", server_.port(), ed_, args,
                    grpc::InsecureChannelCredentials());
  stub_ = EchoService::NewStub(client.get_channel());
  const CallOutcome outcome =
      EchoAndWait(&client, MakeRequest(std::string(2 << 20, 'x')));
  EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST_F(GRpcClientTest, DestroyingClientCancelsHeldCallWithoutCallingBack) {
  auto client = NewClient();
  std::atomic<int> callbacks{0};
  // The default deadline is far away: only cancellation ends the call soon.
  auto params = std::make_shared<ClientCallParams>();
  params->SetDeadlineMsecs(600000);
  EchoCallContext::Echo(
      client.get(), stub_, MakeRequest("", /*hold=*/true),
      [&callbacks](const grpc::Status&, std::shared_ptr<EchoResponse>) {
        callbacks.fetch_add(1);
      },
      params);
  ASSERT_TRUE(server_.WaitForHeldCalls(1));
  EXPECT_EQ(client->CallsInFlight(), 1);

  client.reset();
  Flush(ed_.get());
  EXPECT_EQ(callbacks.load(), 0);
  EXPECT_EQ(EchoCallContext::live_count(), 0);
  // The server saw the call cancelled rather than ended by its deadline.
  EXPECT_TRUE(server_.WaitForCancelledHeldCalls(1));
}

// A context that notes its deletion. Its deletion asks gRPC's start state,
// under the lock a client's end takes too (as a context that holds the last
// share of a client does), so it must not run under that lock.
class DeletionNotingContext : public ClientRpcBaseContext {
 public:
  explicit DeletionNotingContext(std::atomic<bool>* deleted)
      : ClientRpcBaseContext(std::make_shared<ClientCallParams>()),
        deleted_(deleted) {}
  ~DeletionNotingContext() override {
    UndrainedQueuesKept();
    deleted_->store(true);
  }
  void SendRequest() override {}
  void ProcessResponse(bool) override { delete this; }

 private:
  std::atomic<bool>* const deleted_;
};

// A completion that does not come within the drain's bound (here an alarm
// an hour away; in a host, a cancelled call whose gRPC work sits with an
// executor's missing thread) does not hold the destruction: the queue is
// kept, and a later start of gRPC takes the completion off it once it has
// come, deletes its context and lets the queue go.
TEST_F(GRpcClientTest, QueueNotDrainedInTimeIsKeptUntilItIs) {
  const int kept_before = UndrainedQueuesKept();
  auto client = NewClient();
  std::atomic<bool> deleted{false};
  grpc::Alarm alarm;
  alarm.Set(client->get_cq().get(),
            std::chrono::system_clock::now() + std::chrono::hours(1),
            ClientRpcBaseContext::tag(new DeletionNotingContext(&deleted)));

  client.reset();
  EXPECT_EQ(UndrainedQueuesKept(), kept_before + 1);
  EXPECT_FALSE(deleted.load());

  alarm.Cancel();
  thread::WaitUntil([&] {
    EXPECT_TRUE(StartGrpc().Ok());
    return UndrainedQueuesKept() == kept_before;
  });
  EXPECT_TRUE(deleted.load());
}

TEST_F(GRpcClientTest, ClientMayBeDestroyedFromItsOwnCallback) {
  std::unique_ptr<GRpcClient> client = NewClient();
  Trigger done;
  grpc::Status status;
  EchoCallContext::Echo(
      client.get(), stub_, MakeRequest("last"),
      [&](const grpc::Status& s, std::shared_ptr<EchoResponse>) {
        status = s;
        client.reset();
        done.Invoke(1);
      });
  done.Wait(1);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(client, nullptr);
  Flush(ed_.get());
  EXPECT_EQ(EchoCallContext::live_count(), 0);
}

// Calls from several threads and from callbacks, some held by the server,
// while the client is destroyed: every context ends (called back before the
// destruction, or deleted by it), no callback runs twice or afterwards, and
// no held call (ended only by the destruction's cancel) calls back.
TEST_F(GRpcClientTest, DestroyingClientWithManyCallsInFlightLosesNothing) {
  constexpr int kThreads = 4;
  constexpr int kCallsPerThread = 50;
  constexpr int kFollowUps = 3;
  auto client = NewClient();
  GRpcClient* const raw_client = client.get();
  std::atomic<bool> destroyed{false};
  std::atomic<int> late_callbacks{0};

  struct CallRecord {
    explicit CallRecord(bool held) : held(held) {}
    const bool held;
    std::atomic<int> callbacks{0};
  };
  std::mutex records_mutex;
  std::vector<std::shared_ptr<CallRecord>> records;

  // Records a new call; its callback starts `left` more calls, one after
  // the other.
  std::function<EchoCallContext::DoneCallback(bool, int)> chain =
      [&](bool held, int left) -> EchoCallContext::DoneCallback {
    auto record = std::make_shared<CallRecord>(held);
    {
      std::lock_guard<std::mutex> lock(records_mutex);
      records.push_back(record);
    }
    return
        [&, record, left](const grpc::Status&, std::shared_ptr<EchoResponse>) {
          if (destroyed.load()) late_callbacks.fetch_add(1);
          record->callbacks.fetch_add(1);
          if (left > 0) {
            EchoCallContext::Echo(raw_client, stub_, MakeRequest("again"),
                                  chain(false, left - 1));
          }
        };
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        const bool hold = (i % 10) == t;
        EchoCallContext::Echo(raw_client, stub_,
                              MakeRequest(std::to_string(i), hold),
                              chain(hold, hold ? 0 : kFollowUps));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  client.reset();
  destroyed.store(true);
  // Contexts the poller handed over before the destruction are deleted by
  // their (muted) closures on the event driver.
  Flush(ed_.get());
  EXPECT_EQ(EchoCallContext::live_count(), 0);
  EXPECT_EQ(late_callbacks.load(), 0);
  std::lock_guard<std::mutex> lock(records_mutex);
  for (const std::shared_ptr<CallRecord>& record : records) {
    EXPECT_LE(record->callbacks.load(), 1);
    if (record->held) {
      EXPECT_EQ(record->callbacks.load(), 0);
    }
  }
}

constexpr char kEchoPath[] = "/talvenor.util.net.grpclib.test.EchoService/Echo";

// Bytes that no message decodes from: field 31 with wire type 7, which
// does not exist.
const std::string& UndecodableBytes() {
  static const std::string* const bytes = new std::string(6, '\xff');
  return *bytes;
}

// What gRPC itself reports, outside GRpcClient, for a reply whose bytes do
// not decode: the finish event comes with ok false while the status stays
// the server's OK. So the flag has to be consulted; the status alone reads
// as a success with an empty reply. A reply of no bytes at all decodes (as
// the empty message) and completes ok.
TEST(GRpcCompletionTest, UndecodableReplyCompletesNotOkWithTheServersStatus) {
  RecordingServer server;
  ASSERT_TRUE(server.ok());
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(server.port()),
                          grpc::InsecureChannelCredentials());
  std::unique_ptr<EchoService::Stub> stub = EchoService::NewStub(channel);
  const struct {
    std::string reply;
    bool ok;
  } kCases[] = {{UndecodableBytes(), false}, {"", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ok ? "empty reply" : "undecodable reply");
    server.SetAnswer(kEchoPath,
                     RecordingServer::Answer{grpc::Status::OK, c.reply, false});
    grpc::CompletionQueue cq;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::seconds(60));
    EchoResponse response;
    grpc::Status status;
    int tag = 0;
    stub->AsyncEcho(&context, EchoRequest(), &cq)
        ->Finish(&response, &status, &tag);
    void* got_tag = nullptr;
    bool ok = !c.ok;
    ASSERT_TRUE(cq.Next(&got_tag, &ok));
    EXPECT_EQ(got_tag, &tag);
    EXPECT_EQ(ok, c.ok);
    EXPECT_TRUE(status.ok()) << status.error_message();
    cq.Shutdown();
    while (cq.Next(&got_tag, &ok)) {
    }
  }
}

// Through GRpcClient the same reply is a failed call: INTERNAL, naming the
// reply's type, with an empty result.
TEST(GRpcClientUndecodableReplyTest, FailsTheCallWithInternal) {
  RecordingServer server;
  ASSERT_TRUE(server.ok());
  auto ed = std::make_shared<EventDriver>(1, "grpc_test", 1);
  GRpcClient client("127.0.0.1", server.port(), ed, grpc::ChannelArguments(),
                    grpc::InsecureChannelCredentials());
  std::shared_ptr<EchoService::Stub> stub =
      EchoService::NewStub(client.get_channel());
  // The first bytes decode (payload "abc"), the rest does not: nothing of
  // it may reach the callback.
  const std::string partly = std::string("\x0a\x03" "abc") + UndecodableBytes();
  for (const std::string& reply : {UndecodableBytes(), partly}) {
    server.SetAnswer(kEchoPath,
                     RecordingServer::Answer{grpc::Status::OK, reply, false});
    CallOutcome outcome;
    Trigger done;
    EchoCallContext::Echo(
        &client, stub, MakeRequest("x"),
        [&](const grpc::Status& status, std::shared_ptr<EchoResponse> result) {
          outcome = {status, std::move(result), ThreadId::Self()};
          done.Invoke(1);
        });
    done.Wait(1);
    EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(outcome.status.error_message(),
              "Reply did not decode as talvenor.util.net.grpclib.test."
              "EchoResponse");
    ASSERT_NE(outcome.response, nullptr);
    EXPECT_EQ(outcome.response->ByteSizeLong(), 0u);
  }
}

TEST(GRpcClientTargetTest, HostIsUsedAsGiven) {
  const struct {
    const char* host;
    int port;
    const char* target;
  } kCases[] = {
      {"127.0.0.1", 11113, "127.0.0.1:11113"},
      {"storage.example", 443, "storage.example:443"},
      {"fe80::1", 11113, "fe80::1:11113"},
      {"[fe80::1]", 11113, "[fe80::1]:11113"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(GRpcClient::MakeTarget(c.host, c.port), c.target) << c.host;
  }
}

TEST_F(GRpcClientTest, BracketedIpv6HostReachesServer) {
  EchoServer server6("[::1]");
  if (!server6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  auto client = NewClient("[::1]", server6);
  const CallOutcome outcome = EchoAndWait(client.get(), MakeRequest("six"));
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  EXPECT_EQ(outcome.response->payload(), "six");
}

TEST_F(GRpcClientTest, ParamsServeOneCall) {
  auto client = NewClient();
  auto params = std::make_shared<ClientCallParams>();
  ASSERT_TRUE(
      EchoAndWait(client.get(), MakeRequest("once"), params).status.ok());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(EchoAndWait(client.get(), MakeRequest("twice"), params),
               "serves only one call");
}

}  // namespace
}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor
