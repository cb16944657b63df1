// Content-defined marker search over a 4 MiB block held the way the host
// path holds it (4 KiB pages), against the bare rolling CRC loop that bounds
// it: one dependent hardware CRC step per byte plus the leaving byte's table
// lookup. The 8-byte CRC loop shows what a non-rolling checksum reaches.
// Argument of the pair: 1 with skipping after markers (the default), 0
// without, which scans every byte like the baseline.

#include <nmmintrin.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>

#include "benchmark/benchmark.h"
#include "gflags/gflags.h"
#include "open_util/base/zero_copy_buffer.h"
#include "open_util/thread/closure_runner.h"
#include "util/misc/deduplication_marker.h"

namespace talvenor {
namespace misc {
namespace {

constexpr int64_t kBlockSize = 4 << 20;

const std::string& BlockBytes() {
  static const std::string* bytes = [] {
    auto* s = new std::string(kBlockSize, '\0');
    std::mt19937_64 gen(42);
    for (auto& c : *s) c = static_cast<char>(gen());
    return s;
  }();
  return *bytes;
}

// Runs the marker's task on the benchmark's thread right after Start.
class QueueRunner : public thread::ClosureRunner {
 public:
  void Add(Closure cb) override { queue_.push_back(std::move(cb)); }
  std::pair<int, bool> MaxConcurrency() const override { return {1, false}; }
  void RunAll() {
    while (!queue_.empty()) {
      Closure cb = std::move(queue_.front());
      queue_.pop_front();
      cb();
    }
  }

 private:
  std::deque<Closure> queue_;
};

void BM_MarkerScan(benchmark::State& state) {
  gflags::FlagSaver saver;
  FLAGS_deduplication_marker_allow_skipping_data = state.range(0) != 0;
  auto zcbuf = std::make_shared<ZeroCopyBuffer>();
  zcbuf->Append(BlockBytes().data(), kBlockSize);
  auto runner = std::make_shared<QueueRunner>();
  size_t markers = 0;
  for (auto _ : state) {
    DeduplicationMarker marker(runner, 1, 16384, 8192);
    marker.Start(zcbuf, [&](std::shared_ptr<std::vector<int64_t>> m) {
      markers = m->size();
    });
    runner->RunAll();
  }
  state.counters["markers"] = markers;
  state.SetBytesProcessed(state.iterations() * kBlockSize);
}
BENCHMARK(BM_MarkerScan)->Arg(0)->Arg(1);

// What a byte 64 steps back still contributes, for the baseline's removal.
__attribute__((target("sse4.2"))) void FillLeavingTable(uint32_t* table) {
  for (int b = 0; b < 256; ++b) {
    uint32_t v = _mm_crc32_u8(0, static_cast<uint8_t>(b));
    for (int i = 0; i < 64; ++i) v = _mm_crc32_u8(v, 0);
    table[b] = v;
  }
}

__attribute__((target("sse4.2"))) uint32_t RollingCrcLoop(
    const uint8_t* p, int64_t n, const uint32_t* table) {
  uint32_t fp = 0;
  for (int64_t i = 0; i < 64; ++i) fp = _mm_crc32_u8(fp, p[i]);
  for (int64_t i = 64; i < n; ++i) {
    fp = _mm_crc32_u8(fp, p[i]) ^ table[p[i - 64]];
  }
  return fp;
}

void BM_MarkerScan_Baseline(benchmark::State& state) {
  const auto* p = reinterpret_cast<const uint8_t*>(BlockBytes().data());
  uint32_t table[256];
  FillLeavingTable(table);
  for (auto _ : state) {
    benchmark::DoNotOptimize(RollingCrcLoop(p, kBlockSize, table));
  }
  state.SetBytesProcessed(state.iterations() * kBlockSize);
}
BENCHMARK(BM_MarkerScan_Baseline)->Arg(0)->Arg(1);

__attribute__((target("sse4.2"))) uint64_t Crc8ByteLoop(const uint8_t* p,
                                                         int64_t n) {
  uint64_t crc = 0;
  for (int64_t i = 0; i + 8 <= n; i += 8) {
    uint64_t word;
    memcpy(&word, p + i, 8);
    crc = _mm_crc32_u64(crc, word);
  }
  return crc;
}

void BM_Crc32U64Loop(benchmark::State& state) {
  const auto* p = reinterpret_cast<const uint8_t*>(BlockBytes().data());
  for (auto _ : state) benchmark::DoNotOptimize(Crc8ByteLoop(p, kBlockSize));
  state.SetBytesProcessed(state.iterations() * kBlockSize);
}
BENCHMARK(BM_Crc32U64Loop);

}  // namespace
}  // namespace misc
}  // namespace talvenor
