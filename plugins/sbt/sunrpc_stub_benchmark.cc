// The SunRPC stub against the gRPC stub, on the in-process loopback storage
// service on a tmpfs root (/dev/shm), which serves both transports:
//  - BM_SunRpcStubWrite: 4 MiB plain writes, 8 in flight, the payload sent
//    as the ProtoRPC argument payload; _Baseline the same through GRpcStub.
//  - BM_SunRpcStubRead: 1 MiB reads, 20 in flight, the bytes handed over as
//    the result payload; _Baseline the same through GRpcStub.
// Writes and reads go round a 64 MiB window of one file so that tmpfs use
// stays bounded.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "benchmark/benchmark.h"
#include "open_util/thread/event_driver.h"
#include "open_util/thread/trigger.h"
#include "plugins/sbt/grpc_stub.h"
#include "plugins/sbt/ram_disk_service_for_test.h"
#include "plugins/sbt/sunrpc_stub.h"
#include "testing/loopback_storage/loopback_storage_server.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

namespace ddw = bridge::ddw_portal::stub;

constexpr int64_t kWriteBytes = 4 << 20;
constexpr int kWritesInFlight = 8;
constexpr int64_t kReadBytes = 1 << 20;
constexpr int kReadsInFlight = 20;
constexpr int64_t kWindowBytes = 64 << 20;

// A stub of one transport to the target, completing on `ed`.
typedef std::function<StubInterface::Ptr(std::shared_ptr<thread::EventDriver>)>
    StubMaker;

// The service on a fresh tmpfs directory, with one 64 MiB file; one per
// process, never destroyed.
class Target {
 public:
  Target() {
    loopback_storage::ServerOptions options;
    options.views = {"view"};
    options.sunrpc_port = 0;
    service_ = StartRamDiskService("sunrpc_stub_benchmark", options);
    if (!service_.server) return;
    ed_ = std::make_shared<thread::EventDriver>(1, "benchmark", 1);
    StubInterface::Ptr stub = GRpcMaker()(ed_);
    handle_ = CreateFileThroughStub(stub.get(), "view", "piece");
    if (handle_.empty()) return;
    // The read window holds data.
    thread::Trigger done;
    auto arg = std::make_shared<ddw::WriteArg>();
    arg->set_file_handle(handle_);
    arg->set_offset(0);
    auto payload = std::make_shared<ZeroCopyBuffer>(0);
    payload->Append(std::string(kWindowBytes, 'r'));
    bool written = false;
    stub->Write(arg, payload, [&](Error error, std::shared_ptr<ddw::WriteResult>) {
      written = error.Ok();
      done.Invoke(1);
    });
    done.Wait(1);
    if (!written) handle_.clear();
  }
  ~Target() = delete;

  bool ok() const { return service_.server != nullptr && !handle_.empty(); }
  const std::string& handle() const { return handle_; }

  StubMaker GRpcMaker() const {
    const int port = service_.server ? service_.server->port() : 0;
    return [port](std::shared_ptr<thread::EventDriver> ed) {
      GRpcStubSettings settings;
      settings.calls.max_read_size_bytes = kReadBytes;
      return std::make_shared<GRpcStub>("127.0.0.1", port, std::move(ed),
                                        settings);
    };
  }

  StubMaker SunRpcMaker() const {
    const int port = service_.server ? service_.server->sunrpc_port() : 0;
    return [port](std::shared_ptr<thread::EventDriver> ed) {
      std::shared_ptr<SunrpcStub> stub;
      CHECK(SunrpcStub::Create("127.0.0.1", port, /*call_timeout_msecs=*/-1,
                               /*first_timeout_msecs=*/-1, std::move(ed), &stub)
                .Ok());
      return stub;
    };
  }

 private:
  RamDiskService service_;
  std::shared_ptr<thread::EventDriver> ed_;
  std::string handle_;
};

Target& GetTarget() {
  static Target* const target = new Target();
  return *target;
}

// Runs one call per iteration, at most `in_flight` at once; `issue(n, done)`
// sends call n, which must call done(ok) once.
void RunInFlight(benchmark::State& state, int in_flight,
                 const std::function<void(int64_t, std::function<void(bool)>)>&
                     issue) {
  thread::Trigger slots;
  slots.Invoke(in_flight);
  std::atomic<int> failures{0};
  int64_t n = 0;
  for (auto _ : state) {
    slots.Wait(1);
    issue(n++, [&](bool ok) {
      if (!ok) ++failures;
      slots.Invoke(1);
    });
  }
  slots.Wait(in_flight);
  if (failures.load() > 0) state.SkipWithError("a call failed");
}

// A stub made by `make` on an event driver of its own; null (the benchmark
// skipped) when the target is not there.
StubInterface::Ptr StubFor(benchmark::State& state, const StubMaker& make) {
  if (!GetTarget().ok()) {
    state.SkipWithError("no loopback storage service on /dev/shm");
    return nullptr;
  }
  return make(std::make_shared<thread::EventDriver>(1, "benchmark", 1));
}

void Writes(benchmark::State& state, const StubMaker& make) {
  const StubInterface::Ptr stub = StubFor(state, make);
  if (!stub) return;
  const Target& target = GetTarget();
  auto payload = std::make_shared<ZeroCopyBuffer>(0);
  payload->Append(std::string(kWriteBytes, 'w'));
  const ZeroCopyBuffer::PtrConst data = payload;
  RunInFlight(state, kWritesInFlight,
              [&](int64_t n, std::function<void(bool)> done) {
                auto arg = std::make_shared<ddw::WriteArg>();
                arg->set_file_handle(target.handle());
                arg->set_offset((n * kWriteBytes) % kWindowBytes);
                stub->Write(arg, data,
                            [done](Error error,
                                   std::shared_ptr<ddw::WriteResult>) {
                              done(error.Ok());
                            });
              });
  state.SetBytesProcessed(state.iterations() * kWriteBytes);
}

void Reads(benchmark::State& state, const StubMaker& make) {
  const StubInterface::Ptr stub = StubFor(state, make);
  if (!stub) return;
  const Target& target = GetTarget();
  RunInFlight(state, kReadsInFlight,
              [&](int64_t n, std::function<void(bool)> done) {
                auto arg = std::make_shared<ddw::ReadArg>();
                arg->set_file_handle(target.handle());
                arg->set_offset((n * kReadBytes) % kWindowBytes);
                arg->set_count(kReadBytes);
                stub->Read(arg, [done](Error error,
                                       std::shared_ptr<ddw::ReadResult>,
                                       ZeroCopyBuffer::PtrConst data) {
                  done(error.Ok() && data && data->size() == kReadBytes);
                });
              });
  state.SetBytesProcessed(state.iterations() * kReadBytes);
}

void BM_SunRpcStubWrite(benchmark::State& state) {
  Writes(state, GetTarget().SunRpcMaker());
}

void BM_SunRpcStubWrite_Baseline(benchmark::State& state) {
  Writes(state, GetTarget().GRpcMaker());
}

void BM_SunRpcStubRead(benchmark::State& state) {
  Reads(state, GetTarget().SunRpcMaker());
}

void BM_SunRpcStubRead_Baseline(benchmark::State& state) {
  Reads(state, GetTarget().GRpcMaker());
}

BENCHMARK(BM_SunRpcStubWrite)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SunRpcStubWrite_Baseline)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SunRpcStubRead)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SunRpcStubRead_Baseline)->UseRealTime()->MinTime(1.0);

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
