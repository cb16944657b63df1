/*
 * Tests EchoServiceClient in two ways: the shared generated-client suite runs through the traits
 * below against a recording server, and two direct tests cover a real EchoServer round trip and
 * the fatal checks on a null argument or callback. Each direct test builds its own event driver
 * and GRpcClient on 127.0.0.1.
 */
#include <future>
#include <memory>
#include <vector>

#include "grpcpp/security/credentials.h"
#include "gtest/gtest.h"
#include "open_util/thread/event_driver.h"
#include "util/net/grpclib/echo_server.h"
#include "util/net/grpclib/echo_service_client.talvenor.pb.h"
#include "util/net/grpclib/generated_client_suite_for_test.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {
namespace test {
namespace {

// Tells GeneratedClientTest which client to build and which path each method must reach; the
// suite's server answers and records calls by that path.
struct EchoServiceClientTraits {
  using Client = EchoServiceClient;
  static std::vector<ClientMethod<Client>> Methods() {
    return {MakeClientMethod("/talvenor.util.net.grpclib.test.EchoService/Echo",
                             &Client::Echo)};
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(EchoServiceClient, GeneratedClientTest,
                               ::testing::Types<EchoServiceClientTraits>);

// Against the real echo service: the message travels both ways intact, also
// beyond gRPC's default 4 MiB receive limit.
TEST(EchoServiceClientTest, EchoesThroughTheEchoServer) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  auto ed = std::make_shared<thread::EventDriver>(1, "echo_client_test", 1);
  auto grpc_client = std::make_shared<GRpcClient>(
      "127.0.0.1", server.port(), ed, grpc::ChannelArguments(),
      grpc::InsecureChannelCredentials());
  EchoServiceClient client(grpc_client);
  // The 5 MiB payload (5 << 20 = 5,242,880 bytes) gets through only because GRpcClient raises the
  // receive limit when the channel arguments set none.
  for (const std::string& payload :
       {std::string("hello"), std::string(5 << 20, 'x')}) {
    auto request = std::make_shared<EchoRequest>();
    request->set_payload(payload);
    // The callback runs on the event driver's thread, so the promise carries the reply back here.
    // The 60 s wait turns a callback that never runs into a test failure instead of a hang.
    std::promise<std::shared_ptr<EchoResponse>> promise;
    client.Echo(
        request,
        [&promise](const grpc::Status& status,
                   std::shared_ptr<EchoResponse> response) {
          EXPECT_TRUE(status.ok()) << status.error_message();
          promise.set_value(std::move(response));
        },
        nullptr);
    std::future<std::shared_ptr<EchoResponse>> future = promise.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)),
              std::future_status::ready);
    EXPECT_EQ(future.get()->payload(), payload);
  }
}

TEST(EchoServiceClientDeathTest, NullArgumentOrCallbackIsFatal) {
  // The event driver has already started threads, so the threadsafe style re-runs the test binary
  // for each death check instead of forking this multithreaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto ed = std::make_shared<thread::EventDriver>(1, "echo_client_test", 1);
  // No server is needed: the operation stops before any call starts.
  auto grpc_client =
      std::make_shared<GRpcClient>("127.0.0.1", 1, ed, grpc::ChannelArguments(),
                                   grpc::InsecureChannelCredentials());
  EchoServiceClient client(grpc_client);
  // Each death is matched against the message the client's CHECK prints.
  EXPECT_DEATH(
      client.Echo(
          nullptr, [](const grpc::Status&, std::shared_ptr<EchoResponse>) {},
          nullptr),
      "Echo needs an argument");
  EXPECT_DEATH(client.Echo(std::make_shared<EchoRequest>(), nullptr, nullptr),
               "Echo needs a callback");
}

}  // namespace
}  // namespace test
}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor
