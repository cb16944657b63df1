#include "plugins/sbt/retrying_stub.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/base/monotonic_time.h"
#include "open_util/thread/event_driver.h"
#include "open_util/thread/trigger.h"
#include "open_util/thread/worker_mark.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/grpc_stub.h"
#include "plugins/sbt/observing_stub_for_test.h"
#include "plugins/sbt/storage_retry.h"
#include "plugins/sbt/trace_file_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using ::talvenor::loopback_storage::CallRecord;
using ::talvenor::loopback_storage::FaultRule;
using ::talvenor::loopback_storage::LoopbackStorageServer;
using ::talvenor::loopback_storage::ServerOptions;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using CreateFileOrDirArg = StubInterface::CreateFileOrDirArg;
using CreateFileOrDirResult = StubInterface::CreateFileOrDirResult;
using LookupFileHandleArg = StubInterface::LookupFileHandleArg;
using LookupFileHandleResult = StubInterface::LookupFileHandleResult;
using GetFileSizeArg = StubInterface::GetFileSizeArg;
using GetFileSizeResult = StubInterface::GetFileSizeResult;
using ReadArg = StubInterface::ReadArg;
using ReadResult = StubInterface::ReadResult;
using RenameArg = StubInterface::RenameArg;
using RenameResult = StubInterface::RenameResult;
using RemoveFileArg = StubInterface::RemoveFileArg;
using RemoveFileResult = StubInterface::RemoveFileResult;
using CloneDirectoryArg = StubInterface::CloneDirectoryArg;
using CloneDirectoryResult = StubInterface::CloneDirectoryResult;
using ReadDirArg = StubInterface::ReadDirArg;
using ReadDirResult = StubInterface::ReadDirResult;
using ReadDirEntry = bridge::ddw_portal::stub::ReadDirResult_Entry;
using WriteArg = StubInterface::WriteArg;
using WriteResult = StubInterface::WriteResult;
template <typename Result>
using DoneCb = StubInterface::Callback<Result>;

constexpr char kView[] = "view1";

std::string MountPath() { return std::string("127.0.0.1:/") + kView; }

// A retrying stub over a gRPC stub to the loopback service, as an accessor
// builds it: one single-worker event driver, the transport observed. The
// members go in reverse order: the retrying stub (muted) first, the driver
// last.
struct StubUnderTest {
  std::shared_ptr<thread::EventDriver> ed =
      std::make_shared<thread::EventDriver>(1, "", 1);
  std::shared_ptr<ObservingStub> observed;
  std::unique_ptr<RetryingStub> stub;
};

// Sends `arg` through `op` (a StubInterface operation) of a view of the
// stub allowing `retries` re-sends.
template <typename Op, typename Arg, typename Done>
void Send(Op op, StubUnderTest* s, Arg arg, Done&& done, int32_t retries) {
  RetryingStub view = s->stub->WithRetries(retries);
  (view.*op)(std::move(arg), std::forward<Done>(done),
             StubInterface::CallOptions());
}

// One page of a listing: on success appends copies of its entries to
// *entries and sets *more, and *cookie when the reply carries one; a failure
// leaves all three as they were.
void SendReadDirRpc(StubUnderTest* s, std::shared_ptr<ReadDirArg> arg,
                    int32_t retries,
                    std::vector<std::shared_ptr<ReadDirEntry>>* entries,
                    int64_t* cookie, bool* more,
                    std::function<void(Error)> done) {
  s->stub->WithRetries(retries).ReadDir(
      std::move(arg), [entries, cookie, more, done = std::move(done)](
                          Error error, std::shared_ptr<ReadDirResult> result) {
        if (error.Ok() && result != nullptr) {
          for (const ReadDirEntry& entry : result->entry_vec()) {
            entries->push_back(std::make_shared<ReadDirEntry>(entry));
          }
          *more = result->has_cookie();
          if (result->has_cookie()) *cookie = result->cookie();
        }
        done(std::move(error));
      });
}

// What a completed call handed to its callback.
template <typename Result>
struct Outcome {
  Error error;
  std::shared_ptr<Result> result;
  // Whether the callback ran on the driver's worker.
  bool on_worker = false;
};

// Makes one call through `send` and waits for its callback.
template <typename Result>
Outcome<Result> CallAndWait(StubUnderTest* calls,
                            const std::function<void(DoneCb<Result>)>& send) {
  Outcome<Result> outcome;
  thread::Trigger done;
  const auto& driver = calls->ed;
  send([&](Error error, std::shared_ptr<Result> result) {
    outcome.error = std::move(error);
    outcome.result = std::move(result);
    outcome.on_worker = driver->IsWorkerThread(thread::ThreadId::Self());
    done.Invoke(1);
  });
  done.Wait(1);
  return outcome;
}

class RetryingStubTest : public testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.views = {kView};
    Error error;
    server_ = LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error.ToString();
  }

  // A retrying stub over an observed gRPC stub to the service, re-sending
  // after `pause_msecs` (a millisecond instead of five seconds).
  std::unique_ptr<StubUnderTest> MakeStub(
      std::shared_ptr<ObservingStub>* observed = nullptr,
      int32_t pause_msecs = 1) {
    auto made = std::make_unique<StubUnderTest>();
    made->observed = std::make_shared<ObservingStub>(std::make_shared<GRpcStub>(
        "127.0.0.1", server_->port(), made->ed, GRpcStubSettings()));
    RetryingStub::Options options;
    options.vip = "127.0.0.1";
    options.owner = made.get();
    options.policy.pause_msecs = pause_msecs;
    made->stub = std::make_unique<RetryingStub>(made->observed, made->ed,
                                                std::move(options));
    if (observed != nullptr) *observed = made->observed;
    return made;
  }

  // Makes `path` (a file) in the view directly on the service's disk.
  void MakeFile(const std::string& path, const std::string& contents) {
    const std::string local =
        server_->LocalPath(std::string(kView) + "/" + path);
    FILE* file = fopen(local.c_str(), "wb");
    ASSERT_NE(file, nullptr) << local;
    fwrite(contents.data(), 1, contents.size(), file);
    fclose(file);
  }

  // Starts a row afresh: `rule` is the service's only fault, and its call
  // record is empty.
  void OnlyFault(const FaultRule& rule) {
    server_->faults()->ClearRules();
    server_->ClearCalls();
    server_->AddFault(rule);
  }

  // The handle bytes of `path` in the view.
  std::string HandleOf(StubUnderTest* calls, const std::string& path) {
    auto arg = std::make_shared<LookupFileHandleArg>();
    arg->set_path_in_view(path);
    arg->set_nfs_mount_path(MountPath());
    const auto outcome =
        CallAndWait<LookupFileHandleResult>(calls, [&](auto done) {
          Send(&StubInterface::LookupFileHandle, calls, arg, done, 0);
        });
    EXPECT_TRUE(outcome.error.Ok()) << outcome.error.ToString();
    return outcome.result != nullptr ? outcome.result->file_handle() : "";
  }

  size_t NumCalls(const std::string& method) const {
    return server_->CallsOf(method).size();
  }

  gflags::FlagSaver flag_saver_;
  std::unique_ptr<LoopbackStorageServer> server_;
};

// One kind of retrying call, made through the peer with a request the
// service accepts, and what it hands on when it fails after a kRetry.
struct CallKind {
  std::string method;
  ErrorProto::Type after_retries;
  // Makes the call and waits for it.
  std::function<Error(StubUnderTest*, int32_t retries)> call;
};

template <typename Result>
Error Wait(StubUnderTest* calls,
           const std::function<void(DoneCb<Result>)>& send,
           bool* result_null = nullptr) {
  const auto outcome = CallAndWait<Result>(calls, send);
  EXPECT_TRUE(outcome.on_worker);
  if (result_null != nullptr) *result_null = outcome.result == nullptr;
  // A failure hands on the last answer's result: nothing but the service's
  // refusal (no field at all after a transport failure).
  if (!outcome.error.Ok() && outcome.result != nullptr) {
    Result answered = *outcome.result;
    answered.clear_error();
    EXPECT_EQ(answered.ByteSizeLong(), 0u) << answered.ShortDebugString();
  }
  return outcome.error;
}

std::vector<CallKind> AllCallKinds() {
  const auto create_arg = [] {
    auto arg = std::make_shared<CreateFileOrDirArg>();
    arg->set_parent_dir_name(std::string("/") + kView);
    arg->set_entity_name("made");
    arg->set_mode(0644);
    arg->set_uid(getuid());
    arg->set_gid(getgid());
    arg->set_create_type(2);
    arg->set_create_verifier(42);
    return arg;
  };
  std::vector<CallKind> kinds;
  kinds.push_back({"CreateFile", ErrorProto::kIOError,
                   [create_arg](StubUnderTest* a, int32_t retries) {
                     return Wait<CreateFileOrDirResult>(a, [&](auto done) {
                       Send(&StubInterface::CreateFile, a, create_arg(), done,
                            retries);
                     });
                   }});
  kinds.push_back({"CreateDirectory", ErrorProto::kIOError,
                   [create_arg](StubUnderTest* a, int32_t retries) {
                     return Wait<CreateFileOrDirResult>(a, [&](auto done) {
                       Send(&StubInterface::CreateDirectory, a, create_arg(),
                            done, retries);
                     });
                   }});
  kinds.push_back({"LookupFileHandle", ErrorProto::kRetry,
                   [](StubUnderTest* a, int32_t retries) {
                     auto arg = std::make_shared<LookupFileHandleArg>();
                     arg->set_path_in_view(".");
                     arg->set_nfs_mount_path(MountPath());
                     return Wait<LookupFileHandleResult>(a, [&](auto done) {
                       Send(&StubInterface::LookupFileHandle, a, arg, done,
                            retries);
                     });
                   }});
  kinds.push_back({"GetFileSize", ErrorProto::kRetry,
                   [](StubUnderTest* a, int32_t retries) {
                     auto arg = std::make_shared<GetFileSizeArg>();
                     arg->set_file_handle("not a handle");
                     return Wait<GetFileSizeResult>(a, [&](auto done) {
                       Send(&StubInterface::GetFileSize, a, arg, done, retries);
                     });
                   }});
  kinds.push_back(
      {"Read", ErrorProto::kIOError, [](StubUnderTest* a, int32_t retries) {
         auto arg = std::make_shared<ReadArg>();
         arg->set_file_handle("not a handle");
         arg->set_offset(0);
         arg->set_count(16);
         using Result = ReadResult;
         return Wait<Result>(a, [&](DoneCb<Result> done) {
           Send(
               &StubInterface::Read, a, arg,
               [done](Error error, std::shared_ptr<Result> result,
                      ZeroCopyBuffer::PtrConst data) {
                 if (!error.Ok()) {
                   EXPECT_EQ(data, nullptr);
                 }
                 done(std::move(error), std::move(result));
               },
               retries);
         });
       }});
  kinds.push_back(
      {"Rename", ErrorProto::kIOError, [](StubUnderTest* a, int32_t retries) {
         auto arg = std::make_shared<RenameArg>();
         arg->set_src_parent_dir_name(std::string("/") + kView + "/");
         arg->set_src_entity_name("a");
         arg->set_target_parent_dir_name(std::string("/") + kView + "/");
         arg->set_target_entity_name("b");
         return Wait<RenameResult>(a, [&](auto done) {
           Send(&StubInterface::Rename, a, arg, done, retries);
         });
       }});
  kinds.push_back(
      {"RemoveFile", ErrorProto::kRetry, [](StubUnderTest* a, int32_t retries) {
         auto arg = std::make_shared<RemoveFileArg>();
         arg->set_parent_dir_name(std::string("/") + kView + "/");
         arg->set_file_name("gone");
         return Wait<RemoveFileResult>(a, [&](auto done) {
           Send(&StubInterface::RemoveFile, a, arg, done, retries);
         });
       }});
  kinds.push_back({"CloneDirectory", ErrorProto::kIOError,
                   [](StubUnderTest* a, int32_t retries) {
                     auto arg = std::make_shared<CloneDirectoryArg>();
                     arg->set_src_dir_name(std::string("/") + kView);
                     arg->set_target_parent_dir_name(std::string("/") + kView);
                     arg->set_target_dir_name("clone");
                     arg->set_mode(0755);
                     arg->set_uid(getuid());
                     arg->set_gid(getgid());
                     return Wait<CloneDirectoryResult>(a, [&](auto done) {
                       Send(&StubInterface::CloneDirectory, a, arg, done,
                            retries);
                     });
                   }});
  kinds.push_back(
      {"ReadDir", ErrorProto::kIOError, [](StubUnderTest* a, int32_t retries) {
         auto arg = std::make_shared<ReadDirArg>();
         arg->set_file_handle("not a handle");
         std::vector<std::shared_ptr<ReadDirEntry>> entries;
         int64_t cookie = -7;
         bool more = true;
         using Result = ReadDirResult;
         const Error error = Wait<Result>(a, [&](DoneCb<Result> done) {
           SendReadDirRpc(
               a, arg, retries, &entries, &cookie, &more,
               [done](Error error) { done(std::move(error), nullptr); });
         });
         if (!error.Ok()) {
           EXPECT_TRUE(entries.empty());
           EXPECT_EQ(cookie, -7);
           EXPECT_TRUE(more);
         }
         return error;
       }});
  return kinds;
}

TEST_F(RetryingStubTest, RetryableFailuresAreResentThenHandedOn) {
  const auto calls = MakeStub();
  // The storage types that map to kRetry, and the retryable gRPC statuses.
  const struct {
    int storage_error;
    int grpc_status;
  } faults[] = {{1, 0}, {2, 0},  {3, 0}, {5, 0}, {6, 0},  {7, 0},
                {8, 0}, {12, 0}, {0, 1}, {0, 4}, {0, 13}, {0, 14}};
  constexpr int32_t kRetries = 2;
  for (const CallKind& kind : AllCallKinds()) {
    for (const auto& fault : faults) {
      SCOPED_TRACE(kind.method + " storage error " +
                   std::to_string(fault.storage_error) + " grpc status " +
                   std::to_string(fault.grpc_status));
      OnlyFault(Fault(kind.method, fault.storage_error, fault.grpc_status));
      const Error error = kind.call(calls.get(), kRetries);
      EXPECT_EQ(error.type(), kind.after_retries) << error.ToString();
      EXPECT_EQ(NumCalls(kind.method), static_cast<size_t>(kRetries + 1));
    }
  }
}

// A reply that does not decode is a failure a later attempt may cure, for
// every retrying call: re-sent, then handed on, never a success.
TEST_F(RetryingStubTest, UndecodableRepliesAreResentThenHandedOn) {
  const auto calls = MakeStub();
  constexpr int32_t kRetries = 2;
  for (const CallKind& kind : AllCallKinds()) {
    SCOPED_TRACE(kind.method);
    FaultRule rule = Fault(kind.method, 0, 0);
    rule.set_reply_bytes(std::string(6, '\xff'));
    OnlyFault(rule);
    const Error error = kind.call(calls.get(), kRetries);
    EXPECT_EQ(error.type(), kind.after_retries) << error.ToString();
    EXPECT_THAT(error.error_msg(), HasSubstr("Reply did not decode"));
    EXPECT_EQ(NumCalls(kind.method), static_cast<size_t>(kRetries + 1));
  }
}

TEST_F(RetryingStubTest, SucceedsWhenTheFaultClearsInTime) {
  MakeFile("piece", "");
  ASSERT_EQ(
      mkdir(server_->LocalPath(std::string(kView) + "/dir").c_str(), 0755), 0);
  const auto calls = MakeStub();
  for (const CallKind& kind : AllCallKinds()) {
    if (kind.method != "LookupFileHandle" && kind.method != "CreateFile" &&
        kind.method != "CreateDirectory") {
      continue;  // the others need a real handle; the rule is the same
    }
    SCOPED_TRACE(kind.method);
    // Two failures, then the service answers: the third send succeeds.
    OnlyFault(Fault(kind.method, 0, 14, /*times=*/2));
    const Error error = kind.call(calls.get(), 2);
    EXPECT_TRUE(error.Ok()) << error.ToString();
    const auto calls = server_->CallsOf(kind.method);
    EXPECT_EQ(calls.size(), 3u);
    // Every re-send carried the very same request (for a create, the same
    // verifier, so the service knows the create it may have done already).
    for (const CallRecord& record : calls) {
      EXPECT_EQ(record.request->SerializeAsString(),
                calls[0].request->SerializeAsString());
    }
  }
}

TEST_F(RetryingStubTest, NonRetryableFailuresAreHandedOnAtOnce) {
  const auto calls = MakeStub();
  const struct {
    int storage_error;
    int grpc_status;
  } faults[] = {{4, 0},  {9, 0},  {10, 0}, {11, 0}, {13, 0},
                {17, 0}, {18, 0}, {93, 0}, {0, 12}, {0, 2}};
  for (const CallKind& kind : AllCallKinds()) {
    for (const auto& fault : faults) {
      SCOPED_TRACE(kind.method + " storage error " +
                   std::to_string(fault.storage_error) + " grpc status " +
                   std::to_string(fault.grpc_status));
      OnlyFault(Fault(kind.method, fault.storage_error, fault.grpc_status));
      const Error error = kind.call(calls.get(), 5);
      const bool existing_directory =
          kind.method == "CreateDirectory" && fault.storage_error == 9;
      EXPECT_EQ(error.Ok(), existing_directory) << error.ToString();
      EXPECT_EQ(NumCalls(kind.method), 1u);
    }
  }
}

// A call whose caller gave up while it was on its way is not sent again
// when its answer asks for a re-send: the caller's callback gets the
// failure at once.
TEST_F(RetryingStubTest, GivenUpCallsAreNotSentAgain) {
  const auto calls = MakeStub();
  FaultRule held = Fault("LookupFileHandle", 5, 0, 1);  // kRetry
  held.set_hold(true);
  OnlyFault(held);
  auto given_up = std::make_shared<std::atomic<bool>>(false);
  auto arg = std::make_shared<LookupFileHandleArg>();
  arg->set_path_in_view(".");
  arg->set_nfs_mount_path(MountPath());
  thread::Trigger done;
  Error looked_up;
  RetryingStub view = calls->stub->WithRetries(5, given_up);
  view.LookupFileHandle(
      arg, [&](Error error, std::shared_ptr<LookupFileHandleResult>) {
        looked_up = std::move(error);
        done.Invoke(1);
      });
  ASSERT_TRUE(server_->WaitForHeld(1, std::chrono::seconds(30)));
  given_up->store(true);
  server_->ReleaseHeld();
  done.Wait(1);
  EXPECT_EQ(looked_up.type(), ErrorProto::kRetry) << looked_up.ToString();
  EXPECT_EQ(NumCalls("LookupFileHandle"), 1u);
}

// The one re-send policy, applied by the stub to a removal sent once per
// send (RemoveFileOnce), which tells silence from a refusal: a refusal for
// now is sent again only while the policy allows, a send left unanswered
// only up to max_sends_after_silence, no re-send goes that the send
// deadline leaves no room for (the pause and one whole send), and none
// after the caller gave the call up. Each row's sends are counted by the
// service and by the stub.
TEST_F(RetryingStubTest, RemovalsFollowTheirResendPolicy) {
  const auto calls = MakeStub();
  const auto policy = [](int32_t refused_resends, int32_t max_silent_sends,
                         int32_t send_msecs) {
    ResendPolicy made;
    made.refused_resends = refused_resends;
    made.max_sends_after_silence = max_silent_sends;
    made.pause_msecs = 1;
    made.send_msecs = send_msecs;
    return made;
  };
  constexpr int32_t kWhileRoom = ResendPolicy::kWhileRoom;
  constexpr int kRefused = 5;       // storage error kRetry: answered
  constexpr int kUnavailable = 14;  // gRPC status: no answer of the service
  struct Row {
    const char* what;
    ResendPolicy policy;
    int storage_error;
    int grpc_status;
    int64_t faults;           // -1: every send
    int64_t deadline_msecs;   // from now; 0: none
    bool give_up_while_held;  // the first send held until given up
    ErrorProto::Type last;
    int32_t sends;
    bool unanswered;
  };
  const Row rows[] = {
      {"refusals for now sent again while the deadline leaves room",
       policy(kWhileRoom, 1, 1000), kRefused, 0, 3, 60000, false,
       ErrorProto::kNoError, 4, false},
      {"refusals for now sent again as counted", policy(2, 1, 1000), kRefused,
       0, -1, 0, false, ErrorProto::kRetry, 3, false},
      {"a refusal for now not sent again", policy(0, 1, 1000), kRefused, 0, -1,
       0, false, ErrorProto::kRetry, 1, false},
      {"silence not sent again", policy(kWhileRoom, 1, 1000), 0, kUnavailable,
       -1, 60000, false, ErrorProto::kRetry, 1, true},
      {"silence sent again up to its count", policy(kWhileRoom, 3, 1000), 0,
       kUnavailable, -1, 60000, false, ErrorProto::kRetry, 3, true},
      {"no room for the pause and a whole send", policy(kWhileRoom, 0, 1000),
       kRefused, 0, -1, 500, false, ErrorProto::kRetry, 1, false},
      // A re-send would be answered, and would remove the file.
      {"given up", policy(kWhileRoom, 0, 1000), kRefused, 0, 1, 60000, true,
       ErrorProto::kRetry, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    MakeFile("f", "x");
    FaultRule fault =
        Fault("RemoveFile", row.storage_error, row.grpc_status, row.faults,
              server_->faults()->Received("RemoveFile") + 1);
    fault.set_hold(row.give_up_while_held);
    OnlyFault(fault);
    auto given_up = std::make_shared<std::atomic<bool>>(false);
    const int64_t deadline_usecs =
        row.deadline_msecs == 0
            ? 0
            : MonotonicTime::NowUsecs() + row.deadline_msecs * 1000;
    RetryingStub view =
        calls->stub->WithPolicy(row.policy, given_up, deadline_usecs);
    auto arg = std::make_shared<RemoveFileArg>();
    arg->set_parent_dir_name(std::string("/") + kView + "/");
    arg->set_file_name("f");
    auto made = std::make_shared<RetryingStub::SendsMade>();
    thread::Trigger done;
    Error removed;
    view.RemoveFileOnce(arg, made,
                        [&](Error error, std::shared_ptr<RemoveFileResult>) {
                          removed = std::move(error);
                          done.Invoke(1);
                        });
    if (row.give_up_while_held) {
      ASSERT_TRUE(server_->WaitForHeld(1, std::chrono::seconds(30)));
      given_up->store(true);
      server_->ReleaseHeld();
    }
    done.Wait(1);
    EXPECT_EQ(removed.type(), row.last) << removed.ToString();
    EXPECT_EQ(made->sends, row.sends);
    EXPECT_EQ(made->unanswered, row.unanswered);
    EXPECT_EQ(NumCalls("RemoveFile"), static_cast<size_t>(row.sends));
    struct stat st;
    EXPECT_EQ(
        stat(server_->LocalPath(std::string(kView) + "/f").c_str(), &st) == 0,
        row.last != ErrorProto::kNoError);
  }
}

// A call with a send deadline, the view's or the call's own: an answer
// that asks for a re-send due at or after the deadline ends the call at
// once with its failure, and a call due after the deadline is not sent.
TEST_F(RetryingStubTest, NoSendIsDueFromTheSendDeadlineOn) {
  const auto calls = MakeStub(nullptr, /*pause_msecs=*/60000);
  struct Row {
    const char* what;
    int64_t deadline_from_now_msecs;
    bool on_the_view;  // else the call's own
    int64_t sends;
  };
  const Row rows[] = {
      {"the view's, before the re-send", 30000, true, 1},
      {"the call's, before the re-send", 30000, false, 1},
      {"passed", -1, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    OnlyFault(Fault("LookupFileHandle", 5, 0));  // kRetry, every time
    auto arg = std::make_shared<LookupFileHandleArg>();
    arg->set_path_in_view(".");
    arg->set_nfs_mount_path(MountPath());
    const int64_t before = server_->faults()->Received("LookupFileHandle");
    const int64_t deadline_usecs =
        MonotonicTime::NowUsecs() + row.deadline_from_now_msecs * 1000;
    RetryingStub view = calls->stub->WithRetries(
        5, nullptr, row.on_the_view ? deadline_usecs : 0);
    StubInterface::CallOptions options;
    if (!row.on_the_view) options.send_deadline_usecs = deadline_usecs;
    const Error looked_up = Wait<LookupFileHandleResult>(
        calls.get(),
        [&](auto done) { view.LookupFileHandle(arg, done, options); });
    EXPECT_EQ(looked_up.type(), ErrorProto::kRetry) << looked_up.ToString();
    EXPECT_EQ(server_->faults()->Received("LookupFileHandle") - before,
              row.sends);
  }
}

TEST_F(RetryingStubTest, ExistingEntities) {
  const auto calls = MakeStub();
  const auto arg = std::make_shared<CreateFileOrDirArg>();
  arg->set_parent_dir_name(std::string("/") + kView);
  arg->set_entity_name("entity");
  arg->set_mode(0755);
  arg->set_uid(getuid());
  arg->set_gid(getgid());
  arg->set_create_type(2);
  arg->set_create_verifier(1);
  ASSERT_TRUE(Wait<CreateFileOrDirResult>(calls.get(), [&](auto done) {
                Send(&StubInterface::CreateDirectory, calls.get(), arg, done,
                     0);
              }).Ok());
  // Another verifier: the service answers kAlreadyExists.
  const auto again = std::make_shared<CreateFileOrDirArg>(*arg);
  again->set_create_verifier(2);
  bool result_null = true;
  TraceFileForTest trace;
  EXPECT_TRUE(Wait<CreateFileOrDirResult>(
                  calls.get(),
                  [&](auto done) {
                    Send(&StubInterface::CreateDirectory, calls.get(), again,
                         done, 0);
                  },
                  &result_null)
                  .Ok());
  EXPECT_FALSE(result_null);
  EXPECT_THAT(trace.Contents(), HasSubstr("CreateDirectory result: "));
  // A file of that name: kExists with the request in the text.
  const Error error = Wait<CreateFileOrDirResult>(calls.get(), [&](auto done) {
    Send(&StubInterface::CreateFile, calls.get(), again, done, 3);
  });
  EXPECT_EQ(error.type(), ErrorProto::kExists);
  EXPECT_THAT(error.error_msg(),
              StartsWith("Error in CreateFile, arg: " +
                         again->ShortDebugString() + ", error: [kExists]"));
  EXPECT_EQ(NumCalls("CreateFile"), 1u);
}

TEST_F(RetryingStubTest, ReadAndReadDirHandOnTheirAnswers) {
  MakeFile("a", "alpha");
  MakeFile("b", "");
  MakeFile("c", "");
  const auto calls = MakeStub();
  auto read_arg = std::make_shared<ReadArg>();
  read_arg->set_file_handle(HandleOf(calls.get(), "a"));
  read_arg->set_offset(1);
  read_arg->set_count(3);
  std::string bytes;
  thread::Trigger read_done;
  Send(
      &StubInterface::Read, calls.get(), read_arg,
      [&](Error error, std::shared_ptr<ReadResult> result,
          ZeroCopyBuffer::PtrConst data) {
        EXPECT_TRUE(error.Ok());
        EXPECT_NE(result, nullptr);
        if (data != nullptr) bytes = data->MakeAccessor()->FetchString(-1);
        read_done.Invoke(1);
      },
      0);
  read_done.Wait(1);
  EXPECT_EQ(bytes, "lph");

  auto list_arg = std::make_shared<ReadDirArg>();
  list_arg->set_file_handle(HandleOf(calls.get(), "."));
  list_arg->set_max_entries(2);
  list_arg->set_read_metadata(true);
  std::vector<std::shared_ptr<ReadDirEntry>> entries;
  int64_t cookie = -1;
  bool more = false;
  const auto list = [&](std::shared_ptr<ReadDirArg> arg) {
    return Wait<ReadDirResult>(calls.get(), [&](auto done) {
      SendReadDirRpc(calls.get(), arg, 0, &entries, &cookie, &more,
                     [done](Error error) { done(error, nullptr); });
    });
  };
  ASSERT_TRUE(list(list_arg).Ok());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]->name(), "a");
  EXPECT_EQ(entries[1]->name(), "b");
  EXPECT_TRUE(more);
  const int64_t next = cookie;
  auto second = std::make_shared<ReadDirArg>(*list_arg);
  second->set_cookie(next);
  ASSERT_TRUE(list(second).Ok());
  // The last page: appended behind the first, no cookie.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2]->name(), "c");
  EXPECT_FALSE(more);
  EXPECT_EQ(cookie, next);
}

TEST_F(RetryingStubTest, ManyCallsInFlightAndStubsPerThread) {
  constexpr int kFiles = 16;
  for (int i = 0; i < kFiles; ++i) MakeFile("f" + std::to_string(i), "");
  // Every third of the first lookups fails with a retryable status; a
  // call has more re-sends than there are failures.
  FaultRule rule = Fault("LookupFileHandle", 0, 14, /*times=*/1);
  for (int call = 1; call <= 4 * kFiles; call += 3) {
    rule.set_call(call);
    server_->AddFault(rule);
  }
  std::vector<std::thread> sessions;
  std::atomic<int> found{0};
  for (int t = 0; t < 4; ++t) {
    sessions.emplace_back([&] {
      // One stub per session thread; its calls all in flight at once.
      const auto calls = MakeStub();
      ASSERT_NE(calls, nullptr);
      thread::Trigger done;
      for (int i = 0; i < kFiles; ++i) {
        auto arg = std::make_shared<LookupFileHandleArg>();
        arg->set_path_in_view("f" + std::to_string(i));
        arg->set_nfs_mount_path(MountPath());
        Send(
            &StubInterface::LookupFileHandle, calls.get(), arg,
            [&](Error error, std::shared_ptr<LookupFileHandleResult> result) {
              if (error.Ok() && result != nullptr) ++found;
              done.Invoke(1);
            },
            4 * kFiles);
      }
      done.Wait(kFiles);
    });
  }
  for (std::thread& session : sessions) session.join();
  EXPECT_EQ(found.load(), 4 * kFiles);
}

// ---- Writes -----------------------------------------------------------------

// A Write answered kRetry is sent again, the same request and bytes, while
// re-sends are left; the caller's hook sees every re-send, and the answer
// that ends the call is handed on as the transport gave it.
TEST_F(RetryingStubTest, WritesAreResentWhileRetriesLast) {
  MakeFile("w", "");
  const auto calls = MakeStub();
  const std::string handle = HandleOf(calls.get(), "w");
  struct Case {
    const char* name;
    int64_t failures;  // kRetry answers before the service writes
    ErrorProto::Type expected;
    std::vector<int32_t> resends_seen;
  };
  const Case kCases[] = {
      {"fault clears", 2, ErrorProto::kNoError, {3, 2}},
      {"retries run out", -1, ErrorProto::kRetry, {3, 2, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    OnlyFault(Fault("Write", 0, 14, c.failures));
    auto arg = std::make_shared<WriteArg>();
    arg->set_file_handle(handle);
    arg->set_offset(0);
    auto payload = std::make_shared<ZeroCopyBuffer>();
    payload->Append(std::string("bytes"));
    std::vector<int32_t> resends;
    RetryingStub::WriteHooks hooks;
    hooks.on_resend = [&resends](const Error& received, int32_t retries_left) {
      EXPECT_EQ(received.type(), ErrorProto::kRetry);
      resends.push_back(retries_left);
    };
    const auto outcome = CallAndWait<WriteResult>(calls.get(), [&](auto done) {
      calls->stub->WithRetries(3).Write(arg, payload, std::move(hooks), done);
    });
    EXPECT_TRUE(outcome.on_worker);
    EXPECT_EQ(outcome.error.type(), c.expected) << outcome.error.ToString();
    EXPECT_EQ(resends, c.resends_seen);
    const auto sent = server_->CallsOf("Write");
    ASSERT_EQ(sent.size(), c.resends_seen.size() + 1);
    for (const CallRecord& record : sent) {
      EXPECT_EQ(record.request->SerializeAsString(),
                sent[0].request->SerializeAsString());
    }
  }
}

// A stop hook that reports a failure ends the Write at the next answer
// (nothing is re-sent), and before a re-send that is due.
TEST_F(RetryingStubTest, StopHookEndsAWrite) {
  MakeFile("w", "");
  const auto calls = MakeStub();
  const std::string handle = HandleOf(calls.get(), "w");
  server_->AddFault(Fault("Write", 0, 14));
  const Error stopped(ErrorProto::kIOError, "another block failed");
  for (const int stop_after_checks : {0, 1}) {
    SCOPED_TRACE(stop_after_checks);
    server_->ClearCalls();
    std::atomic<int> checks{0};
    RetryingStub::WriteHooks hooks;
    hooks.stop = [&]() {
      return checks++ >= stop_after_checks ? stopped : Error();
    };
    auto arg = std::make_shared<WriteArg>();
    arg->set_file_handle(handle);
    const auto outcome = CallAndWait<WriteResult>(calls.get(), [&](auto done) {
      calls->stub->WithRetries(5).Write(arg, nullptr, std::move(hooks), done);
    });
    EXPECT_EQ(outcome.error.type(), ErrorProto::kIOError);
    EXPECT_EQ(outcome.error.error_msg(), "another block failed");
    EXPECT_EQ(outcome.result, nullptr);
    // Stopped on the first answer, or before its re-send.
    EXPECT_EQ(NumCalls("Write"), 1u);
    EXPECT_EQ(checks.load(), stop_after_checks + 1);
  }
}

// A Write follows the same rule as every other call beyond its count: no
// re-send once its caller gave it up while a send was out, none that the
// send deadline leaves no room for (the pause and one whole send), and none
// that comes due after a give-up; the answer at hand is handed on.
TEST_F(RetryingStubTest, WritesStopOnTheGiveUpAndTheSendDeadline) {
  MakeFile("w", "");
  const auto calls = MakeStub();
  const std::string handle = HandleOf(calls.get(), "w");
  struct Row {
    const char* what;
    int32_t pause_msecs;
    int64_t deadline_msecs;   // from now; 0: none
    bool give_up_while_held;  // the first send held until given up
    bool give_up_in_pause;    // given up as the re-send is scheduled
  };
  const Row rows[] = {
      {"given up while a send is out", 1, 0, true, false},
      {"no room for the pause and a whole send", 1, 500, false, false},
      {"given up during the pause", 1, 0, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // UNAVAILABLE (kRetry) on every send; a held send is the only one
    // refused, so that a re-send it were given would be written.
    FaultRule fault = Fault("Write", 0, 14, row.give_up_while_held ? 1 : -1,
                            server_->faults()->Received("Write") + 1);
    fault.set_hold(row.give_up_while_held);
    OnlyFault(fault);
    ResendPolicy policy = calls->stub->policy();
    policy.refused_resends = 5;
    policy.pause_msecs = row.pause_msecs;
    policy.send_msecs = 1000;
    auto given_up = std::make_shared<std::atomic<bool>>(false);
    const int64_t deadline_usecs =
        row.deadline_msecs == 0
            ? 0
            : MonotonicTime::NowUsecs() + row.deadline_msecs * 1000;
    RetryingStub view =
        calls->stub->WithPolicy(policy, given_up, deadline_usecs);
    auto arg = std::make_shared<WriteArg>();
    arg->set_file_handle(handle);
    arg->set_offset(0);
    RetryingStub::WriteHooks hooks;
    // Runs before the re-send is scheduled: the flag is set before it is
    // due, whatever the load.
    hooks.on_resend = [&row, given_up](const Error&, int32_t) {
      if (row.give_up_in_pause) given_up->store(true);
    };
    thread::Trigger done;
    Error written;
    view.Write(arg, nullptr, std::move(hooks),
               [&](Error error, std::shared_ptr<WriteResult>) {
                 written = std::move(error);
                 done.Invoke(1);
               });
    if (row.give_up_while_held) {
      ASSERT_TRUE(server_->WaitForHeld(1, std::chrono::seconds(30)));
      given_up->store(true);
      server_->ReleaseHeld();
    }
    done.Wait(1);
    EXPECT_EQ(written.type(), ErrorProto::kRetry) << written.ToString();
    EXPECT_EQ(NumCalls("Write"), 1u);
  }
}

// ---- Destruction ----------------------------------------------------------

// A stub destroyed while a re-send waits for its pause sends nothing more
// and calls no callback. The driver's one worker stays in the first
// answer's callback, after the re-send was scheduled, until the stub is
// gone, so the re-send cannot go first however busy the machine; a timer
// added afterwards with the same pause runs after the re-send's (the driver
// runs later deadlines later), when the re-send would have gone.
TEST_F(RetryingStubTest, DestroyWithAResendPending) {
  constexpr int kPauseMsecs = 20;
  server_->AddFault(Fault("LookupFileHandle", 5, 0));
  std::shared_ptr<ObservingStub> observed;
  auto calls = MakeStub(&observed, kPauseMsecs);
  ASSERT_NE(calls, nullptr);
  const std::shared_ptr<thread::EventDriver> ed = calls->ed;
  thread::Trigger first_answer_handled;
  thread::Trigger stub_destroyed;
  std::atomic<bool> first{true};
  observed->after_callback = [&] {
    if (!first.exchange(false)) return;
    first_answer_handled.Invoke(1);
    stub_destroyed.Wait(1);
  };
  std::atomic<bool> done_called{false};
  auto arg = std::make_shared<LookupFileHandleArg>();
  arg->set_path_in_view("x");
  arg->set_nfs_mount_path(MountPath());
  Send(
      &StubInterface::LookupFileHandle, calls.get(), arg,
      [&](Error, std::shared_ptr<LookupFileHandleResult>) {
        done_called = true;
      },
      10);
  first_answer_handled.Wait(1);
  calls.reset();
  stub_destroyed.Invoke(1);
  thread::Trigger resend_was_due;
  ed->Add([&] { resend_was_due.Invoke(1); }, kPauseMsecs);
  resend_was_due.Wait(1);
  EXPECT_FALSE(done_called);
  EXPECT_EQ(observed->sent.load(), 1);
  EXPECT_EQ(NumCalls("LookupFileHandle"), 1u);
  observed->after_callback = nullptr;
}

TEST_F(RetryingStubTest, DestroyWhileResendsRunStress) {
  server_->AddFault(Fault("GetFileSize", 5, 0));
  for (int round = 0; round < 30; ++round) {
    std::atomic<int> done_calls{0};
    {
      auto calls = MakeStub(nullptr, /*pause_msecs=*/round % 3);
      ASSERT_NE(calls, nullptr);
      for (int i = 0; i < 4; ++i) {
        auto arg = std::make_shared<GetFileSizeArg>();
        arg->set_file_handle("h");
        Send(
            &StubInterface::GetFileSize, calls.get(), arg,
            [&](Error, std::shared_ptr<GetFileSizeResult>) { ++done_calls; },
            1000);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500 * round));
    }
    // No caller's callback runs once the stub is gone, and none ran
    // before: every call still had re-sends left.
    EXPECT_EQ(done_calls.load(), 0);
  }
}

// A blocking wait made on the stub's own worker (inside a completion or a
// delayed run) would wait for itself: the worker check stops it before it
// blocks. The wait's cap keeps the run short should the check be missing.
TEST_F(RetryingStubTest, SendAndWaitOnTheStubsWorkerIsCaught) {
  if (!thread::WorkerChecksAreOn())
    GTEST_SKIP() << "this build drops the worker check";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        const auto calls = MakeStub();
        ResendPolicy policy = calls->stub->policy();
        policy.wait_cap_msecs = 100;
        const RetryingStub capped = calls->stub->WithPolicy(policy);
        std::promise<void> ran;
        calls->stub->RunDelayed(
            [&] {
              auto arg = std::make_shared<LookupFileHandleArg>();
              arg->set_path_in_view("entity");
              arg->set_nfs_mount_path(MountPath());
              (void)SendAndWait<LookupFileHandleResult>(
                  capped, [&](RetryingStub& view, auto done) {
                    view.LookupFileHandle(arg, std::move(done));
                  });
              ran.set_value();
            },
            0);
        ran.get_future().wait();
      },
      "SendAndWait blocks, and must not run on a worker");
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
