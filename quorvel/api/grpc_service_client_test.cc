#include <vector>

#include "gtest/gtest.h"
#include "quorvel/api/grpc_service_client.talvenor.pb.h"
#include "util/net/grpclib/generated_client_suite_for_test.h"

namespace talvenor {
namespace quorvel {
namespace api {
namespace {

using util::net::grpclib::test::ClientMethod;
using util::net::grpclib::test::GeneratedClientTest;
using util::net::grpclib::test::MakeClientMethod;

// The coordinator's methods in declaration order, with their paths.
struct GRpcServiceClientTraits {
  using Client = GRpcServiceClient;
  static std::vector<ClientMethod<Client>> Methods() {
    return {
        MakeClientMethod("/talvenor.quorvel.api.GRpcService/LocateMaster",
                         &Client::LocateMaster),
        MakeClientMethod(
            "/talvenor.quorvel.api.GRpcService/StartExternallyTriggeredBackup",
            &Client::StartExternallyTriggeredBackup),
        MakeClientMethod(
            "/talvenor.quorvel.api.GRpcService/EndExternallyTriggeredBackup",
            &Client::EndExternallyTriggeredBackup),
        MakeClientMethod(
            "/talvenor.quorvel.api.GRpcService/ExternallyTriggeredKeepAlive",
            &Client::ExternallyTriggeredKeepAlive),
    };
  }
};

}  // namespace
}  // namespace api
}  // namespace quorvel

// The shared suite is instantiated in its own namespace.
namespace util {
namespace net {
namespace grpclib {
namespace test {
INSTANTIATE_TYPED_TEST_SUITE_P(
    GRpcServiceClient, GeneratedClientTest,
    ::testing::Types<quorvel::api::GRpcServiceClientTraits>);
}  // namespace test
}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor
