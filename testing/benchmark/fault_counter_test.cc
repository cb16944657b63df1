#include "testing/benchmark/fault_counter.h"

#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "gtest/gtest.h"

namespace talvenor {
namespace bench {
namespace {

constexpr int64_t kMiB = 1 << 20;

// Touches every page of `bytes` of fresh anonymous memory: a minor fault
// on the first touch of each page (or of each huge page), counted in the
// process's total.
void TouchFreshMemory(int64_t bytes) {
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  const int64_t page = sysconf(_SC_PAGESIZE);
  for (int64_t i = 0; i < bytes; i += page) {
    static_cast<volatile char*>(memory)[i] = 1;
  }
  munmap(memory, bytes);
}

TEST(FaultCounterTest, CountsOnlyBetweenStartAndStop) {
  FaultCounter counter;
  TouchFreshMemory(4 * kMiB);  // Before any Start: not counted.
  EXPECT_EQ(counter.faults(), 0);
  counter.Start();
  TouchFreshMemory(4 * kMiB);
  counter.Stop();
  const int64_t once = counter.faults();
  EXPECT_GT(once, 0);
  TouchFreshMemory(4 * kMiB);  // Between stretches: not counted.
  counter.Stop();              // A Stop without a Start adds nothing.
  EXPECT_EQ(counter.faults(), once);
  counter.Start();
  TouchFreshMemory(4 * kMiB);
  counter.Stop();
  EXPECT_GT(counter.faults(), once);
  EXPECT_GE(ProcessMinorFaults(), counter.faults());
  EXPECT_GE(ProcessPeakResidentBytes(), 4 * kMiB);
}

// Keeps the counters of the runs it is given.
class CountersReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) counters.push_back(run.counters);
  }
  std::vector<benchmark::UserCounters> counters;
};

TEST(FaultCounterTest, BenchmarkCounterIsFaultsPerMiB) {
  benchmark::RegisterBenchmark("FaultsPerMiB", [](benchmark::State& state) {
    for (auto _ : state) {
    }
    SetFaultsPerMiB(&state, 300, 2 * kMiB);
  })->Iterations(1);
  benchmark::RegisterBenchmark("NoBytes", [](benchmark::State& state) {
    for (auto _ : state) {
    }
    SetFaultsPerMiB(&state, 300, 0);
  })->Iterations(1);
  CountersReporter reporter;
  ASSERT_EQ(benchmark::RunSpecifiedBenchmarks(&reporter, ".*"), 2u);
  ASSERT_EQ(reporter.counters.size(), 2u);
  ASSERT_EQ(reporter.counters[0].count(kFaultsPerMiBCounter), 1u);
  EXPECT_DOUBLE_EQ(reporter.counters[0].at(kFaultsPerMiBCounter).value, 150);
  // No bytes moved: no counter rather than a division by zero.
  EXPECT_EQ(reporter.counters[1].count(kFaultsPerMiBCounter), 0u);
}

}  // namespace
}  // namespace bench
}  // namespace talvenor
