// Test helper: the fixture of the storage accessor's read-pipeline,
// namespace and catalog-file tests: a loopback storage service with views
// "data", "data2" and "catalog", accessors of them, files made on the
// service's disk, and a transport that counts Read calls in flight.
// Header-only; used by tests, never by the library.

#ifndef PLUGINS_SBT_VIEW_FIXTURE_FOR_TEST_H_
#define PLUGINS_SBT_VIEW_FIXTURE_FOR_TEST_H_

#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gflags/gflags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/thread/event_driver.h"
#include "plugins/sbt/bridge_file_handle.h"
#include "plugins/sbt/catalog_record.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/forwarding_stub_for_test.h"
#include "plugins/sbt/grpc_stub.h"
#include "plugins/sbt/remote_bridge_storage.h"
#include "plugins/sbt/remote_bridge_storage_test_peer.h"
#include "plugins/sbt/storage_options_for_test.h"
#include "plugins/sbt/storage_retry.h"
#include "plugins/sbt/view_accessor_factory.h"
#include "testing/loopback_storage/loopback_storage_server.h"

namespace talvenor {
namespace plugins {
namespace sbt {

using ::talvenor::bridge::ddw_portal::stub::LookupFileHandleArg;
using ::talvenor::bridge::ddw_portal::stub::ReadArg;
using ::talvenor::bridge::ddw_portal::stub::RemoveFileArg;
using ::talvenor::loopback_storage::CallRecord;
using ::talvenor::loopback_storage::FaultRule;
using ::talvenor::loopback_storage::LoopbackStorageServer;
using ::talvenor::loopback_storage::ServerOptions;
using ::testing::HasSubstr;

using Peer = RemoteBridgeStorageTestPeer;
using ReadDirEntry = RemoteBridgeStorage::ReadDirEntry;

// One MiB: WriteThroughPipeline hands the accessor blocks of this size.
constexpr int64_t kMiB = int64_t{1} << 20;

// Storage error numbers of the service (talvenor.bridge.ErrorProto.Type).
constexpr int kStoragePermissionDenied = 11;

// Builds a FaultRule for the loopback server with the method name, call and times set as given,
// leaving every other field at its default.
inline FaultRule Fault(const std::string& method, int64_t call, int64_t times) {
  FaultRule rule;
  rule.set_method(method);
  rule.set_call(call);
  rule.set_times(times);
  return rule;
}

// Bytes of a test file: byte i is (seed + i * 7) mod 251.
inline std::string Pattern(int64_t size, int seed = 0) {
  std::string bytes(size, '\0');
  // The period is 251 bytes, which no power-of-two block size is a multiple of, so blocks at
  // different offsets differ. For example, seed 0 gives 0, 7, 14, ..., and byte 36 is 252 mod 251
  // = 1.
  for (int64_t i = 0; i < size; ++i) bytes[i] = (seed + i * 7) % 251;
  return bytes;
}

// Counts Read calls in flight and their highest number, delegating to a
// real stub.
class ReadCountingStub : public ForwardingStub {
 public:
  explicit ReadCountingStub(StubInterface::Ptr inner)
      : ForwardingStub(std::move(inner)) {}

  // Counts calls that were forwarded but have not completed yet: it is raised before forwarding
  // and lowered in the completion.
  std::atomic<int> in_flight{0};
  // Holds the highest value in_flight reached; the compare-exchange loop below only ever raises
  // it.
  std::atomic<int> max_in_flight{0};

  void DoRead(ArgPtr<ReadArg> arg, ReadCallback done,
              const CallOptions& options) override {
    // The value comes from the same atomic increment, so each call sees its own count even when
    // calls start at once.
    const int now = ++in_flight;
    int seen = max_in_flight.load();
    // On failure, compare_exchange_weak reloads seen. The loop therefore stops once another thread
    // stored a value at least as high, or this one stored now; spurious failures simply retry.
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    inner_->Read(
        std::move(arg),
        [this, done = std::move(done)](Error error,
                                       std::shared_ptr<ReadResult> result,
                                       ZeroCopyBuffer::PtrConst data) {
          // This is lowered before done runs, so a caller woken by done already sees this call as
          // finished.
          --in_flight;
          done(std::move(error), std::move(result), std::move(data));
        },
        options);
  }
};

class RemoteBridgeStorageReadTest : public testing::Test {
 protected:
  // Starts one loopback service with three views and points process flags at its port; flag_saver_
  // puts the flags back after each test.
  void SetUp() override {
    ServerOptions options;
    options.views = {"data", "data2", "catalog"};
    Error error;
    server_ = LoopbackStorageServer::Start(options, &error);
    // A fatal failure in SetUp skips the test body, so no test runs with a null server_.
    ASSERT_NE(server_, nullptr) << error.ToString();
    FLAGS_sbt_server_port = server_->port();
    FLAGS_sbt_use_grpc = true;
    FLAGS_sbt_num_rpc_retries = 2;
  }

  // Goes through the same factory the library uses, with an empty certificate file, so no TLS
  // material is read. EXPECT is used instead of ASSERT because ASSERT cannot return a value, and
  // callers get null on failure.
  RemoteBridgeStorage::Ptr MakeAccessor(const std::string& mount_path,
                                        bool is_catalog = false) {
    Error error;
    RemoteBridgeStorage::Ptr accessor =
        CreateViewAccessor("127.0.0.1", mount_path, is_catalog, "",
                           ConnectionOptionsForTest(), &error);
    EXPECT_NE(accessor, nullptr) << error.ToString();
    return accessor;
  }

  RemoteBridgeStorage::Ptr DataAccessor() {
    return MakeAccessor("127.0.0.1:/data");
  }

  // Builds a data-view accessor through the test peer. Its stub factory wraps a real gRPC stub to
  // the loopback port in a ReadCountingStub and also hands that stub out through *counting, so the
  // test can read the counts.
  RemoteBridgeStorage::Ptr CountingAccessor(
      std::shared_ptr<ReadCountingStub>* counting) {
    const int port = server_->port();
    Error error;
    RemoteBridgeStorage::Ptr accessor = Peer::Create(
        "127.0.0.1", "127.0.0.1:/data", false,
        [port, counting](const std::shared_ptr<thread::EventDriver>& ed,
                         const StorageOptions& /*options*/,
                         StubInterface::Ptr* stub) {
          *counting =
              std::make_shared<ReadCountingStub>(std::make_shared<GRpcStub>(
                  "127.0.0.1", port, ed, GRpcStubSettings()));
          *stub = *counting;
          return Error();
        },
        &error);
    EXPECT_NE(accessor, nullptr) << error.ToString();
    return accessor;
  }

  // Writes `contents` to `view`/`path` on the service's disk, making the
  // directories on the way.
  void MakeFile(const std::string& view, const std::string& path,
                const std::string& contents) {
    // Builds the local path one component at a time. For example, path a/b/f creates the
    // directories <view>/a and <view>/a/b, then writes <view>/a/b/f.
    std::string dir = server_->LocalPath(view);
    std::string rest = path;
    for (std::string::size_type slash;
         (slash = rest.find('/')) != std::string::npos;) {
      dir += "/" + rest.substr(0, slash);
      // The result is ignored because the directory often exists already; a real failure shows up
      // when fopen below returns null.
      mkdir(dir.c_str(), 0755);
      rest = rest.substr(slash + 1);
    }
    const std::string local = dir + "/" + rest;
    FILE* file = fopen(local.c_str(), "wb");
    ASSERT_NE(file, nullptr) << local;
    if (!contents.empty()) {
      ASSERT_EQ(fwrite(contents.data(), 1, contents.size(), file),
                contents.size());
    }
    fclose(file);
  }

  bool Exists(const std::string& relative) const {
    struct stat st;
    return stat(server_->LocalPath(relative).c_str(), &st) == 0;
  }

  // Reads the whole file in blocks of `block`, checking each block's count;
  // the bytes read.
  std::string ReadAll(RemoteBridgeStorage* accessor,
                      const FileHandle::Ptr& handle, int32_t block,
                      int64_t file_size) {
    std::string out;
    // Sized to at least one byte so that buffer.data() is usable even when block is 0.
    std::vector<char> buffer(std::max(block, 1));
    // Allows file_size / block + 2 passes, so a reader that never reaches 0 cannot loop forever.
    // For example, file 10 with block 4 allows 4 passes: reads of 4, 4 and 2, then a final 0.
    for (int64_t guard = 0; guard <= file_size / std::max(block, 1) + 1;
         ++guard) {
      int32_t n = -1;
      const Error error = accessor->ReadFile(handle, buffer.data(), block, &n);
      EXPECT_TRUE(error.Ok()) << error.ToString();
      if (!error.Ok()) break;
      const int64_t left = file_size - static_cast<int64_t>(out.size());
      // Each read must fill a whole block until the tail, then return the remainder, then 0 at end
      // of file.
      EXPECT_EQ(n, std::min<int64_t>(block, left));
      if (n <= 0) break;
      out.append(buffer.data(), n);
    }
    return out;
  }

  // Renders catalog record text for mount_path and vip with fixed database fields, as
  // PrintCatalogRecord writes it.
  static std::string RecordText(const std::string& mount_path,
                                const std::string& vip = "127.0.0.1") {
    SbtMetadataProto record;
    record.set_major_version(1);
    record.set_minor_version(0);
    record.set_db_name("ORCL");
    record.set_db_id(42);
    record.set_mount_path(mount_path);
    record.set_vip(vip);
    ZeroCopyBuffer text;
    EXPECT_TRUE(PrintCatalogRecord("record", record, &text).Ok());
    std::string out(text.size(), '\0');
    text.CopyToBuffer(&out[0]);
    return out;
  }

  size_t NumCalls(const std::string& method) const {
    return server_->CallsOf(method).size();
  }

  // Declared first, so it is destroyed after the other members and restores the flags that SetUp
  // changed.
  gflags::FlagSaver flag_saver_;
  // Keeps the storage timings from TimingsWithResendPause(1) in force for the fixture's lifetime.
  ScopedStorageTimings fast_resends_{TimingsWithResendPause(1)};
  std::unique_ptr<LoopbackStorageServer> server_;
};

// Writes `contents` as `name` through the write pipeline, in caller blocks
// of 1 MiB.
inline Error WriteThroughPipeline(RemoteBridgeStorage* accessor,
                                  const std::string& name,
                                  const std::string& contents) {
  // Opens name for write, appends contents in slices, then closes it. The first failing step's
  // error is returned at once, without calling CloseFile.
  FileHandle::Ptr handle;
  Error error = accessor->OpenForWrite(name, &handle, /*is_dir=*/false);
  if (!error.Ok()) return error;
  // For example, 2.5 MiB gives blocks of 1, 1 and 0.5 MiB, while empty contents writes no block
  // and only opens and closes the file.
  for (size_t at = 0; at < contents.size(); at += kMiB) {
    auto block = std::make_shared<ZeroCopyBuffer>();
    block->Append(contents.substr(at, kMiB));
    int32_t written = 0;
    error = accessor->WriteToFile(handle, block, &written);
    if (!error.Ok()) return error;
  }
  return accessor->CloseFile(handle, /*read_only=*/false);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_VIEW_FIXTURE_FOR_TEST_H_
