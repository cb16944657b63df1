// The behaviour tests that every client written by the talvenor client
// generator must pass, run against a RecordingServer on 127.0.0.1. A test
// file instantiates them for one client through a traits type that lists
// the service's methods with the paths they must reach:
//
//   struct EchoClientTraits {
//     using Client = EchoServiceClient;
//     static std::vector<ClientMethod<Client>> Methods() {
//       return {MakeClientMethod("/pkg.EchoService/Echo", &Client::Echo)};
//     }
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(EchoServiceClient, GeneratedClientTest,
//                                  ::testing::Types<EchoClientTraits>);
//
// Each method sends a complete sample argument and gets a complete sample
// result back (sample_message.h), so the tests need no knowledge of the
// messages. For tests only.

#ifndef UTIL_NET_GRPCLIB_GENERATED_CLIENT_SUITE_FOR_TEST_H_
#define UTIL_NET_GRPCLIB_GENERATED_CLIENT_SUITE_FOR_TEST_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "glog/logging.h"
#include "grpcpp/security/credentials.h"
#include "gtest/gtest.h"
#include "open_util/base/scoped_log_capture.h"
#include "open_util/thread/event_driver.h"
#include "open_util/thread/thread_id.h"
#include "util/net/grpclib/client_call_params.h"
#include "util/net/grpclib/grpc_client.h"
#include "util/net/grpclib/recording_server.h"
#include "util/net/grpclib/sample_message.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {
namespace test {

// What a callback received, with the result as bytes.
struct RawOutcome {
  grpc::Status status;
  bool result_null = true;
  std::string result_bytes;
  thread::ThreadId thread = thread::ThreadId(pthread_t());
};

using RawDone = std::function<void(RawOutcome)>;

// One method of a generated client, driven without naming its messages.
template <typename Client>
struct ClientMethod {
  std::string path;
  // The sample argument the call sends, and the sample result the server
  // answers with, both distinct per path.
  std::string arg_bytes;
  std::string result_bytes;
  // Calls the method on client with the sample argument and params;
  // done gets what the client's callback received.
  std::function<void(Client* client, ClientCallParams::Ptr params,
                     RawDone done)>
      call;
};

template <typename Client, typename Arg, typename Result>
ClientMethod<Client> MakeClientMethod(
    std::string path,
    void (Client::*operation)(
        std::shared_ptr<const Arg>,
        std::function<void(const grpc::Status&, std::shared_ptr<Result>)>,
        ClientCallParams::Ptr)) {
  ClientMethod<Client> method;
  method.arg_bytes = SampleMessageBytes(Arg(), "argument to " + path);
  method.result_bytes = SampleMessageBytes(Result(), "result of " + path);
  const std::string arg_bytes = method.arg_bytes;
  method.call = [operation, arg_bytes](Client* client,
                                       ClientCallParams::Ptr params,
                                       RawDone done) {
    auto arg = std::make_shared<Arg>();
    CHECK(arg->ParseFromString(arg_bytes));
    (client->*operation)(
        std::move(arg),
        [done](const grpc::Status& status, std::shared_ptr<Result> result) {
          RawOutcome outcome;
          outcome.status = status;
          outcome.result_null = result == nullptr;
          if (result != nullptr)
            outcome.result_bytes = result->SerializeAsString();
          outcome.thread = thread::ThreadId::Self();
          done(std::move(outcome));
        },
        std::move(params));
  };
  method.path = std::move(path);
  return method;
}

template <typename Traits>
class GeneratedClientTest : public ::testing::Test {
 protected:
  using Client = typename Traits::Client;
  using Method = ClientMethod<Client>;

  static constexpr auto kWait = std::chrono::seconds(60);
  static constexpr char kFailurePrefix[] = "Rpc failed with status code:";

  GeneratedClientTest()
      : ed_(std::make_shared<thread::EventDriver>(1, "client_test", 1)),
        grpc_client_(std::make_shared<GRpcClient>(
            "127.0.0.1", server_.port(), ed_, grpc::ChannelArguments(),
            grpc::InsecureChannelCredentials())),
        client_(std::make_shared<Client>(grpc_client_)),
        methods_(Traits::Methods()) {}

  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    ASSERT_FALSE(methods_.empty());
    for (const Method& method : methods_) {
      server_.SetAnswer(method.path,
                        RecordingServer::Answer{grpc::Status::OK,
                                                method.result_bytes, false});
    }
  }

  // One call; returns what its callback received (fails the test when the
  // callback has not run within kWait).
  RawOutcome CallAndWait(const Method& method, ClientCallParams::Ptr params) {
    auto promise = std::make_shared<std::promise<RawOutcome>>();
    std::future<RawOutcome> future = promise->get_future();
    method.call(client_.get(), std::move(params),
                [promise](RawOutcome outcome) {
                  promise->set_value(std::move(outcome));
                });
    if (future.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << method.path << ": no callback";
      return RawOutcome();
    }
    return future.get();
  }

  // The server's record of the last call that arrived.
  RecordingServer::Call LastCall() {
    const std::vector<RecordingServer::Call> calls = server_.calls();
    if (calls.empty()) return RecordingServer::Call();
    return calls.back();
  }

  // ERROR lines logged for failed calls.
  std::vector<std::string> FailureLines() const {
    std::vector<std::string> lines;
    for (const std::string& line : log_.Lines(google::GLOG_ERROR)) {
      if (line.rfind(kFailurePrefix, 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  // Checks a call that failed with `code`: an empty result was handed over
  // and the failure was logged once, as the `failures`-th ERROR line so
  // far, with the status's message.
  void ExpectLoggedFailure(const RawOutcome& outcome, grpc::StatusCode code,
                           int failures) const {
    EXPECT_EQ(outcome.status.error_code(), code);
    EXPECT_FALSE(outcome.result_null);
    EXPECT_EQ(outcome.result_bytes, "");
    const std::vector<std::string> lines = FailureLines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(failures));
    EXPECT_EQ(lines.back(), kFailurePrefix + std::to_string(code) +
                                " error_msg: " +
                                outcome.status.error_message());
  }

  // Waits until the closures queued on ed_ so far have run.
  void FlushEventDriver() {
    std::promise<void> done;
    ed_->Add([&done] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
  }

  // Declared first: it must outlive the client's channel.
  RecordingServer server_;
  ScopedLogCapture log_;
  std::shared_ptr<thread::EventDriver> ed_;
  std::shared_ptr<GRpcClient> grpc_client_;
  std::shared_ptr<Client> client_;
  const std::vector<Method> methods_;
};

TYPED_TEST_SUITE_P(GeneratedClientTest);

// Without params: each method reaches its own path with its argument, gets
// the default deadline, and reports the server's result on the event
// driver's worker, logging nothing.
TYPED_TEST_P(GeneratedClientTest, EveryMethodReachesItsPathOnTheEventDriver) {
  std::set<std::string> paths;
  for (const auto& method : this->methods_) {
    SCOPED_TRACE(method.path);
    EXPECT_TRUE(paths.insert(method.path).second) << "path listed twice";
    const RawOutcome outcome = this->CallAndWait(method, nullptr);
    EXPECT_TRUE(outcome.status.ok()) << outcome.status.error_message();
    EXPECT_FALSE(outcome.result_null);
    EXPECT_EQ(outcome.result_bytes, method.result_bytes);
    // The event driver's worker: neither the caller nor the poller.
    EXPECT_TRUE(this->ed_->IsWorkerThread(outcome.thread));
    EXPECT_NE(outcome.thread, thread::ThreadId::Self());

    const RecordingServer::Call call = this->LastCall();
    EXPECT_EQ(call.path, method.path);
    EXPECT_EQ(call.request, method.arg_bytes);
    // 60 s from the operation (gRPC may round the timeout up slightly).
    EXPECT_GT(call.deadline_left_msecs, 50000);
    EXPECT_LE(call.deadline_left_msecs, 61000);
  }
  EXPECT_EQ(this->server_.calls().size(), this->methods_.size());
  EXPECT_TRUE(this->FailureLines().empty());
}

// Params whose deadline was never set are replaced: the call gets the
// default deadline, and the caller's client context serves no call.
TYPED_TEST_P(GeneratedClientTest, UnsetParamsGetTheDefaultDeadline) {
  for (const auto& method : this->methods_) {
    SCOPED_TRACE(method.path);
    auto params = std::make_shared<ClientCallParams>();
    ASSERT_EQ(params->DeadlineMsecs(), -1);
    const RawOutcome outcome = this->CallAndWait(method, params);
    EXPECT_TRUE(outcome.status.ok()) << outcome.status.error_message();
    const RecordingServer::Call call = this->LastCall();
    EXPECT_EQ(call.path, method.path);
    EXPECT_GT(call.deadline_left_msecs, 50000);
    EXPECT_LE(call.deadline_left_msecs, 61000);
    EXPECT_EQ(params->GetClientContext()->c_call(), nullptr);
  }
}

// A deadline the caller set is used as it is, with the caller's params.
TYPED_TEST_P(GeneratedClientTest, CallersDeadlineIsKept) {
  for (const auto& method : this->methods_) {
    SCOPED_TRACE(method.path);
    auto params = std::make_shared<ClientCallParams>();
    params->SetDeadlineMsecs(20000);
    const RawOutcome outcome = this->CallAndWait(method, params);
    EXPECT_TRUE(outcome.status.ok()) << outcome.status.error_message();
    const RecordingServer::Call call = this->LastCall();
    EXPECT_EQ(call.path, method.path);
    EXPECT_GT(call.deadline_left_msecs, 10000);
    EXPECT_LE(call.deadline_left_msecs, 21000);
    EXPECT_NE(params->GetClientContext()->c_call(), nullptr);
  }
}

// 0 is a deadline like any other (only -1 means unset): a call the server
// holds expires at once (not after the default minute), is logged once and
// still reports an (empty) result.
TYPED_TEST_P(GeneratedClientTest, ZeroDeadlineIsKeptAndItsExpiryLoggedOnce) {
  for (const auto& method : this->methods_) {
    this->server_.SetAnswer(
        method.path, RecordingServer::Answer{grpc::Status::OK, "", true});
  }
  int calls = 0;
  for (const auto& method : this->methods_) {
    SCOPED_TRACE(method.path);
    auto params = std::make_shared<ClientCallParams>();
    params->SetDeadlineMsecs(0);
    const RawOutcome outcome = this->CallAndWait(method, params);
    this->ExpectLoggedFailure(outcome, grpc::StatusCode::DEADLINE_EXCEEDED,
                              ++calls);
  }
}

// A status the server returns reaches the callback, with an empty result,
// after one ERROR line.
TYPED_TEST_P(GeneratedClientTest, ServerStatusIsLoggedOnceAndReported) {
  for (const auto& method : this->methods_) {
    this->server_.SetAnswer(
        method.path,
        RecordingServer::Answer{
            grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not here"), "",
            false});
  }
  int calls = 0;
  for (const auto& method : this->methods_) {
    SCOPED_TRACE(method.path);
    const RawOutcome outcome = this->CallAndWait(method, nullptr);
    ++calls;
    EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(outcome.status.error_message(), "not here");
    EXPECT_FALSE(outcome.result_null);
    EXPECT_EQ(outcome.result_bytes, "");
    EXPECT_EQ(this->log_.Count(google::GLOG_ERROR,
                               "Rpc failed with status code:12 error_msg: "
                               "not here"),
              calls);
  }
  EXPECT_EQ(this->FailureLines().size(), this->methods_.size());
}

// A reply whose bytes do not decode as the method's result is a failed
// call, never a success with an empty result: INTERNAL naming the result
// type, one ERROR line, an empty result. So is a reply that starts with a
// field that decodes.
TYPED_TEST_P(GeneratedClientTest, UndecodableReplyFailsWithInternal) {
  const std::string undecodable(6, '\xff');
  int calls = 0;
  for (const auto& method : this->methods_) {
    for (const std::string& reply :
         {undecodable, method.result_bytes + undecodable}) {
      SCOPED_TRACE(method.path + (reply == undecodable ? "" : " (partly)"));
      this->server_.SetAnswer(
          method.path, RecordingServer::Answer{grpc::Status::OK, reply, false});
      const RawOutcome outcome = this->CallAndWait(method, nullptr);
      this->ExpectLoggedFailure(outcome, grpc::StatusCode::INTERNAL, ++calls);
      EXPECT_EQ(outcome.status.error_message().rfind(
                    "Reply did not decode as ", 0),
                0u)
          << outcome.status.error_message();
    }
  }
}

// The client's owner may drop it as soon as the calls are issued: the
// contexts keep what the calls need.
TYPED_TEST_P(GeneratedClientTest, ReleasedClientStillCompletesItsCalls) {
  constexpr int kRounds = 3;
  const size_t expected = kRounds * this->methods_.size();
  std::mutex mutex;
  std::vector<std::pair<std::string, RawOutcome>> outcomes;
  std::promise<void> all_done;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& method : this->methods_) {
      const std::string path = method.path;
      method.call(this->client_.get(), nullptr, [&, path](RawOutcome outcome) {
        std::lock_guard<std::mutex> lock(mutex);
        outcomes.emplace_back(path, std::move(outcome));
        if (outcomes.size() == expected) all_done.set_value();
      });
    }
  }
  ASSERT_EQ(this->client_.use_count(), 1);
  this->client_.reset();
  ASSERT_EQ(all_done.get_future().wait_for(this->kWait),
            std::future_status::ready);
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& path_and_outcome : outcomes) {
    SCOPED_TRACE(path_and_outcome.first);
    const RawOutcome& outcome = path_and_outcome.second;
    EXPECT_TRUE(outcome.status.ok()) << outcome.status.error_message();
    bool result_matches_path = false;
    for (const auto& method : this->methods_) {
      if (method.path == path_and_outcome.first) {
        result_matches_path = outcome.result_bytes == method.result_bytes;
      }
    }
    EXPECT_TRUE(result_matches_path);
  }
}

// Destroying the GRpcClient while the server holds every call: no callback
// ever runs, nothing is logged, and every context (with its callback) is
// deleted.
TYPED_TEST_P(GeneratedClientTest, ShutDownGRpcClientNeverCallsBack) {
  for (const auto& method : this->methods_) {
    this->server_.SetAnswer(
        method.path, RecordingServer::Answer{grpc::Status::OK, "", true});
  }
  std::atomic<int> callbacks{0};
  // Held by every callback: its count tells whether they were all freed.
  auto sentinel = std::make_shared<int>(0);
  for (const auto& method : this->methods_) {
    // Far beyond the test: only the shut-down can end these calls.
    auto params = std::make_shared<ClientCallParams>();
    params->SetDeadlineMsecs(600000);
    method.call(this->client_.get(), params,
                [&callbacks, sentinel](RawOutcome) { callbacks.fetch_add(1); });
  }
  ASSERT_TRUE(this->server_.WaitForCalls(this->methods_.size()));
  EXPECT_EQ(this->grpc_client_->CallsInFlight(),
            static_cast<int>(this->methods_.size()));

  this->client_.reset();
  ASSERT_EQ(this->grpc_client_.use_count(), 1);
  this->grpc_client_.reset();
  this->FlushEventDriver();
  EXPECT_EQ(callbacks.load(), 0);
  EXPECT_EQ(sentinel.use_count(), 1);
  EXPECT_TRUE(this->FailureLines().empty());
}

// Calls from several threads at once, over every method: each calls back
// once, with its own result.
TYPED_TEST_P(GeneratedClientTest, ConcurrentCallsEachCallBackOnce) {
  constexpr int kThreads = 4;
  constexpr int kCallsPerThread = 40;
  constexpr int kTotal = kThreads * kCallsPerThread;
  std::atomic<int> done{0};
  std::atomic<int> wrong{0};
  std::promise<void> all_done;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        const auto& method = this->methods_[(t + i) % this->methods_.size()];
        const std::string expected = method.result_bytes;
        method.call(
            this->client_.get(), nullptr, [&, expected](RawOutcome outcome) {
              if (!outcome.status.ok() || outcome.result_bytes != expected) {
                wrong.fetch_add(1);
              }
              if (done.fetch_add(1) + 1 == kTotal) all_done.set_value();
            });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(all_done.get_future().wait_for(this->kWait),
            std::future_status::ready);
  // A second callback of some call would show up here.
  this->FlushEventDriver();
  EXPECT_EQ(done.load(), kTotal);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(this->server_.calls().size(), static_cast<size_t>(kTotal));
}

REGISTER_TYPED_TEST_SUITE_P(
    GeneratedClientTest, EveryMethodReachesItsPathOnTheEventDriver,
    UnsetParamsGetTheDefaultDeadline, CallersDeadlineIsKept,
    ZeroDeadlineIsKeptAndItsExpiryLoggedOnce,
    ServerStatusIsLoggedOnceAndReported, UndecodableReplyFailsWithInternal,
    ReleasedClientStillCompletesItsCalls,
    ShutDownGRpcClientNeverCallsBack, ConcurrentCallsEachCallBackOnce);

}  // namespace test
}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor

#endif  // UTIL_NET_GRPCLIB_GENERATED_CLIENT_SUITE_FOR_TEST_H_
