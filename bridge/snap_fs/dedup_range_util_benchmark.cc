// Cutting and hashing one 4 MiB block, held the way the host path holds it
// (4 KiB pages), on the process-wide compute pool as the write path runs it
// (parallel marker search, multi-buffer hashing chains), against one
// OpenSSL SHA-1 over the same 4 MiB. Argument: 1 fixed-size regions (the
// default), 0 content-defined regions.

#include <openssl/evp.h>

#include <memory>
#include <random>
#include <string>

#include "benchmark/benchmark.h"
#include "bridge/snap_fs/dedup_range_util.h"
#include "gflags/gflags.h"
#include "open_util/base/zero_copy_buffer.h"
#include "open_util/thread/compute_pool.h"
#include "open_util/thread/trigger.h"

namespace talvenor {
namespace bridge {
namespace snap_fs {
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

void BM_DedupRangeCreate(benchmark::State& state) {
  gflags::FlagSaver saver;
  FLAGS_use_fixed_dedup_chunking = state.range(0) != 0;
  auto zcbuf = std::make_shared<ZeroCopyBuffer>();
  zcbuf->Append(BlockBytes().data(), kBlockSize);
  std::shared_ptr<thread::ClosureRunner> pool;
  if (!thread::ComputePool(&pool).Ok()) {
    state.SkipWithError("no compute pool");
    return;
  }
  thread::Trigger done;
  int64_t ranges = 0;
  for (auto _ : state) {
    auto util = std::make_shared<DedupRangeUtil>(
        zcbuf, nullptr, nullptr, 0, pool, false, DedupRangeUtil::Params());
    util->CreateDedupRange([&]() { done.Invoke(1); });
    done.Wait(1);
    ranges = util->dedup_range()->range_vec_size();
  }
  state.counters["ranges"] = ranges;
  state.SetBytesProcessed(state.iterations() * kBlockSize);
}
BENCHMARK(BM_DedupRangeCreate)->Arg(1)->Arg(0)->UseRealTime();

void BM_DedupRangeCreate_Baseline(benchmark::State& state) {
  const std::string& data = BlockBytes();
  EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), digest, &len, sha1, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_free(sha1);
  state.SetBytesProcessed(state.iterations() * kBlockSize);
}
BENCHMARK(BM_DedupRangeCreate_Baseline)->Arg(1)->Arg(0)->UseRealTime();

}  // namespace
}  // namespace snap_fs
}  // namespace bridge
}  // namespace talvenor
