#include "util/net/grpclib/grpc_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "glog/logging.h"
#include "grpc/grpc.h"
#include "grpcpp/create_channel.h"
#include "open_util/base/fork_safe_log.h"
#include "open_util/base/string_util.h"
#include "open_util/thread/thread_pool.h"
#include "util/net/grpclib/grpc_process.h"

DEFINE_int32(grpc_client_polling_duration_secs, 2,
             "Polling duration in GRpcClient.");

// Each poll waits this long: 0 or less would spin the poller without
// rest, an hour keeps shut-down bounded.
static bool ValidatePollingSecs(const char* /*flagname*/, int32_t value) {
  return value >= 1 && value <= 3600;
}
DEFINE_validator(grpc_client_polling_duration_secs, &ValidatePollingSecs);

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {
namespace {

// gRPC runs HTTP/2 parsing and TLS handshakes inside AsyncNext on the
// poller, so it gets a generous stack (and the larger default of sanitizer
// builds when that is more).
constexpr int kPollerStackBytes = 1 << 20;

// How long each wait of DrainQueue lasts (not the polling flag).
constexpr int kDrainWaitSecs = 2;
// How long DrainQueue waits in all before it keeps the queue for later
// (KeepUndrainedQueue). A cancelled call completes at once unless the gRPC
// work it waits for sits with an executor's missing thread.
constexpr int kDrainGiveUpSecs = 10;

bool SetsMaxReceiveMessageSize(const grpc::ChannelArguments& args) {
  const grpc_channel_args c_args = args.c_channel_args();
  for (size_t i = 0; i < c_args.num_args; ++i) {
    if (strcmp(c_args.args[i].key, GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH) == 0) {
      return true;
    }
  }
  return false;
}

// Owns a finished call's context, with the flag its completion came with,
// until ProcessResponse takes it over. When the closure carrying it is
// dropped unrun (muted at shut-down, or discarded by a dying event driver),
// the context is deleted here.
class PendingResponse {
 public:
  PendingResponse(ClientRpcBaseContext* ctx, bool ok) : ctx_(ctx), ok_(ok) {}

  void Process() { ctx_.release()->ProcessResponse(ok_); }

 private:
  std::unique_ptr<ClientRpcBaseContext> ctx_;
  const bool ok_;
};

std::chrono::system_clock::time_point SecondsFromNow(int secs) {
  return std::chrono::system_clock::now() + std::chrono::seconds(secs);
}

}  // namespace

GRpcClient::GRpcClient(std::shared_ptr<thread::EventDriver> ed)
    : ed_(std::move(ed)), should_stop_(false) {}

GRpcClient::GRpcClient(const std::string& host, int32_t port,
                       std::shared_ptr<thread::EventDriver> ed,
                       const grpc::ChannelArguments& args,
                       std::shared_ptr<grpc::ChannelCredentials> creds)
    : GRpcClient(std::move(ed)) {
  const plugins::Error error = Open(host, port, args, std::move(creds));
  CHECK(error.Ok()) << error.error_msg();
}

plugins::Error GRpcClient::Create(
    const std::string& host, int32_t port,
    std::shared_ptr<thread::EventDriver> ed, const grpc::ChannelArguments& args,
    std::shared_ptr<grpc::ChannelCredentials> creds,
    std::shared_ptr<GRpcClient>* client) {
  // The constructor is private; make_shared cannot reach it.
  std::shared_ptr<GRpcClient> made(new GRpcClient(std::move(ed)));
  const plugins::Error error = made->Open(host, port, args, std::move(creds));
  if (!error.Ok()) return error;
  *client = std::move(made);
  return plugins::Error();
}

plugins::Error GRpcClient::Open(
    const std::string& host, int32_t port, const grpc::ChannelArguments& args,
    std::shared_ptr<grpc::ChannelCredentials> creds) {
  // gRPC's start, the room for its executors' threads and then the poller
  // first: without them nothing else is made, and the destructor has
  // nothing to shut down. The channel counts as open from the start on, so
  // that the next channel's check leaves room for its threads too.
  plugins::Error error = OpenGrpcChannelUse();
  if (!error.Ok()) return error;
  thread::ThreadPool::Params params;
  params.worker_name = "grpc_client_poller";
  params.stack_bytes = std::max(kPollerStackBytes, params.stack_bytes);
  params.thread_starts = ed_->budgets().thread_starts;
  error = thread::ThreadPool::Create(1, params, &owned_cr_);
  if (!error.Ok()) {
    CloseGrpcChannelUse();
    return error;
  }

  grpc::ChannelArguments channel_args = args;
  if (!SetsMaxReceiveMessageSize(channel_args)) {
    channel_args.SetMaxReceiveMessageSize(kDefaultMaxReceiveMessageBytes);
  }
  channel_ =
      grpc::CreateCustomChannel(MakeTarget(host, port), creds, channel_args);
  CHECK(channel_ != nullptr);

  cq_ = std::make_shared<grpc::CompletionQueue>();
  Start();
  return plugins::Error();
}

GRpcClient::~GRpcClient() {
  // A client whose poller was refused opened nothing.
  if (owned_cr_ == nullptr) return;
  Shutdown();
  // Joins the poller, which leaves as soon as it sees the queue shut.
  owned_cr_.reset();
  ed_.reset();
  cq_.reset();
  channel_.reset();
  // Its calls have all completed and been drained.
  CloseGrpcChannelUse();
}

std::string GRpcClient::MakeTarget(const std::string& host, int32_t port) {
  return host + StringPrintf(":%d", port);
}

bool GRpcClient::StartCall(ClientRpcBaseContext* ctx) {
  grpc::ClientContext* client_ctx =
      ctx->client_call_params()->GetClientContext().get();
  CHECK(client_ctx->c_call() == nullptr)
      << "A client context serves only one call; a call sent again needs new "
         "ClientCallParams";
  std::lock_guard<std::mutex> lock(live_calls_mutex_);
  if (!accepting_calls_) {
    FORK_SAFE_LOG(WARNING) << "Call refused: the gRPC client is shutting down";
    delete ctx;
    return false;
  }
  live_calls_.insert(ctx);
  // Under the lock: Shutdown either finds the call started (and cancels
  // it) or refuses it above; it never shuts the queue down in between.
  ctx->SendRequest();
  return true;
}

int GRpcClient::CallsInFlight() {
  std::lock_guard<std::mutex> lock(live_calls_mutex_);
  return static_cast<int>(live_calls_.size());
}

void GRpcClient::Forget(ClientRpcBaseContext* ctx) {
  std::lock_guard<std::mutex> lock(live_calls_mutex_);
  live_calls_.erase(ctx);
}

void GRpcClient::Start() {
  VLOG(10) << __func__ << " called.";
  owned_cr_->Add([this] { Poll(); });
  VLOG(10) << __func__ << " done.";
}

void GRpcClient::Poll() {
  if (should_stop_.load()) {
    VLOG(10) << "Client was shutdown. Not starting client.";
    return;
  }
  for (;;) {
    VLOG(2) << "Waiting for next event from queue";
    void* tag = nullptr;
    bool ok = false;
    // ok goes with the tag: a reply whose message did not decode comes
    // with ok false and the server's status, which may read OK.
    switch (cq_->AsyncNext(
        &tag, &ok, SecondsFromNow(FLAGS_grpc_client_polling_duration_secs))) {
      case grpc::CompletionQueue::GOT_EVENT:
        if (tag != nullptr) HandOver(tag, ok);
        break;
      case grpc::CompletionQueue::TIMEOUT:
        if (should_stop_.load()) return;
        break;
      case grpc::CompletionQueue::SHUTDOWN:
        VLOG(10) << "Got SHUTDOWN from completion queue.";
        return;
      default:
        LOG(FATAL) << "Unexpected next status from AsyncNext()";
    }
  }
}

void GRpcClient::HandOver(void* tag, bool ok) {
  ClientRpcBaseContext* ctx = ClientRpcBaseContext::detag(tag);
  Forget(ctx);
  auto pending = std::make_shared<PendingResponse>(ctx, ok);
  thread::ClosureRunner::Closure process = [pending] { pending->Process(); };
  cb_muter_.Wrap(&process);
  ed_->Add(std::move(process));
}

void GRpcClient::Shutdown() {
  VLOG(10) << __func__ << " called";
  if (should_stop_.load()) {
    VLOG(10) << "Shutdown was already called. Skipping shutdown this time";
    return;
  }
  // No callback begins from here on; wait for those running (unless this
  // runs inside one of them).
  cb_muter_.MuteCallbacks();
  cb_muter_.WaitForCompletion(__FILE__, __LINE__);

  // Calls in flight do not end on their own before their deadline once the
  // queue is shut: cancel them, so that they complete (CANCELLED) now.
  {
    std::lock_guard<std::mutex> lock(live_calls_mutex_);
    accepting_calls_ = false;
    VLOG(10) << "Cancelling " << live_calls_.size() << " calls in flight";
    for (ClientRpcBaseContext* ctx : live_calls_) {
      ctx->client_call_params()->GetClientContext()->TryCancel();
    }
  }
  cq_->Shutdown();
  VLOG(10) << "Client completion queue was shutdown";
  DrainQueue();
  should_stop_.exchange(true);
  VLOG(10) << __func__ << " done";
}

void GRpcClient::DrainQueue() {
  VLOG(10) << __func__ << " called";
  // Until SHUTDOWN, not until a quiet period: a completion still to come
  // would otherwise be left on a queue about to be destroyed. The poller
  // takes completions at the same time; it hands them to the muted
  // closures, which delete them too.
  int waited_secs = 0;
  for (;;) {
    void* tag = nullptr;
    bool ok = false;
    const grpc::CompletionQueue::NextStatus status =
        cq_->AsyncNext(&tag, &ok, SecondsFromNow(kDrainWaitSecs));
    if (status == grpc::CompletionQueue::SHUTDOWN) {
      VLOG(10) << "Got SHUTDOWN from completion queue.";
      break;
    }
    if (status == grpc::CompletionQueue::TIMEOUT) {
      // Calls started through StartCall were cancelled and end soon; with
      // none of them left, what holds the queue was started some other way
      // and ends only at its own deadline.
      const int in_flight = CallsInFlight();
      waited_secs += kDrainWaitSecs;
      if (waited_secs >= kDrainGiveUpSecs) {
        // The rest completes once gRPC runs the work it waits for, which
        // may need this client's channel gone first; the contexts still in
        // flight go with their tags.
        FORK_SAFE_LOG(WARNING)
            << "In shutdown: " << in_flight << " cancelled calls did not "
            << "complete within " << waited_secs
            << " seconds; their queue is kept until they do";
        KeepUndrainedQueue(
            cq_, [](void* tag) { delete ClientRpcBaseContext::detag(tag); });
        return;
      }
      if (in_flight > 0) {
        FORK_SAFE_LOG(WARNING)
            << "In shutdown: waited " << kDrainWaitSecs << " seconds more for "
            << in_flight << " cancelled calls to complete";
      } else {
        FORK_SAFE_LOG(WARNING)
            << "In shutdown: waited " << kDrainWaitSecs
            << " seconds more for work on the completion queue that "
               "was not started through StartCall";
      }
      continue;
    }
    if (status != grpc::CompletionQueue::GOT_EVENT) {
      LOG(FATAL) << "Unexpected next status from AsyncNext()";
    }
    if (tag != nullptr) {
      ClientRpcBaseContext* ctx = ClientRpcBaseContext::detag(tag);
      Forget(ctx);
      delete ctx;
    }
  }
  VLOG(10) << __func__ << " done";
}

}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor
