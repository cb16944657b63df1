#include "bridge/ddw_portal/stub/grpc_service.grpc.pb.h"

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

#define PKG "talvenor.bridge.ddw_portal.stub."
#define PATH "/talvenor.bridge.ddw_portal.stub.GRpcService/"

TEST(StorageGRpcServiceTest, ServiceTable) {
  // gRPC needs only the paths, so nothing else in this binary refers to
  // the schema file's own object and the linker would leave its descriptor
  // out of the pool; naming its descriptor table keeps it in.
  const void* volatile table =
      &::descriptor_table_bridge_2fddw_5fportal_2fstub_2fgrpc_5fservice_2eproto;
  ASSERT_NE(table, nullptr);
  const google::protobuf::ServiceDescriptor* service = FindServiceInOwnFile(
      PKG "GRpcService", "bridge/ddw_portal/stub/grpc_service.proto",
      "talvenor.bridge.ddw_portal.stub",
      {"bridge/ddw_portal/stub/rpc_service_args.proto"});
  ASSERT_NE(service, nullptr);
  // No generic service classes: the gRPC generator writes the stub.
  EXPECT_FALSE(service->file()->options().cc_generic_services());

  ExpectMethods(
      service,
      {{"LookupFileHandle", PATH "LookupFileHandle", PKG "LookupFileHandleArg",
        PKG "LookupFileHandleResult"},
       {"GetFileSize", PATH "GetFileSize", PKG "GetFileSizeArg",
        PKG "GetFileSizeResult"},
       {"SetFileSize", PATH "SetFileSize", PKG "SetFileSizeArg",
        PKG "SetFileSizeResult"},
       {"Read", PATH "Read", PKG "ReadArg", PKG "ReadResult"},
       {"Write", PATH "Write", PKG "WriteArg", PKG "WriteResult"},
       {"ReadDir", PATH "ReadDir", PKG "ReadDirArg", PKG "ReadDirResult"},
       {"CloneDirectory", PATH "CloneDirectory", PKG "CloneDirectoryArg",
        PKG "CloneDirectoryResult"},
       {"CreateFile", PATH "CreateFile", PKG "CreateFileOrDirArg",
        PKG "CreateFileOrDirResult"},
       {"CreateDirectory", PATH "CreateDirectory", PKG "CreateFileOrDirArg",
        PKG "CreateFileOrDirResult"},
       {"RemoveFile", PATH "RemoveFile", PKG "RemoveFileArg",
        PKG "RemoveFileResult"},
       {"Rename", PATH "Rename", PKG "RenameArg", PKG "RenameResult"}});
  EXPECT_EQ(GRpcService::service_full_name(),
            std::string("talvenor.bridge.ddw_portal.stub.GRpcService"));
}

}  // namespace
}  // namespace stub
}  // namespace ddw_portal
}  // namespace bridge
}  // namespace talvenor
