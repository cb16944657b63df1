// Tests of the storage accessor's read pipeline, namespace operations and
// catalog records, against the loopback storage service.

#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gflags/gflags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/thread/event_driver.h"
#include "plugins/sbt/bridge_file_handle.h"
#include "plugins/sbt/catalog_record.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/grpc_stub.h"
#include "plugins/sbt/remote_bridge_storage.h"
#include "plugins/sbt/remote_bridge_storage_test_peer.h"
#include "plugins/sbt/storage_retry.h"
#include "testing/loopback_storage/loopback_storage_server.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using ::talvenor::bridge::ddw_portal::stub::LookupFileHandleArg;
using ::talvenor::bridge::ddw_portal::stub::ReadArg;
using ::talvenor::bridge::ddw_portal::stub::RemoveFileArg;
using ::talvenor::loopback_storage::CallRecord;
using ::talvenor::loopback_storage::FaultRule;
using ::talvenor::loopback_storage::LoopbackStorageServer;
using ::talvenor::loopback_storage::ServerOptions;
using ::testing::HasSubstr;

using Peer = RemoteBridgeStorageTestPeer;
using ReadDirEntry = RemoteBridgeStorage::ReadDirEntry;

// The read size the service sees with the defaults: the five-MiB test expects each Read call to
// ask for exactly this many bytes, and the refused-settings test restores it as the working value.
constexpr int64_t kMiB = int64_t{1} << 20;

// Storage error numbers of the service (talvenor.bridge.ErrorProto.Type).
constexpr int kStoragePermissionDenied = 11;

// Builds a rule that applies to `times` calls of `method`, counted from call number `call`. Call
// numbers count from the service's start, not from the test's. The rule changes nothing until a
// field such as storage_error, grpc_status or read_length_delta is set on it and it is passed to
// AddFault.
FaultRule Fault(const std::string& method, int64_t call, int64_t times) {
  FaultRule rule;
  rule.set_method(method);
  rule.set_call(call);
  rule.set_times(times);
  return rule;
}

// Bytes of a test file: byte i is (seed + i * 7) mod 251.
std::string Pattern(int64_t size, int seed = 0) {
  // Byte i is (seed + 7 * i) mod 251, so the pattern repeats only every 251 bytes and never lines
  // up with the power-of-two call and block sizes. For example, seed 0 gives 0, 7, 14, … and byte
  // 36 is 252 mod 251 = 1. Different seeds give different files, so a read that lands in the wrong
  // range or the wrong file shows up as a mismatch.
  std::string bytes(size, '\0');
  for (int64_t i = 0; i < size; ++i) bytes[i] = (seed + i * 7) % 251;
  return bytes;
}

// Counts Read calls in flight and their highest number, delegating to a
// real stub.
class ReadCountingStub : public StubInterface {
 public:
  // Holds the real stub and forwards every call to it. Only Read is counted.
  explicit ReadCountingStub(StubInterface::Ptr inner)
      : inner_(std::move(inner)) {}

  // Read calls sent through this stub and not yet answered. The count rises before the call goes
  // to the inner stub and falls in its callback.
  std::atomic<int> in_flight{0};
  // The highest value in_flight has reached. The window test reads it to show that no more calls
  // than the pending-read limit were ever outstanding at once.
  std::atomic<int> max_in_flight{0};

  void Read(ArgPtr<ReadArg> arg, ReadCallback done) override {
    // The pre-increment returns this call's own count, so each caller compares the number it
    // produced, not a value another thread may have changed since.
    const int now = ++in_flight;
    int seen = max_in_flight.load();
    // Raises the maximum without a lock. On failure, compare_exchange_weak reloads `seen`, so the
    // loop ends once this count is stored or once another thread has stored one at least as high.
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    // The callback captures `this`, so the wrapper has to outlive every Read it forwards. The
    // accessor holds it as its stub, and the test keeps a second reference.
    inner_->Read(std::move(arg),
                 [this, done = std::move(done)](
                     Error error, std::shared_ptr<ReadResult> result,
                     ZeroCopyBuffer::PtrConst data) {
                   // The counter drops before the caller's callback runs. Any Read sent from that
                   // callback is then not counted on top of the one just answered.
                   --in_flight;
                   done(std::move(error), std::move(result), std::move(data));
                 });
  }
  // These methods pass straight through, so everything other than Read behaves exactly as it does
  // on the real stub.
  void LookupFileHandle(ArgPtr<LookupFileHandleArg> arg,
                        LookupFileHandleCallback done) override {
    inner_->LookupFileHandle(std::move(arg), std::move(done));
  }
  void SetFileSize(ArgPtr<SetFileSizeArg> arg,
                   SetFileSizeCallback done) override {
    inner_->SetFileSize(std::move(arg), std::move(done));
  }
  void ReadDir(ArgPtr<ReadDirArg> arg, ReadDirCallback done) override {
    inner_->ReadDir(std::move(arg), std::move(done));
  }
  void CloneDirectory(ArgPtr<CloneDirectoryArg> arg,
                      CloneDirectoryCallback done) override {
    inner_->CloneDirectory(std::move(arg), std::move(done));
  }
  void Rename(ArgPtr<RenameArg> arg, RenameCallback done) override {
    inner_->Rename(std::move(arg), std::move(done));
  }
  void GetFileSize(ArgPtr<GetFileSizeArg> arg,
                   GetFileSizeCallback done) override {
    inner_->GetFileSize(std::move(arg), std::move(done));
  }
  void RemoveFile(ArgPtr<RemoveFileArg> arg,
                  RemoveFileCallback done) override {
    inner_->RemoveFile(std::move(arg), std::move(done));
  }
  void CreateFile(ArgPtr<CreateFileOrDirArg> arg,
                  CreateFileOrDirCallback done) override {
    inner_->CreateFile(std::move(arg), std::move(done));
  }
  void Write(ArgPtr<WriteArg> arg, ZeroCopyBuffer::PtrConst payload,
             WriteCallback done) override {
    inner_->Write(std::move(arg), std::move(payload), std::move(done));
  }
  void CreateDirectory(ArgPtr<CreateFileOrDirArg> arg,
                       CreateFileOrDirCallback done) override {
    inner_->CreateDirectory(std::move(arg), std::move(done));
  }

 private:
  const StubInterface::Ptr inner_;
};

// Each test gets a fresh loopback service. Flags a test sets are restored by flag_saver_ when the
// fixture is torn down.
class RemoteBridgeStorageReadTest : public testing::Test {
 protected:
  void SetUp() override {
    // Three views: two data views, so a catalog record can name either one, and one catalog view
    // that holds the records.
    ServerOptions options;
    options.views = {"data", "data2", "catalog"};
    Error error;
    server_ = LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error.ToString();
    // Accessors made later in the test body are built from these flags, so they are set before any
    // accessor exists.
    FLAGS_sbt_server_port = server_->port();
    FLAGS_sbt_use_grpc = true;
    // Two re-sends by default. Tests that need a single injected failure to reach the caller set
    // this to 0.
    FLAGS_sbt_num_rpc_retries = 2;
  }

  // Uses EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
  // that return void. A failed creation therefore reports and returns null.
  RemoteBridgeStorage::Ptr MakeAccessor(const std::string& mount_path,
                                        bool is_catalog = false) {
    Error error;
    RemoteBridgeStorage::Ptr accessor = RemoteBridgeStorage::CreatePtr(
        "127.0.0.1", mount_path, is_catalog, &error, "",
        StorageConnectionOptionsFromFlags());
    EXPECT_NE(accessor, nullptr) << error.ToString();
    return accessor;
  }

  // An accessor on the plain data view, which is what most read and namespace tests use.
  RemoteBridgeStorage::Ptr DataAccessor() {
    return MakeAccessor("127.0.0.1:/data");
  }

  // Builds an accessor through the test peer with a stub factory. The factory wraps a real gRPC
  // stub in a ReadCountingStub, built on the event driver the accessor passes in. It stores the
  // wrapper through `counting`, so the test can read the counters the accessor's Read calls move.
  RemoteBridgeStorage::Ptr CountingAccessor(
      std::shared_ptr<ReadCountingStub>* counting) {
    const int port = server_->port();
    Error error;
    RemoteBridgeStorage::Ptr accessor = Peer::Create(
        "127.0.0.1", "127.0.0.1:/data", false,
        [port, counting](const std::shared_ptr<thread::EventDriver>& ed,
                         StubInterface::Ptr* stub) {
          *counting = std::make_shared<ReadCountingStub>(
              std::make_shared<GRpcStub>("127.0.0.1", port, ed,
                                         GRpcStubSettings()));
          *stub = *counting;
          // An empty Error lets creation go on with the stub just installed.
          return Error();
        },
        &error);
    EXPECT_NE(accessor, nullptr) << error.ToString();
    return accessor;
  }

  // Writes `contents` to `view`/`path` on the service's disk, making the
  // directories on the way.
  void MakeFile(const std::string& view, const std::string& path,
                const std::string& contents) {
    // Starts at the view's directory on the service's disk and makes one directory per slash in
    // `path`. For example, "a/b/piece" in "data" makes data/a, then data/a/b, and the file is then
    // written at data/a/b/piece.
    std::string dir = server_->LocalPath(view);
    std::string rest = path;
    for (std::string::size_type slash; (slash = rest.find('/')) !=
                                       std::string::npos;) {
      dir += "/" + rest.substr(0, slash);
      // mkdir's result is not checked, so a directory left by an earlier MakeFile call does not
      // stop the walk.
      mkdir(dir.c_str(), 0755);
      rest = rest.substr(slash + 1);
    }
    const std::string local = dir + "/" + rest;
    FILE* file = fopen(local.c_str(), "wb");
    ASSERT_NE(file, nullptr) << local;
    // Empty contents skip the write but still leave an empty file. The catalog tests use such a
    // file for a record that has not been written yet.
    if (!contents.empty()) {
      ASSERT_EQ(fwrite(contents.data(), 1, contents.size(), file),
                contents.size());
    }
    fclose(file);
  }

  // Checks the service's local disk directly, not through the accessor, so it sees what a call
  // really did on storage.
  bool Exists(const std::string& relative) const {
    struct stat st;
    return stat(server_->LocalPath(relative).c_str(), &st) == 0;
  }

  // Reads the whole file in blocks of `block`, checking each block's count;
  // the bytes read.
  std::string ReadAll(RemoteBridgeStorage* accessor,
                      const FileHandle::Ptr& handle, int32_t block,
                      int64_t file_size) {
    std::string out;
    // At least one byte, so the division in the loop bound below never divides by zero.
    std::vector<char> buffer(std::max(block, 1));
    // One pass per full block, one for a partial block, and one for the read that returns 0. For
    // example, 4097 bytes in blocks of 4096 allows guard 0 to 2: reads of 4096, 1 and 0. The guard
    // also stops a pipeline that never reports the end from looping forever.
    for (int64_t guard = 0; guard <= file_size / std::max(block, 1) + 1;
         ++guard) {
      // Starts at -1, so a call that leaves `n` untouched fails the count check instead of passing
      // as the end.
      int32_t n = -1;
      const Error error = accessor->ReadFile(handle, buffer.data(), block, &n);
      EXPECT_TRUE(error.Ok()) << error.ToString();
      if (!error.Ok()) break;
      const int64_t left = file_size - static_cast<int64_t>(out.size());
      // Every read must fill the caller's block unless the file ends first. Once nothing is left,
      // the expected count is 0, which also checks the final read.
      EXPECT_EQ(n, std::min<int64_t>(block, left));
      if (n <= 0) break;
      out.append(buffer.data(), n);
    }
    return out;
  }

  // Builds the text form of a catalog record with fixed database fields, pointing at `mount_path`
  // with address `vip`. It is written into catalog files with MakeFile, and the catalog tests use
  // it as the well-formed record.
  static std::string RecordText(const std::string& mount_path,
                                const std::string& vip = "127.0.0.1") {
    SbtMetadataProto record;
    record.set_major_version(1);
    record.set_minor_version(0);
    record.set_db_name("ORCL");
    record.set_db_id(42);
    record.set_mount_path(mount_path);
    record.set_vip(vip);
    ZeroCopyBuffer text;
    EXPECT_TRUE(PrintCatalogRecord("record", record, &text).Ok());
    // Sized to the printed text, so CopyToBuffer fills the string exactly.
    std::string out(text.size(), '\0');
    text.CopyToBuffer(&out[0]);
    return out;
  }

  // Counts the calls the service has recorded for `method` since it started or since the last
  // ClearCalls.
  size_t NumCalls(const std::string& method) const {
    return server_->CallsOf(method).size();
  }

  // Saves every gflag when the fixture is built and restores them at teardown, so assignments in
  // one test do not reach the next.
  gflags::FlagSaver flag_saver_;
  // Held for the fixture's lifetime, so the resend delay it sets lasts only as long as each test.
  ScopedStorageResendDelay fast_resends_{1};
  // Declared last, so the service is destroyed before the resend delay and the flags are restored.
  std::unique_ptr<LoopbackStorageServer> server_;
};

// ---- Read pipeline ---------------------------------------------------------

TEST_F(RemoteBridgeStorageReadTest, ReadsEverySizeWithEveryAlignment) {
  // Small calls so that each file takes several refills.
  FLAGS_sbt_max_read_size_bytes = 4096;
  // With 4096-byte calls and 3 pending, one refill covers at most 12288 bytes. The sizes and
  // blocks below sit on either side of one call and of one refill.
  FLAGS_sbt_max_pending_reads = 3;
  // Zero checks that the first read returns 0 at once. 100003 is not a multiple of any call or
  // block size, so its last call is a partial one.
  const int64_t kSizes[] = {0, 1, 4095, 4096, 4097, 3 * 4096, 3 * 4096 + 1,
                            100 * 1000 + 3};
  // Blocks smaller than a call, equal to it, just over it, equal to a whole refill (12288), and
  // larger than a refill (65536), so a single caller read may span several refills.
  const int32_t kBlocks[] = {1, 7, 4095, 4096, 4097, 12288, 65536};
  auto accessor = DataAccessor();
  for (int64_t size : kSizes) {
    const std::string name = "piece_" + std::to_string(size);
    const std::string contents = Pattern(size, static_cast<int>(size));
    MakeFile("data", name, contents);
    for (int32_t block : kBlocks) {
      // Reading the 100003-byte file one byte at a time would mean over a hundred thousand reads.
      if (block == 1 && size > 20000) continue;  // keeps the test quick
      SCOPED_TRACE(name + " in blocks of " + std::to_string(block));
      FileHandle::Ptr handle;
      ASSERT_TRUE(accessor->OpenForRead(name, &handle).Ok());
      // The concrete handle type exposes the read position and the byte counters checked after the
      // file is read.
      const auto* bridge = dynamic_cast<const BridgeFileHandle*>(handle.get());
      EXPECT_EQ(bridge->file_size, static_cast<uint64_t>(size));
      EXPECT_TRUE(ReadAll(accessor.get(), handle, block, size) == contents);
      // All three counters equal the file size: each byte was handed to the caller once and
      // fetched from the service once, with no range read twice. The physical count is atomic and
      // is read with load().
      EXPECT_EQ(bridge->offset, size);
      EXPECT_EQ(bridge->logical_transferred_bytes, size);
      EXPECT_EQ(bridge->physical_transferred_bytes.load(), size);
      // Still at the end.
      char byte;
      int32_t n = -1;
      // Further reads at the end keep succeeding with 0 and do not move the handle.
      EXPECT_TRUE(accessor->ReadFile(handle, &byte, 1, &n).Ok());
      EXPECT_EQ(n, 0);
    }
  }
}

// Runs with the fixture's default read flags, which the refused-settings test restores as 1 MiB
// calls and 20 pending.
TEST_F(RemoteBridgeStorageReadTest, CallsOfAFiveMiBFileWithTheDefaults) {
  auto accessor = DataAccessor();
  const std::string contents = Pattern(5 * kMiB);
  MakeFile("data", "five", contents);
  FileHandle::Ptr handle;
  ASSERT_TRUE(accessor->OpenForRead("five", &handle).Ok());
  std::vector<char> buffer(kMiB);
  int32_t n = 0;
  // The first read sends the five calls; it returns as soon as the first
  // range is in, and the next reads take the others as they come.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(accessor->ReadFile(handle, buffer.data(), kMiB, &n).Ok());
    EXPECT_EQ(n, kMiB);
    EXPECT_EQ(std::string(buffer.data(), n), contents.substr(i * kMiB, kMiB));
  }
  // Calls may reach the service in any order, so the offsets are sorted before they are compared.
  std::vector<CallRecord> reads = server_->CallsOf("Read");
  ASSERT_EQ(reads.size(), 5u);
  std::vector<int64_t> offsets;
  for (const CallRecord& read : reads) {
    offsets.push_back(read.request_as<ReadArg>()->offset());
    EXPECT_EQ(read.request_as<ReadArg>()->count(), kMiB);
  }
  std::sort(offsets.begin(), offsets.end());
  EXPECT_EQ(offsets,
            (std::vector<int64_t>{0, kMiB, 2 * kMiB, 3 * kMiB, 4 * kMiB}));
  // Still five after the five reads: the later reads were served from calls already sent.
  EXPECT_EQ(NumCalls("Read"), 5u);
  // Reaching the end takes one more Read, at the file's size, which brings no bytes. This is why
  // the count goes to six and the last offset is 5 MiB.
  ASSERT_TRUE(accessor->ReadFile(handle, buffer.data(), kMiB, &n).Ok());
  EXPECT_EQ(n, 0);
  reads = server_->CallsOf("Read");
  ASSERT_EQ(reads.size(), 6u);
  EXPECT_EQ(reads.back().request_as<ReadArg>()->offset(), 5 * kMiB);
}

TEST_F(RemoteBridgeStorageReadTest, LargeBlockKeepsTheCallsInFlightBounded) {
  // Four pending calls of 4096 bytes cover 16 KiB, far less than the 256 KiB block asked for
  // below, so one caller read needs 16 refills.
  FLAGS_sbt_max_read_size_bytes = 4096;
  FLAGS_sbt_max_pending_reads = 4;
  std::shared_ptr<ReadCountingStub> counting;
  auto accessor = CountingAccessor(&counting);
  // Five bytes past 64 full calls, so the second read is short and needs one partial call.
  const std::string contents = Pattern(64 * 4096 + 5);
  MakeFile("data", "big", contents);
  FileHandle::Ptr handle;
  ASSERT_TRUE(accessor->OpenForRead("big", &handle).Ok());
  std::vector<char> buffer(64 * 4096);
  int32_t n = 0;
  ASSERT_TRUE(accessor->ReadFile(handle, buffer.data(), 64 * 4096, &n).Ok());
  EXPECT_EQ(n, 64 * 4096);
  EXPECT_EQ(std::string(buffer.data(), n), contents.substr(0, n));
  // The last 5 bytes were asked for while the host had the block: each
  // range of the file is read once.
  ASSERT_TRUE(accessor->ReadFile(handle, buffer.data(), 64 * 4096, &n).Ok());
  EXPECT_EQ(n, 5);
  // Sixty-four full calls plus one of 5 bytes, with no range fetched twice.
  EXPECT_EQ(NumCalls("Read"), 65u);
  // Even with a caller block of 64 calls, the window never had more than 4 calls out at once.
  EXPECT_LE(counting->max_in_flight.load(), 4);
}

TEST_F(RemoteBridgeStorageReadTest, WrongLengthRepliesFailAndConsumeNothing) {
  // The file below is 24676 bytes, that is 6 × 4096 + 100.
  FLAGS_sbt_max_read_size_bytes = 4096;
  FLAGS_sbt_max_pending_reads = 4;
  struct Case {
    const char* what;
    int64_t read_call;  // the Read call that answers wrongly
    int64_t delta;      // bytes fewer (< 0) or more (> 0)
  };
  // The file holds 6 calls' worth plus 100 bytes: the first refill makes 4
  // full calls, the second 2 full calls, one of 100 bytes, and the third
  // one call at the end that must bring nothing.
  const Case kCases[] = {
      {"short in the middle", 2, -100},
      {"long in the middle", 3, 50},
      {"short last range", 7, -1},
      {"long last range", 7, 10},
      {"bytes past the end", 8, 10},
  };
  // Same file for every case, and each case reads it through a fresh handle.
  const std::string contents = Pattern(6 * 4096 + 100);
  MakeFile("data", "piece", contents);
  auto accessor = DataAccessor();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Drops any rule an earlier case left unused, so only this case's rule can fire.
    server_->faults()->ClearRules();
    FileHandle::Ptr handle;
    ASSERT_TRUE(accessor->OpenForRead("piece", &handle).Ok());
    // Call numbers count from the service's start.
    const int64_t base = static_cast<int64_t>(NumCalls("Read"));
    FaultRule rule = Fault("Read", base + c.read_call, 1);
    // A negative delta makes that answer carry fewer bytes than asked, and a positive one more.
    // For the end call, any positive delta means bytes past the end.
    rule.set_read_length_delta(c.delta);
    server_->AddFault(rule);
    // Read it all in blocks of 3000 bytes; exactly one read fails, and the
    // bytes handed over stay those of the file, in order.
    std::string out;
    int failures = 0;
    // 3000 is not a divisor of 4096, so the bad range is reached partway through a caller block,
    // where some of the block is already held from the previous range.
    std::vector<char> buffer(3000);
    for (int guard = 0; guard < 100; ++guard) {
      int32_t n = -1;
      const auto* bridge = dynamic_cast<const BridgeFileHandle*>(handle.get());
      const int64_t offset_before = bridge->offset;
      const Error error =
          accessor->ReadFile(handle, buffer.data(), 3000, &n);
      // A failed read reports kIOError, hands over 0 bytes and leaves the offset where it was, so
      // the next read starts at the same place.
      if (!error.Ok()) {
        ++failures;
        EXPECT_EQ(error.type(), ErrorProto::kIOError);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(bridge->offset, offset_before);
        continue;
      }
      if (n == 0) break;
      out.append(buffer.data(), n);
    }
    // Exactly one failed read, yet all the bytes arrive in order. The range with the wrong length
    // was fetched again, and nothing from the bad answer reached the caller.
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(out == contents);
  }
}

TEST_F(RemoteBridgeStorageReadTest, AFailedCallFailsTheReadThatReachesIt) {
  // No re-sends, so the injected storage error reaches the accessor on the first try.
  FLAGS_sbt_num_rpc_retries = 0;
  // Twenty calls in flight as with the defaults, of a smaller size.
  constexpr int32_t kRead = 64 * 1024;
  // With the default 20 pending, the first read sends 20 calls of 64 KiB out of the file's 30.
  FLAGS_sbt_max_read_size_bytes = kRead;
  auto accessor = DataAccessor();
  const std::string contents = Pattern(30 * kRead);
  MakeFile("data", "piece", contents);
  FileHandle::Ptr handle;
  ASSERT_TRUE(accessor->OpenForRead("piece", &handle).Ok());
  // One of the twenty calls the first read sends fails (which range it
  // carries depends on the order the calls reach the service).
  FaultRule rule = Fault("Read", 7, 1);
  // A storage error from the service. The read that meets it reports kIOError here, while a
  // RemoveFile meeting the same error reports kAccessDenied.
  rule.set_storage_error(kStoragePermissionDenied);
  server_->AddFault(rule);
  const auto* bridge = dynamic_cast<const BridgeFileHandle*>(handle.get());
  std::vector<char> buffer(kRead);
  std::string out;
  int failures = 0;
  for (int guard = 0; guard < 100; ++guard) {
    int32_t n = -1;
    const int64_t offset_before = bridge->offset;
    const Error error = accessor->ReadFile(handle, buffer.data(), kRead, &n);
    if (!error.Ok()) {
      // The read that reaches the failed range fails and consumes nothing;
      // the handle is not broken: the next read fetches that range again.
      ++failures;
      EXPECT_EQ(error.type(), ErrorProto::kIOError);
      EXPECT_THAT(error.error_msg(), HasSubstr("Error in Read"));
      EXPECT_EQ(n, 0);
      EXPECT_EQ(bridge->offset, offset_before);
      continue;
    }
    if (n == 0) break;
    out.append(buffer.data(), n);
  }
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(out == contents);
}

TEST_F(RemoteBridgeStorageReadTest, BadArgumentsAndSettingsAreRefused) {
  auto accessor = DataAccessor();
  MakeFile("data", "piece", Pattern(100));
  FileHandle::Ptr handle;
  ASSERT_TRUE(accessor->OpenForRead("piece", &handle).Ok());
  char buffer[100];
  // Starts at a nonzero value to show that every refused call sets the count back to 0.
  int32_t n = 5;
  EXPECT_EQ(accessor->ReadFile(nullptr, buffer, 10, &n).type(),
            ErrorProto::kInvalid);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(accessor->ReadFile(handle, buffer, -1, &n).type(),
            ErrorProto::kInvalid);
  EXPECT_EQ(accessor->ReadFile(handle, nullptr, 10, &n).type(),
            ErrorProto::kInvalid);
  EXPECT_EQ(accessor->ReadFile(handle, buffer, 10, nullptr).type(),
            ErrorProto::kInvalid);
  // Sizes assigned around the flags' own checks are refused when the call
  // starts, before anything is sent.
  const struct {
    int32_t read_size;
    int32_t pending;
  } kBad[] = {{0, 20}, {-4096, 20}, {kMiB, 0}, {kMiB, -1}};
  for (const auto& bad : kBad) {
    FLAGS_sbt_max_read_size_bytes = bad.read_size;
    FLAGS_sbt_max_pending_reads = bad.pending;
    EXPECT_EQ(accessor->ReadFile(handle, buffer, 10, &n).type(),
              ErrorProto::kInvalid);
  }
  // None of the refused reads sent anything.
  EXPECT_EQ(NumCalls("Read"), 0u);
  FLAGS_sbt_max_read_size_bytes = kMiB;
  FLAGS_sbt_max_pending_reads = 20;
  // Once valid settings are back, the same handle reads the whole 100-byte file, so the refused
  // calls did not spoil it.
  ASSERT_TRUE(accessor->ReadFile(handle, buffer, 100, &n).Ok());
  EXPECT_EQ(n, 100);
}

TEST_F(RemoteBridgeStorageReadTest, OpenForReadAndGetFileSize) {
  auto accessor = DataAccessor();
  MakeFile("data", "dir/piece", Pattern(12345));
  int64_t size = -1;
  // The size is found through the nested path, relative to the view.
  ASSERT_TRUE(accessor->GetFileSize("dir/piece", &size).Ok());
  EXPECT_EQ(size, 12345);

  FileHandle::Ptr handle;
  Error error = accessor->OpenForRead("missing", &handle);
  EXPECT_EQ(error.type(), ErrorProto::kNotFound);
  // The handle stays null and the size stays at its earlier value, -1, when the file is missing.
  EXPECT_EQ(handle, nullptr);
  size = -1;
  EXPECT_EQ(accessor->GetFileSize("missing", &size).type(),
            ErrorProto::kNotFound);
  EXPECT_EQ(size, -1);
  // A name that climbs out of the view is refused before anything is sent.
  EXPECT_EQ(accessor->OpenForRead("../data/piece", &handle).type(),
            ErrorProto::kInvalid);

  // A size call that fails otherwise keeps its own type: the file is not
  // reported missing.
  FLAGS_sbt_num_rpc_retries = 0;
  // Every GetFileSize call from the first on is failed with a gRPC status. Because OpenForRead
  // then fails with "Error in GetFileSize", the size lookup is part of opening.
  FaultRule rule = Fault("GetFileSize", 1, -1);
  rule.set_grpc_status(14);
  server_->AddFault(rule);
  error = accessor->OpenForRead("dir/piece", &handle);
  EXPECT_EQ(error.type(), ErrorProto::kRetry);
  EXPECT_THAT(error.error_msg(), HasSubstr("Error in GetFileSize"));
  EXPECT_EQ(handle, nullptr);
}

TEST_F(RemoteBridgeStorageReadTest, StressManyCallsInFlightOnSeveralAccessors) {
  // Small calls, many in flight, completions racing the callers; each
  // session thread has its own accessor.
  FLAGS_sbt_max_read_size_bytes = 4096;
  // Eight pending calls of 4096 bytes, with each thread reading in a different block size (3000 +
  // t). Completions and refills therefore fall at a different place in each thread.
  FLAGS_sbt_max_pending_reads = 8;
  FLAGS_sbt_max_outstanding_find_files_calls = 16;
  constexpr int kThreads = 4;
  constexpr int kNames = 120;
  const std::string contents = Pattern(256 * 1024 + 11);
  std::vector<std::string> names;
  for (int i = 0; i < kNames; ++i) {
    names.push_back("n" + std::to_string(i));
    // Only even-numbered names exist. n0 holds the large file, and the others hold one byte.
    if (i % 2 == 0) MakeFile("data", names.back(), i == 0 ? contents : "x");
  }
  std::vector<const char*> name_list;
  for (const std::string& name : names) name_list.push_back(name.c_str());
  // FindFiles takes a null-terminated array of C strings.
  name_list.push_back(nullptr);
  std::vector<RemoteBridgeStorage::Ptr> accessors;
  for (int t = 0; t < kThreads; ++t) accessors.push_back(DataAccessor());
  // Threads count problems here instead of asserting, and the main thread checks the total after
  // all threads are joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RemoteBridgeStorage* accessor = accessors[t].get();
      for (int round = 0; round < 3; ++round) {
        FileHandle::Ptr handle;
        if (!accessor->OpenForRead("n0", &handle).Ok()) ++failures;
        std::string out;
        std::vector<char> buffer(3000 + t);
        for (;;) {
          int32_t n = 0;
          if (!accessor->ReadFile(handle, buffer.data(), 3000 + t, &n).Ok()) {
            ++failures;
            break;
          }
          if (n == 0) break;
          out.append(buffer.data(), n);
        }
        if (out != contents) ++failures;
        std::vector<int32_t> marks;
        bool has_missing = false;
        // Half the names are missing, so every search must report has_missing.
        if (!accessor->FindFiles(name_list.data(), &marks, &has_missing)
                 .Ok() ||
            !has_missing) {
          ++failures;
        }
        for (int i = 0; i < kNames; ++i) {
          // Expects 1 for each even name, which exists, and 0 for each odd name, which does not.
          if (marks[i] != (i % 2 == 0 ? 1 : 0)) ++failures;
        }
      }
    });
  }
  // All threads must finish before the shared counter is read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---- Namespace operations --------------------------------------------------

TEST_F(RemoteBridgeStorageReadTest, ReadDirPagesAndCookies) {
  auto accessor = DataAccessor();
  // Five entries listed two per page give pages of 2, 2 and 1.
  for (const char* name : {"e1", "e2", "e3", "e4", "e5"}) {
    MakeFile("data", std::string("dir/") + name, "x");
  }
  FileHandle::Ptr dir;
  // The directory is looked up first, and its handle is then listed.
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
    // A copy of the cookie is passed in, so the call can write the next cookie into `cookie`
    // without touching the value it was given.
    const int64_t from = cookie;
    ASSERT_TRUE(
        accessor->ReadDir(dir, &from, 2, true, &entries, &cookie, &more).Ok());
    mores.push_back(more);
  }
  // `more` is true after each full page and false after the last page.
  EXPECT_EQ(mores, (std::vector<bool>{true, true, false}));
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry->name());
  // Entries from all pages are appended to the same vector.
  EXPECT_EQ(names, (std::vector<std::string>{"e1", "e2", "e3", "e4", "e5"}));

  // A failed listing: kIOError and the outputs at -1 / false.
  FLAGS_sbt_num_rpc_retries = 0;
  FaultRule rule = Fault("ReadDir", 1, -1);
  rule.set_storage_error(kStoragePermissionDenied);
  server_->AddFault(rule);
  // Set to values a failed call must overwrite.
  cookie = 7;
  more = true;
  const Error error =
      accessor->ReadDir(dir, nullptr, 2, true, &entries, &cookie, &more);
  EXPECT_EQ(error.type(), ErrorProto::kIOError);
  EXPECT_THAT(error.error_msg(), HasSubstr("Error in ReadDir rpc"));
  // A failed listing sets the cookie to -1 and `more` to false, but leaves the entries already
  // gathered.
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
  // A mark of 0 is looked up, while any other mark is left as it is and not looked up again. An
  // empty vector is extended to one mark per name, and entries beyond the names are kept. For
  // example, {-1, 1} leaves p1 and p2 alone and sends only 2 lookups, for dir/p3 and p4.
  const Case kCases[] = {
      {"empty vector", {}, {1, 0, 1, 0}, 4},
      {"final entries are skipped", {-1, 1}, {-1, 1, 1, 0}, 2},
      {"longer vector keeps its tail", {0, 0, 0, 0, 9}, {1, 0, 1, 0, 9}, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Resets the call log, so each case's lookup count is its own.
    server_->ClearCalls();
    std::vector<int32_t> marks = c.before;
    bool has_missing = false;
    EXPECT_TRUE(accessor->FindFiles(names, &marks, &has_missing).Ok());
    EXPECT_EQ(marks, c.after);
    // p2 and p4 are missing in every case.
    EXPECT_TRUE(has_missing);
    EXPECT_EQ(NumCalls("LookupFileHandle"), c.lookups);
  }
  std::vector<int32_t> marks;
  // A null name list is accepted, and no marks are written.
  EXPECT_TRUE(accessor->FindFiles(nullptr, &marks).Ok());
  EXPECT_TRUE(marks.empty());
  const char* found[] = {"p1", nullptr};
  bool has_missing = false;
  // When every name is found, has_missing is false.
  EXPECT_TRUE(accessor->FindFiles(found, &marks, &has_missing).Ok());
  EXPECT_FALSE(has_missing);
}

TEST_F(RemoteBridgeStorageReadTest, FindFilesFailureIsNotMissing) {
  FLAGS_sbt_num_rpc_retries = 0;
  auto accessor = DataAccessor();
  MakeFile("data", "p1", "1");
  MakeFile("data", "p2", "2");
  // The second lookup fails with a transient error, past its re-sends.
  FaultRule rule = Fault("LookupFileHandle", 2, 1);
  // This status makes the lookup fail without saying whether the file exists. The expectations
  // below check that the failure is not taken as "missing".
  rule.set_grpc_status(14);
  server_->AddFault(rule);
  // One call at a time, so the second lookup is always p2's.
  FLAGS_sbt_max_outstanding_find_files_calls = 1;  // keeps the call order
  const char* names[] = {"p1", "p2", "../escape", nullptr};
  std::vector<int32_t> marks;
  bool has_missing = false;
  const Error error = accessor->FindFiles(names, &marks, &has_missing);
  EXPECT_NE(error.type(), ErrorProto::kNotFound);
  EXPECT_FALSE(error.Ok());
  // p2 keeps mark 0, as if unsearched, so a later search tries it again. The refused third name
  // also gets 0.
  EXPECT_EQ(marks, (std::vector<int32_t>{1, 0, 0}));
  EXPECT_TRUE(has_missing);
  // The refused name was never sent.
  EXPECT_EQ(NumCalls("LookupFileHandle"), 2u);
  // Calls in flight: a value assigned around the flag's check is refused.
  FLAGS_sbt_max_outstanding_find_files_calls = 0;
  // A limit of 0 is refused when the call starts, as with the read settings.
  EXPECT_EQ(accessor->FindFiles(names, &marks, &has_missing).type(),
            ErrorProto::kInvalid);
}

TEST_F(RemoteBridgeStorageReadTest, FindFilesThroughACatalogView) {
  // A catalog accessor. Its names point at records, and each record gives the data view to look
  // in.
  auto catalog = MakeAccessor("dummy_vip:/catalog", /*is_catalog=*/true);
  MakeFile("data", "found", "x");
  MakeFile("data2", "found2", "x");
  MakeFile("catalog", "found", RecordText("127.0.0.1:/data"));
  // The record names another cluster address; the catalog's own is used.
  MakeFile("catalog", "found2", RecordText("127.0.0.1:/data2", "10.9.9.9"));
  MakeFile("catalog", "gone", RecordText("127.0.0.1:/data"));
  // An empty record: FindFiles reports the name as missing, not as an error.
  MakeFile("catalog", "in_progress", "");
  MakeFile("catalog", "garbage", "not { a record");
  // A mount path that climbs out of its view is refused, and no lookup is made on it.
  MakeFile("catalog", "bad_mount", RecordText("127.0.0.1:/data/../data2"));
  // One byte over the record size limit, so it is refused without being read.
  MakeFile("catalog", "huge",
           std::string(kMaxCatalogRecordBytes + 1, ' '));
  // Mark 1 means the record's data file was found. Mark -1 means a valid record whose data file is
  // gone; it counts as final but not missing. Records that cannot be used leave 0 and, in three
  // cases, an error.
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
      // The oversized record is refused on its size alone, before any Read is sent.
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

TEST_F(RemoteBridgeStorageReadTest, FindFilesCatalogTransientFailureIsNotFinal) {
  FLAGS_sbt_num_rpc_retries = 0;
  // Lookup retries are turned off as well as RPC re-sends, so the one injected failure is final
  // for this search.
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
  // The failed data-view lookup leaves mark 0, not -1, so the name is not treated as settled.
  EXPECT_EQ(marks, std::vector<int32_t>{0});
  EXPECT_TRUE(has_missing);
  // The next search finds it.
  has_missing = false;
  // The same marks, searched again, find the file, since a mark of 0 is looked up again.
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
  // A name that does not exist still gets a RemoveFile call, but the delete succeeds overall.
  ASSERT_TRUE(accessor->DeleteFiles(nested).Ok());
  EXPECT_FALSE(Exists("data/a/b/piece"));
  std::vector<CallRecord> removes = server_->CallsOf("RemoveFile");
  ASSERT_EQ(removes.size(), 2u);
  std::vector<std::string> parents;
  for (const CallRecord& call : removes) {
    const auto* arg = call.request_as<RemoveFileArg>();
    // Each removal names the file and its parent directory under the view, with a trailing slash.
    // The parent includes any directories in the name.
    if (arg->file_name() == "piece") {
      EXPECT_EQ(arg->parent_dir_name(), "/data/a/b/");
    } else {
      EXPECT_EQ(arg->parent_dir_name(), "/data/");
    }
  }

  // One removal of three fails: the others are removed and the result is
  // that failure, with its own type.
  FLAGS_sbt_num_rpc_retries = 0;
  // One call at a time. The earlier test part made two RemoveFile calls, so call 4 is p2's, after
  // p1's call 3.
  FLAGS_sbt_max_outstanding_find_files_calls = 1;
  FaultRule rule = Fault("RemoveFile", 4, 1);
  rule.set_storage_error(kStoragePermissionDenied);
  server_->AddFault(rule);
  const char* three[] = {"p1", "p2", "p3", nullptr};
  const Error error = accessor->DeleteFiles(three);
  // The storage error keeps its own type, kAccessDenied, and the other two names are still
  // removed.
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
  // A mount path with an extra colon cannot be split into an address and a path, so the delete is
  // refused before anything is sent.
  bad->SetMountPath("host:/data:extra");
  EXPECT_EQ(bad->DeleteFiles(three).type(), ErrorProto::kInvalid);
  EXPECT_EQ(NumCalls("RemoveFile"), 0u);
  // A null name list deletes nothing and succeeds.
  EXPECT_TRUE(accessor->DeleteFiles(nullptr).Ok());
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
  // One CreateDirectory call per missing level of the target path.
  EXPECT_EQ(NumCalls("CreateDirectory"), 2u);
  EXPECT_EQ(NumCalls("LookupFileHandle"), 0u);

  // A target directory that climbs out of the view is refused.
  EXPECT_EQ(
      accessor->Rename("/data/src/", "piece", "/data/../etc/", "x").type(),
      ErrorProto::kInvalid);
  // A new name containing a slash is refused.
  EXPECT_EQ(accessor->Rename("/data/x/y/", "renamed", "/data/", "a/b").type(),
            ErrorProto::kInvalid);
  // A source that does not exist reaches the service and fails there with kIOError.
  EXPECT_EQ(accessor->Rename("/data/x/y/", "nothing", "/data/", "b").type(),
            ErrorProto::kIOError);
}

TEST_F(RemoteBridgeStorageReadTest, CloneDirectory) {
  auto accessor = DataAccessor();
  MakeFile("data", "src/f1", "one");
  ASSERT_TRUE(accessor->CloneDirectory("/data/src", "/data", "copy").Ok());
  EXPECT_TRUE(Exists("data/copy/f1"));
  // Cloning onto a name that already exists fails at the service with kIOError.
  const Error again = accessor->CloneDirectory("/data/src", "/data", "copy");
  EXPECT_EQ(again.type(), ErrorProto::kIOError);
  EXPECT_THAT(again.error_msg(), HasSubstr("Error in CloneDirectory"));
  // A clone name that climbs out of its parent is refused.
  EXPECT_EQ(accessor->CloneDirectory("/data/src", "/data", "../x").type(),
            ErrorProto::kInvalid);
}

// ---- Catalog records -------------------------------------------------------

TEST_F(RemoteBridgeStorageReadTest, GetMetadataReadsAndChecksTheRecord) {
  auto catalog = MakeAccessor("dummy_vip:/catalog", /*is_catalog=*/true);
  MakeFile("catalog", "piece", RecordText("127.0.0.1:/data/sub"));
  auto record = std::make_shared<SbtMetadataProto>();
  ASSERT_TRUE(catalog->GetMetadata("piece", record).Ok());
  EXPECT_EQ(record->mount_path(), "127.0.0.1:/data/sub");
  EXPECT_EQ(record->db_name(), "ORCL");
  EXPECT_EQ(record->db_id(), 42u);

  // A record larger than one Read call is read in pieces.
  FLAGS_sbt_max_read_size_bytes = 16;
  ASSERT_TRUE(catalog->GetMetadata("piece", record).Ok());
  EXPECT_EQ(record->mount_path(), "127.0.0.1:/data/sub");
  // Restored so the cases below read with normal call sizes.
  FLAGS_sbt_max_read_size_bytes = kMiB;

  // An empty record counts as no record (kNotFound), while unreadable text and a record without a
  // mount path are kInvalid.
  MakeFile("catalog", "empty", "");
  MakeFile("catalog", "garbage", "\x01\x02 nonsense");
  MakeFile("catalog", "no_mount", "db_name: \"ORCL\"\n");
  const struct {
    const char* name;
    ErrorProto::Type type;
  } kCases[] = {
      {"missing", ErrorProto::kNotFound},
      {"empty", ErrorProto::kNotFound},
      {"garbage", ErrorProto::kInvalid},
      {"no_mount", ErrorProto::kInvalid},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(catalog->GetMetadata(c.name, record).type(), c.type) << c.name;
  }
}

TEST_F(RemoteBridgeStorageReadTest, GetDataAccessorIsReusedAndRePointed) {
  auto catalog = MakeAccessor("dummy_vip:/catalog", /*is_catalog=*/true);
  SbtMetadataProto first;
  first.set_mount_path("127.0.0.1:/data");
  // The record's address is ignored: the data accessor takes the catalog's.
  first.set_vip("10.1.1.1");
  SbtMetadataProto second;
  second.set_mount_path("127.0.0.1:/data2/sub");
  Error error;
  RemoteBridgeStorage::Ptr data = catalog->GetDataAccessor(first, &error);
  ASSERT_NE(data, nullptr) << error.ToString();
  EXPECT_EQ(data->GetVip(), catalog->GetVip());
  EXPECT_EQ(data->GetMountPath(), "127.0.0.1:/data");
  EXPECT_FALSE(data->IsCatalogView());
  // A second record returns the same accessor, now pointed at the new mount path.
  EXPECT_EQ(catalog->GetDataAccessor(second), data);
  EXPECT_EQ(data->GetMountPath(), "127.0.0.1:/data2/sub");

  SbtMetadataProto bad;
  bad.set_mount_path("nocolon");
  // A mount path without a colon is refused, and the existing data accessor keeps its last path.
  EXPECT_EQ(catalog->GetDataAccessor(bad, &error), nullptr);
  EXPECT_EQ(error.type(), ErrorProto::kInvalid);
  EXPECT_EQ(data->GetMountPath(), "127.0.0.1:/data2/sub");
}

// ---- With the write pipeline -----------------------------------------------

// Writes `contents` as `name` through the write pipeline, in caller blocks
// of 1 MiB.
Error WriteThroughPipeline(RemoteBridgeStorage* accessor,
                           const std::string& name,
                           const std::string& contents) {
  FileHandle::Ptr handle;
  // Creates the file. The loop below then appends it in 1 MiB blocks, the last one shorter, and
  // the close finishes it. Empty contents skip the loop and leave an empty file.
  Error error = accessor->OpenForWrite(name, &handle, /*is_dir=*/false);
  if (!error.Ok()) return error;
  for (size_t at = 0; at < contents.size(); at += kMiB) {
    auto block = std::make_shared<ZeroCopyBuffer>();
    block->Append(contents.substr(at, kMiB));
    int32_t written = 0;
    error = accessor->WriteToFile(handle, block, &written);
    // Returns the first failing step's error and does not close the file.
    if (!error.Ok()) return error;
  }
  return accessor->CloseFile(handle, /*read_only=*/false);
}

TEST_F(RemoteBridgeStorageReadTest, ReadsBackWhatTheWritePipelineWrote) {
  // Sizes sit on either side of 4 MiB, and the largest passes the 20 MiB that 20 pending 1 MiB
  // calls cover, so reading it needs a second refill.
  constexpr int64_t kBlock = 4 * kMiB;
  // The large size spans two refills with the default read settings.
  const int64_t kSizes[] = {0,      1,          kBlock - 1,
                            kBlock, kBlock + 1, 24 * kMiB + 3};
  const int32_t kReads[] = {7, 4095, kMiB, kMiB + 1, 4 * kMiB};
  auto accessor = DataAccessor();
  for (int64_t size : kSizes) {
    const bool large = size > 10 * kMiB;
    // The large file goes plain: hashing it adds nothing here.
    FLAGS_disable_source_side_dedup = large;
    const std::string name = "written_" + std::to_string(size);
    const std::string contents = Pattern(size, static_cast<int>(size % 97));
    ASSERT_TRUE(WriteThroughPipeline(accessor.get(), name, contents).Ok());
    for (int32_t block : kReads) {
      // The large file is read only in blocks of 1 MiB + 1, which never line up with the 1 MiB
      // calls.
      if (large && block != kMiB + 1) continue;
      // Tiny blocks are skipped for files over 1 MiB, where they would need thousands of reads.
      if (block < 4096 && size > kMiB) continue;  // keeps the test quick
      SCOPED_TRACE(name + " in blocks of " + std::to_string(block));
      FileHandle::Ptr handle;
      ASSERT_TRUE(accessor->OpenForRead(name, &handle).Ok());
      EXPECT_TRUE(ReadAll(accessor.get(), handle, block, size) == contents);
      // Each read handle is closed, so every block size starts from a fresh open.
      EXPECT_TRUE(accessor->CloseFile(handle, /*read_only=*/true).Ok());
    }
  }
}

TEST_F(RemoteBridgeStorageReadTest, RePointedDataAccessorWalksItsNewPath) {
  auto catalog = MakeAccessor("dummy_vip:/catalog", /*is_catalog=*/true);
  SbtMetadataProto first;
  first.set_mount_path("127.0.0.1:/data/a");
  RemoteBridgeStorage::Ptr data = catalog->GetDataAccessor(first);
  ASSERT_NE(data, nullptr);
  // Makes the directories of the accessor's mount path, here data/a.
  ASSERT_TRUE(data->MaybeCreateSubdirs().Ok());
  EXPECT_TRUE(Exists("data/a"));
  SbtMetadataProto second;
  second.set_mount_path("127.0.0.1:/data2/b/c");
  // Re-pointed at a deeper path in the other view, the same accessor makes those directories on
  // its next call.
  ASSERT_EQ(catalog->GetDataAccessor(second), data);
  ASSERT_TRUE(data->MaybeCreateSubdirs().Ok());
  EXPECT_TRUE(Exists("data2/b/c"));
  // Pointed at the same path again: nothing is walked.
  server_->ClearCalls();
  ASSERT_EQ(catalog->GetDataAccessor(second), data);
  ASSERT_TRUE(data->MaybeCreateSubdirs().Ok());
  // Pointed at the same path again, MaybeCreateSubdirs sends no calls at all.
  EXPECT_EQ(server_->Calls().size(), 0u);
}

TEST_F(RemoteBridgeStorageReadTest, RenameLeavesTheMountPathStateAlone) {
  auto accessor = MakeAccessor("127.0.0.1:/data/sub");
  MakeFile("data", "piece", "x");
  // The rename works on directories given by the caller, not on the accessor's mount path.
  ASSERT_TRUE(accessor->Rename("/data/", "piece", "/data/elsewhere/", "p").Ok());
  EXPECT_EQ(accessor->GetMountPath(), "127.0.0.1:/data/sub");
  // The accessor's own directory is still made when it is asked for.
  EXPECT_FALSE(Exists("data/sub"));
  ASSERT_TRUE(accessor->MaybeCreateSubdirs().Ok());
  EXPECT_TRUE(Exists("data/sub"));
}

TEST_F(RemoteBridgeStorageReadTest, WriteMetadataFileThenGetMetadata) {
  auto catalog = MakeAccessor("dummy_vip:/catalog", /*is_catalog=*/true);
  FileHandle::Ptr created;
  // Creates the catalog file empty, which GetMetadata reads as no record.
  ASSERT_TRUE(catalog->OpenForWrite("piece", &created, false).Ok());
  auto record = std::make_shared<SbtMetadataProto>();
  // Empty until the record is written: no record yet.
  EXPECT_EQ(catalog->GetMetadata("piece", record).type(),
            ErrorProto::kNotFound);
  SbtMetadataProto written;
  written.set_major_version(1);
  written.set_minor_version(0);
  written.set_db_name("ORCL");
  written.set_db_id(7);
  written.set_mount_path("127.0.0.1:/data");
  written.set_vip("127.0.0.1");
  ASSERT_TRUE(catalog->WriteMetadataFile("piece", written).Ok());
  ASSERT_TRUE(catalog->GetMetadata("piece", record).Ok());
  // The record read back is field for field the one written.
  EXPECT_EQ(record->SerializeAsString(), written.SerializeAsString());
  // WriteMetadataFile does not create the file: a name never opened for writing gets kNotFound.
  EXPECT_EQ(catalog->WriteMetadataFile("missing", written).type(),
            ErrorProto::kNotFound);
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
