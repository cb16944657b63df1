/*
 * Serves every method path as a generic callback service: for each incoming call the service
 * creates a Reactor, which reads one request, passes a Call to Record and finishes with the Answer
 * that Record returns. Record, SetAnswer, calls and WaitForCalls share calls_ and answers_ under
 * one mutex, and the condition variable wakes waiters each time a call is recorded. Each reactor
 * owns itself from CreateReactor until gRPC calls OnDone.
 */
#include "util/net/grpclib/recording_server.h"

#include <chrono>
#include <utility>

#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server_builder.h"
#include "grpcpp/support/byte_buffer.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {
namespace test {
namespace {

constexpr int kMaxMessageBytes = 64 << 20;

// Joins the buffer's slices into one string; if Dump fails the result is empty, so such a request
// is recorded as empty bytes.
std::string ToString(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!buffer.Dump(&slices).ok()) return bytes;
  for (const grpc::Slice& slice : slices) {
    bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return bytes;
}

// A deadline further away than this counts as none (gRPC reports "no
// deadline" as the clock's far end).
constexpr auto kNoDeadline = std::chrono::hours(24 * 365);

}  // namespace

// One call. It reads the request, records it and answers; a held call is
// answered CANCELLED once it is cancelled. Reactions may run concurrently,
// so finishing is guarded to happen once.
class RecordingServer::Reactor : public grpc::ServerGenericBidiReactor {
 public:
  Reactor(RecordingServer* server, grpc::GenericCallbackServerContext* context)
      : server_(server), context_(context) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The stream ended or failed before any request arrived, so nothing is recorded.
      FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "no request"));
      return;
    }
    Call call;
    call.path = context_->method();
    call.request = ToString(request_);
    // Without a client deadline gRPC's far-off time point leaves more than a year, so the field
    // stays -1; a 5 s client deadline records about 5000.
    const auto left = context_->deadline() - std::chrono::system_clock::now();
    if (left < kNoDeadline) {
      call.deadline_left_msecs =
          std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    }
    const Answer answer = server_->Record(std::move(call));
    // A held call stays open; only OnCancel finishes it, on client cancellation, deadline or
    // server shutdown.
    if (answer.hold) return;
    if (!answer.status.ok()) {
      FinishOnce(answer.status);
      return;
    }
    // Checked under the same lock as FinishOnce, so a concurrent OnCancel cannot finish the call a
    // second time.
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    finished_ = true;
    grpc::Slice slice(answer.response);
    // response_ is a member because the write still reads it after this method returns.
    response_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  void OnCancel() override {
    FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
  }

  // gRPC calls this last, after the finish completes, so the reactor allocated in CreateReactor is
  // freed here.
  void OnDone() override { delete this; }

 private:
  void FinishOnce(const grpc::Status& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    finished_ = true;
    Finish(status);
  }

  RecordingServer* const server_;
  grpc::GenericCallbackServerContext* const context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  std::mutex mutex_;
  bool finished_ = false;
};

grpc::ServerGenericBidiReactor* RecordingServer::Service::CreateReactor(
    grpc::GenericCallbackServerContext* context) {
  return new Reactor(server_, context);
}

RecordingServer::RecordingServer(const std::string& address) {
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose; BuildAndStart writes the chosen port into port_, which stays 0
  // if binding fails.
  builder.AddListeningPort(address + ":0", grpc::InsecureServerCredentials(),
                           &port_);
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.SetMaxSendMessageSize(kMaxMessageBytes);
  builder.RegisterCallbackGenericService(&service_);
  server_ = builder.BuildAndStart();
}

RecordingServer::~RecordingServer() {
  if (server_ == nullptr) return;
  // A deadline of now cancels calls still open, held ones included, instead of waiting for them;
  // Wait then returns once handlers are done.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
}

void RecordingServer::SetAnswer(const std::string& path, Answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[path] = std::move(answer);
}

std::vector<RecordingServer::Call> RecordingServer::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

bool RecordingServer::WaitForCalls(size_t n) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return call_arrived_.wait_for(lock, std::chrono::minutes(1),
                                [&] { return calls_.size() >= n; });
}

RecordingServer::Answer RecordingServer::Record(Call call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
  call_arrived_.notify_all();
  const auto it = answers_.find(calls_.back().path);
  // A path with no SetAnswer entry gets a default Answer: OK, empty response, not held. The answer
  // is copied out so the reactor uses it after the lock is released.
  return it == answers_.end() ? Answer() : it->second;
}

}  // namespace test
}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor
