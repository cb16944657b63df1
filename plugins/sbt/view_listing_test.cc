// Tests of the view listing operations (one page of a directory, a whole
// directory with its times, the search for many names), through the
// storage accessor, against the loopback storage service.

#include "plugins/sbt/view_listing.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/remote_bridge_storage_test_peer.h"
#include "plugins/sbt/view_fixture_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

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

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
