// The chunks of one 4 MiB block hashed by Sha1OfStreams as the processor
// allows, against the same with the 8-lane build as the widest (AVX-512
// reported absent). Argument: 0 chunks of 24 KiB each (the last shorter),
// 1 chunks of 12 to 36 KiB.

#include <sys/uio.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "open_util/base/machine_info.h"
#include "open_util/base/sha1_streams.h"

namespace talvenor {
namespace {

constexpr size_t kBlockSize = 4 << 20;

// `block` cut into chunks, one iovec each. SHA-1 takes the same time
// whatever the bytes are.
std::vector<std::vector<iovec>> Chunks(const std::string& block, bool mixed) {
  std::mt19937 gen(7);
  std::vector<std::vector<iovec>> chunks;
  for (size_t at = 0; at < block.size();) {
    const size_t want = mixed ? 12288 + gen() % 24576 : 24576;
    const size_t len = std::min(want, block.size() - at);
    chunks.push_back({{const_cast<char*>(block.data()) + at, len}});
    at += len;
  }
  return chunks;
}

void Run(benchmark::State& state) {
  const std::string block(kBlockSize, '\x5a');
  const std::vector<std::vector<iovec>> chunks =
      Chunks(block, state.range(0) != 0);
  for (auto _ : state) {
    std::vector<std::string> digests = Sha1OfStreams(chunks);
    benchmark::DoNotOptimize(digests.data());
  }
  state.counters["chunks"] = chunks.size();
  state.SetBytesProcessed(state.iterations() * kBlockSize);
}

void BM_Sha1OfStreams(benchmark::State& state) { Run(state); }
BENCHMARK(BM_Sha1OfStreams)->Arg(0)->Arg(1);

void BM_Sha1OfStreams_Baseline(benchmark::State& state) {
  if (!MachineInfo::HasCPUFlag(MachineInfo::AVX2)) {
    state.SkipWithError("the processor has no AVX2");
    return;
  }
  MachineInfo::ScopedCPUFlagOverride no_avx512(
      {MachineInfo::SSE2, MachineInfo::SSSE3, MachineInfo::SSE41,
       MachineInfo::SSE42, MachineInfo::AVX, MachineInfo::AVX2});
  Run(state);
}
BENCHMARK(BM_Sha1OfStreams_Baseline)->Arg(0)->Arg(1);

}  // namespace
}  // namespace talvenor
