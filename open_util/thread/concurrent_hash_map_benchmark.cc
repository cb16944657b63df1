// ConcurrentHashMap against a std::unordered_map under a std::shared_mutex:
// four reader threads look up random keys of a 10000-key map while a fifth
// thread inserts and erases keys of its own. Reported: lookups and
// insert/erase operations per second.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "benchmark/benchmark.h"
#include "open_util/base/acmrandom.h"
#include "open_util/thread/concurrent_hash_map.h"

namespace talvenor {
namespace thread {
namespace {

constexpr int kKeys = 10000;

ConcurrentHashMap<int64_t, int>* Map() {
  static auto* map = [] {
    auto* map = new ConcurrentHashMap<int64_t, int>(
        FLAGS_concurrent_hash_map_default_GC_threshold, false);
    for (int key = 0; key < kKeys; ++key) map->Insert(key, key);
    return map;
  }();
  return map;
}

class LockedMap {
 public:
  LockedMap() {
    for (int key = 0; key < kKeys; ++key) Insert(key, key);
  }
  bool Insert(int64_t key, int value) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    return map_.emplace(key, std::make_shared<int>(value)).second;
  }
  std::shared_ptr<int> Find(int64_t key) {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
  }
  bool Erase(int64_t key) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    return map_.erase(key) > 0;
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<int64_t, std::shared_ptr<int>> map_;
};

LockedMap* Locked() {
  static auto* map = new LockedMap;
  return map;
}

// Thread 0 writes (an insert and an erase of a key outside the readers'
// range per iteration); the others read.
template <typename M>
void RunMixed(benchmark::State& state, M* map) {
  ACMRandom rng(state.thread_index() + 1);
  const bool writer = state.thread_index() == 0;
  int64_t next_key = kKeys;
  int64_t found = 0;
  for (auto _ : state) {
    if (writer) {
      map->Insert(next_key, 1);
      map->Erase(next_key);
      ++next_key;
    } else {
      found += map->Find(rng.Uniform(kKeys)) != nullptr;
    }
  }
  benchmark::DoNotOptimize(found);
  state.counters[writer ? "insert_erase" : "find"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

void BM_ConcurrentHashMap(benchmark::State& state) { RunMixed(state, Map()); }
BENCHMARK(BM_ConcurrentHashMap)->Threads(5)->UseRealTime();

void BM_ConcurrentHashMap_Baseline(benchmark::State& state) {
  RunMixed(state, Locked());
}
BENCHMARK(BM_ConcurrentHashMap_Baseline)->Threads(5)->UseRealTime();

}  // namespace
}  // namespace thread
}  // namespace talvenor
