/*
 * Runs the shared generated-client suite against the client of the forwarding service, whose three
 * methods carry the coordinator's own backup messages. The traits struct supplies each path with
 * the client member that calls it. The one extra test sends the same start argument twice: once
 * through client_ and once through a coordinator client built on the same grpc_client_. It then
 * reads both calls from server_ and checks that they reached different paths with identical bytes.
 */
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bridge/ddw_portal/stub/quorvel_proxy_grpc_service_client.talvenor.pb.h"
#include "gtest/gtest.h"
#include "quorvel/api/grpc_service_client.talvenor.pb.h"
#include "util/net/grpclib/generated_client_suite_for_test.h"

namespace talvenor {
namespace bridge {
namespace ddw_portal {
namespace stub {
namespace {

using quorvel::api::StartExternallyTriggeredBackupArg;
using quorvel::api::StartExternallyTriggeredBackupResult;
using util::net::grpclib::test::ClientMethod;
using util::net::grpclib::test::GeneratedClientTest;
using util::net::grpclib::test::MakeClientMethod;
using util::net::grpclib::test::RecordingServer;

// The forwarding service's methods in declaration order, with their paths.
struct QuorvelProxyGRpcServiceClientTraits {
  using Client = QuorvelProxyGRpcServiceClient;
  // Each path is split over several string literals only for width; the pieces join into
  // "/<service full name>/<method>".
  static std::vector<ClientMethod<Client>> Methods() {
    return {
        MakeClientMethod("/talvenor.bridge.ddw_portal.stub."
                         "QuorvelProxyGRpcService/"
                         "StartExternallyTriggeredBackup",
                         &Client::StartExternallyTriggeredBackup),
        MakeClientMethod("/talvenor.bridge.ddw_portal.stub."
                         "QuorvelProxyGRpcService/"
                         "EndExternallyTriggeredBackup",
                         &Client::EndExternallyTriggeredBackup),
        MakeClientMethod("/talvenor.bridge.ddw_portal.stub."
                         "QuorvelProxyGRpcService/"
                         "ExternallyTriggeredKeepAlive",
                         &Client::ExternallyTriggeredKeepAlive),
    };
  }
};

}  // namespace
}  // namespace stub
}  // namespace ddw_portal
}  // namespace bridge

// The shared suite is instantiated in its own namespace.
namespace util {
namespace net {
namespace grpclib {
namespace test {
INSTANTIATE_TYPED_TEST_SUITE_P(
    QuorvelProxyGRpcServiceClient, GeneratedClientTest,
    ::testing::Types<
        bridge::ddw_portal::stub::QuorvelProxyGRpcServiceClientTraits>);
}  // namespace test
}  // namespace grpclib
}  // namespace net
}  // namespace util

namespace bridge {
namespace ddw_portal {
namespace stub {
namespace {

using QuorvelProxyGRpcServiceClientTest =
    GeneratedClientTest<QuorvelProxyGRpcServiceClientTraits>;

// The same start argument, through the forwarding service or straight to
// the coordinator, reaches each service's path with the same body.
TEST_F(QuorvelProxyGRpcServiceClientTest,
       StartReachesProxyAndCoordinatorWithTheSameBody) {
  auto arg = std::make_shared<StartExternallyTriggeredBackupArg>();
  arg->set_session_id(7);
  arg->set_view_name("db_view");
  arg->set_tag("nightly");
  arg->mutable_job_params()->set_client_type(
      StartExternallyTriggeredBackupArg::ExternallyTriggeredJobParams::kSbt);
  arg->mutable_job_params()->mutable_sbt_params()->set_catalog_view("cat");

  // Built on the fixture's grpc_client_, so its call reaches the same server_ that records the
  // forwarding client's call.
  quorvel::api::GRpcServiceClient coordinator(grpc_client_);
  // Pass 0 uses the forwarding client and pass 1 the coordinator client; each pass waits for its
  // callback before the next pass starts.
  for (int i = 0; i < 2; ++i) {
    // A fresh promise is made on each pass because a promise can take a value only once.
    std::promise<grpc::Status> promise;
    auto done = [&promise](
                    const grpc::Status& status,
                    std::shared_ptr<StartExternallyTriggeredBackupResult>) {
      promise.set_value(status);
    };
    if (i == 0) {
      client_->StartExternallyTriggeredBackup(arg, done, nullptr);
    } else {
      coordinator.StartExternallyTriggeredBackup(arg, done, nullptr);
    }
    std::future<grpc::Status> future = promise.get_future();
    // ASSERT stops the test if a callback does not come within kWait, so the checks below never
    // run against a partial record.
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(future.get().ok());
  }
  const std::vector<RecordingServer::Call> calls = server_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path,
            "/talvenor.bridge.ddw_portal.stub.QuorvelProxyGRpcService/"
            "StartExternallyTriggeredBackup");
  EXPECT_EQ(calls[1].path,
            "/talvenor.quorvel.api.GRpcService/StartExternallyTriggeredBackup");
  EXPECT_EQ(calls[0].request, arg->SerializeAsString());
  // Equal bodies show that the forwarding service carries the coordinator's message unchanged on
  // the wire.
  EXPECT_EQ(calls[1].request, calls[0].request);
}

}  // namespace
}  // namespace stub
}  // namespace ddw_portal
}  // namespace bridge
}  // namespace talvenor
