// Tests of the view namespace operations, through the storage accessor,
// against the loopback storage service.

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
#include "plugins/sbt/view_fixture_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// Counts the lookups and removals sent and those whose callback has
// returned, delegating to a real stub.
class AnswerCountingStub : public ForwardingStub {
 public:
  explicit AnswerCountingStub(StubInterface::Ptr inner)
      : ForwardingStub(std::move(inner)) {}

  std::atomic<int> sent{0};
  std::atomic<int> answered{0};

  void LookupFileHandle(ArgPtr<LookupFileHandleArg> arg,
                        LookupFileHandleCallback done) override {
    inner_->LookupFileHandle(std::move(arg), Count(std::move(done)));
  }
  void RemoveFile(ArgPtr<RemoveFileArg> arg, RemoveFileCallback done) override {
    inner_->RemoveFile(std::move(arg), Count(std::move(done)));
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

TEST_F(RemoteBridgeStorageReadTest, ReadDirPagesAndCookies) {
  auto accessor = DataAccessor();
  for (const char* name : {"e1", "e2", "e3", "e4", "e5"}) {
    MakeFile("data", std::string("dir/") + name, "x");
  }
  FileHandle::Ptr dir;
  ASSERT_TRUE(accessor->LookupFileHandle("dir", false, &dir).Ok());
  std::vector<std::shared_ptr<ReadDirEntry>> entries;
  int64_t cookie = 0;
  bool more = false;
  std::vector<bool> mores;
  // The first page from a null cookie, then on from each cookie.
  ASSERT_TRUE(
      accessor->ReadDir(dir, nullptr, 2, true, &entries, &cookie, &more).Ok());
  mores.push_back(more);
  while (more) {
    const int64_t from = cookie;
    ASSERT_TRUE(
        accessor->ReadDir(dir, &from, 2, true, &entries, &cookie, &more).Ok());
    mores.push_back(more);
  }
  EXPECT_EQ(mores, (std::vector<bool>{true, true, false}));
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry->name());
  EXPECT_EQ(names, (std::vector<std::string>{"e1", "e2", "e3", "e4", "e5"}));

  // A failed listing: kIOError and the outputs at -1 / false.
  FLAGS_sbt_num_rpc_retries = 0;
  accessor = DataAccessor();
  FaultRule rule = Fault("ReadDir", 1, -1);
  rule.set_storage_error(kStoragePermissionDenied);
  server_->AddFault(rule);
  cookie = 7;
  more = true;
  const Error error =
      accessor->ReadDir(dir, nullptr, 2, true, &entries, &cookie, &more);
  EXPECT_EQ(error.type(), ErrorProto::kIOError);
  EXPECT_THAT(error.error_msg(), HasSubstr("Error in ReadDir rpc"));
  EXPECT_EQ(cookie, -1);
  EXPECT_FALSE(more);
  EXPECT_EQ(entries.size(), 5u);
}

TEST_F(RemoteBridgeStorageReadTest, FindFilesInADataView) {
  auto accessor = DataAccessor();
  MakeFile("data", "p1", "1");
  MakeFile("data", "dir/p3", "3");
  const char* names[] = {"p1", "p2", "dir/p3", "p4", nullptr};
  struct Case {
    const char* what;
    std::vector<int32_t> before;
    std::vector<int32_t> after;
    size_t lookups;
  };
  const Case kCases[] = {
      {"empty vector", {}, {1, 0, 1, 0}, 4},
      {"final entries are skipped", {-1, 1}, {-1, 1, 1, 0}, 2},
      {"longer vector keeps its tail", {0, 0, 0, 0, 9}, {1, 0, 1, 0, 9}, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    server_->ClearCalls();
    std::vector<int32_t> marks = c.before;
    bool has_missing = false;
    EXPECT_TRUE(accessor->FindFiles(names, &marks, &has_missing).Ok());
    EXPECT_EQ(marks, c.after);
    EXPECT_TRUE(has_missing);
    EXPECT_EQ(NumCalls("LookupFileHandle"), c.lookups);
  }
  std::vector<int32_t> marks;
  EXPECT_TRUE(accessor->FindFiles(nullptr, &marks).Ok());
  EXPECT_TRUE(marks.empty());
  const char* found[] = {"p1", nullptr};
  bool has_missing = false;
  EXPECT_TRUE(accessor->FindFiles(found, &marks, &has_missing).Ok());
  EXPECT_FALSE(has_missing);
}

TEST_F(RemoteBridgeStorageReadTest, FindFilesFailureIsNotMissing) {
  FLAGS_sbt_num_rpc_retries = 0;
  FLAGS_sbt_max_outstanding_find_files_calls = 1;  // keeps the call order
  auto accessor = DataAccessor();
  MakeFile("data", "p1", "1");
  MakeFile("data", "p2", "2");
  // The second lookup fails with a transient error, past its re-sends.
  FaultRule rule = Fault("LookupFileHandle", 2, 1);
  rule.set_grpc_status(14);
  server_->AddFault(rule);
  const char* names[] = {"p1", "p2", "../escape", nullptr};
  std::vector<int32_t> marks;
  bool has_missing = false;
  const Error error = accessor->FindFiles(names, &marks, &has_missing);
  EXPECT_NE(error.type(), ErrorProto::kNotFound);
  EXPECT_FALSE(error.Ok());
  EXPECT_EQ(marks, (std::vector<int32_t>{1, 0, 0}));
  EXPECT_TRUE(has_missing);
  // The refused name was never sent.
  EXPECT_EQ(NumCalls("LookupFileHandle"), 2u);
  // Calls in flight: a value assigned around the flag's check is refused.
  FLAGS_sbt_max_outstanding_find_files_calls = 0;
  EXPECT_EQ(DataAccessor()->FindFiles(names, &marks, &has_missing).type(),
            ErrorProto::kInvalid);
}

TEST_F(RemoteBridgeStorageReadTest, FindFilesThroughACatalogView) {
  auto catalog = MakeAccessor("dummy_vip:/catalog", /*is_catalog=*/true);
  MakeFile("data", "found", "x");
  MakeFile("data2", "found2", "x");
  MakeFile("catalog", "found", RecordText("127.0.0.1:/data"));
  // The record names another cluster address; the catalog's own is used.
  MakeFile("catalog", "found2", RecordText("127.0.0.1:/data2", "10.9.9.9"));
  MakeFile("catalog", "gone", RecordText("127.0.0.1:/data"));
  MakeFile("catalog", "in_progress", "");
  MakeFile("catalog", "garbage", "not { a record");
  MakeFile("catalog", "bad_mount", RecordText("127.0.0.1:/data/../data2"));
  MakeFile("catalog", "huge", std::string(kMaxCatalogRecordBytes + 1, ' '));
  const struct {
    const char* name;
    int32_t mark;
    bool missing;
    ErrorProto::Type error;
  } kCases[] = {
      {"found", 1, false, ErrorProto::kNoError},
      {"found2", 1, false, ErrorProto::kNoError},
      {"gone", -1, false, ErrorProto::kNoError},
      {"no_record", 0, true, ErrorProto::kNoError},
      {"in_progress", 0, true, ErrorProto::kNoError},
      {"garbage", 0, true, ErrorProto::kInvalid},
      {"bad_mount", 0, true, ErrorProto::kInvalid},
      {"huge", 0, true, ErrorProto::kInvalid},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server_->ClearCalls();
    const char* names[] = {c.name, nullptr};
    std::vector<int32_t> marks;
    bool has_missing = false;
    const Error error = catalog->FindFiles(names, &marks, &has_missing);
    EXPECT_EQ(error.type(), c.error) << error.ToString();
    EXPECT_EQ(marks, std::vector<int32_t>{c.mark});
    EXPECT_EQ(has_missing, c.missing);
    // No lookup is ever made on a mount path a record did not pass.
    for (const CallRecord& call : server_->CallsOf("LookupFileHandle")) {
      EXPECT_THAT(call.request_as<LookupFileHandleArg>()->nfs_mount_path(),
                  testing::AnyOf("dummy_vip:/catalog", "127.0.0.1:/data",
                                 "127.0.0.1:/data2"));
    }
    if (std::string(c.name) == "huge") {
      EXPECT_EQ(NumCalls("Read"), 0u);
    }
    // A final mark is not looked up again.
    if (c.mark != 0) {
      server_->ClearCalls();
      EXPECT_TRUE(catalog->FindFiles(names, &marks, &has_missing).Ok());
      EXPECT_EQ(NumCalls("LookupFileHandle"), 0u);
    }
  }
}

TEST_F(RemoteBridgeStorageReadTest,
       FindFilesCatalogTransientFailureIsNotFinal) {
  FLAGS_sbt_num_rpc_retries = 0;
  FLAGS_sbt_lookup_retries = 0;
  auto catalog = MakeAccessor("dummy_vip:/catalog", /*is_catalog=*/true);
  MakeFile("data", "piece", "x");
  MakeFile("catalog", "piece", RecordText("127.0.0.1:/data"));
  // Lookups 1 and 2 are the catalog file's (found, then opened to read
  // the record); 3 is the data view's, which fails.
  FaultRule rule = Fault("LookupFileHandle", 3, 1);
  rule.set_grpc_status(14);
  server_->AddFault(rule);
  const char* names[] = {"piece", nullptr};
  std::vector<int32_t> marks;
  bool has_missing = false;
  const Error error = catalog->FindFiles(names, &marks, &has_missing);
  EXPECT_EQ(error.type(), ErrorProto::kRetry);
  EXPECT_EQ(marks, std::vector<int32_t>{0});
  EXPECT_TRUE(has_missing);
  // The next search finds it.
  has_missing = false;
  EXPECT_TRUE(catalog->FindFiles(names, &marks, &has_missing).Ok());
  EXPECT_EQ(marks, std::vector<int32_t>{1});
  EXPECT_FALSE(has_missing);
}

TEST_F(RemoteBridgeStorageReadTest, DeleteFiles) {
  auto accessor = DataAccessor();
  MakeFile("data", "a/b/piece", "x");
  MakeFile("data", "p1", "x");
  MakeFile("data", "p2", "x");
  MakeFile("data", "p3", "x");
  const char* nested[] = {"a/b/piece", "never_there", nullptr};
  ASSERT_TRUE(accessor->DeleteFiles(nested).Ok());
  EXPECT_FALSE(Exists("data/a/b/piece"));
  std::vector<CallRecord> removes = server_->CallsOf("RemoveFile");
  ASSERT_EQ(removes.size(), 2u);
  std::vector<std::string> parents;
  for (const CallRecord& call : removes) {
    const auto* arg = call.request_as<RemoveFileArg>();
    if (arg->file_name() == "piece") {
      EXPECT_EQ(arg->parent_dir_name(), "/data/a/b/");
    } else {
      EXPECT_EQ(arg->parent_dir_name(), "/data/");
    }
  }

  // One removal of three fails: the others are removed and the result is
  // that failure, with its own type.
  FLAGS_sbt_num_rpc_retries = 0;
  FLAGS_sbt_max_outstanding_find_files_calls = 1;
  accessor = DataAccessor();
  FaultRule rule = Fault("RemoveFile", 4, 1);
  rule.set_storage_error(kStoragePermissionDenied);
  server_->AddFault(rule);
  const char* three[] = {"p1", "p2", "p3", nullptr};
  const Error error = accessor->DeleteFiles(three);
  EXPECT_EQ(error.type(), ErrorProto::kAccessDenied);
  EXPECT_THAT(error.error_msg(), HasSubstr("Error in RemoveFile"));
  EXPECT_FALSE(Exists("data/p1"));
  EXPECT_TRUE(Exists("data/p2"));
  EXPECT_FALSE(Exists("data/p3"));

  // Refused names and bad mount paths send nothing.
  server_->ClearCalls();
  const char* refused[] = {"../data/p2", nullptr};
  EXPECT_EQ(accessor->DeleteFiles(refused).type(), ErrorProto::kInvalid);
  auto bad = MakeAccessor("127.0.0.1:/data");
  bad->SetMountPath("host:/data:extra");
  EXPECT_EQ(bad->DeleteFiles(three).type(), ErrorProto::kInvalid);
  EXPECT_EQ(NumCalls("RemoveFile"), 0u);
  EXPECT_TRUE(accessor->DeleteFiles(nullptr).Ok());
}

// A service that holds the lookups or the removals: FindFiles and
// DeleteFiles stop waiting for them once one call's wait (cut to 100 ms
// here) has passed, whether they wait for a free slot or for their last
// calls, and send nothing more. The answers that come afterwards land in
// state the calls share with them and change nothing the caller holds.
TEST_F(RemoteBridgeStorageReadTest, FindAndDeleteStopWaitingForHeldCalls) {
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
      {"removals, waiting for the last ones", "RemoveFile", two, 2},
      {"removals, waiting for a free slot", "RemoveFile", three, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const int port = server_->port();
    std::shared_ptr<AnswerCountingStub> counting;
    Error error;
    const RemoteBridgeStorage::Ptr accessor = Peer::Create(
        "127.0.0.1", "127.0.0.1:/data", false,
        [port, &counting](const std::shared_ptr<thread::EventDriver>& ed,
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
    server_->AddFault(hold);

    std::vector<int32_t> marks;
    bool has_missing = false;
    {
      ScopedStorageCallWait short_wait(100);
      error = c.method == std::string("RemoveFile")
                  ? accessor->DeleteFiles(c.names)
                  : accessor->FindFiles(c.names, &marks, &has_missing);
    }
    EXPECT_EQ(error.type(), ErrorProto::kTimeout);
    EXPECT_EQ(error.error_msg(),
              "No answer from the storage service within 100 ms (the call "
              "may be sent 3 times)");
    ASSERT_TRUE(server_->WaitForHeld(2, std::chrono::seconds(10)));
    EXPECT_EQ(counting->sent.load(), 2);

    server_->ReleaseHeld();
    thread::WaitUntil([&] { return counting->answered.load() == 2; });
    if (c.method == std::string("LookupFileHandle")) {
      // Found after FindFiles gave up on them: never marked.
      EXPECT_EQ(marks, std::vector<int32_t>(c.count, 0));
      EXPECT_TRUE(has_missing);
    }
    EXPECT_EQ(counting->sent.load(), 2);
    server_->faults()->ClearRules();
  }
  // The held removals were carried out once let go.
  EXPECT_FALSE(Exists("data/p1"));
  EXPECT_FALSE(Exists("data/p2"));
  EXPECT_TRUE(Exists("data/p3"));
}

TEST_F(RemoteBridgeStorageReadTest, RenameMakesTheTargetDirectoriesOnly) {
  auto accessor = DataAccessor();
  MakeFile("data", "src/piece", "contents");
  const Error error =
      accessor->Rename("/data/src/", "piece", "/data/x/y/", "renamed");
  ASSERT_TRUE(error.Ok()) << error.ToString();
  EXPECT_TRUE(Exists("data/x/y/renamed"));
  EXPECT_FALSE(Exists("data/src/piece"));
  EXPECT_EQ(accessor->GetMountPath(), "127.0.0.1:/data");
  EXPECT_EQ(NumCalls("CreateDirectory"), 2u);
  EXPECT_EQ(NumCalls("LookupFileHandle"), 0u);

  EXPECT_EQ(
      accessor->Rename("/data/src/", "piece", "/data/../etc/", "x").type(),
      ErrorProto::kInvalid);
  EXPECT_EQ(accessor->Rename("/data/x/y/", "renamed", "/data/", "a/b").type(),
            ErrorProto::kInvalid);
  EXPECT_EQ(accessor->Rename("/data/x/y/", "nothing", "/data/", "b").type(),
            ErrorProto::kIOError);
}

TEST_F(RemoteBridgeStorageReadTest, CloneDirectory) {
  auto accessor = DataAccessor();
  MakeFile("data", "src/f1", "one");
  ASSERT_TRUE(accessor->CloneDirectory("/data/src", "/data", "copy").Ok());
  EXPECT_TRUE(Exists("data/copy/f1"));
  const Error again = accessor->CloneDirectory("/data/src", "/data", "copy");
  EXPECT_EQ(again.type(), ErrorProto::kIOError);
  EXPECT_THAT(again.error_msg(), HasSubstr("Error in CloneDirectory"));
  EXPECT_EQ(accessor->CloneDirectory("/data/src", "/data", "../x").type(),
            ErrorProto::kInvalid);
}

TEST_F(RemoteBridgeStorageReadTest, RenameLeavesTheMountPathStateAlone) {
  auto accessor = MakeAccessor("127.0.0.1:/data/sub");
  MakeFile("data", "piece", "x");
  ASSERT_TRUE(
      accessor->Rename("/data/", "piece", "/data/elsewhere/", "p").Ok());
  EXPECT_EQ(accessor->GetMountPath(), "127.0.0.1:/data/sub");
  // The accessor's own directory is still made when it is asked for.
  EXPECT_FALSE(Exists("data/sub"));
  ASSERT_TRUE(accessor->MaybeCreateSubdirs().Ok());
  EXPECT_TRUE(Exists("data/sub"));
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
