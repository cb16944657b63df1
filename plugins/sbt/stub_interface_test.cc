/*
 * Runs the StubInterface contract once per transport parameter. SetUp builds a fresh backend from
 * the parameter, a one-worker event driver and a stub on it, and each test then drives stub
 * operations through Call, CallRead or CallOp, which block until the callback has run and record
 * its error, result, bytes and whether it ran on the driver. TearDown releases stub, driver and
 * backend before checking that every callback handed out by Call ran exactly once. The tests cover
 * a full successful file lifecycle, empty writes and reads, error-type mapping, unreachable
 * servers, send deadlines, undecodable replies and concurrent or nested calls.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bridge/base/error.pb.h"
#include "glog/logging.h"
#include "gmock/gmock.h"
#include "open_util/base/monotonic_time.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/sbt/stub_interface_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {

using ::testing::UnorderedElementsAre;
using Stub = StubInterface;
using BridgeError = bridge::ErrorProto;

// The backend comes first because the stub and the mount path both come from it; a new backend per
// test keeps failures injected by one test from reaching the next.
void StubInterfaceTest::SetUp() {
  backend_ = GetParam().make_backend();
  ed_ = std::make_shared<thread::EventDriver>(1, "stub_contract", 1);
  stub_ = backend_->NewStub(ed_);
  mount_path_ = backend_->MountPath();
}

// Counts are read only after the stub, driver and backend are released, so a callback that runs
// during that release is counted too; a count of 0 (never ran) or 2 (ran twice) fails the test.
void StubInterfaceTest::TearDown() {
  stub_.reset();
  ed_.reset();
  backend_.reset();
  std::lock_guard<std::mutex> lock(mu_);
  // The lock matches the one Call takes when it adds a count.
  for (const auto& runs : run_counts_) EXPECT_EQ(runs->load(), 1);
}

// Adapts the three-argument read callback to the two-argument Callback, so that Call's waiting,
// thread check and run count are reused; the bytes go to a local, which is moved into the outcome
// once Call has returned.
StubInterfaceTest::Outcome<Stub::ReadResult> StubInterfaceTest::CallRead(
    const std::function<void(Stub::ReadCallback)>& issue) {
  ZeroCopyBuffer::PtrConst data;
  std::function<void(Stub::Callback<Stub::ReadResult>)> adapted =
      [&issue, &data](Stub::Callback<Stub::ReadResult> done) {
        // Each call of the adapted callback happens-before the wait returns,
        // so `data` is set by then.
        issue([done, &data](Error error,
                            std::shared_ptr<Stub::ReadResult> result,
                            ZeroCopyBuffer::PtrConst bytes) {
          data = std::move(bytes);
          done(std::move(error), std::move(result));
        });
      };
  Outcome<Stub::ReadResult> outcome = Call<Stub::ReadResult>(adapted);
  // The Outcome that Call returns has no data, because Call only knows the two-argument form; it
  // is filled in here.
  outcome.data = std::move(data);
  return outcome;
}

// For "host:/v", find gives 4 and substr(5) yields "/v". With no ':', npos + 1 wraps to 0 and the
// whole mount path is returned.
std::string StubInterfaceTest::ExportPath() const {
  return mount_path_.substr(mount_path_.find(':') + 1);
}

namespace {

// Wraps a request into the shared const form that stub operations take; the argument is taken by
// value so callers can move into it.
template <typename T>
std::shared_ptr<const T> Own(T message) {
  return std::make_shared<const T>(std::move(message));
}

// The new entry belongs to the uid and gid of the test process, and the verifier depends on the
// mode, so a 0755 directory and a 0644 file get different verifiers.
Stub::ArgPtr<Stub::CreateFileOrDirArg> CreateArg(const std::string& parent,
                                                 const std::string& name,
                                                 uint32_t mode) {
  Stub::CreateFileOrDirArg arg;
  arg.set_parent_dir_name(parent);
  arg.set_entity_name(name);
  arg.set_mode(mode);
  arg.set_uid(getuid());
  arg.set_gid(getgid());
  arg.set_create_type(2);
  arg.set_create_verifier(0x5eed0000 + mode);
  return Own(std::move(arg));
}

// A payload of several blocks, so that the bytes travel from more than one
// region.
ZeroCopyBuffer::PtrConst Payload(int blocks, int block_bytes) {
  // Each block is appended separately so that the buffer holds `blocks` regions. Byte i of block b
  // is 'a' + (b*7 + i) % 26, so block 0 starts with 'a', block 1 with 'h' and block 2 with 'o',
  // and bytes that land at a shifted offset do not compare equal.
  auto payload = std::make_shared<ZeroCopyBuffer>(0);
  for (int b = 0; b < blocks; ++b) {
    std::string block(block_bytes, '\0');
    for (int i = 0; i < block_bytes; ++i) {
      block[i] = static_cast<char>('a' + (b * 7 + i) % 26);
    }
    payload->Append(std::move(block));
  }
  return payload;
}

// A null buffer reads as "", so a missing buffer and an empty one compare equal.
std::string Bytes(const ZeroCopyBuffer::PtrConst& buffer) {
  if (!buffer) return "";
  return buffer->MakeAccessor()->FetchString(-1);
}

// Takes one file through create, lookup, write, size, read, truncate, rename, list, clone and
// remove. Each step depends on the ones before it, so ASSERTs stop the test at the first failure.
TEST_P(StubInterfaceTest, EveryOperationSucceeds) {
  const std::string view = ExportPath();

  auto made_dir = Call<Stub::CreateFileOrDirResult>(
      [&](auto done) { stub_->CreateDirectory(CreateArg(view, "dir", 0755), done); });
  ASSERT_TRUE(made_dir.error.Ok()) << made_dir.error.ToString();
  EXPECT_TRUE(made_dir.on_event_driver);

  auto made_file = Call<Stub::CreateFileOrDirResult>([&](auto done) {
    stub_->CreateFile(CreateArg(view + "/dir", "piece", 0644), done);
  });
  ASSERT_TRUE(made_file.error.Ok()) << made_file.error.ToString();
  EXPECT_TRUE(made_file.on_event_driver);

  Stub::LookupFileHandleArg lookup;
  lookup.set_path_in_view("dir/piece");
  lookup.set_nfs_mount_path(mount_path_);
  auto file = Call<Stub::LookupFileHandleResult>(
      [&](auto done) { stub_->LookupFileHandle(Own(lookup), done); });
  ASSERT_TRUE(file.error.Ok()) << file.error.ToString();
  EXPECT_TRUE(file.on_event_driver);
  ASSERT_TRUE(file.result->has_file_handle());
  const std::string handle = file.result->file_handle();

  // A write of several regions; the caller's request is left as it was.
  const ZeroCopyBuffer::PtrConst payload = Payload(3, 100 << 10);
  Stub::WriteArg write;
  write.set_file_handle(handle);
  write.set_offset(0);
  const auto write_arg = Own(write);
  auto wrote = Call<Stub::WriteResult>(
      [&](auto done) { stub_->Write(write_arg, payload, done); });
  ASSERT_TRUE(wrote.error.Ok()) << wrote.error.ToString();
  EXPECT_TRUE(wrote.on_event_driver);
  // The stub must not put the payload into the caller's shared request, and the serialized form
  // must stay exactly as it was built.
  EXPECT_FALSE(write_arg->has_data());
  EXPECT_EQ(write_arg->SerializeAsString(), write.SerializeAsString());

  Stub::GetFileSizeArg size_arg;
  size_arg.set_file_handle(handle);
  auto size = Call<Stub::GetFileSizeResult>(
      [&](auto done) { stub_->GetFileSize(Own(size_arg), done); });
  ASSERT_TRUE(size.error.Ok()) << size.error.ToString();
  EXPECT_TRUE(size.on_event_driver);
  // Three blocks of 100 << 10 = 102400 bytes give 307200 bytes.
  EXPECT_EQ(size.result->file_size(), static_cast<uint64_t>(payload->size()));

  Stub::ReadArg read;
  read.set_file_handle(handle);
  // The read starts at byte 1000 and asks for the full 307200 bytes, which runs past the end, so
  // the expected result is the 306200 bytes that remain. These cross both block boundaries.
  read.set_offset(1000);
  read.set_count(payload->size());
  auto got = CallRead([&](auto done) { stub_->Read(Own(read), done); });
  ASSERT_TRUE(got.error.Ok()) << got.error.ToString();
  EXPECT_TRUE(got.on_event_driver);
  EXPECT_EQ(Bytes(got.data), Bytes(payload).substr(1000));

  Stub::SetFileSizeArg truncate;
  truncate.set_file_handle(handle);
  truncate.set_file_size(4096);
  auto truncated = Call<Stub::SetFileSizeResult>(
      [&](auto done) { stub_->SetFileSize(Own(truncate), done); });
  ASSERT_TRUE(truncated.error.Ok()) << truncated.error.ToString();
  EXPECT_TRUE(truncated.on_event_driver);
  size = Call<Stub::GetFileSizeResult>(
      [&](auto done) { stub_->GetFileSize(Own(size_arg), done); });
  ASSERT_TRUE(size.error.Ok()) << size.error.ToString();
  // After truncation the size reported is the 4096 that was set, not the 307200 that was written.
  EXPECT_EQ(size.result->file_size(), 4096u);

  Stub::RenameArg rename;
  // These parent names end in '/', while the create paths above do not; the test expects the
  // service to accept both forms.
  rename.set_src_parent_dir_name(view + "/dir/");
  rename.set_src_entity_name("piece");
  rename.set_target_parent_dir_name(view + "/dir/");
  rename.set_target_entity_name("piece.final");
  auto renamed = Call<Stub::RenameResult>(
      [&](auto done) { stub_->Rename(Own(rename), done); });
  ASSERT_TRUE(renamed.error.Ok()) << renamed.error.ToString();
  EXPECT_TRUE(renamed.on_event_driver);

  // The same lookup request, pointed at "dir", yields the directory handle that ReadDir needs.
  lookup.set_path_in_view("dir");
  auto dir = Call<Stub::LookupFileHandleResult>(
      [&](auto done) { stub_->LookupFileHandle(Own(lookup), done); });
  ASSERT_TRUE(dir.error.Ok()) << dir.error.ToString();
  Stub::ReadDirArg list;
  list.set_file_handle(dir.result->file_handle());
  list.set_cookie(0);
  list.set_max_entries(100);
  list.set_read_metadata(true);
  auto listed = Call<Stub::ReadDirResult>(
      [&](auto done) { stub_->ReadDir(Own(list), done); });
  ASSERT_TRUE(listed.error.Ok()) << listed.error.ToString();
  EXPECT_TRUE(listed.on_event_driver);
  std::vector<std::string> names;
  for (const auto& entry : listed.result->entry_vec()) {
    names.push_back(entry.name());
  }
  // After the rename the directory must hold only the new name, with the old "piece" gone.
  EXPECT_THAT(names, UnorderedElementsAre("piece.final"));
  // The single entry fits under max_entries 100, and the result must carry no cookie.
  EXPECT_FALSE(listed.result->has_cookie());

  Stub::CloneDirectoryArg clone;
  clone.set_src_dir_name(view + "/dir");
  clone.set_target_parent_dir_name(view);
  clone.set_target_dir_name("dir.clone");
  clone.set_mode(0755);
  clone.set_uid(getuid());
  clone.set_gid(getgid());
  auto cloned = Call<Stub::CloneDirectoryResult>(
      [&](auto done) { stub_->CloneDirectory(Own(clone), done); });
  ASSERT_TRUE(cloned.error.Ok()) << cloned.error.ToString();
  EXPECT_TRUE(cloned.on_event_driver);
  // Finding the file under the clone shows that the clone copied the directory's contents, not
  // only the directory.
  lookup.set_path_in_view("dir.clone/piece.final");
  auto in_clone = Call<Stub::LookupFileHandleResult>(
      [&](auto done) { stub_->LookupFileHandle(Own(lookup), done); });
  EXPECT_TRUE(in_clone.error.Ok()) << in_clone.error.ToString();

  Stub::RemoveFileArg remove;
  remove.set_parent_dir_name(view + "/dir/");
  remove.set_file_name("piece.final");
  auto removed = Call<Stub::RemoveFileResult>(
      [&](auto done) { stub_->RemoveFile(Own(remove), done); });
  ASSERT_TRUE(removed.error.Ok()) << removed.error.ToString();
  EXPECT_TRUE(removed.on_event_driver);
  lookup.set_path_in_view("dir/piece.final");
  auto gone = Call<Stub::LookupFileHandleResult>(
      [&](auto done) { stub_->LookupFileHandle(Own(lookup), done); });
  // After removal, a lookup of the file must map to kNotFound rather than succeed or fail with
  // another type.
  EXPECT_EQ(gone.error.type(), ErrorProto::kNotFound) << gone.error.ToString();
}

// Covers a Write with a null payload and one with an empty buffer; both must succeed and leave the
// file empty.
TEST_P(StubInterfaceTest, WriteWithoutPayloadAndReadOfNothing) {
  const std::string view = ExportPath();
  ASSERT_TRUE(Call<Stub::CreateFileOrDirResult>([&](auto done) {
                stub_->CreateFile(CreateArg(view, "empty", 0644), done);
              }).error.Ok());
  Stub::LookupFileHandleArg lookup;
  lookup.set_path_in_view("empty");
  lookup.set_nfs_mount_path(mount_path_);
  auto file = Call<Stub::LookupFileHandleResult>(
      [&](auto done) { stub_->LookupFileHandle(Own(lookup), done); });
  ASSERT_TRUE(file.error.Ok()) << file.error.ToString();

  Stub::WriteArg write;
  write.set_file_handle(file.result->file_handle());
  write.set_offset(0);
  for (const ZeroCopyBuffer::PtrConst& payload :
       {ZeroCopyBuffer::PtrConst(), ZeroCopyBuffer::PtrConst(
                                        std::make_shared<ZeroCopyBuffer>(0))}) {
    auto wrote = Call<Stub::WriteResult>(
        [&](auto done) { stub_->Write(Own(write), payload, done); });
    EXPECT_TRUE(wrote.error.Ok()) << wrote.error.ToString();
  }

  // Nothing was written, so a read finds no bytes: the buffer is null or
  // empty.
  Stub::ReadArg read;
  read.set_file_handle(file.result->file_handle());
  read.set_offset(0);
  // A 1 MiB count on an empty file checks that a read past the end succeeds with no bytes.
  read.set_count(1 << 20);
  auto got = CallRead([&](auto done) { stub_->Read(Own(read), done); });
  EXPECT_TRUE(got.error.Ok()) << got.error.ToString();
  EXPECT_TRUE(got.data == nullptr || got.data->size() == 0);
}

// One row per class of storage error type: the library's type the stub
// reports, with the error's one-line text form as the message.
TEST_P(StubInterfaceTest, StorageErrorTypesMapByClass) {
  // The four transient storage types all map to kRetry; of the rest, each row maps one class to
  // its own type, and the last three rows fall to kUnknownError.
  struct Row {
    int storage_type;
    ErrorProto::Type expected;
  };
  const Row rows[] = {
      {BridgeError::kTransportError, ErrorProto::kRetry},
      {BridgeError::kTimeout, ErrorProto::kRetry},
      {BridgeError::kRetry, ErrorProto::kRetry},
      {BridgeError::kBusy, ErrorProto::kRetry},
      {BridgeError::kNonExistent, ErrorProto::kNotFound},
      {BridgeError::kAlreadyExists, ErrorProto::kExists},
      {BridgeError::kInvalid, ErrorProto::kInvalid},
      {BridgeError::kPermissionDenied, ErrorProto::kAccessDenied},
      {BridgeError::kOutOfSpace, ErrorProto::kIOError},
      {BridgeError::kNotEmpty, ErrorProto::kUnknownError},
      {BridgeError::kEOF, ErrorProto::kUnknownError},
      {BridgeError::kPasswordExpired, ErrorProto::kUnknownError},
  };
  Stub::GetFileSizeArg arg;
  // The handle does not matter, because FailNextCall answers without doing the operation.
  arg.set_file_handle("no such handle");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.storage_type);
    // Putting the type number in the detail gives each row a different message, so a message left
    // over from another row would not match.
    const std::string detail = "injected " + std::to_string(row.storage_type);
    backend_->FailNextCall("GetFileSize", row.storage_type, detail);
    auto outcome = Call<Stub::GetFileSizeResult>(
        [&](auto done) { stub_->GetFileSize(Own(arg), done); });
    EXPECT_TRUE(outcome.on_event_driver);
    EXPECT_EQ(outcome.error.type(), row.expected) << outcome.error.ToString();
    // The expected message is the one-line text form of a report with the same type and detail,
    // built independently of the stub.
    BridgeError sent;
    sent.set_type(static_cast<BridgeError::Type>(row.storage_type));
    sent.set_error_detail(detail);
    EXPECT_EQ(outcome.error.error_msg(), sent.ShortDebugString());
    // The result is handed over with the service's report in it.
    ASSERT_NE(outcome.result, nullptr);
    // Even on failure the result is not null, and its own error field keeps the service's raw type
    // number.
    EXPECT_EQ(outcome.result->error().type(), row.storage_type);
  }
}

TEST_P(StubInterfaceTest, TransportFailureHandsOverAnEmptyResult) {
  // Replacing stub_ releases the stub made in SetUp; every call below goes to a port where nothing
  // listens.
  stub_ = backend_->NewUnreachableStub(ed_);
  Stub::LookupFileHandleArg lookup;
  lookup.set_path_in_view("x");
  lookup.set_nfs_mount_path(mount_path_);
  auto looked = Call<Stub::LookupFileHandleResult>(
      [&](auto done) { stub_->LookupFileHandle(Own(lookup), done); });
  EXPECT_EQ(looked.error.type(), ErrorProto::kRetry) << looked.error.ToString();
  EXPECT_FALSE(looked.error.error_msg().empty());
  EXPECT_TRUE(looked.on_event_driver);
  ASSERT_NE(looked.result, nullptr);
  // A size of 0 means the handed-over result has no field set, not merely that it is non-null.
  EXPECT_EQ(looked.result->ByteSizeLong(), 0u);

  Stub::ReadArg read;
  read.set_file_handle("h");
  read.set_offset(0);
  read.set_count(10);
  auto got = CallRead([&](auto done) { stub_->Read(Own(read), done); });
  EXPECT_EQ(got.error.type(), ErrorProto::kRetry) << got.error.ToString();
  ASSERT_NE(got.result, nullptr);
  EXPECT_EQ(got.result->ByteSizeLong(), 0u);
  // A failed read hands over no bytes, either as a null buffer or as an empty one.
  EXPECT_TRUE(got.data == nullptr || got.data->size() == 0);
}

// Contract 8. A call whose send deadline has passed is not sent; one whose
// send deadline comes while it waits for its answer ends then (the
// transport's own timeout, a minute, is far), and no layer sends it again.
// Both fail as a timeout does (kRetry).
TEST_P(StubInterfaceTest, SendDeadlineBoundsEverySend) {
  // Connected first: a send is written as soon as it is made.
  Stub::LookupFileHandleArg lookup;
  lookup.set_path_in_view("x");
  lookup.set_nfs_mount_path(mount_path_);
  // The missing path gives kNotFound, a real answer, which shows that round trips work before any
  // deadline is tested.
  EXPECT_EQ(CallOp(&Stub::LookupFileHandle, lookup).error.type(),
            ErrorProto::kNotFound);
  // From here on every Rename send is swallowed, so only the send deadline can end a rename.
  backend_->LeaveUnanswered("Rename");
  Stub::RenameArg rename;
  rename.set_src_parent_dir_name(ExportPath() + "/");
  rename.set_src_entity_name("a");
  rename.set_target_parent_dir_name(ExportPath() + "/");
  rename.set_target_entity_name("b");
  // Takes an absolute deadline in microseconds on the monotonic clock, on which NowUsecs is read.
  const auto rename_by = [&](int64_t send_deadline_usecs) {
    return Call<Stub::RenameResult>([&](auto done) {
      stub_->Rename(Own(rename), done,
                    StubInterface::CallOptions{send_deadline_usecs});
    });
  };

  // A deadline 1 µs in the past: the call must fail without being sent, so the service's count
  // below stays 0.
  auto passed = rename_by(MonotonicTime::NowUsecs() - 1);
  EXPECT_EQ(passed.error.type(), ErrorProto::kRetry) << passed.error.ToString();
  EXPECT_TRUE(passed.on_event_driver);
  ASSERT_NE(passed.result, nullptr);
  // Completed: nothing of the call is still to leave.
  EXPECT_EQ(backend_->Received("Rename"), 0);

  // A deadline 1000000 µs ahead: the send goes out and is left unanswered, so the call ends with
  // kRetry about a second later, well before the transport's own timeout.
  auto soon = rename_by(MonotonicTime::NowUsecs() + 1000000);
  EXPECT_EQ(soon.error.type(), ErrorProto::kRetry) << soon.error.ToString();
  // Its one send reaches the service's count on the service's own thread.
  thread::WaitUntil([&] { return backend_->Received("Rename") >= 1; });
  // Exactly 1 shows that no layer sent the rename again after its deadline passed.
  EXPECT_EQ(backend_->Received("Rename"), 1);
}

// A reply whose bytes do not decode is never a success: every operation
// reports kRetry (a later attempt may cure it) naming the transport's
// failure (gRPC: status INTERNAL), with an empty result (and no bytes for
// Read).
TEST_P(StubInterfaceTest, UndecodableReplyIsNeverSuccess) {
  const std::string undecodable(6, '\xff');
  // What one operation's callback received: the error and the result's
  // size.
  using Received = std::pair<Error, size_t>;
  // A null result maps to size 1, so a missing result fails the expected 0 just as a non-empty one
  // does.
  auto received = [](const auto& outcome) {
    return Received(outcome.error, outcome.result == nullptr
                                       ? size_t{1}
                                       : outcome.result->ByteSizeLong());
  };
  // Requests the service can parse (their required fields set); the
  // service does not act on them.
  Stub::LookupFileHandleArg lookup;
  lookup.set_path_in_view("f");
  lookup.set_nfs_mount_path(mount_path_);
  Stub::SetFileSizeArg set_size;
  set_size.set_file_handle("h");
  set_size.set_file_size(0);
  Stub::ReadDirArg list;
  list.set_file_handle("h");
  Stub::CloneDirectoryArg clone;
  clone.set_src_dir_name("/v/a");
  clone.set_target_parent_dir_name("/v");
  clone.set_target_dir_name("b");
  clone.set_mode(0755);
  clone.set_uid(0);
  clone.set_gid(0);
  Stub::RenameArg rename;
  rename.set_src_parent_dir_name("/v");
  rename.set_src_entity_name("a");
  rename.set_target_parent_dir_name("/v");
  rename.set_target_entity_name("b");
  Stub::GetFileSizeArg get_size;
  get_size.set_file_handle("h");
  Stub::RemoveFileArg remove;
  remove.set_parent_dir_name("/v");
  remove.set_file_name("a");
  Stub::WriteArg write;
  write.set_file_handle("h");
  write.set_offset(0);
  Stub::ReadArg read;
  read.set_file_handle("h");
  // One row per operation. Each row's call issues that operation with a request filled in above
  // and reduces the outcome to its error and result size.
  const struct {
    const char* method;
    std::function<Received()> call;
  } rows[] = {
      {"LookupFileHandle",
       [&] { return received(CallOp(&Stub::LookupFileHandle, lookup)); }},
      {"SetFileSize",
       [&] { return received(CallOp(&Stub::SetFileSize, set_size)); }},
      {"ReadDir", [&] { return received(CallOp(&Stub::ReadDir, list)); }},
      {"CloneDirectory",
       [&] { return received(CallOp(&Stub::CloneDirectory, clone)); }},
      {"Rename", [&] { return received(CallOp(&Stub::Rename, rename)); }},
      {"GetFileSize",
       [&] { return received(CallOp(&Stub::GetFileSize, get_size)); }},
      {"RemoveFile",
       [&] { return received(CallOp(&Stub::RemoveFile, remove)); }},
      {"CreateFile",
       [&] {
         // CreateArg returns a shared pointer; it is dereferenced because CallOp takes the request
         // by reference and makes its own copy.
         return received(CallOp(&Stub::CreateFile, *CreateArg(ExportPath(),
                                                               "f", 0644)));
       }},
      {"Write",
       [&] {
         // Write and Read do not fit CallOp's signature, because of the payload argument and the
         // three-argument callback, so they are issued directly.
         return received(Call<Stub::WriteResult>([&](auto done) {
           stub_->Write(Own(write), Payload(1, 4096), done);
         }));
       }},
      {"Read",
       [&] {
         auto got = CallRead([&](auto done) {
           stub_->Read(Own(read), done);
         });
         // An undecodable Read reply must also hand over no bytes.
         EXPECT_TRUE(got.data == nullptr || got.data->size() == 0);
         return received(got);
       }},
      {"CreateDirectory",
       [&] {
         return received(CallOp(&Stub::CreateDirectory,
                                *CreateArg(ExportPath(), "d", 0755)));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    // Only the next reply of this method is replaced, so the single call in this row receives the
    // bad bytes, and the rows do not disturb one another.
    backend_->ReplaceNextReply(row.method, undecodable);
    const Received outcome = row.call();
    EXPECT_EQ(outcome.first.type(), ErrorProto::kRetry)
        << outcome.first.ToString();
    // The text must start with the transport's prefix and end by naming the server, so that the
    // failure can be traced to one transport and one server.
    EXPECT_THAT(outcome.first.error_msg(),
                ::testing::StartsWith(backend_->UndecodableReplyTextPrefix()));
    EXPECT_THAT(outcome.first.error_msg(),
                ::testing::EndsWith("(server " + stub_->server() + ")"));
    EXPECT_EQ(outcome.second, 0u);
  }
}

// Calls from several threads at once, and follow-up calls made inside
// callbacks: each callback runs once, on the event driver, and never inside
// the operation call that started it (so a follow-up's callback starts only
// after the callback that made it has returned).
TEST_P(StubInterfaceTest, CallbacksRunOnceOnTheEventDriver) {
  // 4 threads × 25 calls = 100 first calls. Follow-ups go out at i = 0, 5, 10, 15, 20, which is 5
  // per thread and 20 in all, matching (25 + 4) / 5 = 5.
  constexpr int kThreads = 4;
  constexpr int kCallsPerThread = 25;
  Stub::LookupFileHandleArg lookup_arg;
  lookup_arg.set_path_in_view(".");
  lookup_arg.set_nfs_mount_path(mount_path_);
  const auto lookup = Own(lookup_arg);

  std::atomic<int> first_runs{0};
  std::atomic<int> follow_up_runs{0};
  std::atomic<int> off_driver{0};
  std::atomic<int> failed{0};
  std::atomic<int> follow_up_too_early{0};
  // The threads and callbacks use these locals, so stub_ can be released at the end while they are
  // still in use.
  std::shared_ptr<thread::EventDriver> ed = ed_;
  Stub::Ptr stub = stub_;

  auto on_driver = [ed]() {
    return ed->IsWorkerThread(thread::ThreadId::Self());
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&]() {
      for (int i = 0; i < kCallsPerThread; ++i) {
        const bool follow_up = (i % 5 == 0);
        stub->LookupFileHandle(
            lookup, [&, follow_up](Error error,
                                   std::shared_ptr<Stub::LookupFileHandleResult>) {
              if (!on_driver()) ++off_driver;
              if (!error.Ok()) ++failed;
              if (follow_up) {
                // The flag is set only after the follow-up call has returned. A follow-up callback
                // that ran inside that call would still see false and be counted as too early. It
                // is shared so that it outlives the frame of the outer callback.
                auto returned = std::make_shared<std::atomic<bool>>(false);
                stub->LookupFileHandle(
                    lookup,
                    [&, returned](Error error,
                                  std::shared_ptr<Stub::LookupFileHandleResult>) {
                      if (!on_driver()) ++off_driver;
                      if (!error.Ok()) ++failed;
                      if (!returned->load()) ++follow_up_too_early;
                      ++follow_up_runs;
                    });
                returned->store(true);
              }
              // Counted last, after any follow-up has been issued, so reaching kCalls implies that
              // every follow-up has been started.
              ++first_runs;
            });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  constexpr int kCalls = kThreads * kCallsPerThread;
  constexpr int kFollowUps = kThreads * ((kCallsPerThread + 4) / 5);
  // The callbacks refer to stack counters, so the test must wait here until every callback has
  // counted before those counters go out of scope.
  thread::WaitUntil([&]() {
    return first_runs.load() >= kCalls && follow_up_runs.load() >= kFollowUps;
  });
  // The wait only checked for at least the expected counts; after both stub references are
  // released, the exact checks catch any callback that ran twice.
  stub.reset();
  stub_.reset();
  EXPECT_EQ(first_runs.load(), kCalls);
  EXPECT_EQ(follow_up_runs.load(), kFollowUps);
  EXPECT_EQ(off_driver.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(follow_up_too_early.load(), 0);
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
