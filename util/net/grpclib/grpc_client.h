// GRpcClient: one gRPC channel to one remote address, with a completion
// queue shared by every call on it and one poller thread that hands each
// finished call to the owner's EventDriver. The generated clients of the
// remote services build their stubs on get_channel() and issue their calls
// on get_cq().
//
// Every call on the queue must start through StartCall, with a
// ClientRpcBaseContext as its only tag: StartCall records it, so that
// destruction can cancel it, and every tag that comes off the queue is
// taken for such a context. A call started on get_cq() any other way holds
// the destruction until its deadline (or has the queue kept, below), and
// any other tag is deleted as a context. So a client of a remote service is built on the GRpcClient (it
// needs StartCall), never on the channel and queue alone.
//
// Threads:
// - Callers' threads start calls (StartCall runs the context's
//   SendRequest).
// - The poller, the one worker of a thread pool the client owns, only waits
//   on the queue (at most grpc_client_polling_duration_secs per wait) and
//   posts each finished call's ProcessResponse, with the completion's ok
//   flag, to the event driver; it never runs a callback itself.
// - The event driver's workers run ProcessResponse and so every completion
//   callback.
//
// Destruction stops the client: from its start no callback of this client
// begins, and it waits for those already running (so it may also run from
// inside one of them). It cancels every call still in flight, shuts the
// queue down and takes every remaining completion off it until the queue
// reports that it is shut; then it joins the poller. So it returns promptly
// even when a server holds a call. Every context is deleted without calling
// back: at once, or (when the poller had already handed it over) by its
// closure on the event driver, when that runs or is discarded. When the
// queue is not drained within seconds (a cancelled call waits for gRPC work
// that has not run), destruction hands it, with the contexts still to come
// off it, to KeepUndrainedQueue (grpc_process.h) and returns. Calls must
// not be started once destruction has begun.

#ifndef UTIL_NET_GRPCLIB_GRPC_CLIENT_H_
#define UTIL_NET_GRPCLIB_GRPC_CLIENT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "gflags/gflags.h"
#include "grpcpp/channel.h"
#include "grpcpp/completion_queue.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/support/channel_arguments.h"
#include "open_util/thread/callback_muter.h"
#include "open_util/thread/closure_runner.h"
#include "open_util/thread/event_driver.h"
#include "open_util/thread/thread_pool.h"
#include "plugins/base/error.h"
#include "util/net/grpclib/client_rpc_base_context.h"

DECLARE_int32(grpc_client_polling_duration_secs);

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {

class GRpcClient {
 public:
  // Receive limit of the channel unless args set one: room for the largest
  // data block a call carries (4 MiB) and its message around it, beyond
  // gRPC's own default of 4 MiB.
  static constexpr int kDefaultMaxReceiveMessageBytes = 64 << 20;

  // Opens a channel to the target MakeTarget(host, port) with creds and
  // args (args without a receive limit get kDefaultMaxReceiveMessageBytes),
  // creates the completion queue and starts the poller. Every completion is
  // handed to ed. When the system refuses what gRPC's start needs
  // (StartGrpc) or the poller's thread (thread::ThreadPool::Create, asked
  // of ed's thread-start budget, thread::EventDriver::budgets), returns the
  // refusal with *client untouched. Fatal when gRPC gives no channel.
  static plugins::Error Create(const std::string& host, int32_t port,
                               std::shared_ptr<thread::EventDriver> ed,
                               const grpc::ChannelArguments& args,
                               std::shared_ptr<grpc::ChannelCredentials> creds,
                               std::shared_ptr<GRpcClient>* client);

  // As Create, for tests and tools: a refused poller is fatal too.
  GRpcClient(const std::string& host, int32_t port,
             std::shared_ptr<thread::EventDriver> ed,
             const grpc::ChannelArguments& args,
             std::shared_ptr<grpc::ChannelCredentials> creds);

  // See the top of this file. Must not run on the poller.
  ~GRpcClient();

  GRpcClient(const GRpcClient&) = delete;
  GRpcClient& operator=(const GRpcClient&) = delete;

  // host + ":" + port in decimal. The host is used as given: an IPv6
  // literal needs its brackets from the caller ("[fe80::1]").
  static std::string MakeTarget(const std::string& host, int32_t port);

  // For building stubs and contexts only: calls start through StartCall.
  const std::shared_ptr<grpc::Channel>& get_channel() const { return channel_; }
  const std::shared_ptr<grpc::CompletionQueue>& get_cq() const { return cq_; }

  // Takes ownership of ctx, whose call is to run on get_cq(), records it as
  // in flight (so that destruction can cancel it) and runs its SendRequest.
  // ctx's client context must not have served a call before (fatal). Once
  // destruction has begun the call is refused: ctx is deleted without
  // calling back and false is returned.
  bool StartCall(ClientRpcBaseContext* ctx);

  // Calls started through StartCall whose completion the queue has not yet
  // given back.
  int CallsInFlight();

 private:
  // Sets the event driver; opens nothing.
  explicit GRpcClient(std::shared_ptr<thread::EventDriver> ed);

  // Starts the poller, opens the channel and the queue, and posts the
  // polling loop. A client whose poller was refused has none of them.
  plugins::Error Open(const std::string& host, int32_t port,
                      const grpc::ChannelArguments& args,
                      std::shared_ptr<grpc::ChannelCredentials> creds);

  // Posts the polling loop to the poller.
  void Start();
  // Mutes the callbacks, cancels the calls in flight, shuts the queue down
  // and drains it. A second call only logs.
  void Shutdown();
  // Takes completions off the shut queue, deleting their contexts, until the
  // queue reports that it is shut and empty, or keeps it for later (see the
  // top of this file).
  void DrainQueue();
  // The poller's loop.
  void Poll();
  // Forgets the finished call of tag and has the event driver process it
  // with the completion's flag ok.
  void HandOver(void* tag, bool ok);
  // Forgets ctx as in flight (nothing when it was not recorded).
  void Forget(ClientRpcBaseContext* ctx);

  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<grpc::CompletionQueue> cq_;
  std::shared_ptr<thread::EventDriver> ed_;

  // Guards the two members below. Held across SendRequest, so that the
  // queue is never shut down while a call is being started on it.
  std::mutex live_calls_mutex_;
  std::unordered_set<ClientRpcBaseContext*> live_calls_;
  bool accepting_calls_ = true;

  // Wraps every closure handed to ed_; muted at shut-down. A muted closure
  // deletes its context without running it.
  thread::CallbackMuter cb_muter_;

  // A pool of one worker: the poller. Declared after everything the poller
  // uses, so that destroying it (which joins the poller) comes first.
  std::shared_ptr<thread::ThreadPool> owned_cr_;
  // Set once, at the end of Shutdown.
  std::atomic<bool> should_stop_;
};

}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor

#endif  // UTIL_NET_GRPCLIB_GRPC_CLIENT_H_
