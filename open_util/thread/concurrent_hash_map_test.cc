/*
 * Tests for ConcurrentHashMap. A single-threaded table of steps checks each result and the size
 * after it. Other tests pin down the bucket counts at which the map grows and shrinks, the order
 * the iterator visits keys, and a found value that outlives its key's erasure and node reuse.
 * Threaded tests cover a two-thread race on inserting the same key, and randomized runs that
 * compare integer-key and string-key maps against per-thread models.
 */
#include "open_util/thread/concurrent_hash_map.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "open_util/base/acmrandom.h"

namespace talvenor {
namespace thread {
namespace {

using IntMap = ConcurrentHashMap<int64_t, int>;

TEST(ConcurrentHashMapTest, OperationTable) {
  enum Op { kInsert, kFind, kErase };
  struct Step {
    Op op;
    int64_t key;
    int value;    // inserted value, or the value Find expects (0: absent)
    bool result;  // of Insert / Erase
    int64_t size;
  };
  // Steps 4 and 5 show that a failed Insert keeps the old value: key 1 still reads 10 after
  // inserting 11. Erasing key 1 and inserting it again then yields the new value 12.
  const Step steps[] = {
      {kFind, 1, 0, false, 0},    {kErase, 1, 0, false, 0},
      {kInsert, 1, 10, true, 1},  {kFind, 1, 10, false, 1},
      {kInsert, 1, 11, false, 1}, {kFind, 1, 10, false, 1},
      {kInsert, -7, 70, true, 2}, {kFind, -7, 70, false, 2},
      {kErase, 1, 0, true, 1},    {kFind, 1, 0, false, 1},
      {kErase, 1, 0, false, 1},   {kInsert, 1, 12, true, 2},
      {kFind, 1, 12, false, 2},   {kErase, -7, 0, true, 1},
      {kFind, -7, 0, false, 1},
  };
  // The free-list threshold is 200 and shrinking is off, so this table never triggers reclamation
  // or a shrink.
  IntMap map(200, false);
  int step_index = 0;
  for (const Step& step : steps) {
    switch (step.op) {
      case kInsert:
        EXPECT_EQ(map.Insert(step.key, step.value), step.result)
            << "step " << step_index;
        break;
      case kErase:
        EXPECT_EQ(map.Erase(step.key), step.result) << "step " << step_index;
        break;
      case kFind: {
        const std::shared_ptr<int> value = map.Find(step.key);
        // HasKey has to agree with Find on every Find step, because a value of 0 in the table
        // means absent.
        EXPECT_EQ(map.HasKey(step.key), step.value != 0);
        if (step.value == 0) {
          EXPECT_EQ(value, nullptr) << "step " << step_index;
        } else {
          ASSERT_NE(value, nullptr) << "step " << step_index;
          EXPECT_EQ(*value, step.value) << "step " << step_index;
        }
        break;
      }
    }
    EXPECT_EQ(map.size(), step.size) << "step " << step_index;
    ++step_index;
  }
  // Setting the flag does not stop Clear, which still empties the map below.
  EXPECT_FALSE(map.ReadOnly());
  map.SetReadOnly(true);
  EXPECT_TRUE(map.ReadOnly());
  map.Clear();
  EXPECT_EQ(map.size(), 0);
  EXPECT_EQ(map.Find(1), nullptr);
}

TEST(ConcurrentHashMapTest, GrowsAndShrinksAtTheThresholds) {
  for (const bool can_shrink : {false, true}) {
    SCOPED_TRACE(can_shrink);
    IntMap map(200, can_shrink);
    EXPECT_EQ(map.BucketCount(), 5u);
    for (int key = 1; key <= 10; ++key) {
      map.Insert(key, key);
      // The insert that makes the size reach 2 x 5 grows the map to 11.
      EXPECT_EQ(map.BucketCount(), key < 10 ? 5u : 11u) << key;
    }
    // Keys are erased from the top down, so erasing key k leaves k - 1 keys. Erasing key 6 leaves
    // 5, the first count at which 2 x 5 <= 11.
    for (int key = 10; key > 0; --key) {
      map.Erase(key);
      // The erase that leaves 5 keys (2 x 5 <= 11) shrinks it back to 5.
      const size_t expected = can_shrink && key <= 6 ? 5u : 11u;
      EXPECT_EQ(map.BucketCount(), expected) << key;
    }
    // In both modes, every key is gone once the loop has erased them all.
    for (int key = 1; key <= 10; ++key) EXPECT_EQ(map.Find(key), nullptr);
  }
}

TEST(ConcurrentHashMapTest, GrowthKeepsEveryKey) {
  IntMap map(20, false);
  for (int key = 0; key < 5000; ++key) ASSERT_TRUE(map.Insert(key, key * 2));
  // Each resize takes the table size nearest to the size then: the last one,
  // at 3086 keys, chose 3079 over 6151.
  EXPECT_EQ(map.BucketCount(), 3079u);
  // Each key maps to its doubled value, so every resize moved every node into its new bucket.
  for (int key = 0; key < 5000; ++key) {
    const std::shared_ptr<int> value = map.Find(key);
    ASSERT_NE(value, nullptr) << key;
    EXPECT_EQ(*value, key * 2);
  }
}

TEST(ConcurrentHashMapTest, IteratorYieldsBucketKeysInAscendingOrder) {
  IntMap map(200, false);
  // One bucket of five (multiples of 5), inserted out of order, and
  // another key elsewhere.
  for (const int64_t key : {35, 5, 20, 15, 3}) map.Insert(key, 0);
  std::vector<int64_t> keys;
  IntMap::Iterator it = map.MakeIterator();
  for (it.Init(); !it.End(); it.Next()) keys.push_back(it.Key());
  // The iterator walks bucket by bucket, so the multiples of 5 come first, in ascending key order,
  // and key 3 follows from a later bucket.
  EXPECT_EQ(keys, (std::vector<int64_t>{5, 15, 20, 35, 3}));
}

TEST(ConcurrentHashMapTest, FoundValueSurvivesEraseAndReuse) {
  ConcurrentHashMap<int64_t, std::string> map(200, false);
  map.Insert(1, "first");
  const std::shared_ptr<std::string> value = map.Find(1);
  ASSERT_TRUE(map.Erase(1));
  // The caller's shared pointer does not pin the node, so erasing key 1 recycles the node at once.
  EXPECT_EQ(map.freelist_size(), 1);
  map.Insert(2, "second");  // reuses the node of key 1
  // Only one node was on the free list, and this insert took it.
  EXPECT_EQ(map.freelist_size(), 0);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, "first");
  EXPECT_EQ(*map.Find(2), "second");
  EXPECT_EQ(map.Find(1), nullptr);
}

TEST(ConcurrentHashMapTest, SameKeyInsertRaceHasOneWinner) {
  constexpr int kRounds = 2000;
  IntMap map(200, false);
  std::atomic<int> ready{0};
  std::vector<int> wins(2, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Both threads start each round together.
        ready.fetch_add(1);
        // Each thread adds 1 per round, so round r waits until the counter reaches 2(r + 1). For
        // example, round 0 waits for 2 and round 1 waits for 4.
        while (ready.load() < 2 * (round + 1)) {
        }
        // Each thread writes only its own entry of wins, so the counters need no atomics.
        if (map.Insert(round, t)) ++wins[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Exactly one insert per round succeeds, so the wins of both threads add up to the round count.
  EXPECT_EQ(wins[0] + wins[1], kRounds);
  EXPECT_EQ(map.size(), kRounds);
}

// Threads insert, erase and look up interleaved key sets (so they share
// buckets) while the map grows, shrinks and reclaims often; each checks
// every result against a model of its own keys. Values carry their key,
// so a lookup that returns another key's value is caught too.
template <typename K>
class RandomizedTest : public ::testing::Test {
 protected:
  static K MakeKey(int64_t n);

  static void Run(bool can_shrink) {
    constexpr int kThreads = 4;
    constexpr int kKeysPerThread = 64;
    constexpr int kOpsPerThread = 40000;
    using Map = ConcurrentHashMap<K, std::pair<K, int>>;
    // With a free-list threshold of 8, an Erase reclaims memory as soon as 8 nodes are waiting,
    // which happens often with these small key sets.
    Map map(8, can_shrink);
    std::vector<std::map<K, int>> models(kThreads);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ACMRandom rng(1234 + t);
        std::map<K, int>& model = models[t];
        for (int op = 0; op < kOpsPerThread; ++op) {
          // Thread t draws n * 4 + t, so each thread's keys are disjoint from the others'. For t =
          // 1 and n = 3 this gives 13, which becomes -87 for int64_t keys.
          const K key = MakeKey(
              static_cast<int64_t>(rng.Uniform(kKeysPerThread)) * kThreads + t);
          const bool present = model.count(key) > 0;
          switch (rng.Uniform(3)) {
            case 0:
              // Insert must succeed exactly when the model lacks the key. The model records op
              // only on success, matching the rule that a failed insert keeps the old value.
              if (map.Insert(key, {key, op}) == present) mismatches++;
              if (!present) model[key] = op;
              break;
            case 1:
              if (map.Erase(key) != present) mismatches++;
              model.erase(key);
              break;
            default: {
              const auto value = map.Find(key);
              if ((value != nullptr) != present ||
                  (value &&
                   (value->first != key || value->second != model[key]))) {
                mismatches++;
              }
              // A key of another thread: any answer, but only its own value.
              const K other = MakeKey(rng.Uniform(kKeysPerThread * kThreads));
              const auto other_value = map.Find(other);
              if (other_value && other_value->first != other) mismatches++;
            }
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);

    // After the join, Find, size and a full iteration must all agree with the union of the models.
    size_t expected_size = 0;
    for (const auto& model : models) {
      expected_size += model.size();
      for (const auto& [key, op] : model) {
        const auto value = map.Find(key);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->second, op);
      }
    }
    EXPECT_EQ(map.size(), static_cast<int64_t>(expected_size));
    size_t iterated = 0;
    typename Map::Iterator it = map.MakeIterator();
    for (it.Init(); !it.End(); it.Next()) ++iterated;
    EXPECT_EQ(iterated, expected_size);
  }
};

template <>
int64_t RandomizedTest<int64_t>::MakeKey(int64_t n) {
  return n - 100;  // negative keys too
}
template <>
std::string RandomizedTest<std::string>::MakeKey(int64_t n) {
  // String keys are not integral, so they exercise the non-plain path, which copies keys under a
  // pin.
  return "key-" + std::to_string(n);
}

using KeyTypes = ::testing::Types<int64_t, std::string>;
TYPED_TEST_SUITE(RandomizedTest, KeyTypes);

TYPED_TEST(RandomizedTest, MatchesAModelWithoutShrinking) {
  TestFixture::Run(false);
}

TYPED_TEST(RandomizedTest, MatchesAModelWithShrinking) {
  TestFixture::Run(true);
}

}  // namespace
}  // namespace thread
}  // namespace talvenor
