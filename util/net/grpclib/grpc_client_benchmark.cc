// Unary calls one at a time through GRpcClient (start on the caller, the
// completion taken by the poller and processed on an event-driver worker,
// the caller woken by the callback), against the same call through gRPC's
// synchronous stub. Both talk to the same in-process server over loopback;
// the argument is the payload size in bytes.

#include <memory>
#include <string>

#include "benchmark/benchmark.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "open_util/thread/event_driver.h"
#include "open_util/thread/trigger.h"
#include "util/net/grpclib/echo_call_context.h"
#include "util/net/grpclib/echo_server.h"
#include "util/net/grpclib/grpc_client.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {
namespace {

using test::EchoCallContext;
using test::EchoRequest;
using test::EchoResponse;
using test::EchoServer;
using test::EchoService;

// One server for every benchmark of the process, never destroyed.
const EchoServer& Server() {
  static const EchoServer* const server = new EchoServer();
  return *server;
}

std::shared_ptr<const EchoRequest> MakeRequest(int64_t payload_bytes) {
  auto request = std::make_shared<EchoRequest>();
  request->set_payload(std::string(payload_bytes, 'p'));
  return request;
}

void BM_GRpcClientUnary(benchmark::State& state) {
  if (!Server().ok()) {
    state.SkipWithError("no server");
    return;
  }
  auto ed = std::make_shared<thread::EventDriver>(1, "benchmark", 1);
  GRpcClient client("127.0.0.1", Server().port(), ed, grpc::ChannelArguments(),
                    grpc::InsecureChannelCredentials());
  std::shared_ptr<EchoService::Stub> stub =
      EchoService::NewStub(client.get_channel());
  const auto request = MakeRequest(state.range(0));
  for (auto _ : state) {
    thread::Trigger done;
    bool ok = false;
    EchoCallContext::Echo(
        &client, stub, request,
        [&](const grpc::Status& status, std::shared_ptr<EchoResponse>) {
          ok = status.ok();
          done.Invoke(1);
        });
    done.Wait(1);
    if (!ok) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_GRpcClientUnary_Baseline(benchmark::State& state) {
  if (!Server().ok()) {
    state.SkipWithError("no server");
    return;
  }
  // The channel as GRpcClient builds it, limit included.
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(GRpcClient::kDefaultMaxReceiveMessageBytes);
  std::unique_ptr<EchoService::Stub> stub =
      EchoService::NewStub(grpc::CreateCustomChannel(
          GRpcClient::MakeTarget("127.0.0.1", Server().port()),
          grpc::InsecureChannelCredentials(), args));
  const auto request = MakeRequest(state.range(0));
  for (auto _ : state) {
    grpc::ClientContext context;
    EchoResponse response;
    if (!stub->Echo(&context, *request, &response).ok()) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_GRpcClientUnary)->Arg(16)->Arg(64 << 10)->UseRealTime();
BENCHMARK(BM_GRpcClientUnary_Baseline)->Arg(16)->Arg(64 << 10)->UseRealTime();

}  // namespace
}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor
