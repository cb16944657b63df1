// The retry rules of the storage accessor's calls: which answer ends a call,
// which one sends it again after a pause, and what failure the caller
// receives when the call gives up. The accessor (remote_bridge_storage.h)
// applies them to every storage call but Write; the write paths re-send on
// the same error type after the same pause.
//
// Only the error type decides: a call is sent again when its answer has the
// type kRetry and it has re-sends left. Whether an answer is kRetry is the
// transport's mapping (storage error types, gRPC status codes).
//
// How a call is sent again is one value per call, ResendPolicy, which the
// retrying stub (retrying_stub.h) applies to every call it sends. Its pause
// comes from the accessor's StorageOptions (resend_pause_msecs, 5000 ms by
// default); no flag sets it: the host cannot change it, tests shorten it.

#ifndef PLUGINS_SBT_STORAGE_RETRY_H_
#define PLUGINS_SBT_STORAGE_RETRY_H_

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bridge/base/error.pb.h"
#include "plugins/base/error.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// The pause before a call that failed with kRetry is sent again.
constexpr int32_t kDefaultStorageResendDelayMsecs = 5000;

// Whether a send of a storage call that ended with `error` went without an
// answer that settles it, so that the service may have carried it out, or
// may still do so. `service_error` is the `error` field of the result the
// service answered with (null, or a result without the field, when no
// answer came). Classed as:
//  - kNoError: answered (carried out).
//  - The service answered with a storage error: answered (not carried
//    out): kRetry, kBusy and kNotLeader (try again later), kStale,
//    kCASError, kNeedFixing, kNonExistent, kAlreadyExists,
//    kPermissionDenied, kOutOfSpace and every other type; except kTimeout
//    and kTransportError, which report that the service's own handling of
//    the call timed out or broke off: it may still be carried out.
//  - No answer of the service: unanswered, whatever the transport said:
//    over gRPC every failed status (DEADLINE_EXCEEDED, UNAVAILABLE for a
//    lost or refused connection, INTERNAL, and CANCELLED or UNKNOWN for a
//    stream a proxy reset, among them); over ProtoRPC a timeout, a lost
//    connection or a refusal of the call's transport; a wait the caller
//    gave up (kTimeout); a call the send deadline kept from being sent.
// Pure; callable from any thread.
bool LeftUnanswered(const Error& error, const bridge::ErrorProto* service_error);

// LeftUnanswered of a call whose result (null when none came) may carry the
// service's storage error.
template <typename Result>
bool LeftUnanswered(const Error& error,
                    const std::shared_ptr<Result>& result) {
  return LeftUnanswered(error, result != nullptr && result->has_error()
                                   ? &result->error()
                                   : nullptr);
}

// How long a caller waits for one retrying call before it gives up with
// kTimeout. A transport that works answers every send within the call's
// deadline, so the wait only ends this way when the transport has stopped
// delivering (a process forked from one that started gRPC, for instance),
// or over SunRPC without a deadline set, whose sends may take the schema's
// 420 s each: the wait ends first on a service that does not answer.
// A call may be sent 1 + `retries` times (negative counts as 0), each send
// taking up to `call_deadline_msecs` (negative: the transport's default of
// kDefaultStorageCallDeadlineMsecs) and each re-send waiting for the pause
// before it (`resend_delay_msecs`, negative counts as 0);
// kStorageCallWaitMarginMsecs is added for the deliveries. The result is at
// most kMaxStorageCallWaitMsecs (about 35 years).
constexpr int32_t kDefaultStorageCallDeadlineMsecs = 60000;
constexpr int32_t kStorageCallWaitMarginMsecs = 10000;
constexpr int64_t kMaxStorageCallWaitMsecs = int64_t{1} << 40;
int64_t StorageCallWaitMsecs(int32_t call_deadline_msecs, int32_t retries,
                             int32_t resend_delay_msecs);

// How one storage call is sent again: a plain value, one per call, that
// the retrying stub applies to every send of it.
struct ResendPolicy {
  // A refusal for now is sent again as long as the send deadline leaves
  // room (refused_resends).
  static constexpr int32_t kWhileRoom = std::numeric_limits<int32_t>::max();

  // Re-sends of an answer refused for now (type kRetry: busy, not the
  // leader, retry later); negative counts as 0, 0: none.
  int32_t refused_resends = 0;
  // Sends at most after one that went without an answer (LeftUnanswered),
  // the first send included; 0: as long as the send deadline leaves room.
  // Only a call whose every send reaches the service at most once
  // (RemoveFileOnce) tells silence from a refusal; through the other calls
  // the transport itself may carry a request more than once, and a
  // failure of type kRetry counts as refused for now.
  int32_t max_sends_after_silence = 1;
  // The pause before every re-send (negative counts as 0).
  int32_t pause_msecs = kDefaultStorageResendDelayMsecs;
  // The wait of one whole send (negative:
  // kDefaultStorageCallDeadlineMsecs).
  int32_t send_msecs = kDefaultStorageCallDeadlineMsecs;
  // When positive, every blocking wait for a call under this policy lasts
  // at most this long (WaitMsecs); tests shorten it. 0: none.
  int64_t wait_cap_msecs = 0;

  // The times a call under this policy takes, each computed here alone:
  //  - SendMsecs: one whole send (send_msecs, or the default);
  //  - ScheduleMsecs: every send refused_resends allows and every pause
  //    before a re-send, (1 + r) sends and r pauses (at most
  //    kMaxStorageCallWaitMsecs);
  //  - WaitMsecs: how long a caller waits for the call,
  //    StorageCallWaitMsecs of the policy (the schedule and the margin),
  //    or wait_cap_msecs when set;
  //  - SettleMsecs: how long a call its caller gave up takes to end: the
  //    answer of a send still out, or the pause of a re-send already
  //    scheduled (which then hands on the answer before it, unsent), and
  //    the margin.
  int64_t SendMsecs() const;
  int64_t ScheduleMsecs() const;
  int64_t WaitMsecs() const;
  int64_t SettleMsecs() const;

  // The one time rule of re-sends: a re-send decided at `now_usecs` goes
  // only while the send deadline `deadline_usecs` (MonotonicTime
  // microseconds; 0: none) leaves room for the pause and one whole send.
  // A re-send whose wait the deadline would cut ends unanswered: it keeps
  // what its caller holds (a name's claim) for nothing.
  bool LeavesRoom(int64_t now_usecs, int64_t deadline_usecs) const;
};

// Set by a caller that stopped waiting for its call; never null where it
// is held.
using ResendGiveUp = std::shared_ptr<const std::atomic<bool>>;

// What decides each re-send of one call, as one value: the call's policy,
// the flags of the callers that may give it up (any of them set: given
// up) and its send deadline (MonotonicTime microseconds; 0: none). Every
// re-send loop of the library asks it: the retrying stub's for storage
// calls and Writes, the coordinator connector's for its calls. Re-sends of
// a refusal for now are counted by the loop (policy.refused_resends at
// first).
struct ResendRule {
  ResendPolicy policy;
  std::vector<ResendGiveUp> given_up;
  int64_t send_deadline_usecs = 0;

  bool GivenUp() const;
  // Whether a re-send may be scheduled now: not given up, and the send
  // deadline leaves room for it (ResendPolicy::LeavesRoom).
  bool AllowResend() const;
  // Whether a re-send that has come due may leave now: not given up, and
  // before the send deadline.
  bool AllowSendNow() const;
  // The pause before a re-send (at least 0).
  int32_t PauseMsecs() const;
};

// The storage calls that go through the retry rules.
enum class StorageCall {
  kCreateFile,
  kCreateDirectory,
  kLookupFileHandle,
  kGetFileSize,
  kRead,
  kRename,
  kRemoveFile,
  kCloneDirectory,
  kReadDir,
  // Sent by the retrying stub under the same rule; its failure is handed
  // on as the transport gave it, and its re-sends are traced by its caller.
  kWrite,
};

// The call's name as the trace lines write it ("CreateFile", ...).
const char* StorageCallName(StorageCall call);

// What follows an answer.
enum class StorageCallStep {
  kSucceed,  // hand the result to the caller with kNoError
  kResend,   // send the same request again after the pause
  kFail,     // hand StorageCallFailure to the caller, without a result
};

// The step for an answer of type `received` when `retries_left` re-sends
// are still allowed: kResend for kRetry while retries_left > 0; kSucceed for
// kNoError, and for kExists on kCreateDirectory (an existing directory
// counts as created); kFail otherwise.
StorageCallStep NextStorageCallStep(StorageCall call, const Error& received,
                                    int32_t retries_left);

// The failure the caller receives when `call` fails with `received`.
// `arg_text` is the request's one-line text form; the calls whose failure
// text names the request use it (CreateFile, CreateDirectory, Rename,
// CloneDirectory). "text" below is received.ToString().
//   CreateFile        kExists when received is kExists, else kIOError;
//                     "Error in CreateFile, arg: <arg>, error: <text>"
//   CreateDirectory   kIOError, "Error in CreateDirectory, arg: ..." likewise
//   LookupFileHandle  received's type, "Error in LookupFileHandle: <text>"
//   GetFileSize       received's type, "Error in GetFileSize: <text>"
//   Read              kIOError, "Error in Read: <text>"
//   Rename            kIOError, "Error in Rename, arg: ..." likewise
//   RemoveFile        received's type, "Error in RemoveFile: <text>"
//   CloneDirectory    kIOError, "Error in CloneDirectory, arg: ..." likewise
//   ReadDir           kIOError, "Error in ReadDir rpc: <text>"
//   Write             received, unchanged
Error StorageCallFailure(StorageCall call, const Error& received,
                         const std::string& arg_text);

// The trace line written when `call` is sent again after `received`, with
// `retries_left` the re-sends allowed before this one and `accessor` the
// accessor's address (only ReadDir's line shows it).
std::string StorageCallRetryLine(StorageCall call, const Error& received,
                                 int32_t retries_left, const void* accessor);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_STORAGE_RETRY_H_
