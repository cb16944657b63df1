/*
 * Implements the retry rules declared in the header: it decides whether a send went unanswered,
 * computes send schedules and caller waits, gates re-sends through ResendRule, and maps each
 * answer to the next step, the caller's failure and a trace line. ScheduleOf holds the shared
 * arithmetic behind StorageCallWaitMsecs and ResendPolicy::ScheduleMsecs, so both clamp their
 * inputs the same way. ResendRule reads the monotonic clock on each query and keeps no state of
 * its own; the other functions depend only on their arguments. Each switch over StorageCall
 * handles every enumerator and ends in LOG(FATAL) for a value outside the enum.
 */
#include "plugins/sbt/storage_retry.h"

#include <algorithm>

#include "glog/logging.h"
#include "open_util/base/monotonic_time.h"
#include "open_util/base/string_util.h"

namespace talvenor {
namespace plugins {
namespace sbt {

bool LeftUnanswered(const Error& error,
                    const bridge::ErrorProto* service_error) {
  // Success counts as answered even when service_error carries kTimeout, because this test runs
  // before service_error is looked at.
  if (error.Ok()) return false;
  // No result, or an error field without a type, means nothing from the service settled the call,
  // whatever type the transport reported.
  if (service_error == nullptr || !service_error->has_type()) return true;
  // The service's own forwarding of the call timed out or broke off: it may
  // still reach the file.
  return service_error->type() == bridge::ErrorProto::kTimeout ||
         service_error->type() == bridge::ErrorProto::kTransportError;
}

namespace {

// (1 + r) sends of `send_msecs` each and r pauses, r = `retries`; at most
// kMaxStorageCallWaitMsecs.
int64_t ScheduleOf(int32_t send_msecs, int32_t retries, int32_t pause_msecs) {
  // Uses the same defaulting as ResendPolicy::SendMsecs: a negative value takes the default, and 0
  // stays 0.
  const int64_t send =
      send_msecs < 0 ? kDefaultStorageCallDeadlineMsecs : send_msecs;
  // Bounded so that the sum cannot overflow; no flag allows more re-sends.
  const int64_t resends = std::min<int32_t>(std::max<int32_t>(retries, 0),
                                            1 << 20);
  // Example: send 3000, retries 2, pause 100 gives 3*3000 + 2*100 = 9200. With every input at
  // INT32_MAX, the clamp to 2^20 re-sends keeps the sum near 2^52, which int64 holds before the
  // cap of 2^40 is applied.
  const int64_t schedule =
      (resends + 1) * send + resends * std::max(pause_msecs, 0);
  // A waiter adds this to a clock in nanoseconds.
  return std::min<int64_t>(schedule, kMaxStorageCallWaitMsecs);
}

}  // namespace

int64_t StorageCallWaitMsecs(int32_t call_deadline_msecs, int32_t retries,
                             int32_t resend_delay_msecs) {
  // The margin is added after ScheduleOf's cap, so the sum is capped again. Example: 9200 + 10000
  // = 19200 ms.
  return std::min<int64_t>(
      ScheduleOf(call_deadline_msecs, retries, resend_delay_msecs) +
          kStorageCallWaitMarginMsecs,
      kMaxStorageCallWaitMsecs);
}

int64_t ResendPolicy::SendMsecs() const {
  return send_msecs < 0 ? kDefaultStorageCallDeadlineMsecs : send_msecs;
}

int64_t ResendPolicy::ScheduleMsecs() const {
  return ScheduleOf(send_msecs, refused_resends, pause_msecs);
}

int64_t ResendPolicy::WaitMsecs() const {
  // A positive cap replaces the computed wait entirely, even when the cap is shorter than the
  // schedule.
  if (wait_cap_msecs > 0) return wait_cap_msecs;
  return StorageCallWaitMsecs(send_msecs, refused_resends, pause_msecs);
}

int64_t ResendPolicy::SettleMsecs() const {
  // Takes the longer of one send and one pause, not their sum, and adds the margin. Example: send
  // 2000 and pause 100 give 2000 + 10000 = 12000 ms.
  return std::max<int64_t>(SendMsecs(), std::max(pause_msecs, 0)) +
         kStorageCallWaitMarginMsecs;
}

bool ResendPolicy::LeavesRoom(int64_t now_usecs, int64_t deadline_usecs) const {
  // Zero or a negative deadline means there is none, so there is always room.
  if (deadline_usecs <= 0) return true;
  // Converts milliseconds to microseconds. Example: pause 100 and send 2000 give 2,100,000 µs.
  const int64_t needed_usecs =
      (std::max<int64_t>(pause_msecs, 0) + SendMsecs()) * 1000;
  // The comparison is strict, so a deadline exactly at now + needed refuses the re-send.
  return now_usecs + needed_usecs < deadline_usecs;
}

bool ResendRule::GivenUp() const {
  // Any single flag that is set gives the call up; an empty list never does.
  for (const ResendGiveUp& flag : given_up) {
    if (flag->load()) return true;
  }
  return false;
}

bool ResendRule::AllowResend() const {
  // GivenUp is tested first, so the clock is read only for a call that is still wanted.
  return !GivenUp() &&
         policy.LeavesRoom(MonotonicTime::NowUsecs(), send_deadline_usecs);
}

bool ResendRule::AllowSendNow() const {
  // Unlike AllowResend, this needs no room for a pause or a send; the moment must only be before
  // the deadline.
  return !GivenUp() && (send_deadline_usecs <= 0 ||
                        MonotonicTime::NowUsecs() < send_deadline_usecs);
}

int32_t ResendRule::PauseMsecs() const {
  return std::max(policy.pause_msecs, 0);
}

const char* StorageCallName(StorageCall call) {
  switch (call) {
    case StorageCall::kCreateFile:
      return "CreateFile";
    case StorageCall::kCreateDirectory:
      return "CreateDirectory";
    case StorageCall::kLookupFileHandle:
      return "LookupFileHandle";
    case StorageCall::kGetFileSize:
      return "GetFileSize";
    case StorageCall::kRead:
      return "Read";
    case StorageCall::kRename:
      return "Rename";
    case StorageCall::kRemoveFile:
      return "RemoveFile";
    case StorageCall::kCloneDirectory:
      return "CloneDirectory";
    case StorageCall::kReadDir:
      return "ReadDir";
    case StorageCall::kWrite:
      return "Write";
  }
  // Reached only for a value outside the enum, such as an integer cast to StorageCall.
  LOG(FATAL) << "Unknown storage call " << static_cast<int>(call);
  return "";
}

StorageCallStep NextStorageCallStep(StorageCall call, const Error& received,
                                    int32_t retries_left) {
  switch (received.type()) {
    case ErrorProto::kNoError:
      return StorageCallStep::kSucceed;
    case ErrorProto::kRetry:
      // A retries_left of 0 or below fails. The count is kept by the caller; this function only
      // reads it.
      return retries_left > 0 ? StorageCallStep::kResend
                              : StorageCallStep::kFail;
    case ErrorProto::kExists:
      // CreateFile with kExists fails here, and StorageCallFailure then keeps the kExists type for
      // it.
      return call == StorageCall::kCreateDirectory ? StorageCallStep::kSucceed
                                                   : StorageCallStep::kFail;
    default:
      // Every other type fails without a re-send, kTimeout and kTransportError included.
      return StorageCallStep::kFail;
  }
}

Error StorageCallFailure(StorageCall call, const Error& received,
                         const std::string& arg_text) {
  // All three texts are built before the switch, whichever one the case then uses.
  const std::string name = StorageCallName(call);
  const std::string text = received.ToString();
  const std::string with_arg =
      "Error in " + name + ", arg: " + arg_text + ", error: " + text;
  const std::string plain = "Error in " + name + ": " + text;
  switch (call) {
    case StorageCall::kCreateFile:
      // Callers tell an existing piece from a failed create.
      return Error(received.type() == ErrorProto::kExists
                       ? ErrorProto::kExists
                       : ErrorProto::kIOError,
                   with_arg);
    case StorageCall::kCreateDirectory:
    case StorageCall::kRename:
    case StorageCall::kCloneDirectory:
      return Error(ErrorProto::kIOError, with_arg);
    case StorageCall::kLookupFileHandle:
    case StorageCall::kRemoveFile:
    case StorageCall::kGetFileSize:
      // Callers act on kNotFound, so the type is kept: a transient or other
      // failure must never read as a missing file.
      return Error(received.type(), plain);
    case StorageCall::kRead:
      return Error(ErrorProto::kIOError, plain);
    case StorageCall::kReadDir:
      // ReadDir uses its own prefix instead of the "Error in <name>:" form.
      return Error(ErrorProto::kIOError, "Error in ReadDir rpc: " + text);
    case StorageCall::kWrite:
      // Its callers tell the failures of a block's writes apart themselves.
      return received;
  }
  LOG(FATAL) << "Unknown storage call " << static_cast<int>(call);
  return Error();
}

std::string StorageCallRetryLine(StorageCall call, const Error& received,
                                 int32_t retries_left, const void* accessor) {
  const std::string text = received.ToString();
  switch (call) {
    case StorageCall::kCreateFile:
    case StorageCall::kCreateDirectory:
    case StorageCall::kRename:
    case StorageCall::kCloneDirectory:
    case StorageCall::kWrite:
      // Only this group writes "Retries left"; the two cases below write "Retry :" instead.
      return StringPrintf("Retry %s, error: %s. Retries left: %d",
                          StorageCallName(call), text.c_str(), retries_left);
    case StorageCall::kLookupFileHandle:
      // The lowercase name comes from this literal, not from StorageCallName.
      return StringPrintf("Retry lookupFileHandle, error: %s. Retry :%d",
                          text.c_str(), retries_left);
    case StorageCall::kGetFileSize:
    case StorageCall::kRead:
    case StorageCall::kRemoveFile:
      return StringPrintf("Retry %s, error: %s. Retry :%d",
                          StorageCallName(call), text.c_str(), retries_left);
    case StorageCall::kReadDir:
      // ReadDir's line shows the accessor's address and leaves out retries_left.
      return StringPrintf("this: %p, Error: %s Retry ReadDir", accessor,
                          text.c_str());
  }
  LOG(FATAL) << "Unknown storage call " << static_cast<int>(call);
  return std::string();
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
