#include "bridge/ddw_portal/stub/quorvel_proxy_grpc_service.grpc.pb.h"

#include <string>
#include <vector>

#include "bridge/base/schema_table_for_test.h"
#include "gtest/gtest.h"

namespace talvenor {
namespace bridge {
namespace ddw_portal {
namespace stub {
namespace {

using namespace schema_test;  // NOLINT(build/namespaces)

#define API "talvenor.quorvel.api."
#define PATH "/talvenor.bridge.ddw_portal.stub.QuorvelProxyGRpcService/"

TEST(QuorvelProxyGRpcServiceTest, ServiceTable) {
  // gRPC needs only the paths, so nothing else in this binary refers to
  // the schema file's own object and the linker would leave its descriptor
  // out of the pool; naming its descriptor table keeps it in.
  const void* volatile table =
      &::descriptor_table_bridge_2fddw_5fportal_2fstub_2fquorvel_5fproxy_5fgrpc_5fservice_2eproto;
  ASSERT_NE(table, nullptr);
  const google::protobuf::ServiceDescriptor* service = FindServiceInOwnFile(
      "talvenor.bridge.ddw_portal.stub.QuorvelProxyGRpcService",
      "bridge/ddw_portal/stub/quorvel_proxy_grpc_service.proto",
      "talvenor.bridge.ddw_portal.stub",
      {"quorvel/api/quorvel_external.proto"});
  ASSERT_NE(service, nullptr);

  // The coordinator's own messages, forwarded unchanged.
  ExpectMethods(
      service,
      {{"StartExternallyTriggeredBackup",
        PATH "StartExternallyTriggeredBackup",
        API "StartExternallyTriggeredBackupArg",
        API "StartExternallyTriggeredBackupResult"},
       {"EndExternallyTriggeredBackup", PATH "EndExternallyTriggeredBackup",
        API "EndExternallyTriggeredBackupArg",
        API "EndExternallyTriggeredBackupResult"},
       {"ExternallyTriggeredKeepAlive", PATH "ExternallyTriggeredKeepAlive",
        API "ExternallyTriggeredKeepAliveArg",
        API "ExternallyTriggeredKeepAliveResult"}});
  EXPECT_EQ(QuorvelProxyGRpcService::service_full_name(),
            std::string(
                "talvenor.bridge.ddw_portal.stub.QuorvelProxyGRpcService"));
}

}  // namespace
}  // namespace stub
}  // namespace ddw_portal
}  // namespace bridge
}  // namespace talvenor
