#include "plugins/sbt/read_ahead.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gflags/gflags.h"
#include "gtest/gtest.h"
#include "plugins/sbt/flags.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

ReadPipelineSettings Settings(int64_t read_size, int32_t pending) {
  ReadPipelineSettings settings;
  settings.read_size_bytes = read_size;
  settings.max_pending_reads = pending;
  return settings;
}

// A buffer of `size` bytes whose byte i is (first + i) mod 251.
ZeroCopyBuffer::PtrConst Bytes(int64_t first, int64_t size) {
  auto buffer = std::make_shared<ZeroCopyBuffer>();
  std::string bytes(size, '\0');
  for (int64_t i = 0; i < size; ++i) bytes[i] = (first + i) % 251;
  buffer->Append(std::move(bytes));
  return buffer;
}

std::string Contents(const ZeroCopyBuffer& buffer) {
  std::string out(buffer.size(), '\0');
  buffer.CopyToBuffer(&out[0]);
  return out;
}

TEST(ReadAheadTest, PlanCoversWhatIsLeftOfTheFile) {
  struct Case {
    const char* what;
    uint64_t file_size;
    int64_t start;
    int64_t wanted;
    int64_t read_size;
    int32_t pending;
    int64_t num_calls;
    int64_t last_expected;
    int64_t total;
  };
  const Case kCases[] = {
      {"5 MiB file, first 1 MiB read", 5 * kMiB, 0, kMiB, kMiB, 20, 5, kMiB,
       5 * kMiB},
      {"5 MiB file read to the end", 5 * kMiB, 5 * kMiB, kMiB, kMiB, 20, 1, 0,
       0},
      {"5.5 MiB file", 5 * kMiB + kMiB / 2, 0, kMiB, kMiB, 20, 6, kMiB / 2,
       5 * kMiB + kMiB / 2},
      {"64 MiB caller block", 100 * kMiB, 0, 64 * kMiB, kMiB, 20, 64, kMiB,
       64 * kMiB},
      {"large file, default set of calls", 100 * kMiB, 3, kMiB, kMiB, 20, 20,
       kMiB, 20 * kMiB},
      {"empty file", 0, 0, 4096, kMiB, 20, 1, 0, 0},
      {"start past the end", 10, 20, 5, kMiB, 20, 1, 0, 0},
      {"one-byte reads", 7, 2, 1, 1, 3, 3, 1, 3},
      {"largest settings", uint64_t{1} << 40, 0, 1, kMaxReadSizeBytes,
       kMaxPendingReads, kMaxPendingReads, kMaxReadSizeBytes,
       kMaxReadSizeBytes * kMaxPendingReads},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const ReadRefillPlan plan(c.file_size, c.start, c.wanted,
                              Settings(c.read_size, c.pending));
    ASSERT_EQ(plan.num_calls(), c.num_calls);
    EXPECT_EQ(plan.CallOffset(0), c.start);
    EXPECT_EQ(plan.CallOffset(plan.num_calls() - 1),
              c.start + (c.num_calls - 1) * c.read_size);
    EXPECT_EQ(plan.ExpectedLength(plan.num_calls() - 1), c.last_expected);
    EXPECT_EQ(plan.TotalLength(), c.total);
    int64_t sum = 0;
    for (int64_t i = 0; i < plan.num_calls(); ++i) sum += plan.ExpectedLength(i);
    EXPECT_EQ(sum, c.total);
  }
}

TEST(ReadAheadTest, SettingsOutOfRangeAreRefused) {
  EXPECT_TRUE(CheckReadPipelineSettings(kMiB, 20).Ok());
  EXPECT_TRUE(CheckReadPipelineSettings(1, 1).Ok());
  EXPECT_TRUE(
      CheckReadPipelineSettings(kMaxReadSizeBytes, kMaxPendingReads).Ok());
  const int64_t kBad[][2] = {{0, 20},
                             {-1, 20},
                             {kMaxReadSizeBytes + 1, 20},
                             {kMiB, 0},
                             {kMiB, -5},
                             {kMiB, kMaxPendingReads + 1}};
  for (const auto& bad : kBad) {
    const Error error = CheckReadPipelineSettings(bad[0], bad[1]);
    EXPECT_EQ(error.type(), ErrorProto::kInvalid) << bad[0] << " " << bad[1];
    EXPECT_NE(error.error_msg().find(bad[0] < 1 || bad[0] > kMaxReadSizeBytes
                                         ? "sbt_max_read_size_bytes"
                                         : "sbt_max_pending_reads"),
              std::string::npos)
        << error.error_msg();
  }
}

TEST(ReadAheadTest, SettingsAreLoadedFromTheFlagsAndCheckedAgain) {
  gflags::FlagSaver saver;
  FLAGS_sbt_max_read_size_bytes = 4096;
  FLAGS_sbt_max_pending_reads = 3;
  ReadPipelineSettings settings;
  ASSERT_TRUE(LoadReadPipelineSettings(&settings).Ok());
  EXPECT_EQ(settings.read_size_bytes, 4096);
  EXPECT_EQ(settings.max_pending_reads, 3);

  // Assigned around the flags' own checks: refused when a call starts, and
  // the caller's settings stay as they were.
  FLAGS_sbt_max_read_size_bytes = 0;
  EXPECT_EQ(LoadReadPipelineSettings(&settings).type(), ErrorProto::kInvalid);
  FLAGS_sbt_max_read_size_bytes = 4096;
  FLAGS_sbt_max_pending_reads = -1;
  EXPECT_EQ(LoadReadPipelineSettings(&settings).type(), ErrorProto::kInvalid);
  EXPECT_EQ(settings.read_size_bytes, 4096);
  EXPECT_EQ(settings.max_pending_reads, 3);
}

TEST(ReadAheadTest, AnswersOutOfOrderComeBackInFileOrder) {
  // 10 bytes from offset 3 in calls of 4: 4 + 4 + 2 bytes (file of 13).
  const ReadRefillPlan plan(13, 3, 1, Settings(4, 3));
  ASSERT_EQ(plan.num_calls(), 3);
  ReadRefill refill(plan);
  refill.Complete(2, Error(), Bytes(11, 2));
  refill.Complete(0, Error(), Bytes(3, 4));
  refill.Complete(1, Error(), Bytes(7, 4));
  ASSERT_TRUE(refill.error().Ok());
  ZeroCopyBuffer out;
  out.Append(std::string("xy"));
  refill.AppendTo(&out);
  EXPECT_EQ(Contents(out), "xy" + Contents(*Bytes(3, 10)));
}

TEST(ReadAheadTest, AnAnswerOfTheWrongLengthFailsTheRefill) {
  struct Case {
    const char* what;
    int64_t index;
    // Bytes answered; -1 for a null buffer.
    int64_t answered;
  };
  // File of 10 bytes, refill from 4 in calls of 4: expects 4, 2, 0.
  const Case kCases[] = {
      {"short in the middle", 0, 3},
      {"long in the middle", 0, 5},
      {"short last range", 1, 1},
      {"long last range", 1, 3},
      {"null where bytes are due", 1, -1},
      {"bytes at the end of the file", 2, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const ReadRefillPlan plan(10, 4, 1, Settings(4, 3));
    ASSERT_EQ(plan.num_calls(), 2);  // 6 bytes left: 4 + 2.
    ReadRefill refill(plan);
    if (c.index == 2) {
      // A refill at the end: one call that must bring nothing.
      const ReadRefillPlan at_end(10, 10, 1, Settings(4, 3));
      ReadRefill end_refill(at_end);
      end_refill.Complete(0, Error(), Bytes(0, c.answered));
      EXPECT_EQ(end_refill.error().type(), ErrorProto::kIOError);
      continue;
    }
    const int64_t other = 1 - c.index;
    refill.Complete(other, Error(),
                    Bytes(4 + other * 4, plan.ExpectedLength(other)));
    refill.Complete(c.index, Error(),
                    c.answered < 0 ? nullptr : Bytes(0, c.answered));
    const Error error = refill.error();
    EXPECT_EQ(error.type(), ErrorProto::kIOError);
    EXPECT_NE(error.error_msg().find("offset " +
                                     std::to_string(plan.CallOffset(c.index))),
              std::string::npos)
        << error.error_msg();
  }
}

TEST(ReadAheadTest, EmptyAnswersAtTheEndAndFailuresAreRecorded) {
  const ReadRefillPlan at_end(10, 10, 4, Settings(4, 3));
  {
    ReadRefill refill(at_end);
    refill.Complete(0, Error(), nullptr);
    EXPECT_TRUE(refill.error().Ok());
    ZeroCopyBuffer out;
    refill.AppendTo(&out);
    EXPECT_EQ(out.size(), 0);
  }
  {
    ReadRefill refill(at_end);
    refill.Complete(0, Error(), std::make_shared<ZeroCopyBuffer>());
    EXPECT_TRUE(refill.error().Ok());
  }
  // A failed call fails the refill whatever the others brought; the last
  // failure recorded is the one reported.
  const ReadRefillPlan plan(8, 0, 8, Settings(4, 2));
  ReadRefill refill(plan);
  refill.Complete(0, Error(ErrorProto::kIOError, "first"), nullptr);
  refill.Complete(1, Error(ErrorProto::kTimeout, "second"), Bytes(4, 4));
  EXPECT_EQ(refill.error().type(), ErrorProto::kTimeout);
  EXPECT_EQ(refill.error().error_msg(), "second");
}

TEST(ReadAheadTest, CompletionsFromManyThreads) {
  // 64 calls of 1 KiB answered from 8 threads in interleaved order.
  constexpr int64_t kRead = 1024;
  constexpr int kCalls = 64;
  const ReadRefillPlan plan(kRead * kCalls, 0, 1, Settings(kRead, kCalls));
  ASSERT_EQ(plan.num_calls(), kCalls);
  ReadRefill refill(plan);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = kCalls - 1 - t; i >= 0; i -= 8) {
        refill.Complete(i, Error(), Bytes(i * kRead, kRead));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(refill.error().Ok());
  ZeroCopyBuffer out;
  refill.AppendTo(&out);
  EXPECT_EQ(Contents(out), Contents(*Bytes(0, kRead * kCalls)));
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
