#include "open_util/thread/concurrent_queue.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace talvenor {
namespace thread {
namespace {

using IntQueue = ConcurrentQueue<int64_t>;

// A value that counts its live instances and records destruction, so a
// reader can tell whether it was handed a destroyed value.
struct Tracked {
  explicit Tracked(int64_t v, std::atomic<int>* live) : value(v), live(live) {
    live->fetch_add(1);
  }
  Tracked(Tracked&& other) : value(other.value), live(other.live) {
    live->fetch_add(1);
  }
  ~Tracked() {
    live->fetch_sub(1);
    value = -1;
  }
  int64_t value;
  std::atomic<int>* live;
};

TEST(ConcurrentQueueTest, OperationTable) {
  enum Op { kPush, kPop, kFront, kBack, kClear };
  struct Step {
    Op op;
    int64_t value;  // pushed value, or the expected value (-1: null)
    int64_t size;   // size afterwards
  };
  const Step steps[] = {
      {kPop, -1, 0},  {kFront, -1, 0}, {kBack, -1, 0}, {kPush, 1, 1},
      {kFront, 1, 1}, {kBack, 1, 1},   {kPush, 2, 2},  {kFront, 1, 2},
      {kBack, 2, 2},  {kPop, 1, 1},    {kPop, 2, 0},   {kPop, -1, 0},
      {kPush, 3, 1},  {kPush, 4, 2},   {kPush, 5, 3},  {kClear, 0, 0},
      {kPop, -1, 0},  {kPush, 6, 1},   {kBack, 6, 1},  {kPop, 6, 0},
  };
  IntQueue queue(100);
  int step_index = 0;
  for (const Step& step : steps) {
    std::shared_ptr<int64_t> got;
    switch (step.op) {
      case kPush:
        queue.PushBack(step.value);
        break;
      case kClear:
        queue.Clear();
        break;
      case kPop:
        got = queue.PopFront();
        break;
      case kFront:
        got = queue.Front();
        break;
      case kBack:
        got = queue.Back();
        break;
    }
    if (step.op != kPush && step.op != kClear) {
      if (step.value < 0) {
        EXPECT_EQ(got, nullptr) << "step " << step_index;
      } else {
        ASSERT_NE(got, nullptr) << "step " << step_index;
        EXPECT_EQ(*got, step.value) << "step " << step_index;
      }
    }
    EXPECT_EQ(queue.size(), step.size) << "step " << step_index;
    ++step_index;
  }
}

// A value that can be neither copied nor moved: it can only be queued by
// shared pointer.
struct Pinned {
  explicit Pinned(int v) : value(v) {}
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  int value;
};

TEST(ConcurrentQueueTest, SharedPushHandsOutTheSameValue) {
  ConcurrentQueue<Pinned> queue(100);
  auto first = std::make_shared<Pinned>(1);
  queue.PushBackShared(first);
  queue.PushBackShared(std::make_shared<Pinned>(2));
  EXPECT_EQ(first.use_count(), 2);  // ours and the queue's, no copy
  EXPECT_EQ(queue.Front(), first);
  std::shared_ptr<Pinned> popped = queue.PopFront();
  EXPECT_EQ(popped, first);
  EXPECT_EQ(queue.PopFront()->value, 2);
  popped.reset();
  EXPECT_EQ(first.use_count(), 1);
}

TEST(ConcurrentQueueTest, PopFrontIfTakesOnlyWhatItAccepts) {
  IntQueue queue(100);
  bool empty = false;
  auto below = [](int64_t limit) {
    return [limit](int64_t v) { return v < limit; };
  };
  EXPECT_EQ(queue.PopFrontIf(below(10), &empty), nullptr);
  EXPECT_TRUE(empty);

  queue.PushBack(5);
  queue.PushBack(20);
  std::shared_ptr<int64_t> got = queue.PopFrontIf(below(10), &empty);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, 5);
  EXPECT_FALSE(empty);
  // Refused: nothing is removed and the queue is not reported empty.
  EXPECT_EQ(queue.PopFrontIf(below(10), &empty), nullptr);
  EXPECT_FALSE(empty);
  EXPECT_EQ(queue.size(), 1);
  EXPECT_EQ(*queue.Front(), 20);
  got = queue.PopFrontIf(below(30), &empty);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, 20);
  EXPECT_EQ(queue.size(), 0);
  EXPECT_EQ(queue.freelist_size(), 2);
}

TEST(ConcurrentQueueTest, IteratorWalksFrontToBack) {
  ConcurrentQueue<std::string> queue(100);
  for (const char* s : {"a", "b", "c"}) queue.PushBack(s);
  std::string seen;
  ConcurrentQueue<std::string>::Iterator it = queue.MakeIterator();
  for (it.Init(); !it.End(); it.Next()) seen += *it.Value();
  EXPECT_EQ(seen, "abc");
}

TEST(ConcurrentQueueTest, ClearDestroysEveryValue) {
  std::atomic<int> live{0};
  ConcurrentQueue<Tracked> queue(100);
  for (int i = 0; i < 3; ++i) queue.PushBack(Tracked(i, &live));
  EXPECT_EQ(live.load(), 3);
  queue.Clear();
  EXPECT_EQ(live.load(), 0);
  EXPECT_EQ(queue.size(), 0);
  EXPECT_EQ(queue.PopFront(), nullptr);
}

TEST(ConcurrentQueueTest, PoppedValueOutlivesItsElement) {
  std::atomic<int> live{0};
  ConcurrentQueue<Tracked> queue(0);  // reclaim at every pop
  queue.PushBack(Tracked(7, &live));
  std::shared_ptr<Tracked> value = queue.PopFront();
  queue.PushBack(Tracked(8, &live));  // reuses nothing: the list was freed
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->value, 7);
  value.reset();
  EXPECT_EQ(live.load(), 1);
}

TEST(ConcurrentQueueTest, FreeListIsReclaimedPastTheThreshold) {
  IntQueue queue(100);
  for (int i = 0; i < 150; ++i) queue.PushBack(i);
  EXPECT_EQ(queue.freelist_size(), 0);
  for (int i = 0; i < 150; ++i) {
    ASSERT_EQ(*queue.PopFront(), i);
    // Each pop recycles one element; the 101st goes past the threshold and
    // frees all 101.
    const int expected = i < 100 ? i + 1 : i - 100;
    ASSERT_EQ(queue.freelist_size(), expected) << "after pop " << i + 1;
  }
  EXPECT_EQ(queue.freelist_size(), 49);
  // Recycled elements serve the next pushes before new ones are made.
  for (int i = 0; i < 10; ++i) queue.PushBack(i);
  EXPECT_EQ(queue.freelist_size(), 39);
}

// Two producers and two consumers move a million values; each consumer
// checks that every producer's values reach it in order, and together they
// see every value exactly once.
TEST(ConcurrentQueueTest, TwoProducersTwoConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 2;
  constexpr int kConsumers = 2;
  constexpr int64_t kPerProducer = 500000;
  IntQueue queue(100);
  std::atomic<int64_t> consumed{0};
  std::vector<int64_t> sums(kConsumers, 0);
  std::vector<int64_t> counts(kConsumers, 0);
  std::vector<bool> in_order(kConsumers, true);

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&queue, p] {
      for (int64_t i = 0; i < kPerProducer; ++i) {
        queue.PushBack(p * kPerProducer + i);
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      std::vector<int64_t> last(kProducers, -1);
      while (consumed.load() < kProducers * kPerProducer) {
        std::shared_ptr<int64_t> value = queue.PopFront();
        if (value == nullptr) continue;
        consumed.fetch_add(1);
        const int producer = *value / kPerProducer;
        const int64_t seq = *value % kPerProducer;
        if (seq <= last[producer]) in_order[c] = false;
        last[producer] = seq;
        sums[c] += *value;
        ++counts[c];
      }
    });
  }
  for (std::thread& t : threads) t.join();

  const int64_t n = kProducers * kPerProducer;
  EXPECT_EQ(counts[0] + counts[1], n);
  EXPECT_EQ(sums[0] + sums[1], n * (n - 1) / 2);
  EXPECT_TRUE(in_order[0]);
  EXPECT_TRUE(in_order[1]);
  EXPECT_EQ(queue.size(), 0);
  EXPECT_EQ(queue.PopFront(), nullptr);
}

// Readers peek while a popper drains the queue. A peek returns the value
// being popped or a later one, never a destroyed value, and never one older
// than what the reader saw before.
TEST(ConcurrentQueueTest, FrontRacingPopFrontNeverYieldsADestroyedValue) {
  constexpr int64_t kValues = 100000;
  std::atomic<int> live{0};
  ConcurrentQueue<Tracked> queue(16);
  for (int64_t i = 0; i < kValues; ++i) queue.PushBack(Tracked(i, &live));

  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      int64_t previous = -1;
      while (!done.load()) {
        std::shared_ptr<Tracked> value = queue.Front();
        if (value == nullptr) continue;
        const int64_t v = value->value;
        if (v < previous || v >= kValues) failed.store(true);
        previous = v;
      }
    });
  }
  int64_t expected = 0;
  while (std::shared_ptr<Tracked> value = queue.PopFront()) {
    if (value->value != expected) failed.store(true);
    ++expected;
  }
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(expected, kValues);
  EXPECT_EQ(live.load(), 0);
}

}  // namespace
}  // namespace thread
}  // namespace talvenor
