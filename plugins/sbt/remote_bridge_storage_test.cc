#include "plugins/sbt/remote_bridge_storage.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/sbt/accessor_fixture_for_test.h"
#include "plugins/sbt/storage_options_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// ---- File handles ---------------------------------------------------------

TEST_F(RemoteBridgeStorageTest, LookupOpensAHandle) {
  FLAGS_sbt_max_pending_writes = 5;
  MakeFile("piece", "0123456789");
  const auto accessor = MakeAccessor();
  FileHandle::Ptr handle;
  const int64_t before = WallTime::NowUsecs();
  ASSERT_TRUE(accessor->LookupFileHandle("piece", true, &handle).Ok());
  const auto bridge_handle =
      std::dynamic_pointer_cast<const BridgeFileHandle>(handle);
  ASSERT_NE(bridge_handle, nullptr);
  EXPECT_EQ(bridge_handle->file_path, "piece");
  ASSERT_NE(bridge_handle->lookup_result, nullptr);
  EXPECT_FALSE(bridge_handle->lookup_result->file_handle().empty());
  EXPECT_TRUE(bridge_handle->lookup_result->use_dedup_chunks());
  EXPECT_TRUE(bridge_handle->is_temp_file);
  EXPECT_EQ(bridge_handle->write_state().max_pending_writes(), 5);
  EXPECT_EQ(bridge_handle->write_state().offset(), 0);
  EXPECT_EQ(bridge_handle->read_state().offset(), 0);
  EXPECT_EQ(bridge_handle->read_state().file_size(), 0u);
  EXPECT_TRUE(bridge_handle->write_state().StickyError().Ok());
  EXPECT_GE(bridge_handle->open_time_usecs, before);

  // The request named the file relative to the mount path.
  const auto calls = server_->CallsOf("LookupFileHandle");
  ASSERT_EQ(calls.size(), 1u);
  const auto* arg = calls[0].request_as<LookupFileHandleArg>();
  ASSERT_NE(arg, nullptr);
  EXPECT_EQ(arg->path_in_view(), "piece");
  EXPECT_EQ(arg->nfs_mount_path(), mount_path_);
  EXPECT_FALSE(arg->has_cifs_mount_path());
  EXPECT_FALSE(arg->has_view_info());
}

TEST_F(RemoteBridgeStorageTest, LookupOfAMissingFile) {
  const auto accessor = MakeAccessor();
  FileHandle::Ptr handle;
  const Error error = accessor->LookupFileHandle("missing", false, &handle);
  EXPECT_EQ(error.type(), ErrorProto::kNotFound);
  EXPECT_THAT(error.error_msg(), StartsWith("Error in LookupFileHandle: "));
  EXPECT_EQ(handle, nullptr);
}

TEST_F(RemoteBridgeStorageTest, LookupRefusesHostileNamesBeforeAnyCall) {
  const auto accessor = MakeAccessor();
  const std::vector<std::string> names = {
      "",   ".",    "..", "../view2/piece", "a/../../x", "/etc/passwd",
      "a//b", "a/", std::string("a\0b", 3), "line\nbreak"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    FileHandle::Ptr handle;
    const Error error = accessor->LookupFileHandle(name, false, &handle);
    EXPECT_EQ(error.type(), ErrorProto::kInvalid);
    EXPECT_EQ(handle, nullptr);
  }
  EXPECT_EQ(NumCalls("LookupFileHandle"), 0u);
  // The accessor's own lookup of the mount path still works.
  FileHandle::Ptr mount;
  EXPECT_TRUE(Peer::LookupPath(accessor.get(), ".", &mount).Ok());
  EXPECT_NE(mount, nullptr);
}

TEST_F(RemoteBridgeStorageTest, LookupRefusesWriteSettingsOutOfRange) {
  MakeFile("piece", "");
  // Assigned directly, around the flags' own checks; an accessor takes the
  // flags when it is made.
  const struct {
    int32_t pending_writes;
    int32_t write_size;
    std::string flag;
  } cases[] = {
      {0, 4 << 20, "sbt_max_pending_writes"},
      {-1, 4 << 20, "sbt_max_pending_writes"},
      {40, 0, "sbt_max_write_size"},
      {40, -5, "sbt_max_write_size"},
      {40, (32 << 20) + 1, "sbt_max_write_size"},
      {40, 2147483647, "sbt_max_write_size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    FLAGS_sbt_max_pending_writes = c.pending_writes;
    FLAGS_sbt_max_write_size = c.write_size;
    const auto accessor = MakeAccessor();
    FileHandle::Ptr handle;
    const Error error = accessor->LookupFileHandle("piece", false, &handle);
    EXPECT_EQ(error.type(), ErrorProto::kInvalid);
    EXPECT_THAT(error.error_msg(), HasSubstr(c.flag));
    EXPECT_EQ(handle, nullptr);
  }
  EXPECT_EQ(NumCalls("LookupFileHandle"), 0u);
  FLAGS_sbt_max_pending_writes = 1;
  FLAGS_sbt_max_write_size = 32 << 20;
  FileHandle::Ptr handle;
  EXPECT_TRUE(MakeAccessor()->LookupFileHandle("piece", false, &handle).Ok());
}

TEST_F(RemoteBridgeStorageTest, LookupUsesTheLookupRetryCount) {
  FLAGS_sbt_num_rpc_retries = 6;
  server_->AddFault(Fault("LookupFileHandle", /*kRetry*/ 5, 0));
  for (const int32_t retries : {0, 1, 3}) {
    SCOPED_TRACE(retries);
    FLAGS_sbt_lookup_retries = retries;
    const auto accessor = MakeAccessor();
    server_->ClearCalls();
    FileHandle::Ptr handle;
    const Error error = accessor->LookupFileHandle("piece", false, &handle);
    EXPECT_EQ(error.type(), ErrorProto::kRetry);
    EXPECT_THAT(error.error_msg(), StartsWith("Error in LookupFileHandle: "));
    EXPECT_EQ(NumCalls("LookupFileHandle"), static_cast<size_t>(retries + 1));
  }
}

// An accessor works with the settings the flags held when it was made: a
// flag changed later (by another session's start, say) does not reach it;
// the lookup re-sends change only through SetLookupRetries.
TEST_F(RemoteBridgeStorageTest, SettingsAreTakenWhenTheAccessorIsMade) {
  FLAGS_sbt_num_rpc_retries = 6;
  FLAGS_sbt_lookup_retries = 1;
  server_->AddFault(Fault("LookupFileHandle", /*kRetry*/ 5, 0));
  const auto accessor = MakeAccessor();
  EXPECT_EQ(accessor->options().lookup_retries, 1);
  EXPECT_EQ(accessor->options().num_rpc_retries, 6);
  FLAGS_sbt_lookup_retries = 3;
  FLAGS_sbt_max_pending_writes = 0;
  FileHandle::Ptr handle;
  EXPECT_EQ(accessor->LookupFileHandle("piece", false, &handle).type(),
            ErrorProto::kRetry);
  EXPECT_EQ(NumCalls("LookupFileHandle"), 2u);

  accessor->SetLookupRetries(2);
  EXPECT_EQ(accessor->options().lookup_retries, 2);
  server_->ClearCalls();
  EXPECT_EQ(accessor->LookupFileHandle("piece", false, &handle).type(),
            ErrorProto::kRetry);
  EXPECT_EQ(NumCalls("LookupFileHandle"), 3u);
}

// ---- Replies ----------------------------------------------------------------

// A lookup answered with success but without a handle found nothing it can
// use: a malformed reply, handed on at once, with no handle.
TEST_F(RemoteBridgeStorageTest, LookupReplyWithoutAHandleIsMalformed) {
  MakeFile("piece", "");
  const auto accessor = MakeAccessor();
  FaultRule rule = Fault("LookupFileHandle", 0, 0);
  rule.set_reply_bytes("");
  server_->AddFault(rule);
  FileHandle::Ptr handle;
  const Error error = accessor->LookupFileHandle("piece", false, &handle);
  EXPECT_EQ(error.type(), ErrorProto::kIOError);
  EXPECT_EQ(error.error_msg(),
            "Error in LookupFileHandle: [kIOError]: Malformed LookupFileHandle "
            "reply: no file handle");
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(NumCalls("LookupFileHandle"), 1u);
}

// ---- Trace lines ------------------------------------------------------------

TEST_F(RemoteBridgeStorageTest, RetryLinesCountDown) {
  TraceFileForTest trace;
  FLAGS_log_level = 1;
  FLAGS_sbt_lookup_retries = 2;
  const auto accessor = MakeAccessor();
  server_->AddFault(Fault("LookupFileHandle", 5, 0));
  FileHandle::Ptr handle;
  EXPECT_FALSE(accessor->LookupFileHandle("x", false, &handle).Ok());
  const std::string lines = trace.Contents();
  EXPECT_THAT(lines, HasSubstr("vip: 127.0.0.1 Lookup arg: "));
  EXPECT_THAT(lines, HasSubstr("Retry lookupFileHandle, error: [kRetry]"));
  EXPECT_THAT(lines, HasSubstr(". Retry :2"));
  EXPECT_THAT(lines, HasSubstr(". Retry :1"));
  EXPECT_THAT(lines, testing::Not(HasSubstr(". Retry :0")));
  EXPECT_THAT(lines, HasSubstr("Error in LookupFileHandle: [kRetry]"));
}

// Every line of the accessor names its source file, whichever of its units
// writes it (the connection, the calls, the namespace, the pipelines).
TEST_F(RemoteBridgeStorageTest, TraceLinesNameTheAccessorsFile) {
  TraceFileForTest trace;
  FLAGS_log_level = 1;
  const auto accessor = MakeAccessor();
  FileHandle::Ptr handle;
  ASSERT_TRUE(accessor->OpenForWrite("traced", &handle, false).Ok());
  auto bytes = std::make_shared<ZeroCopyBuffer>();
  bytes->Append(std::string("traced bytes"));
  int32_t written = 0;
  ASSERT_TRUE(accessor->WriteToFile(handle, bytes, &written).Ok());
  ASSERT_TRUE(accessor->CloseFile(handle, false).Ok());
  int64_t size = 0;
  ASSERT_TRUE(accessor->GetFileSize("traced", &size).Ok());
  const std::string lines = trace.Contents();
  const char* const kMessages[] = {
      "Connecting to vip: 127.0.0.1",                  // the accessor itself
      "Using grpc.",                                   // its connection
      "CreateFile arg: ",                              // its calls
      "Created file, sending lookup rpc now: traced",  // its namespace
      "Closing file: traced",
      "Getting FileSize.",
  };
  for (const char* message : kMessages) {
    SCOPED_TRACE(message);
    const size_t at = lines.find(message);
    ASSERT_NE(at, std::string::npos);
    const size_t line_start = lines.rfind('\n', at) + 1;
    EXPECT_EQ(
        lines.compare(line_start, 37, "plugins/sbt/remote_bridge_storage.cc:"),
        0)
        << lines.substr(line_start, at - line_start);
  }
}

// ---- Waiting for answers --------------------------------------------------

// A held call is answered by the transport's deadline when that comes
// first; when the transport does not answer in time (its deadline is longer
// than the wait), the wait ends with kTimeout, and the answer that comes
// after the caller returned is taken by nobody.
TEST_F(RemoteBridgeStorageTest, WaitForAHeldCallIsBounded) {
  FLAGS_sbt_lookup_retries = 0;
  struct Case {
    const char* name;
    int32_t transport_deadline_msecs;
    int64_t wait_cap_msecs;  // 0: the computed wait
    ErrorProto::Type expected;
    // When the other of the two would have ended the call: the computed
    // wait, or the transport's deadline.
    int64_t other_msecs;
  };
  const Case kCases[] = {
      // Long enough for the unheld lookup below, even under a sanitizer.
      {"transport first", 2000, 0, ErrorProto::kRetry,
       2000 + kStorageCallWaitMarginMsecs},
      {"wait first", 60000, 300, ErrorProto::kTimeout, 60000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server_->faults()->ClearRules();
    server_->ClearCalls();
    FaultRule hold;
    hold.set_method("LookupFileHandle");
    hold.set_call(1);
    hold.set_times(-1);
    hold.set_hold(true);
    server_->AddFault(hold);
    GRpcStubSettings settings;
    settings.calls.client_timeout_msecs = c.transport_deadline_msecs;
    std::unique_ptr<ScopedStorageTimings> cap;
    if (c.wait_cap_msecs > 0) {
      cap = std::make_unique<ScopedStorageTimings>(
          TimingsWithCallWaitCap(c.wait_cap_msecs));
    }
    std::shared_ptr<ObservingStub> observed;
    auto accessor = MakeObservedAccessor(&observed, settings);
    ASSERT_NE(accessor, nullptr);

    FileHandle::Ptr handle;
    const auto start = std::chrono::steady_clock::now();
    const Error error = accessor->LookupFileHandle("held", false, &handle);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error.type(), c.expected) << error.ToString();
    EXPECT_EQ(handle, nullptr);
    EXPECT_GE(elapsed, std::chrono::milliseconds(150));
    // Ended by the first of the two, however slow the machine: never by
    // the other (which the error's type tells as well).
    EXPECT_LT(elapsed, std::chrono::milliseconds(c.other_msecs));
    EXPECT_EQ(observed->sent.load(), 1);

    // The held call is answered now; its completion runs after the wait
    // gave up and must leave the accessor working.
    server_->faults()->ClearRules();
    server_->faults()->ReleaseHeld();
    thread::WaitUntil([&] { return observed->called_back.load() == 1; });
    EXPECT_EQ(accessor->LookupFileHandle("held", false, &handle).type(),
              ErrorProto::kNotFound);
  }
}

// ReadDir waits the same bounded time; a page that comes too late never
// reaches the caller's locations, which may be gone by then.
TEST_F(RemoteBridgeStorageTest, ReadDirWaitIsBoundedAndLateAnswersStayOut) {
  MakeFile("listed", "x");
  // The transport (the stub's default deadline) would answer only after a
  // minute.
  FLAGS_sbt_num_rpc_retries = 0;
  ScopedStorageTimings cap(TimingsWithCallWaitCap(1000));
  std::shared_ptr<ObservingStub> observed;
  auto accessor = MakeObservedAccessor(&observed);
  ASSERT_NE(accessor, nullptr);
  FileHandle::Ptr dir;
  ASSERT_TRUE(Peer::LookupPath(accessor.get(), ".", &dir).Ok());
  FaultRule hold;
  hold.set_method("ReadDir");
  hold.set_call(1);
  hold.set_times(-1);
  hold.set_hold(true);
  server_->AddFault(hold);

  auto entries = std::make_unique<std::vector<std::shared_ptr<ReadDirEntry>>>(
      1, std::make_shared<ReadDirEntry>());
  auto cookie = std::make_unique<int64_t>(7);
  auto more = std::make_unique<bool>(true);
  const Error error = accessor->ReadDir(dir, nullptr, 100, false, entries.get(),
                                        cookie.get(), more.get());
  EXPECT_EQ(error.type(), ErrorProto::kTimeout) << error.ToString();
  EXPECT_EQ(entries->size(), 1u);
  EXPECT_EQ(*cookie, -1);
  EXPECT_FALSE(*more);
  // The caller's locations go before the answer comes.
  entries.reset();
  cookie.reset();
  more.reset();
  const int answered = observed->called_back.load();
  server_->faults()->ClearRules();
  server_->faults()->ReleaseHeld();
  thread::WaitUntil([&] { return observed->called_back.load() == answered + 1; });

  std::vector<std::shared_ptr<ReadDirEntry>> page;
  int64_t next = 0;
  bool has_more = true;
  ASSERT_TRUE(
      accessor->ReadDir(dir, nullptr, 100, false, &page, &next, &has_more)
          .Ok());
  bool found = false;
  for (const auto& entry : page) found |= entry->name() == "listed";
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
