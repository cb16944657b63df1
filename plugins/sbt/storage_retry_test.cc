/*
 * Tests the retry rules one group at a time. It checks which answers each call re-sends, fails or
 * accepts; the failure type and text each call hands its caller; the strict time boundary of
 * LeavesRoom; and that a caller's wait outlasts the whole re-send schedule without overflowing. It
 * also checks that LeftUnanswered tells the service's answers from their absence, for every type
 * the service's error enum defines and for both the pointer form and the result form.
 */
#include "plugins/sbt/storage_retry.h"

#include <cstdint>
#include <memory>
#include <string>

#include "google/protobuf/descriptor.h"
#include "gtest/gtest.h"
#include "plugins/sbt/stub_interface.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// Lists every StorageCall except kWrite. The loop of the first test runs over this list.
constexpr StorageCall kAllCalls[] = {
    StorageCall::kCreateFile,     StorageCall::kCreateDirectory,
    StorageCall::kLookupFileHandle, StorageCall::kGetFileSize,
    StorageCall::kRead,           StorageCall::kRename,
    StorageCall::kRemoveFile,     StorageCall::kCloneDirectory,
    StorageCall::kReadDir,
};

TEST(StorageRetryTest, OnlyRetryWithRetriesLeftIsResent) {
  for (const StorageCall call : kAllCalls) {
    // Each expectation that fails names the call it ran for.
    SCOPED_TRACE(StorageCallName(call));
    const Error retry(ErrorProto::kRetry, "busy");
    EXPECT_EQ(NextStorageCallStep(call, retry, 2), StorageCallStep::kResend);
    EXPECT_EQ(NextStorageCallStep(call, retry, 1), StorageCallStep::kResend);
    // Zero re-sends left turns kRetry into a failure. The negative count on the next line fails
    // the same way, because only a count above 0 leads to a re-send.
    EXPECT_EQ(NextStorageCallStep(call, retry, 0), StorageCallStep::kFail);
    EXPECT_EQ(NextStorageCallStep(call, retry, -3), StorageCallStep::kFail);
    EXPECT_EQ(NextStorageCallStep(call, Error(), 0), StorageCallStep::kSucceed);
    EXPECT_EQ(NextStorageCallStep(call, Error(ErrorProto::kNoError, ""), 5),
              StorageCallStep::kSucceed);
    // These types fail even with ten re-sends left, the transport-like kTimeout and
    // kTransportError included, since only kRetry is re-sent.
    for (const ErrorProto::Type type :
         {ErrorProto::kTransportError, ErrorProto::kTimeout,
          ErrorProto::kInvalid, ErrorProto::kNotFound,
          ErrorProto::kAccessDenied, ErrorProto::kIOError,
          ErrorProto::kUnknownError}) {
      EXPECT_EQ(NextStorageCallStep(call, Error(type, "x"), 10),
                StorageCallStep::kFail)
          << Error::ToString(type);
    }
    // kExists counts as success only for CreateDirectory; every other call, CreateFile included,
    // fails on it.
    EXPECT_EQ(NextStorageCallStep(call, Error(ErrorProto::kExists, "x"), 10),
              call == StorageCall::kCreateDirectory ? StorageCallStep::kSucceed
                                                    : StorageCallStep::kFail);
  }
}

TEST(StorageRetryTest, FailurePerCall) {
  // Only CreateFile, CreateDirectory, Rename and CloneDirectory put this text into their failure
  // message.
  const std::string arg = "parent_dir_name: \"/view\"";
  // Each row pairs a received type with the type and exact text the caller gets. The rows show a
  // kept type for LookupFileHandle, GetFileSize and RemoveFile, and kIOError for the rest, except
  // CreateFile's kExists.
  const struct {
    StorageCall call;
    ErrorProto::Type received;
    ErrorProto::Type expected;
    std::string text;
  } cases[] = {
      {StorageCall::kCreateFile, ErrorProto::kExists, ErrorProto::kExists,
       "Error in CreateFile, arg: " + arg + ", error: [kExists]: m"},
      {StorageCall::kCreateFile, ErrorProto::kAccessDenied,
       ErrorProto::kIOError,
       "Error in CreateFile, arg: " + arg + ", error: [kAccessDenied]: m"},
      {StorageCall::kCreateFile, ErrorProto::kRetry, ErrorProto::kIOError,
       "Error in CreateFile, arg: " + arg + ", error: [kRetry]: m"},
      {StorageCall::kCreateDirectory, ErrorProto::kRetry, ErrorProto::kIOError,
       "Error in CreateDirectory, arg: " + arg + ", error: [kRetry]: m"},
      {StorageCall::kLookupFileHandle, ErrorProto::kRetry, ErrorProto::kRetry,
       "Error in LookupFileHandle: [kRetry]: m"},
      {StorageCall::kLookupFileHandle, ErrorProto::kNotFound,
       ErrorProto::kNotFound, "Error in LookupFileHandle: [kNotFound]: m"},
      {StorageCall::kGetFileSize, ErrorProto::kAccessDenied,
       ErrorProto::kAccessDenied, "Error in GetFileSize: [kAccessDenied]: m"},
      {StorageCall::kGetFileSize, ErrorProto::kNotFound, ErrorProto::kNotFound,
       "Error in GetFileSize: [kNotFound]: m"},
      {StorageCall::kRead, ErrorProto::kRetry, ErrorProto::kIOError,
       "Error in Read: [kRetry]: m"},
      {StorageCall::kRename, ErrorProto::kNotFound, ErrorProto::kIOError,
       "Error in Rename, arg: " + arg + ", error: [kNotFound]: m"},
      {StorageCall::kRemoveFile, ErrorProto::kNotFound, ErrorProto::kNotFound,
       "Error in RemoveFile: [kNotFound]: m"},
      {StorageCall::kRemoveFile, ErrorProto::kAccessDenied,
       ErrorProto::kAccessDenied, "Error in RemoveFile: [kAccessDenied]: m"},
      {StorageCall::kCloneDirectory, ErrorProto::kInvalid, ErrorProto::kIOError,
       "Error in CloneDirectory, arg: " + arg + ", error: [kInvalid]: m"},
      {StorageCall::kReadDir, ErrorProto::kUnknownError, ErrorProto::kIOError,
       "Error in ReadDir rpc: [kUnknownError]: m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The received error's text form is "[kType]: m", as the expected strings in the table show.
    const Error failure =
        StorageCallFailure(c.call, Error(c.received, "m"), arg);
    EXPECT_EQ(failure.type(), c.expected);
    EXPECT_EQ(failure.error_msg(), c.text);
  }
}

// The one time rule of re-sends: the deadline must leave room for the
// pause and one whole send (the transport's default when not given); no
// deadline leaves room for any. The pause defaults to five seconds.
TEST(StorageRetryTest, ResendNeedsRoomForThePauseAndAWholeSend) {
  EXPECT_EQ(ResendPolicy().pause_msecs, 5000);
  ResendPolicy policy;
  policy.pause_msecs = 100;
  policy.send_msecs = 2000;
  constexpr int64_t kNow = 1000000000;
  EXPECT_TRUE(policy.LeavesRoom(kNow, 0));
  // The pause plus the send is 2,100,000 µs. A deadline one µs past that leaves room; the next
  // line, exactly at it, does not.
  EXPECT_TRUE(policy.LeavesRoom(kNow, kNow + 2100 * 1000 + 1));
  EXPECT_FALSE(policy.LeavesRoom(kNow, kNow + 2100 * 1000));
  // A deadline already past never leaves room.
  EXPECT_FALSE(policy.LeavesRoom(kNow, kNow - 1));
  policy.pause_msecs = -5;  // counts as 0
  // With the pause counted as 0, only the 2000 ms send, 2,000,000 µs, must fit.
  EXPECT_TRUE(policy.LeavesRoom(kNow, kNow + 2000 * 1000 + 1));
  policy.send_msecs = -1;  // the transport's default
  // A send of -1 takes the 60000 ms default, so 60,000,000 µs is needed and the exact deadline is
  // refused.
  EXPECT_FALSE(policy.LeavesRoom(
      kNow, kNow + int64_t{kDefaultStorageCallDeadlineMsecs} * 1000));
  EXPECT_TRUE(policy.LeavesRoom(
      kNow, kNow + int64_t{kDefaultStorageCallDeadlineMsecs} * 1000 + 1));
}

// A caller waits for its call longer than every send and pause its
// re-sends may take, so that it never gives up before the last re-send
// could be answered; each re-send the settings allow makes the wait
// longer. Settings out of range count as their bounds (no re-send, no
// pause, the transport's deadline), and the largest do not overflow.
TEST(StorageRetryTest, CallWaitOutlastsEveryResend) {
  // Holds the previous loop's wait, so each larger retry count is checked to give a strictly
  // longer wait.
  int64_t shorter = 0;
  for (const int32_t retries : {0, 1, 2, 10}) {
    SCOPED_TRACE(retries);
    ResendPolicy policy;
    policy.send_msecs = 3000;
    policy.refused_resends = retries;
    policy.pause_msecs = 100;
    // The wait exceeds the schedule by the 10000 ms margin. Example: retries 2 give a schedule of
    // 3*3000 + 2*100 = 9200 and a wait of 19200.
    EXPECT_GT(policy.WaitMsecs(), policy.ScheduleMsecs());
    // The schedule is at least one whole send per allowed send, before the pauses are added.
    EXPECT_GE(policy.ScheduleMsecs(), int64_t{3000} * (1 + retries));
    EXPECT_GT(policy.WaitMsecs(), shorter);
    // wait_cap_msecs is 0 here, so WaitMsecs takes the computed wait.
    EXPECT_EQ(policy.WaitMsecs(), StorageCallWaitMsecs(3000, retries, 100));
    shorter = policy.WaitMsecs();
  }
  // Negative retries count as none.
  EXPECT_EQ(StorageCallWaitMsecs(500, -3, 100),
            StorageCallWaitMsecs(500, 0, 100));
  // A negative pause counts as no pause.
  EXPECT_EQ(StorageCallWaitMsecs(3000, 2, -5),
            StorageCallWaitMsecs(3000, 2, 0));
  // A negative send takes the transport's default deadline.
  EXPECT_EQ(StorageCallWaitMsecs(-1, 0, 100),
            StorageCallWaitMsecs(kDefaultStorageCallDeadlineMsecs, 0, 100));
  // The largest inputs are capped at 2^40 ms instead of overflowing.
  EXPECT_EQ(StorageCallWaitMsecs(INT32_MAX, INT32_MAX, INT32_MAX),
            kMaxStorageCallWaitMsecs);
  ResendPolicy largest;
  largest.send_msecs = INT32_MAX;
  largest.refused_resends = INT32_MAX;
  largest.pause_msecs = INT32_MAX;
  // The struct form reaches the same cap through StorageCallWaitMsecs.
  EXPECT_EQ(largest.WaitMsecs(), kMaxStorageCallWaitMsecs);
  // The schedule alone never exceeds the cap.
  EXPECT_LE(largest.ScheduleMsecs(), kMaxStorageCallWaitMsecs);
}

// Which ends of a send leave it unanswered: every storage error the service
// answered with is an answer, but for the two that report its own handling
// of the call timed out or broke off; a failure without the service's
// error (any transport failure, a wait given up) is none; success is one.
TEST(StorageRetryTest, LeftUnansweredTellsAnswersFromTheirAbsence) {
  using ServiceType = bridge::ErrorProto::Type;
  const Error failed(ErrorProto::kIOError, "failed");
  // Iterating over the enum's descriptor means any type added to the service's enum is checked
  // here without editing the test.
  const google::protobuf::EnumDescriptor* types =
      bridge::ErrorProto::Type_descriptor();
  for (int i = 0; i < types->value_count(); ++i) {
    const auto type = static_cast<ServiceType>(types->value(i)->number());
    if (type == bridge::ErrorProto::kNoError) continue;
    SCOPED_TRACE(types->value(i)->name());
    bridge::ErrorProto service_error;
    service_error.set_type(type);
    const bool unanswered = type == bridge::ErrorProto::kTimeout ||
                            type == bridge::ErrorProto::kTransportError;
    // Only kTimeout and kTransportError from the service leave the send unanswered.
    EXPECT_EQ(LeftUnanswered(failed, &service_error), unanswered);
    // Whatever type the accessor made of it.
    EXPECT_EQ(
        LeftUnanswered(Error(ErrorProto::kRetry, "for now"), &service_error),
        unanswered);
  }

  const struct {
    const char* what;
    Error error;
  } transport_failures[] = {
      {"deadline exceeded", Error(ErrorProto::kTimeout, "DEADLINE_EXCEEDED")},
      {"connection lost or refused",
       Error(ErrorProto::kRetry, "UNAVAILABLE: Connection refused")},
      {"stream reset", Error(ErrorProto::kTransportError, "CANCELLED")},
      {"ProtoRPC timeout",
       Error(ErrorProto::kTimeout,
             "Timeout while communicating with the server.")},
      {"caller's wait given up",
       Error(ErrorProto::kTimeout, "No answer from the storage service")},
      {"not sent past the send deadline",
       Error(ErrorProto::kTimeout, "No call sent")},
  };
  // An error field whose type is not set is treated the same as no service error.
  const bridge::ErrorProto without_type;
  for (const auto& failure : transport_failures) {
    SCOPED_TRACE(failure.what);
    // A transport failure without the service's error is unanswered, whatever type the transport
    // gave it.
    EXPECT_TRUE(LeftUnanswered(failure.error, nullptr));
    EXPECT_TRUE(LeftUnanswered(failure.error, &without_type));
  }

  // Success is an answer even with no service error attached.
  EXPECT_FALSE(LeftUnanswered(Error(), nullptr));
  bridge::ErrorProto no_error;
  no_error.set_type(bridge::ErrorProto::kNoError);
  // A service error of type kNoError together with success is also an answer.
  EXPECT_FALSE(LeftUnanswered(Error(), &no_error));

  // The form that takes the call's result.
  using Result = StubInterface::RemoveFileResult;
  // A null result counts as no answer.
  EXPECT_TRUE(LeftUnanswered(failed, std::shared_ptr<Result>()));
  // A result without an error field counts as no answer.
  EXPECT_TRUE(LeftUnanswered(failed, std::make_shared<Result>()));
  auto busy = std::make_shared<Result>();
  busy->mutable_error()->set_type(bridge::ErrorProto::kBusy);
  // The service's kBusy is a refusal it answered with.
  EXPECT_FALSE(LeftUnanswered(failed, busy));
  auto timed_out = std::make_shared<Result>();
  timed_out->mutable_error()->set_type(bridge::ErrorProto::kTimeout);
  // The service's kTimeout in the result is unanswered, as in the pointer form.
  EXPECT_TRUE(LeftUnanswered(failed, timed_out));
  // Success settles the call even though the result carries no error field.
  EXPECT_FALSE(LeftUnanswered(Error(), std::make_shared<Result>()));
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
