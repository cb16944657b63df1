// The read pipeline against the bare transport: a 256 MiB file on a tmpfs
// root (/dev/shm) served by the in-process loopback storage service, read
// front to back in the host's block size.
//   BM_ReadFile           OpenForRead, then ReadFile until the end: 1 MiB
//                         Read calls, up to 20 kept in flight by the read
//                         window, the bytes handed out in file order and
//                         copied into the caller's block.
//   BM_ReadFile_Baseline  the same 1 MiB Read calls straight through the
//                         gRPC stub, always 20 in flight, each answer copied
//                         to its place in a caller block.

#include <stdio.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "open_util/thread/event_driver.h"
#include "open_util/thread/trigger.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/grpc_stub.h"
#include "plugins/sbt/ram_disk_service_for_test.h"
#include "plugins/sbt/remote_bridge_storage.h"
#include "plugins/sbt/view_accessor_factory.h"
#include "testing/loopback_storage/loopback_storage_server.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

namespace ddw = bridge::ddw_portal::stub;

constexpr int64_t kFileBytes = int64_t{256} << 20;
constexpr int64_t kReadBytes = int64_t{1} << 20;
constexpr int kInFlight = 20;

// The service on a fresh tmpfs directory holding the file; one per process,
// never destroyed.
class Target {
 public:
  Target() {
    loopback_storage::ServerOptions options;
    options.views = {"view"};
    service_ = StartRamDiskService("read_benchmark", options);
    loopback_storage::LoopbackStorageServer* const server =
        service_.server.get();
    if (server == nullptr) return;
    const std::string path = server->LocalPath("view/piece");
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return;
    std::string block(kReadBytes, '\0');
    for (int64_t i = 0; i < kReadBytes; ++i) block[i] = (i * 131) % 251;
    for (int64_t done = 0; done < kFileBytes; done += kReadBytes) {
      fwrite(block.data(), 1, block.size(), file);
    }
    fclose(file);
    Error error;
    FLAGS_sbt_server_port = server->port();
    FLAGS_sbt_use_grpc = true;
    accessor_ = CreateViewAccessor("127.0.0.1", "127.0.0.1:/view", false, "",
                                   StorageConnectionOptionsFromFlags(), &error);
    ed_ = std::make_shared<thread::EventDriver>(1, "", 1);
    stub_ = std::make_shared<GRpcStub>("127.0.0.1", server->port(), ed_,
                                       GRpcStubSettings());
    auto lookup = std::make_shared<ddw::LookupFileHandleArg>();
    lookup->set_path_in_view("piece");
    lookup->set_nfs_mount_path("127.0.0.1:/view");
    thread::Trigger done;
    stub_->LookupFileHandle(
        lookup,
        [&](Error error, std::shared_ptr<ddw::LookupFileHandleResult> result) {
          if (error.Ok()) handle_ = result->file_handle();
          done.Invoke(1);
        });
    done.Wait(1);
  }
  ~Target() = delete;

  bool ok() const { return accessor_ != nullptr && !handle_.empty(); }
  RemoteBridgeStorage* accessor() const { return accessor_.get(); }
  StubInterface* stub() const { return stub_.get(); }
  const std::string& handle() const { return handle_; }

 private:
  RamDiskService service_;
  RemoteBridgeStorage::Ptr accessor_;
  std::shared_ptr<thread::EventDriver> ed_;
  StubInterface::Ptr stub_;
  std::string handle_;
};

Target* GetTarget() {
  static Target* const target = new Target();
  return target;
}

void BM_ReadFile(benchmark::State& state) {
  Target* target = GetTarget();
  if (!target->ok()) {
    state.SkipWithError("no loopback service");
    return;
  }
  const int32_t block = static_cast<int32_t>(state.range(0));
  std::vector<char> buffer(block);
  for (auto _ : state) {
    FileHandle::Ptr handle;
    if (!target->accessor()->OpenForRead("piece", &handle).Ok()) {
      state.SkipWithError("open failed");
      return;
    }
    int64_t total = 0;
    for (;;) {
      int32_t n = 0;
      if (!target->accessor()->ReadFile(handle, buffer.data(), block, &n).Ok()) {
        state.SkipWithError("read failed");
        return;
      }
      if (n == 0) break;
      total += n;
    }
    if (total != kFileBytes) state.SkipWithError("short file");
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_ReadFile_Baseline(benchmark::State& state) {
  Target* target = GetTarget();
  if (!target->ok()) {
    state.SkipWithError("no loopback service");
    return;
  }
  const int64_t block = state.range(0);
  std::vector<char> buffer(block);
  for (auto _ : state) {
    thread::Trigger slots;
    slots.Invoke(kInFlight);
    std::mutex mu;
    bool failed = false;
    const int64_t calls = kFileBytes / kReadBytes + 1;  // and one at the end
    for (int64_t i = 0; i < calls; ++i) {
      slots.Wait(1);
      auto arg = std::make_shared<ddw::ReadArg>();
      arg->set_file_handle(target->handle());
      arg->set_offset(i * kReadBytes);
      arg->set_count(kReadBytes);
      target->stub()->Read(
          arg, [&, i](Error error, std::shared_ptr<ddw::ReadResult>,
                      ZeroCopyBuffer::PtrConst data) {
            const int64_t size = data == nullptr ? 0 : data->size();
            if (!error.Ok() ||
                size != std::min(kReadBytes, kFileBytes - i * kReadBytes)) {
              std::lock_guard<std::mutex> lock(mu);
              failed = true;
            } else if (size > 0) {
              // Its place in the caller's blocks.
              const int64_t at = (i * kReadBytes) % block;
              data->CopyToBuffer(buffer.data() + at, 0,
                                 std::min(size, block - at));
            }
            slots.Invoke(1);
          });
    }
    slots.Wait(kInFlight);
    if (failed) {
      state.SkipWithError("read failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

BENCHMARK(BM_ReadFile)->Arg(1 << 20)->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReadFile_Baseline)->Arg(1 << 20)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

BENCHMARK_MAIN();
