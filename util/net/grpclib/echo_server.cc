#include "util/net/grpclib/echo_server.h"

#include <chrono>
#include <thread>

#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server_builder.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {
namespace test {
namespace {

// Payloads up to this size pass in both directions.
constexpr int kMaxMessageBytes = 64 << 20;

// A held call ends by itself after this long, so that a client that never
// cancels cannot keep a test waiting forever.
constexpr auto kMaxHold = std::chrono::seconds(60);

bool WaitUntilAtLeast(const std::atomic<int>& count, int n) {
  const auto give_up = std::chrono::steady_clock::now() + kMaxHold;
  while (count.load() < n) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

grpc::Status EchoServer::Service::Echo(grpc::ServerContext* context,
                                       const EchoRequest* request,
                                       EchoResponse* response) {
  for (const MetadataEntry& entry : request->trailing_metadata()) {
    context->AddTrailingMetadata(entry.key(), entry.value());
  }
  if (request->hold()) {
    held_calls.fetch_add(1);
    const auto give_up = std::chrono::steady_clock::now() + kMaxHold;
    while (!context->IsCancelled() && !stopping.load() &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (context->IsCancelled()) cancelled_held_calls.fetch_add(1);
    return grpc::Status(grpc::StatusCode::ABORTED, "held call released");
  }
  response->set_payload(request->payload());
  return grpc::Status::OK;
}

EchoServer::EchoServer(const std::string& address) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address + ":0", grpc::InsecureServerCredentials(),
                           &port_);
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.SetMaxSendMessageSize(kMaxMessageBytes);
  builder.RegisterService(&service_);
  server_ = builder.BuildAndStart();
}

EchoServer::~EchoServer() {
  if (server_ == nullptr) return;
  service_.stopping.store(true);
  // Calls still open after the deadline are cancelled.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server_->Wait();
}

bool EchoServer::WaitForHeldCalls(int n) const {
  return WaitUntilAtLeast(service_.held_calls, n);
}

bool EchoServer::WaitForCancelledHeldCalls(int n) const {
  return WaitUntilAtLeast(service_.cancelled_held_calls, n);
}

}  // namespace test
}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor
