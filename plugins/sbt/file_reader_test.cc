// Tests of the read pipeline, through the storage accessor, against the
// loopback storage service.

#include "plugins/sbt/file_reader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/storage_options_for_test.h"
#include "plugins/sbt/view_fixture_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// ---- Read pipeline ---------------------------------------------------------

TEST_F(RemoteBridgeStorageReadTest, ReadsEverySizeWithEveryAlignment) {
  // Small calls so that each file takes many window slides.
  FLAGS_sbt_max_read_size_bytes = 4096;
  FLAGS_sbt_max_pending_reads = 3;
  const int64_t kSizes[] = {0,    1,        4095,         4096,
                            4097, 3 * 4096, 3 * 4096 + 1, 100 * 1000 + 3};
  const int32_t kBlocks[] = {1, 7, 4095, 4096, 4097, 12288, 65536};
  auto accessor = DataAccessor();
  for (int64_t size : kSizes) {
    const std::string name = "piece_" + std::to_string(size);
    const std::string contents = Pattern(size, static_cast<int>(size));
    MakeFile("data", name, contents);
    for (int32_t block : kBlocks) {
      if (block == 1 && size > 20000) continue;  // keeps the test quick
      SCOPED_TRACE(name + " in blocks of " + std::to_string(block));
      FileHandle::Ptr handle;
      ASSERT_TRUE(accessor->OpenForRead(name, &handle).Ok());
      const auto* bridge = dynamic_cast<const BridgeFileHandle*>(handle.get());
      EXPECT_EQ(bridge->read_state().file_size(), static_cast<uint64_t>(size));
      EXPECT_TRUE(ReadAll(accessor.get(), handle, block, size) == contents);
      EXPECT_EQ(bridge->read_state().offset(), size);
      EXPECT_EQ(bridge->read_state().transferred_bytes(), size);
      // Each byte handed over counts as logical and as physical.
      const std::string counts =
          std::to_string(size) + " / " + std::to_string(size) + " bytes\n";
      EXPECT_EQ(
          accessor->GetIOStats(handle).rfind(
              "file: " + name + ", Transferred (Logical/Physical): " + counts,
              0),
          0u);
      // Still at the end.
      char byte;
      int32_t n = -1;
      EXPECT_TRUE(accessor->ReadFile(handle, &byte, 1, &n).Ok());
      EXPECT_EQ(n, 0);
    }
  }
}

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
  EXPECT_EQ(NumCalls("Read"), 5u);
  ASSERT_TRUE(accessor->ReadFile(handle, buffer.data(), kMiB, &n).Ok());
  EXPECT_EQ(n, 0);
  reads = server_->CallsOf("Read");
  ASSERT_EQ(reads.size(), 6u);
  EXPECT_EQ(reads.back().request_as<ReadArg>()->offset(), 5 * kMiB);
}

TEST_F(RemoteBridgeStorageReadTest, LargeBlockKeepsTheCallsInFlightBounded) {
  FLAGS_sbt_max_read_size_bytes = 4096;
  FLAGS_sbt_max_pending_reads = 4;
  std::shared_ptr<ReadCountingStub> counting;
  auto accessor = CountingAccessor(&counting);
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
  EXPECT_EQ(NumCalls("Read"), 65u);
  EXPECT_LE(counting->max_in_flight.load(), 4);
}

// Reads the file of `handle` to its end in blocks of `block` bytes, reading
// on after a failed read. Each failed read must be kIOError, hand over
// nothing and leave the handle's position where it was; their texts go to
// *failures. Returns the bytes handed over.
std::string ReadToTheEnd(RemoteBridgeStorage* accessor,
                         const FileHandle::Ptr& handle, int32_t block,
                         std::vector<std::string>* failures) {
  const auto* bridge = dynamic_cast<const BridgeFileHandle*>(handle.get());
  std::vector<char> buffer(block);
  std::string out;
  for (int guard = 0; guard < 1000; ++guard) {
    int32_t n = -1;
    const int64_t offset_before = bridge->read_state().offset();
    const Error error = accessor->ReadFile(handle, buffer.data(), block, &n);
    if (!error.Ok()) {
      failures->push_back(error.error_msg());
      EXPECT_EQ(error.type(), ErrorProto::kIOError);
      EXPECT_EQ(n, 0);
      EXPECT_EQ(bridge->read_state().offset(), offset_before);
      continue;
    }
    if (n == 0) break;
    out.append(buffer.data(), n);
  }
  return out;
}

TEST_F(RemoteBridgeStorageReadTest, WrongLengthRepliesFailAndConsumeNothing) {
  FLAGS_sbt_max_read_size_bytes = 4096;
  FLAGS_sbt_max_pending_reads = 4;
  struct Case {
    const char* what;
    int64_t read_call;  // the Read call that answers wrongly
    int64_t delta;      // bytes fewer (< 0) or more (> 0)
  };
  // The file holds 6 calls' worth plus 100 bytes: 6 full calls, one of 100
  // bytes (the 7th), and one call at the end that must bring nothing (the
  // 8th), sent in that order with at most 4 in flight.
  const Case kCases[] = {
      {"short in the middle", 2, -100}, {"long in the middle", 3, 50},
      {"short last range", 7, -1},      {"long last range", 7, 10},
      {"bytes past the end", 8, 10},
  };
  const std::string contents = Pattern(6 * 4096 + 100);
  MakeFile("data", "piece", contents);
  auto accessor = DataAccessor();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    server_->faults()->ClearRules();
    FileHandle::Ptr handle;
    ASSERT_TRUE(accessor->OpenForRead("piece", &handle).Ok());
    // Call numbers count from the service's start.
    const int64_t base = static_cast<int64_t>(NumCalls("Read"));
    FaultRule rule = Fault("Read", base + c.read_call, 1);
    rule.set_read_length_delta(c.delta);
    server_->AddFault(rule);
    // Read it all in blocks of 3000 bytes; exactly one read fails, and the
    // bytes handed over stay those of the file, in order.
    std::vector<std::string> failures;
    EXPECT_TRUE(ReadToTheEnd(accessor.get(), handle, 3000, &failures) ==
                contents);
    EXPECT_EQ(failures.size(), 1u);
  }
}

TEST_F(RemoteBridgeStorageReadTest, AFailedCallFailsTheReadThatReachesIt) {
  FLAGS_sbt_num_rpc_retries = 0;
  // Twenty calls in flight as with the defaults, of a smaller size.
  constexpr int32_t kRead = 64 * 1024;
  FLAGS_sbt_max_read_size_bytes = kRead;
  auto accessor = DataAccessor();
  const std::string contents = Pattern(30 * kRead);
  MakeFile("data", "piece", contents);
  FileHandle::Ptr handle;
  ASSERT_TRUE(accessor->OpenForRead("piece", &handle).Ok());
  // One of the twenty calls the first read sends fails (which range it
  // carries depends on the order the calls reach the service).
  FaultRule rule = Fault("Read", 7, 1);
  rule.set_storage_error(kStoragePermissionDenied);
  server_->AddFault(rule);
  // The read that reaches the failed range fails and consumes nothing; the
  // handle is not broken: the next read fetches that range again.
  std::vector<std::string> failures;
  EXPECT_TRUE(ReadToTheEnd(accessor.get(), handle, kRead, &failures) ==
              contents);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0], HasSubstr("Error in Read"));
}

// A service that holds the Reads: a read stops waiting for them once one
// Read's wait (cut to 1000 ms here) has passed and consumes nothing. The
// next read finds every place of the window held by those calls and waits
// for one of them to end, as long again. Once they are let go, reading
// goes on from the start, byte for byte.
TEST_F(RemoteBridgeStorageReadTest, ReadsStopWaitingForHeldCalls) {
  constexpr int32_t kRead = 64 * 1024;
  FLAGS_sbt_max_read_size_bytes = kRead;
  FLAGS_sbt_max_pending_reads = 2;
  ScopedStorageTimings short_wait(TimingsWithCallWaitCap(1000));
  auto accessor = DataAccessor();
  const std::string contents = Pattern(5 * kRead + 7);
  MakeFile("data", "piece", contents);
  FileHandle::Ptr handle;
  ASSERT_TRUE(accessor->OpenForRead("piece", &handle).Ok());
  FaultRule hold = Fault("Read", 1, 2);
  hold.set_hold(true);
  server_->AddFault(hold);

  std::vector<char> buffer(kRead);
  {
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      int32_t n = -1;
      const Error error = accessor->ReadFile(handle, buffer.data(), kRead, &n);
      EXPECT_EQ(error.type(), ErrorProto::kTimeout);
      EXPECT_EQ(error.error_msg(),
                "No answer from the storage service within 1000 ms (the call "
                "may be sent 3 times) (server " +
                    server_->address() + ")");
      EXPECT_EQ(n, 0);
    }
  }
  ASSERT_TRUE(server_->WaitForHeld(2, std::chrono::seconds(10)));
  EXPECT_EQ(NumCalls("Read"), 0u);
  server_->ReleaseHeld();
  EXPECT_TRUE(ReadAll(accessor.get(), handle, kRead, contents.size()) ==
              contents);
}

TEST_F(RemoteBridgeStorageReadTest, BadArgumentsAndSettingsAreRefused) {
  auto accessor = DataAccessor();
  MakeFile("data", "piece", Pattern(100));
  FileHandle::Ptr handle;
  ASSERT_TRUE(accessor->OpenForRead("piece", &handle).Ok());
  char buffer[100];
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
  // An accessor takes the flags when it is made.
  for (const auto& bad : kBad) {
    FLAGS_sbt_max_read_size_bytes = bad.read_size;
    FLAGS_sbt_max_pending_reads = bad.pending;
    auto refusing = DataAccessor();
    FileHandle::Ptr opened;
    ASSERT_TRUE(refusing->OpenForRead("piece", &opened).Ok());
    EXPECT_EQ(refusing->ReadFile(opened, buffer, 10, &n).type(),
              ErrorProto::kInvalid);
  }
  EXPECT_EQ(NumCalls("Read"), 0u);
  FLAGS_sbt_max_read_size_bytes = kMiB;
  FLAGS_sbt_max_pending_reads = 20;
  ASSERT_TRUE(accessor->ReadFile(handle, buffer, 100, &n).Ok());
  EXPECT_EQ(n, 100);
}

TEST_F(RemoteBridgeStorageReadTest, OpenForReadAndGetFileSize) {
  auto accessor = DataAccessor();
  MakeFile("data", "dir/piece", Pattern(12345));
  int64_t size = -1;
  ASSERT_TRUE(accessor->GetFileSize("dir/piece", &size).Ok());
  EXPECT_EQ(size, 12345);

  FileHandle::Ptr handle;
  Error error = accessor->OpenForRead("missing", &handle);
  EXPECT_EQ(error.type(), ErrorProto::kNotFound);
  EXPECT_EQ(handle, nullptr);
  size = -1;
  EXPECT_EQ(accessor->GetFileSize("missing", &size).type(),
            ErrorProto::kNotFound);
  EXPECT_EQ(size, -1);
  EXPECT_EQ(accessor->OpenForRead("../data/piece", &handle).type(),
            ErrorProto::kInvalid);

  // A size call that fails otherwise keeps its own type: the file is not
  // reported missing.
  FLAGS_sbt_num_rpc_retries = 0;
  accessor = DataAccessor();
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
  FLAGS_sbt_max_pending_reads = 8;
  FLAGS_sbt_max_outstanding_find_files_calls = 16;
  constexpr int kThreads = 4;
  constexpr int kNames = 120;
  const std::string contents = Pattern(256 * 1024 + 11);
  std::vector<std::string> names;
  for (int i = 0; i < kNames; ++i) {
    names.push_back("n" + std::to_string(i));
    if (i % 2 == 0) MakeFile("data", names.back(), i == 0 ? contents : "x");
  }
  std::vector<const char*> name_list;
  for (const std::string& name : names) name_list.push_back(name.c_str());
  name_list.push_back(nullptr);
  std::vector<RemoteBridgeStorage::Ptr> accessors;
  for (int t = 0; t < kThreads; ++t) accessors.push_back(DataAccessor());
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
        if (!accessor->FindFiles(name_list.data(), &marks, &has_missing).Ok() ||
            !has_missing) {
          ++failures;
        }
        for (int i = 0; i < kNames; ++i) {
          if (marks[i] != (i % 2 == 0 ? 1 : 0)) ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(RemoteBridgeStorageReadTest, ReadsBackWhatTheWritePipelineWrote) {
  constexpr int64_t kBlock = 4 * kMiB;
  // The large size is more than the window holds with the default read
  // settings.
  const int64_t kSizes[] = {0,      1,          kBlock - 1,
                            kBlock, kBlock + 1, 24 * kMiB + 3};
  const int32_t kReads[] = {7, 4095, kMiB, kMiB + 1, 4 * kMiB};
  for (int64_t size : kSizes) {
    const bool large = size > 10 * kMiB;
    // The large file goes plain: hashing it adds nothing here.
    FLAGS_disable_source_side_dedup = large;
    auto accessor = DataAccessor();
    const std::string name = "written_" + std::to_string(size);
    const std::string contents = Pattern(size, static_cast<int>(size % 97));
    ASSERT_TRUE(WriteThroughPipeline(accessor.get(), name, contents).Ok());
    for (int32_t block : kReads) {
      if (large && block != kMiB + 1) continue;
      if (block < 4096 && size > kMiB) continue;  // keeps the test quick
      SCOPED_TRACE(name + " in blocks of " + std::to_string(block));
      FileHandle::Ptr handle;
      ASSERT_TRUE(accessor->OpenForRead(name, &handle).Ok());
      EXPECT_TRUE(ReadAll(accessor.get(), handle, block, size) == contents);
      EXPECT_TRUE(accessor->CloseFile(handle, /*read_only=*/true).Ok());
    }
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
