// RetryingStub: a StubInterface that sends every call through another one
// (the transport) and applies the storage retry rules (storage_retry.h) to
// its answers. The storage accessor and its deduplicating block writers send
// every storage call through one. Every call, Writes included, is sent
// again by one loop under one rule (ResendRule: its view's ResendPolicy,
// the view's give-up flags and its send deadline); no caller, and no layer
// of the transport, re-sends on its own.
//
// For each call but Write:
//  1. Before every send the call's request line is traced.
//  2. An answer of type kRetry is sent again, the same request (shared,
//     never copied), after the policy's pause, while refused_resends are
//     left; every re-send is traced (StorageCallRetryLine).
//  3. The callback then runs exactly once: with kNoError and the result
//     (and for Read the bytes), or with StorageCallFailure, the last
//     answer's result (its `error` field set when the service refused the
//     call, no field set after a transport failure) and null bytes. An
//     answer kExists of CreateDirectory counts
//     as success. A LookupFileHandle reply without a file handle is a
//     failure (kIOError "Malformed LookupFileHandle reply: no file handle").
// Write follows the same rule: sent again on kRetry after the same pause
// while re-sends are left, and then handed on as the transport answered
// it. WriteHooks let the caller stop a write (a block of a file that
// already failed) and trace its re-sends in its own words.
// RemoveFileOnce makes each send through the transport's RemoveFileOnce, so
// that it reaches the service at most once, and tells silence from a
// refusal: a send that went without an answer (LeftUnanswered) is sent
// again only as max_sends_after_silence allows, one refused for now while
// refused_resends are left; no re-send of it is traced.
//
// Re-sends allowed. A stub built by the constructor applies
// Options::policy; WithPolicy gives a view that shares the stub's
// transport, event driver and muting and applies another policy, and
// WithRetries one that allows another number of refused_resends.
//
// Giving up. A view may carry a flag its caller sets once it stops waiting
// for the call (GivenUp): from then on the call is not sent again; the
// answer of a send already made still reaches the callback, now with the
// failure that answer gives, whatever re-sends were left. A view made from
// a view keeps the flags of the one it came from: any of them set stops
// the re-sends.
//
// Send deadline. A view, or a call (StubInterface::CallOptions), may carry
// a send deadline; the earlier one holds. The transport gets it with every
// send (it sends nothing from then on, at any layer), and no re-send is
// made unless the deadline leaves room for the pause and one whole send
// (ResendPolicy::LeavesRoom): the answer at hand ends the call as when it
// is given up.
//
// Threads and lifetime. Operations may be called from any thread; every
// callback and every re-send runs on the event driver's worker. When the
// stub built by the constructor is destroyed (views do not count), its
// callbacks are muted: an answer or a re-send that comes afterwards does
// nothing and the caller's callback is not called; the destructor waits for
// the ones already running on other threads. It may run inside one of its
// own callbacks. A view must not outlive the stub it came from.

#ifndef PLUGINS_SBT_RETRYING_STUB_H_
#define PLUGINS_SBT_RETRYING_STUB_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "open_util/base/monotonic_time.h"
#include "open_util/base/zero_copy_buffer.h"
#include "open_util/thread/callback_muter.h"
#include "open_util/thread/event_driver.h"
#include "open_util/thread/worker_mark.h"
#include "plugins/base/error.h"
#include "plugins/sbt/storage_call_rules.h"
#include "plugins/sbt/storage_retry.h"
#include "plugins/sbt/stub_interface.h"

namespace talvenor {
namespace plugins {
namespace sbt {

class RetryingStub : public StubInterface {
 public:
  struct Options {
    // How every call is sent again (refused_resends: none by default), and
    // how long a caller waits for one (its wait_cap_msecs included).
    ResendPolicy policy;
    // The service address shown in the lookup request line.
    std::string vip;
    // The owner shown in retry lines ("this: <owner>").
    const void* owner = nullptr;
  };

  // What the caller of one Write adds to the rules (storage_call_rules.h).
  using WriteHooks = sbt::WriteHooks;

  // Sends through `transport`, whose callbacks run on `ed`'s worker, and
  // schedules re-sends on `ed`. Both must stay alive while the stub lives.
  RetryingStub(StubInterface::Ptr transport, thread::EventDriver::Ptr ed,
               Options options);

  // See "Threads and lifetime".
  ~RetryingStub() override;

  // Set by a caller that stopped waiting for its call (see "Giving up").
  using GivenUp = ResendGiveUp;

  // A view applying `policy` to each call, with no re-send once `given_up`
  // (when not null) or a flag of this view is set, and none the send
  // deadline `send_deadline_usecs` (MonotonicTime microseconds; 0: none)
  // leaves no room for (see above).
  RetryingStub WithPolicy(ResendPolicy policy, GivenUp given_up = nullptr,
                          int64_t send_deadline_usecs = 0) const;
  // WithPolicy of this view's policy with `retries` refused_resends.
  RetryingStub WithRetries(int32_t retries, GivenUp given_up = nullptr,
                           int64_t send_deadline_usecs = 0) const;

  // The policy this view applies.
  const ResendPolicy& policy() const { return policy_; }

  // How long a caller waits for one call of this view
  // (ResendPolicy::WaitMsecs of its policy: every send's send_msecs, every
  // pause, the margin; or the policy's wait cap).
  int64_t CallWaitMsecs() const { return policy_.WaitMsecs(); }

  // What the sends of one RemoveFileOnce came to: counted as each send
  // leaves and as each answer comes, on the event driver's worker.
  struct SendsMade {
    int32_t sends = 0;
    // Some send went without an answer that settles it (LeftUnanswered).
    bool unanswered = false;
  };
  // RemoveFileOnce under this view's policy (see above), counting its sends
  // into *made (not null); read it in `done` or later on the worker.
  void RemoveFileOnce(ArgPtr<RemoveFileArg> arg,
                      std::shared_ptr<SendsMade> made, RemoveFileCallback done);
  using StubInterface::RemoveFileOnce;

  // Runs `closure` on the event driver's worker after `delay_msecs` (0: as
  // soon as the worker is free), muted with the stub's callbacks: once the
  // stub built by the constructor is gone it does nothing. For callers that
  // pace their own calls (a pause before a send they decide on themselves,
  // the end of a wait). Returns the event's id for CancelDelayed.
  int64_t RunDelayed(std::function<void()> closure, int64_t delay_msecs) const;
  // Withdraws a closure RunDelayed scheduled, unless it has run or runs now.
  void CancelDelayed(int64_t event_id) const;
  // The transport's server().
  std::string server() const override;

  // Write with the caller's hooks, and the operations of StubInterface.
  void Write(ArgPtr<WriteArg> arg, ZeroCopyBuffer::PtrConst payload,
             WriteHooks hooks, WriteCallback done);
  using StubInterface::Write;

  // What every call and re-send of a stub and its views shares.
  struct Shared;

 private:
  RetryingStub(std::shared_ptr<Shared> shared, ResendPolicy policy,
               std::vector<GivenUp> given_up, int64_t send_deadline_usecs,
               bool owner);

  // The rule of a call made with `options` through this view: its policy,
  // the view's flags and the earlier of the two send deadlines.
  ResendRule Rule(const CallOptions& options) const;

  void DoLookupFileHandle(ArgPtr<LookupFileHandleArg> arg,
                          LookupFileHandleCallback done,
                          const CallOptions& options) override;
  // Sent once, never re-sent: nothing in the library calls it.
  void DoSetFileSize(ArgPtr<SetFileSizeArg> arg, SetFileSizeCallback done,
                     const CallOptions& options) override;
  void DoReadDir(ArgPtr<ReadDirArg> arg, ReadDirCallback done,
                 const CallOptions& options) override;
  void DoCloneDirectory(ArgPtr<CloneDirectoryArg> arg,
                        CloneDirectoryCallback done,
                        const CallOptions& options) override;
  void DoRename(ArgPtr<RenameArg> arg, RenameCallback done,
                const CallOptions& options) override;
  void DoGetFileSize(ArgPtr<GetFileSizeArg> arg, GetFileSizeCallback done,
                     const CallOptions& options) override;
  void DoRemoveFile(ArgPtr<RemoveFileArg> arg, RemoveFileCallback done,
                    const CallOptions& options) override;
  // Through the transport's RemoveFileOnce, under the policy (see above).
  void DoRemoveFileOnce(ArgPtr<RemoveFileArg> arg, RemoveFileCallback done,
                        const CallOptions& options) override;
  void DoCreateFile(ArgPtr<CreateFileOrDirArg> arg,
                    CreateFileOrDirCallback done,
                    const CallOptions& options) override;
  void DoWrite(ArgPtr<WriteArg> arg, ZeroCopyBuffer::PtrConst payload,
               WriteCallback done, const CallOptions& options) override;
  void DoRead(ArgPtr<ReadArg> arg, ReadCallback done,
              const CallOptions& options) override;
  void DoCreateDirectory(ArgPtr<CreateFileOrDirArg> arg,
                         CreateFileOrDirCallback done,
                         const CallOptions& options) override;

  const std::shared_ptr<Shared> shared_;
  const ResendPolicy policy_;
  // The callers' flags (none null); none in the stub built by the
  // constructor.
  const std::vector<GivenUp> given_up_;
  const int64_t send_deadline_usecs_;
  // Built by the public constructor: mutes the callbacks when destroyed.
  const bool mutes_on_destruction_;
  // Held by the stub built by the constructor only (null in views); the
  // transport goes before the driver it delivers onto.
  const thread::EventDriver::Ptr ed_;
  const StubInterface::Ptr transport_;
};

// The failure a blocking wait for one call to `server` (a stub's server())
// ends with when no answer came within `wait_msecs` (the call may be sent
// 1 + `retries` times): kTimeout "No answer from the storage service within
// <n> ms (the call may be sent <k> times) (server <server>)", "... (the
// call may be sent once) ..." without re-sends, "... (the call may be sent
// while its deadline leaves room) ..." with ResendPolicy::kWhileRoom,
// without the server when it is empty. Writes it as an error trace line.
Error StorageCallTimedOut(int64_t wait_msecs, int32_t retries,
                          const std::string& server);

// Starts one call through `send`, which makes it with this completion on
// the view it is handed (`calls`, with the wait's give-up flag added), and
// waits until the completion has run. Returns the call's outcome; *result, when
// given, receives its result (after a failure the last answer's, as the
// callback got it; null when none came in time). Every blocking operation of
// the storage accessor waits this way. A transport that stops delivering
// cannot hold the caller for ever: after calls.CallWaitMsecs the wait ends
// with StorageCallTimedOut; the call is then given up (no re-send of it
// follows), and a completion that still comes later changes nothing (it
// writes into state it shares with the wait, never into the caller's
// frame).
// REQUIRES: not on a worker of the thread runtime (worker_mark.h), least
// of all `calls`' own event-driver worker, which would wait for itself.
template <typename Result>
Error SendAndWait(
    const RetryingStub& calls,
    const std::function<void(RetryingStub& view,
                             StubInterface::Callback<Result>)>& send,
    std::shared_ptr<Result>* result = nullptr) {
  thread::DCheckNotOnWorker("SendAndWait");
  struct Pending {
    std::mutex mu;
    std::condition_variable arrived;
    bool done = false;  // guarded by mu, as are the two below
    Error outcome;
    std::shared_ptr<Result> result;
  };
  auto pending = std::make_shared<Pending>();
  auto given_up = std::make_shared<std::atomic<bool>>(false);
  const int64_t wait_msecs = std::max<int64_t>(0, calls.CallWaitMsecs());
  RetryingStub view = calls.WithPolicy(calls.policy(), given_up);
  send(view, [pending](Error error, std::shared_ptr<Result> answer) {
    {
      std::lock_guard<std::mutex> lock(pending->mu);
      pending->outcome = std::move(error);
      pending->result = std::move(answer);
      pending->done = true;
    }
    // Woken after the lock is let go, so that the waiter does not wake into
    // a held lock; `pending` is the completion's own to keep.
    pending->arrived.notify_all();
  });
  std::unique_lock<std::mutex> lock(pending->mu);
  if (!pending->arrived.wait_for(lock, std::chrono::milliseconds(wait_msecs),
                                 [&pending] { return pending->done; })) {
    given_up->store(true);
    return StorageCallTimedOut(wait_msecs, calls.policy().refused_resends,
                               calls.server());
  }
  if (result != nullptr) *result = std::move(pending->result);
  return pending->outcome;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_RETRYING_STUB_H_
