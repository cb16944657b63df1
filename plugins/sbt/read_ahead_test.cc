#include "plugins/sbt/read_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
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

// Answers `call` with the bytes of a file whose byte i is i mod 251.
void AnswerWithFile(ReadWindow* window, const ReadWindow::Call& call,
                    int64_t file_size) {
  const int64_t end = std::min(file_size, call.offset + call.read_size_bytes);
  window->Complete(call, Error(),
                   Bytes(call.offset, std::max<int64_t>(0, end - call.offset)));
}

std::vector<int64_t> Offsets(const std::vector<ReadWindow::Call>& calls) {
  std::vector<int64_t> offsets;
  for (const ReadWindow::Call& call : calls) offsets.push_back(call.offset);
  return offsets;
}

TEST(ReadWindowTest, PlansWhatIsLeftOfTheFileUpToTheWindow) {
  struct Case {
    const char* what;
    uint64_t file_size;
    int64_t position;
    int64_t read_size;
    int32_t pending;
    std::vector<int64_t> offsets;
  };
  const Case kCases[] = {
      {"5 MiB file, 1 MiB reads", 5 * kMiB, 0, kMiB, 20,
       {0, kMiB, 2 * kMiB, 3 * kMiB, 4 * kMiB}},
      {"5.5 MiB file", 5 * kMiB + kMiB / 2, 0, kMiB, 20,
       {0, kMiB, 2 * kMiB, 3 * kMiB, 4 * kMiB, 5 * kMiB}},
      {"window smaller than the file", 100, 0, 10, 3, {0, 10, 20}},
      {"unaligned start", 100, 7, 10, 20,
       {7, 17, 27, 37, 47, 57, 67, 77, 87, 97}},
      {"at the end: one call", 100, 100, 10, 20, {100}},
      {"past the end: one call", 100, 150, 10, 20, {150}},
      {"empty file", 0, 0, 10, 20, {0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ReadWindow window(c.file_size, c.position);
    EXPECT_EQ(Offsets(window.NextCalls(Settings(c.read_size, c.pending), true)),
              c.offsets);
    // Nothing more while the window is full or the file covered.
    EXPECT_TRUE(window.NextCalls(Settings(c.read_size, c.pending), true).empty());
    EXPECT_EQ(window.calls_in_flight(),
              static_cast<int32_t>(c.offsets.size()));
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

TEST(ReadAheadTest, SettingsAreLoadedFromTheOptionsAndCheckedAgain) {
  StorageOptions options;
  options.max_read_size_bytes = 4096;
  options.max_pending_reads = 3;
  ReadPipelineSettings settings;
  ASSERT_TRUE(LoadReadPipelineSettings(options, &settings).Ok());
  EXPECT_EQ(settings.read_size_bytes, 4096);
  EXPECT_EQ(settings.max_pending_reads, 3);

  // Taken from flags assigned around their own checks: refused when a call
  // starts, and the caller's settings stay as they were.
  options.max_read_size_bytes = 0;
  EXPECT_EQ(LoadReadPipelineSettings(options, &settings).type(),
            ErrorProto::kInvalid);
  options.max_read_size_bytes = 4096;
  options.max_pending_reads = -1;
  EXPECT_EQ(LoadReadPipelineSettings(options, &settings).type(),
            ErrorProto::kInvalid);
  EXPECT_EQ(settings.read_size_bytes, 4096);
  EXPECT_EQ(settings.max_pending_reads, 3);
}

TEST(ReadWindowTest, AnswersOutOfOrderAreHandedOutInFileOrder) {
  // 13-byte file from offset 3 in calls of 4: 4 + 4 + 2 bytes.
  ReadWindow window(13, 3);
  const std::vector<ReadWindow::Call> calls = window.NextCalls(Settings(4, 3), true);
  ASSERT_EQ(Offsets(calls), (std::vector<int64_t>{3, 7, 11}));
  AnswerWithFile(&window, calls[2], 13);
  AnswerWithFile(&window, calls[0], 13);
  AnswerWithFile(&window, calls[1], 13);
  ZeroCopyBuffer out;
  out.Append(std::string("xy"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(window.TakeNext(&out).Ok());
  EXPECT_EQ(Contents(out), "xy" + Contents(*Bytes(3, 10)));
  EXPECT_EQ(window.position(), 13);
  EXPECT_TRUE(window.AtEnd());
  // Only a waiting reader asks at the end: once, by a call that must bring
  // nothing, and again at its next read.
  EXPECT_TRUE(window.NextCalls(Settings(4, 3), false).empty());
  for (int round = 0; round < 2; ++round) {
    const std::vector<ReadWindow::Call> end = window.NextCalls(Settings(4, 3), true);
    ASSERT_EQ(Offsets(end), (std::vector<int64_t>{13}));
    window.Complete(end[0], Error(), nullptr);
    ASSERT_TRUE(window.TakeNext(&out).Ok());
    EXPECT_EQ(window.position(), 13);
  }
}

TEST(ReadWindowTest, TakingARangeMakesRoomForTheNext) {
  ReadWindow window(40, 0);
  std::vector<ReadWindow::Call> calls = window.NextCalls(Settings(10, 2), true);
  ASSERT_EQ(Offsets(calls), (std::vector<int64_t>{0, 10}));
  AnswerWithFile(&window, calls[0], 40);
  // Answered but not taken: still holds its place.
  EXPECT_TRUE(window.NextCalls(Settings(10, 2), true).empty());
  ZeroCopyBuffer out;
  ASSERT_TRUE(window.TakeNext(&out).Ok());
  std::vector<ReadWindow::Call> more = window.NextCalls(Settings(10, 2), true);
  ASSERT_EQ(Offsets(more), (std::vector<int64_t>{20}));
}

TEST(ReadWindowTest, AnAnswerOfTheWrongLengthFailsItsRange) {
  struct Case {
    const char* what;
    int64_t offset;
    // Bytes answered; -1 for a null buffer.
    int64_t answered;
  };
  // File of 10 bytes in calls of 4 from 4: expects 4, 2; at 10: 0.
  const Case kCases[] = {
      {"short in the middle", 4, 3},
      {"long in the middle", 4, 5},
      {"short last range", 8, 1},
      {"long last range", 8, 3},
      {"null where bytes are due", 8, -1},
      {"bytes at the end of the file", 10, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ReadWindow window(10, c.offset == 10 ? 10 : 4);
    ZeroCopyBuffer out;
    for (const ReadWindow::Call& call : window.NextCalls(Settings(4, 3), true)) {
      if (call.offset != c.offset) {
        AnswerWithFile(&window, call, 10);
        continue;
      }
      window.Complete(call, Error(),
                      c.answered < 0 ? nullptr : Bytes(0, c.answered));
    }
    Error error;
    while (error.Ok() && window.position() < c.offset) {
      error = window.TakeNext(&out);
    }
    if (error.Ok()) error = window.TakeNext(&out);
    EXPECT_EQ(error.type(), ErrorProto::kIOError);
    EXPECT_NE(error.error_msg().find("offset " + std::to_string(c.offset)),
              std::string::npos)
        << error.error_msg();
    // The failed range stays: taking it again fails again, and nothing
    // moved past it.
    EXPECT_EQ(window.position(), c.offset);
    EXPECT_EQ(window.TakeNext(&out).type(), ErrorProto::kIOError);
  }
}

TEST(ReadWindowTest, ResetDropsTheAnswersOfEarlierCalls) {
  ReadWindow window(30, 0);
  const std::vector<ReadWindow::Call> old = window.NextCalls(Settings(10, 2), true);
  ASSERT_EQ(old.size(), 2u);
  window.Complete(old[0], Error(ErrorProto::kIOError, "failed"), nullptr);
  ZeroCopyBuffer out;
  EXPECT_EQ(window.TakeNext(&out).error_msg(), "failed");
  window.Reset(0);
  // One old call is still on its way and keeps its place on the wire.
  EXPECT_EQ(window.calls_in_flight(), 1);
  const std::vector<ReadWindow::Call> fresh =
      window.NextCalls(Settings(10, 2), true);
  ASSERT_EQ(Offsets(fresh), (std::vector<int64_t>{0}));
  // The late answer of the old call is dropped; the new ones count.
  window.Complete(old[1], Error(), Bytes(99, 10));
  AnswerWithFile(&window, fresh[0], 30);
  ASSERT_TRUE(window.TakeNext(&out).Ok());
  EXPECT_EQ(Contents(out), Contents(*Bytes(0, 10)));
}

// A reader that gave up on its calls: the wait for the next answer ends
// without it, and after a Reset with every place of the window still held
// by those calls nothing is planned; the reader's wait then ends when one of
// them does (or without it), and the next plan fills the room it left.
TEST(ReadWindowTest, WaitForTheNextAnswerOrForRoomEnds) {
  ReadWindow window(30, 0);
  const std::vector<ReadWindow::Call> old =
      window.NextCalls(Settings(10, 2), true);
  ASSERT_EQ(old.size(), 2u);
  EXPECT_TRUE(window.NextPlanned());
  EXPECT_FALSE(window.WaitForNext(Settings(10, 2), 1));
  // An answer further on is not the one the reader needs.
  AnswerWithFile(&window, old[1], 30);
  EXPECT_FALSE(window.WaitForNext(Settings(10, 2), 0));

  window.Reset(0);
  EXPECT_EQ(window.calls_in_flight(), 1);
  EXPECT_TRUE(window.NextCalls(Settings(10, 1), true).empty());
  EXPECT_FALSE(window.NextPlanned());
  EXPECT_FALSE(window.WaitForNext(Settings(10, 1), 1));
  std::thread late([&] { window.Complete(old[0], Error(), Bytes(0, 10)); });
  EXPECT_TRUE(window.WaitForNext(Settings(10, 1), int64_t{1} << 40));
  late.join();
  const std::vector<ReadWindow::Call> fresh =
      window.NextCalls(Settings(10, 1), true);
  ASSERT_EQ(Offsets(fresh), (std::vector<int64_t>{0}));
  EXPECT_TRUE(window.NextPlanned());
  AnswerWithFile(&window, fresh[0], 30);
  EXPECT_TRUE(window.WaitForNext(Settings(10, 1), 0));
  ZeroCopyBuffer out;
  ASSERT_TRUE(window.TakeNext(&out).Ok());
  EXPECT_EQ(Contents(out), Contents(*Bytes(0, 10)));
}

TEST(ReadWindowTest, StressAnswersFromManyThreadsWhileTheReaderTakes) {
  // 64 ranges of 1 KiB through a window of 8, answered by 4 threads in
  // whatever order they come.
  constexpr int64_t kRead = 1024;
  constexpr int64_t kSize = 64 * kRead;
  ReadWindow window(kSize, 0);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ReadWindow::Call> queue;
  bool done = false;
  std::vector<std::thread> answerers;
  for (int t = 0; t < 4; ++t) {
    answerers.emplace_back([&] {
      for (;;) {
        ReadWindow::Call call;
        {
          std::unique_lock<std::mutex> lock(mu);
          cv.wait(lock, [&] { return done || !queue.empty(); });
          if (queue.empty()) return;
          call = queue.back();
          queue.pop_back();
        }
        AnswerWithFile(&window, call, kSize);
      }
    });
  }
  ZeroCopyBuffer out;
  while (!window.AtEnd()) {
    {
      std::lock_guard<std::mutex> lock(mu);
      for (const ReadWindow::Call& call : window.NextCalls(Settings(kRead, 8), true)) {
        queue.push_back(call);
      }
    }
    cv.notify_all();
    ASSERT_TRUE(window.TakeNext(&out).Ok());
    EXPECT_LE(window.calls_in_flight(), 8);
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
  for (std::thread& thread : answerers) thread.join();
  EXPECT_EQ(Contents(out), Contents(*Bytes(0, kSize)));
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
