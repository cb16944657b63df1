/*
 * Reads minor faults and peak resident size for the calling process from getrusage. FaultCounter
 * adds up the fault deltas across Start/Stop pairs, and a Stop with no running Start is ignored.
 */
#include "testing/benchmark/fault_counter.h"

#include <sys/resource.h>

namespace talvenor {
namespace bench {

namespace {

struct rusage SelfUsage() {
  struct rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return usage;
}

}  // namespace

const char kFaultsPerMiBCounter[] = "faults_per_MiB";

int64_t ProcessMinorFaults() { return SelfUsage().ru_minflt; }

int64_t ProcessPeakResidentBytes() {
  // Linux gives kilobytes.
  return int64_t{SelfUsage().ru_maxrss} * 1024;
}

void FaultCounter::Start() {
  at_start_ = ProcessMinorFaults();
  running_ = true;
}

void FaultCounter::Stop() {
  if (!running_) return;
  faults_ += ProcessMinorFaults() - at_start_;
  running_ = false;
}

void SetFaultsPerMiB(benchmark::State* state, int64_t faults, int64_t bytes) {
  // Worked: 300 faults over 2 MiB gives 300 / 2 = 150.
  if (bytes <= 0) return;
  state->counters[kFaultsPerMiBCounter] =
      static_cast<double>(faults) / (static_cast<double>(bytes) / (1 << 20));
}

}  // namespace bench
}  // namespace talvenor
