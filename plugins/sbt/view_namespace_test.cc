// Tests of the view namespace operations (removal of many names, searches
// given up), through the storage accessor, against the loopback storage
// service.

#include "plugins/sbt/view_namespace.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/storage_options_for_test.h"
#include "plugins/sbt/view_fixture_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// Counts the lookups sent and those whose callback has returned,
// delegating to a real stub.
class AnswerCountingStub : public ForwardingStub {
 public:
  explicit AnswerCountingStub(StubInterface::Ptr inner)
      : ForwardingStub(std::move(inner)) {}

  std::atomic<int> sent{0};
  std::atomic<int> answered{0};

  void DoLookupFileHandle(ArgPtr<LookupFileHandleArg> arg,
                          LookupFileHandleCallback done,
                          const CallOptions& options) override {
    inner_->LookupFileHandle(std::move(arg), Count(std::move(done)), options);
  }

 private:
  template <typename Result>
  Callback<Result> Count(Callback<Result> done) {
    ++sent;
    return [this, done = std::move(done)](Error error,
                                          std::shared_ptr<Result> result) {
      done(std::move(error), std::move(result));
      ++answered;
    };
  }
};

// ---- Namespace operations --------------------------------------------------

// Each name goes under its claim, made in the folder of claims of its
// directory and released after the removal: nothing of the claims stays.
TEST_F(RemoteBridgeStorageReadTest, DeleteFiles) {
  auto accessor = DataAccessor();
  MakeFile("data", "a/b/piece", "x");
  MakeFile("data", "p1", "x");
  MakeFile("data", "p2", "x");
  MakeFile("data", "p3", "x");
  const char* nested[] = {"a/b/piece", "never_there", nullptr};
  ASSERT_TRUE(accessor->DeleteFiles(nested).Ok());
  EXPECT_FALSE(Exists("data/a/b/piece"));
  std::vector<std::string> removed;
  for (const CallRecord& call : server_->CallsOf("RemoveFile")) {
    const auto* arg = call.request_as<RemoveFileArg>();
    removed.push_back(arg->parent_dir_name() + arg->file_name());
  }
  // The two names' removals run at once.
  EXPECT_THAT(removed,
              testing::UnorderedElementsAre(
                  "/data/a/b/piece",
                  "/data/a/b/.sbt_claims/piece.0000000000000000.tmp",
                  "/data/never_there",
                  "/data/.sbt_claims/never_there.0000000000000000.tmp"));
  EXPECT_FALSE(Exists("data/a/b/.sbt_claims/piece.0000000000000000.tmp"));
  EXPECT_FALSE(Exists("data/.sbt_claims/never_there.0000000000000000.tmp"));

  // One removal of three fails: the others are removed and the result is
  // that failure, with its own type. One name at a time, so that the
  // failing send is known.
  FLAGS_sbt_num_rpc_retries = 0;
  FLAGS_sbt_max_outstanding_find_files_calls = 1;
  accessor = DataAccessor();
  // p1's removal and its claim's release come first.
  FaultRule rule =
      Fault("RemoveFile", static_cast<int64_t>(NumCalls("RemoveFile")) + 3, 1);
  rule.set_storage_error(kStoragePermissionDenied);
  server_->AddFault(rule);
  const char* three[] = {"p1", "p2", "p3", nullptr};
  const Error error = accessor->DeleteFiles(three);
  EXPECT_EQ(error.type(), ErrorProto::kAccessDenied);
  EXPECT_THAT(error.error_msg(), HasSubstr("Error in RemoveFile"));
  EXPECT_FALSE(Exists("data/p1"));
  EXPECT_TRUE(Exists("data/p2"));
  EXPECT_FALSE(Exists("data/p3"));

  // Refused names and bad mount paths send nothing: names that leave the
  // view, names of the temporary form (a claim, a takeover marker, a
  // temporary file) and the folder of claims, which are the library's
  // working files, and a name too long for its claim's.
  server_->ClearCalls();
  MakeFile("data", "p2.0000000000000000.tmp", "");
  MakeFile("data", "p2.8202772282855627.tmp", "");
  MakeFile("data", "p2.1797223717144372.tmp", "x");
  MakeFile("data", ".sbt_claims/p2.0000000000000000.tmp", "");
  const std::string too_long(kMaxFinishedNameBytes + 1, 'n');
  for (const std::string& name :
       {std::string("../data/p2"), std::string("p2.0000000000000000.tmp"),
        std::string("p2.8202772282855627.tmp"),
        std::string("p2.1797223717144372.tmp"), std::string(".sbt_claims"),
        std::string(".sbt_claims/p2.0000000000000000.tmp"), too_long}) {
    SCOPED_TRACE(name);
    const char* refused[] = {name.c_str(), nullptr};
    EXPECT_EQ(accessor->DeleteFiles(refused).type(), ErrorProto::kInvalid);
  }
  EXPECT_TRUE(Exists("data/p2.0000000000000000.tmp"));
  EXPECT_TRUE(Exists("data/p2.8202772282855627.tmp"));
  EXPECT_TRUE(Exists("data/p2.1797223717144372.tmp"));
  EXPECT_TRUE(Exists("data/.sbt_claims/p2.0000000000000000.tmp"));
  auto bad = MakeAccessor("127.0.0.1:/data");
  bad->SetMountPath("host:/data:extra");
  EXPECT_EQ(bad->DeleteFiles(three).type(), ErrorProto::kInvalid);
  EXPECT_EQ(NumCalls("RemoveFile"), 0u);
  EXPECT_EQ(NumCalls("CreateFile"), 0u);
  EXPECT_EQ(NumCalls("CreateDirectory"), 0u);
  EXPECT_TRUE(accessor->DeleteFiles(nullptr).Ok());
}

// A service that holds the lookups: FindFiles stops waiting for them once
// one call's wait (cut to 1000 ms here) has passed, whether it waits for a
// free slot or for its last calls, and sends nothing more. The answers that
// come afterwards land in state the calls share with it and change nothing
// the caller holds; they are failures that would be re-sent, but a call
// given up on is not. (Removals go each under its name's claim:
// final_removal_test.cc.)
TEST_F(RemoteBridgeStorageReadTest, FindStopsWaitingForHeldLookups) {
  FLAGS_sbt_max_outstanding_find_files_calls = 2;
  MakeFile("data", "p1", "1");
  MakeFile("data", "p2", "2");
  MakeFile("data", "p3", "3");
  const char* two[] = {"p1", "p2", nullptr};
  const char* three[] = {"p1", "p2", "p3", nullptr};
  struct Case {
    const char* what;
    const char* method;
    const char* const* names;
    size_t count;
  };
  const Case kCases[] = {
      {"lookups, waiting for the last ones", "LookupFileHandle", two, 2},
      {"lookups, waiting for a free slot", "LookupFileHandle", three, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const int port = server_->port();
    std::shared_ptr<AnswerCountingStub> counting;
    Error error;
    ScopedStorageTimings short_wait(TimingsWithCallWaitCap(1000));
    const RemoteBridgeStorage::Ptr accessor = Peer::Create(
        "127.0.0.1", "127.0.0.1:/data", false,
        [port, &counting](const std::shared_ptr<thread::EventDriver>& ed,
                          const StorageOptions& /*options*/,
                          StubInterface::Ptr* stub) {
          counting = std::make_shared<AnswerCountingStub>(
              std::make_shared<GRpcStub>("127.0.0.1", port, ed,
                                         GRpcStubSettings()));
          *stub = counting;
          return Error();
        },
        &error);
    ASSERT_NE(accessor, nullptr) << error.ToString();
    // The two calls the limit lets out are held.
    FaultRule hold =
        Fault(c.method, static_cast<int64_t>(NumCalls(c.method)) + 1, 2);
    hold.set_hold(true);
    hold.set_after_operation(true);
    hold.set_grpc_status(14);  // UNAVAILABLE: re-sent while allowed
    server_->AddFault(hold);

    std::vector<int32_t> marks;
    bool has_missing = false;
    error = accessor->FindFiles(c.names, &marks, &has_missing);
    EXPECT_EQ(error.type(), ErrorProto::kTimeout);
    EXPECT_EQ(error.error_msg(),
              "No answer from the storage service within 1000 ms (the call "
              "may be sent 3 times)");
    ASSERT_TRUE(server_->WaitForHeld(2, std::chrono::seconds(10)));
    EXPECT_EQ(counting->sent.load(), 2);

    server_->ReleaseHeld();
    thread::WaitUntil([&] { return counting->answered.load() == 2; });
    // Answered after FindFiles gave up on them: never marked.
    EXPECT_EQ(marks, std::vector<int32_t>(c.count, 0));
    EXPECT_TRUE(has_missing);
    // A call sent now is answered well after a re-send of the failed ones
    // (1 ms later) would have gone.
    const char* p3[] = {"p3", nullptr};
    marks.clear();
    EXPECT_TRUE(accessor->FindFiles(p3, &marks, &has_missing).Ok());
    EXPECT_EQ(counting->sent.load(), 3);
    server_->faults()->ClearRules();
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
