// Adler-32 of 1 MiB: the Adler32 class against zlib's adler32.

#include <zlib.h>

#include <string>

#include "benchmark/benchmark.h"
#include "open_util/base/adler32.h"

namespace talvenor {
namespace {

// Each iteration constructs a fresh Adler32, so its Reset is timed along with the checksum of the
// whole buffer.
void BM_Adler32(benchmark::State& state) {
  const std::string data(state.range(0), '\x5a');
  for (auto _ : state) {
    Adler32 adler;
    adler.Accumulate(data.data(), data.size());
    benchmark::DoNotOptimize(adler.checksum());
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
// Arg is the buffer length, 1 << 20 = 1048576 bytes.
BENCHMARK(BM_Adler32)->Arg(1 << 20);

// Calls zlib directly from its initial value on the same 0x5a bytes, giving the reference
// throughput.
void BM_Adler32_Baseline(benchmark::State& state) {
  const std::string data(state.range(0), '\x5a');
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        adler32(adler32(0, nullptr, 0),
                reinterpret_cast<const Bytef*>(data.data()), data.size()));
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Adler32_Baseline)->Arg(1 << 20);

}  // namespace
}  // namespace talvenor
