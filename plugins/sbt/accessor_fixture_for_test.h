// Test helper: the fixture of the storage accessor's own tests and of its
// connection tests: a loopback storage service with view "view1", and
// accessors of it through the public factory or with an observed
// transport. Header-only; used by tests, never by the library.

#ifndef PLUGINS_SBT_ACCESSOR_FIXTURE_FOR_TEST_H_
#define PLUGINS_SBT_ACCESSOR_FIXTURE_FOR_TEST_H_

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gflags/gflags.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "open_util/base/scoped_log_capture.h"
#include "open_util/base/walltime.h"
#include "open_util/thread/event_driver.h"
#include "open_util/thread/trigger.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/sbt/bridge_file_handle.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/grpc_channel_setup.h"
#include "plugins/sbt/grpc_stub.h"
#include "plugins/sbt/observing_stub_for_test.h"
#include "plugins/sbt/remote_bridge_storage.h"
#include "plugins/sbt/remote_bridge_storage_test_peer.h"
#include "plugins/sbt/sbt_certificate.pb.h"
#include "plugins/sbt/storage_options_for_test.h"
#include "plugins/sbt/storage_retry.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "plugins/sbt/trace_file_for_test.h"
#include "plugins/sbt/view_accessor_factory.h"
#include "testing/loopback_storage/loopback_storage_server.h"
#include "testing/loopback_storage/test_certificates.h"
#include "util/net/dns_resolver.h"

namespace talvenor {
namespace plugins {
namespace sbt {

using ::talvenor::loopback_storage::CallRecord;
using ::talvenor::loopback_storage::FaultRule;
using ::talvenor::loopback_storage::LoopbackStorageServer;
using ::talvenor::loopback_storage::ServerOptions;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Peer = RemoteBridgeStorageTestPeer;
using CreateFileOrDirArg = RemoteBridgeStorage::CreateFileOrDirArg;
using CreateFileOrDirResult = RemoteBridgeStorage::CreateFileOrDirResult;
using LookupFileHandleArg = RemoteBridgeStorage::LookupFileHandleArg;
using LookupFileHandleResult = RemoteBridgeStorage::LookupFileHandleResult;
using GetFileSizeArg = RemoteBridgeStorage::GetFileSizeArg;
using GetFileSizeResult = RemoteBridgeStorage::GetFileSizeResult;
using ReadArg = RemoteBridgeStorage::ReadArg;
using ReadResult = RemoteBridgeStorage::ReadResult;
using RenameArg = RemoteBridgeStorage::RenameArg;
using RenameResult = RemoteBridgeStorage::RenameResult;
using RemoveFileArg = RemoteBridgeStorage::RemoveFileArg;
using RemoveFileResult = RemoteBridgeStorage::RemoveFileResult;
using CloneDirectoryArg = RemoteBridgeStorage::CloneDirectoryArg;
using CloneDirectoryResult = RemoteBridgeStorage::CloneDirectoryResult;
using ReadDirArg = RemoteBridgeStorage::ReadDirArg;
using ReadDirResult = RemoteBridgeStorage::ReadDirResult;
using ReadDirEntry = RemoteBridgeStorage::ReadDirEntry;

constexpr char kView[] = "view1";

class RemoteBridgeStorageTest : public testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.views = {kView};
    Error error;
    server_ = LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error.ToString();
    FLAGS_sbt_server_port = server_->port();
    FLAGS_sbt_use_grpc = true;
    mount_path_ = std::string("127.0.0.1:/") + kView;
  }

  // An accessor of the view through the public factory.
  RemoteBridgeStorage::Ptr MakeAccessor() {
    Error error;
    RemoteBridgeStorage::Ptr accessor =
        CreateViewAccessor("127.0.0.1", mount_path_, false, "",
                           ConnectionOptionsForTest(), &error);
    EXPECT_NE(accessor, nullptr) << error.ToString();
    return accessor;
  }

  // An accessor whose transport, a gRPC stub with `settings`, the test
  // observes.
  RemoteBridgeStorage::Ptr MakeObservedAccessor(
      std::shared_ptr<ObservingStub>* observed,
      const GRpcStubSettings& settings = GRpcStubSettings()) {
    const int port = server_->port();
    Error error;
    RemoteBridgeStorage::Ptr accessor = Peer::Create(
        "127.0.0.1", mount_path_, false,
        [port, observed, settings](
            const std::shared_ptr<thread::EventDriver>& ed,
            const StorageOptions& /*options*/, StubInterface::Ptr* stub) {
          *observed = std::make_shared<ObservingStub>(
              std::make_shared<GRpcStub>("127.0.0.1", port, ed, settings));
          *stub = *observed;
          return Error();
        },
        &error);
    EXPECT_NE(accessor, nullptr) << error.ToString();
    return accessor;
  }

  // Makes `path` (a file) in the view directly on the service's disk.
  void MakeFile(const std::string& path, const std::string& contents,
                LoopbackStorageServer* server = nullptr) {
    if (server == nullptr) server = server_.get();
    const std::string local =
        server->LocalPath(std::string(kView) + "/" + path);
    FILE* file = fopen(local.c_str(), "wb");
    ASSERT_NE(file, nullptr) << local;
    fwrite(contents.data(), 1, contents.size(), file);
    fclose(file);
  }

  // Replaces the service by one that serves SunRPC too, and points the
  // flags at its SunRPC port with gRPC off (and its port nowhere).
  void ServeOverSunRpcOnly() {
    ServerOptions options;
    options.views = {kView};
    options.sunrpc_port = 0;
    Error error;
    server_ = LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error.ToString();
    FLAGS_sbt_use_grpc = false;
    FLAGS_sbt_server_port = 1;
    FLAGS_sbt_sunrpc_server_port = server_->sunrpc_port();
  }

  size_t NumCalls(const std::string& method) const {
    return server_->CallsOf(method).size();
  }

  gflags::FlagSaver flag_saver_;
  // Re-sends in a millisecond instead of five seconds.
  ScopedStorageTimings fast_resends_{TimingsWithResendPause(1)};
  std::unique_ptr<LoopbackStorageServer> server_;
  std::string mount_path_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_ACCESSOR_FIXTURE_FOR_TEST_H_
