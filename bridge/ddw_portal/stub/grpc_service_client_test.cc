/*
 * Runs the shared generated-client suite against the storage service client and adds two checks of
 * its own. The traits struct gives the suite each method's gRPC path together with the client
 * member that should call it, and the typed suite is instantiated in its own namespace. The
 * fixture's Run helper turns the client's callback into a result the test waits for. Each test
 * here issues calls through client_, then reads what server_ recorded or what the callback
 * delivered.
 */
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bridge/ddw_portal/stub/grpc_service_client.talvenor.pb.h"
#include "gtest/gtest.h"
#include "util/net/grpclib/generated_client_suite_for_test.h"

namespace talvenor {
namespace bridge {
namespace ddw_portal {
namespace stub {
namespace {

using util::net::grpclib::ClientCallParams;
using util::net::grpclib::test::ClientMethod;
using util::net::grpclib::test::GeneratedClientTest;
using util::net::grpclib::test::MakeClientMethod;
using util::net::grpclib::test::RawOutcome;
using util::net::grpclib::test::RecordingServer;

// The storage service's methods in declaration order, with their paths.
struct GRpcServiceClientTraits {
  using Client = GRpcServiceClient;
  // Each entry pairs the path the server should see with the client's member function, in the
  // order the service declares them.
  static std::vector<ClientMethod<Client>> Methods() {
    return {
        MakeClientMethod(
            "/talvenor.bridge.ddw_portal.stub.GRpcService/LookupFileHandle",
            &Client::LookupFileHandle),
        MakeClientMethod(
            "/talvenor.bridge.ddw_portal.stub.GRpcService/GetFileSize",
            &Client::GetFileSize),
        MakeClientMethod(
            "/talvenor.bridge.ddw_portal.stub.GRpcService/SetFileSize",
            &Client::SetFileSize),
        MakeClientMethod("/talvenor.bridge.ddw_portal.stub.GRpcService/Read",
                         &Client::Read),
        MakeClientMethod("/talvenor.bridge.ddw_portal.stub.GRpcService/Write",
                         &Client::Write),
        MakeClientMethod("/talvenor.bridge.ddw_portal.stub.GRpcService/ReadDir",
                         &Client::ReadDir),
        MakeClientMethod(
            "/talvenor.bridge.ddw_portal.stub.GRpcService/CloneDirectory",
            &Client::CloneDirectory),
        MakeClientMethod(
            "/talvenor.bridge.ddw_portal.stub.GRpcService/CreateFile",
            &Client::CreateFile),
        MakeClientMethod(
            "/talvenor.bridge.ddw_portal.stub.GRpcService/CreateDirectory",
            &Client::CreateDirectory),
        MakeClientMethod(
            "/talvenor.bridge.ddw_portal.stub.GRpcService/RemoveFile",
            &Client::RemoveFile),
        MakeClientMethod("/talvenor.bridge.ddw_portal.stub.GRpcService/Rename",
                         &Client::Rename),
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
// The first argument only prefixes the test names in the output; the suite's tests run for the one
// listed traits type.
INSTANTIATE_TYPED_TEST_SUITE_P(
    GRpcServiceClient, GeneratedClientTest,
    ::testing::Types<bridge::ddw_portal::stub::GRpcServiceClientTraits>);
}  // namespace test
}  // namespace grpclib
}  // namespace net
}  // namespace util

namespace bridge {
namespace ddw_portal {
namespace stub {
namespace {

class GRpcServiceClientTest
    : public GeneratedClientTest<GRpcServiceClientTraits> {
 protected:
  // Runs op on client_ and returns the result it reports.
  template <typename Result, typename Op>
  std::shared_ptr<Result> Run(Op op) {
    // The callback fulfils this promise, and the test thread blocks on its future instead of
    // polling client_.
    std::promise<std::shared_ptr<Result>> promise;
    op([&promise](const grpc::Status& status, std::shared_ptr<Result> result) {
      // A non-OK status is recorded as a failure, but the result is still handed on, so the caller
      // decides whether a null result stops the test.
      EXPECT_TRUE(status.ok()) << status.error_message();
      promise.set_value(std::move(result));
    });
    std::future<std::shared_ptr<Result>> future = promise.get_future();
    // Waits at most kWait; a callback that never arrives gives one failure and nullptr rather than
    // a test that hangs.
    if (future.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "no callback";
      return nullptr;
    }
    return future.get();
  }
};

// The two share their messages and differ only in the path.
TEST_F(GRpcServiceClientTest, CreateFileAndCreateDirectoryReachDifferentPaths) {
  auto arg = std::make_shared<CreateFileOrDirArg>();
  arg->set_parent_dir_name("/view/dir");
  arg->set_entity_name("piece");
  arg->set_mode(0644);
  arg->set_uid(1);
  arg->set_gid(2);
  // The results are not inspected; only what the server recorded for the two calls matters here.
  Run<CreateFileOrDirResult>([&](GRpcServiceClient::CreateFileCallback done) {
    client_->CreateFile(arg, std::move(done), nullptr);
  });
  Run<CreateFileOrDirResult>(
      [&](GRpcServiceClient::CreateDirectoryCallback done) {
        client_->CreateDirectory(arg, std::move(done), nullptr);
      });
  // Each Run returned only after its callback, so the calls were issued one after the other and
  // calls[0] is expected to be CreateFile.
  const std::vector<RecordingServer::Call> calls = server_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path,
            "/talvenor.bridge.ddw_portal.stub.GRpcService/CreateFile");
  EXPECT_EQ(calls[1].path,
            "/talvenor.bridge.ddw_portal.stub.GRpcService/CreateDirectory");
  // The same serialized argument must reach both paths byte for byte, and only the path tells the
  // server which operation is meant.
  EXPECT_EQ(calls[0].request, arg->SerializeAsString());
  EXPECT_EQ(calls[1].request, calls[0].request);
}

// A full data block with its message around it passes both ways: the
// server and the GRpcClient both allow more than gRPC's default 4 MiB.
TEST_F(GRpcServiceClientTest, FullDataBlocksPassBothWays) {
  // 4 << 20 is 4,194,304 bytes of data alone; the handle, the offset and the field tags push the
  // serialized WriteArg past that size.
  const std::string block(4 << 20, 'd');
  auto write = std::make_shared<WriteArg>();
  write->set_file_handle("handle");
  write->set_offset(0);
  write->set_data(block);
  ASSERT_NE(Run<WriteResult>([&](GRpcServiceClient::WriteCallback done) {
              client_->Write(write, std::move(done), nullptr);
            }),
            nullptr);
  ASSERT_EQ(server_.calls().size(), 1u);
  EXPECT_EQ(server_.calls()[0].request, write->SerializeAsString());

  ReadResult answer;
  answer.set_eof(true);
  answer.set_data(block);
  // The answer for Read is registered before the call, so the server replies with a ReadResult
  // that holds the same full block.
  server_.SetAnswer("/talvenor.bridge.ddw_portal.stub.GRpcService/Read",
                    RecordingServer::Answer{grpc::Status::OK,
                                            answer.SerializeAsString(), false});
  auto read = std::make_shared<ReadArg>();
  read->set_file_handle("handle");
  // block.size() is 4,194,304, which asks for the whole block in one read.
  read->set_count(block.size());
  const std::shared_ptr<ReadResult> result =
      Run<ReadResult>([&](GRpcServiceClient::ReadCallback done) {
        client_->Read(read, std::move(done), nullptr);
      });
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(result->eof());
  // Comparing the whole string checks that no byte of the block was lost on the way back.
  EXPECT_EQ(result->data(), block);
}

}  // namespace
}  // namespace stub
}  // namespace ddw_portal
}  // namespace bridge
}  // namespace talvenor
