#include <cstring>
#include <memory>
#include <string>

#include "benchmark/benchmark.h"
#include "open_util/base/zero_copy_buffer.h"

namespace talvenor {
namespace {

// Copying `range(0)` bytes into a new buffer: one Append of the whole run,
// which fills pages of zero_copy_buffer_page_size bytes.
void BM_ZeroCopyBufferAppendBytes(benchmark::State& state) {
  const int64_t len = state.range(0);
  const std::string src(len, 'x');
  for (auto _ : state) {
    ZeroCopyBuffer zb;
    zb.Append(src.data(), len);
    benchmark::DoNotOptimize(zb.size());
  }
  state.SetBytesProcessed(state.iterations() * len);
}

// The same bytes copied into one block allocated beforehand.
void BM_ZeroCopyBufferAppendBytes_Baseline(benchmark::State& state) {
  const int64_t len = state.range(0);
  const std::string src(len, 'x');
  std::unique_ptr<char[]> block(new char[len]);
  for (auto _ : state) {
    memcpy(block.get(), src.data(), len);
    benchmark::DoNotOptimize(block.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * len);
}

BENCHMARK(BM_ZeroCopyBufferAppendBytes)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 4 << 20);
BENCHMARK(BM_ZeroCopyBufferAppendBytes_Baseline)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 4 << 20);

// Appending a whole block of `range(0)` bytes and cloning a range of it:
// both share the block, so the time does not depend on its size.
void BM_ZeroCopyBufferClone(benchmark::State& state) {
  const int64_t len = state.range(0);
  std::unique_ptr<char[]> memory(new char[len]);
  memset(memory.get(), 'x', len);
  for (auto _ : state) {
    auto cbuf = std::make_shared<ContiguousBuffer>();
    cbuf->Reset(memory.get(), len, [](void*) {});
    ZeroCopyBuffer zb;
    zb.Append(std::move(cbuf));
    ZeroCopyBuffer::Ptr clone = zb.MakeClone(1, len - 2);
    benchmark::DoNotOptimize(clone->size());
  }
}

BENCHMARK(BM_ZeroCopyBufferClone)->Arg(4 << 10)->Arg(4 << 20);

}  // namespace
}  // namespace talvenor
