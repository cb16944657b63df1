// 4 MiB plain writes with 8 in flight into the in-process loopback storage
// service on a tmpfs root (/dev/shm), through the gRPC stub (the payload
// copied from a ZeroCopyBuffer into the request, the completion handed to an
// event-driver worker, the error mapped) against the same writes through
// gRPC's generated asynchronous stub driven directly on a completion queue.
// Writes go round a 64 MiB window of one file so that tmpfs use stays
// bounded.

#include <atomic>
#include <memory>
#include <string>

#include "benchmark/benchmark.h"
#include "bridge/ddw_portal/stub/grpc_service.grpc.pb.h"
#include "grpcpp/create_channel.h"
#include "open_util/thread/event_driver.h"
#include "open_util/thread/trigger.h"
#include "plugins/sbt/grpc_channel_setup.h"
#include "plugins/sbt/grpc_stub.h"
#include "plugins/sbt/ram_disk_service_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

namespace ddw = bridge::ddw_portal::stub;

constexpr int64_t kWriteBytes = 4 << 20;
constexpr int kInFlight = 8;
constexpr int64_t kWindowBytes = 64 << 20;

// The service on a fresh tmpfs directory, with one file to write into; one
// per process, never destroyed.
class Target {
 public:
  Target() {
    loopback_storage::ServerOptions options;
    options.views = {"view"};
    service_ = StartRamDiskService("grpc_stub_benchmark", options);
    if (!service_.server) return;
    ed_ = std::make_shared<thread::EventDriver>(1, "benchmark", 1);
    auto stub = std::make_shared<GRpcStub>("127.0.0.1", port(), ed_,
                                           GRpcStubSettings());
    handle_ = CreateFileThroughStub(stub.get(), "view", "piece");
  }
  ~Target() = delete;

  bool ok() const { return service_.server != nullptr && !handle_.empty(); }
  int port() const { return service_.server->port(); }
  const std::string& handle() const { return handle_; }

 private:
  RamDiskService service_;
  std::shared_ptr<thread::EventDriver> ed_;
  std::string handle_;
};

Target& GetTarget() {
  static Target* const target = new Target();
  return *target;
}

int64_t OffsetOf(int64_t n) { return (n * kWriteBytes) % kWindowBytes; }

void BM_GRpcStubWrite(benchmark::State& state) {
  Target& target = GetTarget();
  if (!target.ok()) {
    state.SkipWithError("no loopback storage service on /dev/shm");
    return;
  }
  auto ed = std::make_shared<thread::EventDriver>(1, "benchmark", 1);
  auto stub = std::make_shared<GRpcStub>("127.0.0.1", target.port(), ed,
                                         GRpcStubSettings());
  auto payload = std::make_shared<ZeroCopyBuffer>(0);
  payload->Append(std::string(kWriteBytes, 'w'));
  const ZeroCopyBuffer::PtrConst data = payload;

  // Slots of the in-flight window: a write takes one, its callback gives it
  // back.
  thread::Trigger slots;
  slots.Invoke(kInFlight);
  std::atomic<int> failures{0};
  int64_t n = 0;
  for (auto _ : state) {
    slots.Wait(1);
    auto arg = std::make_shared<ddw::WriteArg>();
    arg->set_file_handle(target.handle());
    arg->set_offset(OffsetOf(n++));
    stub->Write(arg, data,
                [&](Error error, std::shared_ptr<ddw::WriteResult>) {
                  if (!error.Ok()) ++failures;
                  slots.Invoke(1);
                });
  }
  slots.Wait(kInFlight);
  if (failures.load() > 0) state.SkipWithError("a write failed");
  state.SetBytesProcessed(state.iterations() * kWriteBytes);
  stub.reset();
}

void BM_GRpcStubWrite_Baseline(benchmark::State& state) {
  Target& target = GetTarget();
  if (!target.ok()) {
    state.SkipWithError("no loopback storage service on /dev/shm");
    return;
  }
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(GRpcReceiveLimitBytes(1 << 20));
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(target.port()),
      grpc::InsecureChannelCredentials(), args);
  std::unique_ptr<ddw::GRpcService::Stub> stub =
      ddw::GRpcService::NewStub(channel);
  grpc::CompletionQueue cq;

  // One call in flight per slot.
  struct Call {
    ddw::WriteArg arg;
    ddw::WriteResult result;
    grpc::Status status;
    std::unique_ptr<grpc::ClientContext> context;
    std::unique_ptr<grpc::ClientAsyncResponseReader<ddw::WriteResult>> reader;
  };
  Call calls[kInFlight];
  const std::string data(kWriteBytes, 'w');
  int64_t n = 0;
  auto start = [&](Call* call) {
    call->arg.set_file_handle(target.handle());
    call->arg.set_offset(OffsetOf(n++));
    call->arg.set_data(data);
    call->result.Clear();
    call->context = std::make_unique<grpc::ClientContext>();
    call->context->set_deadline(std::chrono::system_clock::now() +
                                std::chrono::seconds(60));
    call->reader = stub->AsyncWrite(call->context.get(), call->arg, &cq);
    call->reader->Finish(&call->result, &call->status, call);
  };
  int in_flight = 0;
  int next_free = 0;
  bool failed = false;
  for (auto _ : state) {
    Call* call;
    if (next_free < kInFlight) {
      call = &calls[next_free++];
    } else {
      void* tag;
      bool ok;
      CHECK(cq.Next(&tag, &ok));
      call = static_cast<Call*>(tag);
      --in_flight;
      if (!ok || !call->status.ok() || call->result.has_error()) failed = true;
    }
    start(call);
    ++in_flight;
  }
  while (in_flight > 0) {
    void* tag;
    bool ok;
    CHECK(cq.Next(&tag, &ok));
    Call* call = static_cast<Call*>(tag);
    if (!ok || !call->status.ok() || call->result.has_error()) failed = true;
    --in_flight;
  }
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
  if (failed) state.SkipWithError("a write failed");
  state.SetBytesProcessed(state.iterations() * kWriteBytes);
}

BENCHMARK(BM_GRpcStubWrite)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GRpcStubWrite_Baseline)->UseRealTime()->MinTime(1.0);

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
