#include "quorvel/api/grpc_service.grpc.pb.h"

#include <string>
#include <vector>

#include "bridge/base/schema_table_for_test.h"
#include "gtest/gtest.h"

namespace talvenor {
namespace quorvel {
namespace api {
namespace {

using namespace schema_test;  // NOLINT(build/namespaces)

#define API "talvenor.quorvel.api."
#define PATH "/talvenor.quorvel.api.GRpcService/"

TEST(QuorvelGRpcServiceTest, ServiceTable) {
  // gRPC needs only the paths, so nothing else in this binary refers to
  // the schema file's own object and the linker would leave its descriptor
  // out of the pool; naming its descriptor table keeps it in.
  const void* volatile table =
      &::descriptor_table_quorvel_2fapi_2fgrpc_5fservice_2eproto;
  ASSERT_NE(table, nullptr);
  const google::protobuf::ServiceDescriptor* service = FindServiceInOwnFile(
      API "GRpcService", "quorvel/api/grpc_service.proto",
      "talvenor.quorvel.api", {"quorvel/api/quorvel_external.proto"});
  ASSERT_NE(service, nullptr);

  ExpectMethods(
      service,
      {{"LocateMaster", PATH "LocateMaster", API "ArgumentBase",
        API "LocateMasterResult"},
       {"StartExternallyTriggeredBackup",
        PATH "StartExternallyTriggeredBackup",
        API "StartExternallyTriggeredBackupArg",
        API "StartExternallyTriggeredBackupResult"},
       {"EndExternallyTriggeredBackup", PATH "EndExternallyTriggeredBackup",
        API "EndExternallyTriggeredBackupArg",
        API "EndExternallyTriggeredBackupResult"},
       {"ExternallyTriggeredKeepAlive", PATH "ExternallyTriggeredKeepAlive",
        API "ExternallyTriggeredKeepAliveArg",
        API "ExternallyTriggeredKeepAliveResult"}});
  EXPECT_EQ(GRpcService::service_full_name(),
            std::string("talvenor.quorvel.api.GRpcService"));
}

}  // namespace
}  // namespace api
}  // namespace quorvel
}  // namespace talvenor
