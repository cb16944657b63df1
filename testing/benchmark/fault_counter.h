// The process's minor page faults, read with getrusage, and a benchmark
// counter of them per MiB moved. A minor fault is the kernel mapping a page
// of memory on its first touch; memory that is used again instead of
// freed and allocated anew costs none. Their count depends on the code's
// memory reuse, not on how busy the machine is, so it compares runs made
// under any load.
//
// Typical use in a benchmark:
//   FaultCounter faults;
//   for (auto _ : state) {
//     faults.Start();
//     ... move `bytes` bytes ...
//     faults.Stop();
//   }
//   SetFaultsPerMiB(&state, faults.faults(), state.iterations() * bytes);

#ifndef TESTING_BENCHMARK_FAULT_COUNTER_H_
#define TESTING_BENCHMARK_FAULT_COUNTER_H_

#include <cstdint>

#include "benchmark/benchmark.h"

namespace talvenor {
namespace bench {

// The minor page faults of the whole process (every thread) since it
// started.
int64_t ProcessMinorFaults();

// The process's peak resident size in bytes since it started.
int64_t ProcessPeakResidentBytes();

// Adds up the process's minor faults over the stretches between Start and
// Stop. Not thread-safe: one thread starts and stops it.
class FaultCounter {
 public:
  void Start();
  // Adds the faults since the last Start; nothing without one.
  void Stop();
  int64_t faults() const { return faults_; }

 private:
  int64_t faults_ = 0;
  bool running_ = false;
  int64_t at_start_ = 0;
};

// The counter's name: "faults_per_MiB".
extern const char kFaultsPerMiBCounter[];

// Sets the counter kFaultsPerMiBCounter of `state` to `faults` per MiB
// (2^20 bytes) of `bytes`; nothing when `bytes` is not positive.
void SetFaultsPerMiB(benchmark::State* state, int64_t faults, int64_t bytes);

}  // namespace bench
}  // namespace talvenor

#endif  // TESTING_BENCHMARK_FAULT_COUNTER_H_
