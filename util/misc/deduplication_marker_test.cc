#include "util/misc/deduplication_marker.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gflags/gflags.h"
#include "gtest/gtest.h"
#include "open_util/base/zero_copy_buffer.h"
#include "open_util/base/zero_copy_buffer_for_test.h"
#include "open_util/thread/event_driver.h"
#include "open_util/thread/trigger.h"
#include "util/base/sliding_fingerprint.h"

namespace talvenor {
namespace misc {
namespace {

// Runs posted closures only when the test says so, on the test's thread,
// in the order it chooses.
class ManualRunner : public thread::ClosureRunner {
 public:
  void Add(Closure cb) override { queue_.push_back(std::move(cb)); }
  std::pair<int, bool> MaxConcurrency() const override { return {1, false}; }

  // Runs closures, newest first when `reverse`, until none is queued.
  void RunAll(bool reverse = false) {
    while (!queue_.empty()) {
      Closure cb;
      if (reverse) {
        cb = std::move(queue_.back());
        queue_.pop_back();
      } else {
        cb = std::move(queue_.front());
        queue_.pop_front();
      }
      cb();
    }
  }
  size_t pending() const { return queue_.size(); }

 private:
  std::deque<Closure> queue_;
};

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// The host path's form: bytes copied into 4 KiB pages.
ZeroCopyBuffer::Ptr PagedBuffer(const std::string& data) {
  auto zcbuf = std::make_shared<ZeroCopyBuffer>();
  zcbuf->Append(data.data(), data.size());
  return zcbuf;
}

// The markers the scan must report, from the fingerprint of the window
// ending at each byte: per task, every match at or after the task's current
// start, which moves `min` bytes past each match when skipping.
std::vector<int64_t> ExpectedMarkers(const std::string& data, int max_tasks,
                                     int64_t mod_num, int min, bool skipping) {
  std::vector<uint32_t> fps(data.size());
  SlidingFingerprint fp;
  for (size_t i = 0; i < data.size(); ++i) {
    fp.Slide(static_cast<uint8_t>(data[i]));
    fps[i] = fp.fingerprint();
  }
  const uint64_t mask = static_cast<uint64_t>(mod_num - 1);
  const int64_t size = data.size();
  const int64_t task_size = (size + max_tasks - 1) / max_tasks;
  std::vector<int64_t> out;
  for (int64_t s = 0; s < size; s += task_size) {
    const int64_t e = std::min(size, s + task_size);
    int64_t t = s;
    for (int64_t i = s; i < e; ++i) {
      if (i >= t && (fps[i] & mask) == 17) {
        out.push_back(i);
        if (skipping) t = i + std::max(min, 1);
      }
    }
  }
  return out;
}

// Runs a marker to completion on a manual runner; the result must arrive
// exactly once.
std::vector<int64_t> RunMarker(
    const ZeroCopyBuffer::PtrConst& zcbuf, int max_tasks, int mod_num, int min,
    bool reverse,
    DeduplicationMarker::SkipScope scope =
        DeduplicationMarker::SkipScope::kPerTask) {
  auto runner = std::make_shared<ManualRunner>();
  DeduplicationMarker marker(runner, max_tasks, mod_num, min, scope);
  int calls = 0;
  std::vector<int64_t> result;
  marker.Start(zcbuf, [&](std::shared_ptr<std::vector<int64_t>> markers) {
    ++calls;
    result = *markers;
  });
  EXPECT_EQ(calls, 0);
  runner->RunAll(reverse);
  EXPECT_EQ(calls, 1);
  return result;
}

TEST(DeduplicationMarkerTest, RoundModulus) {
  const struct {
    int64_t in;
    int64_t out;
  } cases[] = {{16384, 16384}, {12288, 16384}, {12287, 8192}, {24576, 32768},
               {0, 0},         {-5, 0},        {1, 1},        {3, 4},
               {5, 4},         {6, 8},         {16383, 16384}};
  for (const auto& c : cases) {
    EXPECT_EQ(DeduplicationMarker::RoundModulus(c.in), c.out) << c.in;
  }
  auto runner = std::make_shared<ManualRunner>();
  EXPECT_EQ(DeduplicationMarker(runner, 1, 12287, 8192).mod_num(), 8192);
}

// The scan reports exactly the model's markers, whatever the pieces of the
// buffer, the number of tasks, the order the tasks run in, the skip
// distance (also below the window) and the skipping flag.
TEST(DeduplicationMarkerTest, MatchesModelForAnySplit) {
  gflags::FlagSaver saver;
  const std::string data = RandomBytes(300000, 3);
  const ZeroCopyBuffer::Ptr buffers[] = {
      PagedBuffer(data), ChoppedBuffer(data, 100, 4),
      ChoppedBuffer(data, 20000, 5)};
  ASSERT_EQ(buffers[0]->num_contiguous_buffers(), (300000 + 4095) / 4096);
  for (bool skipping : {true, false}) {
    FLAGS_deduplication_marker_allow_skipping_data = skipping;
    for (int max_tasks : {1, 3, 4}) {
      for (int min : {2048, 40, 0}) {
        const int mod_num = 512;
        const std::vector<int64_t> expected =
            ExpectedMarkers(data, max_tasks, mod_num, min, skipping);
        ASSERT_GT(expected.size(), 20u);
        for (size_t b = 0; b < 3; ++b) {
          SCOPED_TRACE(testing::Message()
                       << "skipping " << skipping << " tasks " << max_tasks
                       << " min " << min << " buffer " << b);
          EXPECT_EQ(RunMarker(buffers[b], max_tasks, mod_num, min, b == 1),
                    expected);
        }
      }
    }
  }
}

// Skipping over the whole buffer gives the single scan's markers however
// many tasks share the buffer and in whatever order they run.
TEST(DeduplicationMarkerTest, WholeBufferSkippingDoesNotDependOnTheSplit) {
  gflags::FlagSaver saver;
  const std::string data = RandomBytes(300000, 7);
  const ZeroCopyBuffer::Ptr buffers[] = {PagedBuffer(data),
                                         ChoppedBuffer(data, 100, 8)};
  for (bool skipping : {true, false}) {
    FLAGS_deduplication_marker_allow_skipping_data = skipping;
    for (int min : {2048, 40, 0}) {
      const std::vector<int64_t> expected =
          ExpectedMarkers(data, 1, 512, min, skipping);
      ASSERT_GT(expected.size(), 20u);
      for (int max_tasks : {1, 2, 7, 16}) {
        for (size_t b = 0; b < 2; ++b) {
          SCOPED_TRACE(testing::Message()
                       << "skipping " << skipping << " tasks " << max_tasks
                       << " min " << min << " buffer " << b);
          EXPECT_EQ(
              RunMarker(buffers[b], max_tasks, 512, min, b == 1,
                        DeduplicationMarker::SkipScope::kWholeBuffer),
              expected);
        }
      }
    }
  }
}

// Over random blocks, skipping over the whole buffer reports exactly the
// markers of one serial scan, also when the buffer is cut into many tasks
// and lanes shorter than the skip distance, so that a skip runs from one
// share into the next.
TEST(DeduplicationMarkerTest, WholeBufferMatchesOneSerialScanOnRandomBlocks) {
  const struct {
    size_t size;
    int mod_num;
    int min;
  } cases[] = {{1 << 20, 16384, 8192},
               {300001, 512, 2048},
               {65536, 256, 4096},
               {40000, 256, 1000},
               {5000, 64, 64}};
  for (const auto& c : cases) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      const std::string data = RandomBytes(c.size, seed);
      const std::vector<int64_t> expected =
          ExpectedMarkers(data, 1, c.mod_num, c.min, true);
      ASSERT_FALSE(expected.empty());
      const ZeroCopyBuffer::Ptr zcbuf = PagedBuffer(data);
      for (int max_tasks : {3, 16, 64, 200}) {
        SCOPED_TRACE(testing::Message()
                     << "size " << c.size << " seed " << seed << " tasks "
                     << max_tasks);
        EXPECT_EQ(RunMarker(zcbuf, max_tasks, c.mod_num, c.min, seed == 2,
                            DeduplicationMarker::SkipScope::kWholeBuffer),
                  expected);
      }
    }
  }
}

TEST(DeduplicationMarkerTest, SkippingKeepsMarkersApart) {
  const std::string data = RandomBytes(1 << 20, 6);
  const std::vector<int64_t> markers =
      RunMarker(PagedBuffer(data), 1, 16384, 8192, false);
  ASSERT_GT(markers.size(), 10u);
  for (size_t i = 1; i < markers.size(); ++i) {
    EXPECT_GE(markers[i] - markers[i - 1], 8192);
  }
}

TEST(DeduplicationMarkerTest, TaskSplit) {
  const struct {
    int size;
    int max_tasks;
    size_t tasks;
  } cases[] = {{1, 4, 1}, {10, 4, 4}, {12, 4, 4}, {8, 4, 4}, {5, 1, 1}};
  for (const auto& c : cases) {
    auto runner = std::make_shared<ManualRunner>();
    DeduplicationMarker marker(runner, c.max_tasks, 2, 1);
    int calls = 0;
    marker.Start(PagedBuffer(std::string(c.size, 'x')),
                 [&](std::shared_ptr<std::vector<int64_t>> markers) {
                   ++calls;
                   EXPECT_TRUE(markers->empty());
                 });
    EXPECT_EQ(runner->pending(), c.tasks) << c.size << "/" << c.max_tasks;
    runner->RunAll();
    EXPECT_EQ(calls, 1);
  }
}

TEST(DeduplicationMarkerTest, EmptyBufferCallsBackOnceWithEmptyList) {
  auto runner = std::make_shared<ManualRunner>();
  DeduplicationMarker marker(runner, 1, 16384, 8192);
  int calls = 0;
  marker.Start(std::make_shared<ZeroCopyBuffer>(),
               [&](std::shared_ptr<std::vector<int64_t>> markers) {
                 ++calls;
                 ASSERT_TRUE(markers);
                 EXPECT_TRUE(markers->empty());
               });
  EXPECT_EQ(calls, 0);
  runner->RunAll();
  EXPECT_EQ(calls, 1);
}

TEST(DeduplicationMarkerTest, DestroyedBeforeTasksRunNeverCallsBack) {
  auto runner = std::make_shared<ManualRunner>();
  int calls = 0;
  {
    DeduplicationMarker marker(runner, 2, 64, 100);
    marker.Start(PagedBuffer(RandomBytes(50000, 8)),
                 [&](std::shared_ptr<std::vector<int64_t>>) { ++calls; });
    EXPECT_EQ(runner->pending(), 2u);
  }
  runner->RunAll();
  EXPECT_EQ(calls, 0);
}

TEST(DeduplicationMarkerDeathTest, StartTwiceIsFatal) {
  auto runner = std::make_shared<ManualRunner>();
  DeduplicationMarker marker(runner, 1, 64, 100);
  auto zcbuf = PagedBuffer("abc");
  marker.Start(zcbuf, [](std::shared_ptr<std::vector<int64_t>>) {});
  EXPECT_DEATH(
      marker.Start(zcbuf, [](std::shared_ptr<std::vector<int64_t>>) {}),
      "Start called twice");
  runner->RunAll();
}

// Tasks of many markers run at once on a driver with several workers; the
// callback that delivers may destroy its marker. Over the whole buffer each
// task also scans several segments side by side.
TEST(DeduplicationMarkerTest, ParallelTasksStress) {
  auto ed = std::make_shared<thread::EventDriver>(4, "marker_test", 4);
  const std::string data = RandomBytes(200000, 9);
  const auto zcbuf = ChoppedBuffer(data, 5000, 10);
  const struct {
    DeduplicationMarker::SkipScope scope;
    int model_tasks;
  } scopes[] = {{DeduplicationMarker::SkipScope::kPerTask, 4},
                {DeduplicationMarker::SkipScope::kWholeBuffer, 1}};
  for (const auto& s : scopes) {
    const std::vector<int64_t> expected =
        ExpectedMarkers(data, s.model_tasks, 1024, 4096, true);
    constexpr int kRounds = 50;
    thread::Trigger done;
    std::atomic<int> mismatches{0};
    for (int i = 0; i < kRounds; ++i) {
      auto marker =
          std::make_shared<DeduplicationMarker>(ed, 4, 1024, 4096, s.scope);
      // The marker keeps itself alive through its callback until it
      // delivers.
      auto holder = std::make_shared<DeduplicationMarker::Ptr>(marker);
      marker->Start(zcbuf,
                    [&, holder](std::shared_ptr<std::vector<int64_t>> m) {
                      if (*m != expected) mismatches.fetch_add(1);
                      holder->reset();
                      done.Invoke(1);
                    });
    }
    done.Wait(kRounds);
    EXPECT_EQ(mismatches.load(), 0) << "model tasks " << s.model_tasks;
  }
}

}  // namespace
}  // namespace misc
}  // namespace talvenor
