#include "plugins/sbt/retrying_stub.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "glog/logging.h"
#include "open_util/base/monotonic_time.h"
#include "open_util/base/string_util.h"
#include "plugins/sbt/accessor_trace.h"
#include "plugins/sbt/storage_call_rules.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/storage_retry.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// Calls in flight and re-sends hold this; the stub built by the constructor
// holds the transport and the driver themselves. Only plain pointers are
// kept here, used by callbacks and re-sends the muter lets run, that is
// while that stub lives: an answer handled after it is gone must never drop
// the last reference of the driver on the driver's own worker.
struct RetryingStub::Shared {
  StubInterface* transport = nullptr;
  thread::EventDriver* ed = nullptr;
  std::string vip;
  const void* owner = nullptr;
  thread::CallbackMuter muter;
};

namespace {

using Shared = RetryingStub::Shared;

// Where a call stands in its policy: the refusals for now it may still
// send again, and for a call sent once per send the count of its sends
// (null for the others).
struct Progress {
  int32_t refused_left = 0;
  std::shared_ptr<RetryingStub::SendsMade> made;
};

// The failure `call` hands its caller after `received`; only the calls
// whose failure text names the request have it written out (a Write's
// would be its whole range list).
template <typename Arg>
Error FailureOf(StorageCall call, const Error& received, const Arg& arg) {
  const bool names_request = call == StorageCall::kCreateFile ||
                             call == StorageCall::kCreateDirectory ||
                             call == StorageCall::kRename ||
                             call == StorageCall::kCloneDirectory;
  return StorageCallFailure(
      call, received, names_request ? arg.ShortDebugString() : std::string());
}

// Sends `arg` and re-sends it as `rule` and `progress` allow (see the
// header): the one re-send loop of every storage call, Writes included.
template <typename Arg, typename Result, typename... Data>
void SendWithRetries(const std::shared_ptr<Shared>& shared,
                     const CallRules<Arg, Result, Data...>* rules,
                     std::shared_ptr<const Arg> arg,
                     std::shared_ptr<const CallExtras> extras,
                     Progress progress, ResendRule rule,
                     typename CallRules<Arg, Result, Data...>::Done done) {
  // Runs on the event-driver worker with the transport's answer. `data` is
  // the Read's bytes; the other calls have none.
  typename CallRules<Arg, Result, Data...>::Done handler =
      [shared, rules, arg, extras, progress, rule, done](
          Error error, std::shared_ptr<Result> result, Data... data) {
        const Error stop = extras->Stopped();
        if (!stop.Ok()) {
          done(stop, nullptr, Data()...);
          return;
        }
        if (error.Ok() && result != nullptr && rules->check_reply != nullptr) {
          error = rules->check_reply(*result);
        }
        // A call its caller gave up on, or whose re-send the send deadline
        // leaves no room for, is not sent again: a re-send would reach the
        // service after the caller went on as if it never would.
        const bool room = rule.AllowResend();
        Progress next = progress;
        StorageCallStep step;
        if (progress.made != nullptr && LeftUnanswered(error, result)) {
          // Silence: the send may still be carried out.
          progress.made->unanswered = true;
          const int32_t max_sends = rule.policy.max_sends_after_silence;
          const bool again = max_sends == 0 || progress.made->sends < max_sends;
          step =
              again && room ? StorageCallStep::kResend : StorageCallStep::kFail;
        } else {
          step = NextStorageCallStep(rules->call, error,
                                     room ? progress.refused_left : 0);
          --next.refused_left;
        }
        switch (step) {
          case StorageCallStep::kResend: {
            if (extras->hooks != nullptr && extras->hooks->on_resend) {
              extras->hooks->on_resend(error, progress.refused_left);
            } else if (rules->trace_resends) {
              SBT_ACCESSOR_TRACE_INFO(
                  "%s",
                  StorageCallRetryLine(rules->call, error,
                                       progress.refused_left, shared->owner)
                      .c_str());
            }
            // Muted with the stub's other callbacks: a re-send due after the
            // stub is gone must not reach the transport.
            std::function<void()> resend = [shared, rules, arg, extras, next,
                                            rule, error, result, done]() {
              const Error stop = extras->Stopped();
              if (!stop.Ok()) {
                done(stop, nullptr, Data()...);
                return;
              }
              if (!rule.AllowSendNow()) {
                done(FailureOf(rules->call, error, *arg), result, Data()...);
                return;
              }
              SendWithRetries(shared, rules, arg, extras, next, rule, done);
            };
            shared->muter.Wrap(&resend);
            shared->ed->Add(std::move(resend), rule.PauseMsecs());
            return;
          }
          case StorageCallStep::kSucceed:
            if (result != nullptr && rules->trace_result != nullptr) {
              rules->trace_result(*arg, *result);
            }
            done(Error(ErrorProto::kNoError, ""), std::move(result),
                 std::move(data)...);
            return;
          case StorageCallStep::kFail: {
            const Error failure = FailureOf(rules->call, error, *arg);
            if (rules->trace_failure != nullptr) rules->trace_failure(failure);
            // The answer goes with the failure: its `error` tells a refusal
            // of the service from a send that got none.
            done(failure, std::move(result), Data()...);
            return;
          }
        }
      };
  shared->muter.Wrap(&handler);
  if (rules->trace_arg != nullptr) rules->trace_arg(shared->vip, *arg);
  if (progress.made != nullptr) ++progress.made->sends;
  rules->send(shared->transport, std::move(arg), *extras, std::move(handler),
              StubInterface::CallOptions{rule.send_deadline_usecs});
}

}  // namespace

RetryingStub::RetryingStub(StubInterface::Ptr transport,
                           thread::EventDriver::Ptr ed, Options options)
    : shared_(std::make_shared<Shared>()),
      policy_(options.policy),
      send_deadline_usecs_(0),
      mutes_on_destruction_(true),
      ed_(std::move(ed)),
      transport_(std::move(transport)) {
  CHECK(transport_ != nullptr);
  CHECK(ed_ != nullptr);
  shared_->transport = transport_.get();
  shared_->ed = ed_.get();
  shared_->vip = std::move(options.vip);
  shared_->owner = options.owner;
}

RetryingStub::RetryingStub(std::shared_ptr<Shared> shared, ResendPolicy policy,
                           std::vector<GivenUp> given_up,
                           int64_t send_deadline_usecs, bool owner)
    : shared_(std::move(shared)),
      policy_(policy),
      given_up_(std::move(given_up)),
      send_deadline_usecs_(send_deadline_usecs),
      mutes_on_destruction_(owner) {}

RetryingStub::~RetryingStub() {
  if (!mutes_on_destruction_) return;
  shared_->muter.MuteCallbacks();
  shared_->muter.WaitForCompletion(__FILE__, __LINE__);
}

RetryingStub RetryingStub::WithPolicy(ResendPolicy policy, GivenUp given_up,
                                      int64_t send_deadline_usecs) const {
  // The view keeps the flags of the stub it came from: a call that one of
  // its callers gave up on is not sent again for another.
  std::vector<GivenUp> flags = given_up_;
  if (given_up != nullptr) flags.push_back(std::move(given_up));
  return RetryingStub(shared_, policy, std::move(flags), send_deadline_usecs,
                      /*owner=*/false);
}

RetryingStub RetryingStub::WithRetries(int32_t retries, GivenUp given_up,
                                       int64_t send_deadline_usecs) const {
  ResendPolicy policy = policy_;
  policy.refused_resends = retries;
  return WithPolicy(policy, std::move(given_up), send_deadline_usecs);
}

int64_t RetryingStub::RunDelayed(std::function<void()> closure,
                                 int64_t delay_msecs) const {
  shared_->muter.Wrap(&closure);
  const int64_t bounded =
      std::clamp<int64_t>(delay_msecs, 0, std::numeric_limits<int>::max());
  return shared_->ed->Add(std::move(closure), static_cast<int>(bounded));
}

void RetryingStub::CancelDelayed(int64_t event_id) const {
  // A closure due at once was queued without an id.
  if (event_id >= 0) shared_->ed->Cancel(event_id);
}

ResendRule RetryingStub::Rule(const CallOptions& options) const {
  int64_t deadline = options.send_deadline_usecs;
  if (deadline <= 0) {
    deadline = send_deadline_usecs_;
  } else if (send_deadline_usecs_ > 0) {
    deadline = std::min(send_deadline_usecs_, deadline);
  }
  return ResendRule{policy_, given_up_, deadline};
}

void RetryingStub::DoLookupFileHandle(ArgPtr<LookupFileHandleArg> arg,
                                      LookupFileHandleCallback done,
                                      const CallOptions& options) {
  SendWithRetries(shared_, &call_rules::kLookupFileHandle, std::move(arg),
                  NoExtras(), Progress{policy_.refused_resends, nullptr},
                  Rule(options), std::move(done));
}

void RetryingStub::DoSetFileSize(ArgPtr<SetFileSizeArg> arg,
                                 SetFileSizeCallback done,
                                 const CallOptions& options) {
  shared_->muter.Wrap(&done);
  shared_->transport->SetFileSize(
      std::move(arg), std::move(done),
      CallOptions{Rule(options).send_deadline_usecs});
}

void RetryingStub::DoReadDir(ArgPtr<ReadDirArg> arg, ReadDirCallback done,
                             const CallOptions& options) {
  SendWithRetries(shared_, &call_rules::kReadDir, std::move(arg), NoExtras(),
                  Progress{policy_.refused_resends, nullptr}, Rule(options),
                  std::move(done));
}

void RetryingStub::DoCloneDirectory(ArgPtr<CloneDirectoryArg> arg,
                                    CloneDirectoryCallback done,
                                    const CallOptions& options) {
  SendWithRetries(shared_, &call_rules::kCloneDirectory, std::move(arg),
                  NoExtras(), Progress{policy_.refused_resends, nullptr},
                  Rule(options), std::move(done));
}

void RetryingStub::DoRename(ArgPtr<RenameArg> arg, RenameCallback done,
                            const CallOptions& options) {
  SendWithRetries(shared_, &call_rules::kRename, std::move(arg), NoExtras(),
                  Progress{policy_.refused_resends, nullptr}, Rule(options),
                  std::move(done));
}

void RetryingStub::DoGetFileSize(ArgPtr<GetFileSizeArg> arg,
                                 GetFileSizeCallback done,
                                 const CallOptions& options) {
  SendWithRetries(shared_, &call_rules::kGetFileSize, std::move(arg),
                  NoExtras(), Progress{policy_.refused_resends, nullptr},
                  Rule(options), std::move(done));
}

void RetryingStub::DoRemoveFile(ArgPtr<RemoveFileArg> arg,
                                RemoveFileCallback done,
                                const CallOptions& options) {
  SendWithRetries(shared_, &call_rules::kRemoveFile, std::move(arg), NoExtras(),
                  Progress{policy_.refused_resends, nullptr}, Rule(options),
                  std::move(done));
}

void RetryingStub::DoRemoveFileOnce(ArgPtr<RemoveFileArg> arg,
                                    RemoveFileCallback done,
                                    const CallOptions& options) {
  SendWithRetries(
      shared_, &call_rules::kRemoveFileOnce, std::move(arg), NoExtras(),
      Progress{policy_.refused_resends, std::make_shared<SendsMade>()},
      Rule(options), std::move(done));
}

void RetryingStub::RemoveFileOnce(ArgPtr<RemoveFileArg> arg,
                                  std::shared_ptr<SendsMade> made,
                                  RemoveFileCallback done) {
  CHECK(made != nullptr);
  SendWithRetries(shared_, &call_rules::kRemoveFileOnce, std::move(arg),
                  NoExtras(),
                  Progress{policy_.refused_resends, std::move(made)},
                  Rule(CallOptions()), std::move(done));
}

void RetryingStub::DoCreateFile(ArgPtr<CreateFileOrDirArg> arg,
                                CreateFileOrDirCallback done,
                                const CallOptions& options) {
  SendWithRetries(shared_, &call_rules::kCreateFile, std::move(arg), NoExtras(),
                  Progress{policy_.refused_resends, nullptr}, Rule(options),
                  std::move(done));
}

void RetryingStub::DoCreateDirectory(ArgPtr<CreateFileOrDirArg> arg,
                                     CreateFileOrDirCallback done,
                                     const CallOptions& options) {
  SendWithRetries(shared_, &call_rules::kCreateDirectory, std::move(arg),
                  NoExtras(), Progress{policy_.refused_resends, nullptr},
                  Rule(options), std::move(done));
}

void RetryingStub::DoRead(ArgPtr<ReadArg> arg, ReadCallback done,
                          const CallOptions& options) {
  SendWithRetries(shared_, &call_rules::kRead, std::move(arg), NoExtras(),
                  Progress{policy_.refused_resends, nullptr}, Rule(options),
                  std::move(done));
}

void RetryingStub::DoWrite(ArgPtr<WriteArg> arg,
                           ZeroCopyBuffer::PtrConst payload, WriteCallback done,
                           const CallOptions& options) {
  auto extras = std::make_shared<CallExtras>();
  extras->payload = std::move(payload);
  SendWithRetries(shared_, &call_rules::kWrite, std::move(arg),
                  std::move(extras), Progress{policy_.refused_resends, nullptr},
                  Rule(options), std::move(done));
}

std::string RetryingStub::server() const {
  return shared_->transport->server();
}

void RetryingStub::Write(ArgPtr<WriteArg> arg, ZeroCopyBuffer::PtrConst payload,
                         WriteHooks hooks, WriteCallback done) {
  auto extras = std::make_shared<CallExtras>();
  extras->payload = std::move(payload);
  extras->hooks = std::make_shared<const WriteHooks>(std::move(hooks));
  SendWithRetries(shared_, &call_rules::kWrite, std::move(arg),
                  std::move(extras), Progress{policy_.refused_resends, nullptr},
                  Rule(CallOptions()), std::move(done));
}

Error StorageCallTimedOut(int64_t wait_msecs, int32_t retries,
                          const std::string& server) {
  const int32_t resends = std::max(retries, 0);
  const std::string sent = resends == 0 ? std::string("once")
                           : resends == ResendPolicy::kWhileRoom
                               ? std::string("while its deadline leaves room")
                               : StringPrintf("%d times", resends + 1);
  std::string message = StringPrintf(
      "No answer from the storage service within %ld ms (the "
      "call may be sent %s)",
      static_cast<long>(wait_msecs), sent.c_str());
  if (!server.empty()) message += " (server " + server + ")";
  Error timeout(ErrorProto::kTimeout, std::move(message));
  SBT_ACCESSOR_TRACE_ERROR("%s", timeout.error_msg().c_str());
  return timeout;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
