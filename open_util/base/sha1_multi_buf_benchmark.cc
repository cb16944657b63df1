// Several streams hashed at once by a multi-buffer SHA-1 build, against as
// many one-shot OpenSSL SHA-1 digests of the same data one after the other.
// Arguments: the build (0 = SSE2 with 4 streams, 1 = AVX with 4 streams,
// 2 = AVX2 with 8 streams, 3 = AVX-512 with 16 streams) and the bytes per
// stream.

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "open_util/base/sha1.h"
#include "open_util/base/sha1_multi_buf_builds.h"

namespace talvenor {
namespace {

using Build = Sha1MultiBufBuild;
const auto& kBuilds = kSha1MultiBufBuilds;

// The streams of one case: lanes of the build, each of range(1) bytes.
std::vector<std::string> Streams(const benchmark::State& state) {
  const Build& build = kBuilds[state.range(0)];
  return std::vector<std::string>(build.lanes,
                                  std::string(state.range(1), '\x5a'));
}

void SetCounters(benchmark::State& state, size_t total_bytes) {
  const Build& build = kBuilds[state.range(0)];
  state.SetLabel(std::string(build.name) + " x" + std::to_string(build.lanes));
  state.SetBytesProcessed(state.iterations() * total_bytes);
}

void BM_Sha1MultiBuffer(benchmark::State& state) {
  const Build& build = kBuilds[state.range(0)];
  if (!build.supported()) {
    state.SkipWithError("the processor cannot run this build");
    return;
  }
  const std::vector<std::string> streams = Streams(state);
  std::vector<const void*> ptrs;
  std::vector<int64_t> lens;
  size_t total = 0;
  for (const std::string& s : streams) {
    ptrs.push_back(s.data());
    lens.push_back(s.size());
    total += s.size();
  }
  Sha1::Ptr sha1 = build.create(build.lanes);
  std::string digests(build.lanes * Sha1::kSizeOfSha1Digest, '\0');
  for (auto _ : state) {
    sha1->Accumulate(ptrs.data(), lens.data());
    sha1->FetchChecksum(&digests[0]);
    benchmark::DoNotOptimize(digests.data());
  }
  SetCounters(state, total);
}

void BM_Sha1MultiBuffer_Baseline(benchmark::State& state) {
  const std::vector<std::string> streams = Streams(state);
  EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  size_t total = 0;
  for (const std::string& s : streams) total += s.size();
  for (auto _ : state) {
    for (const std::string& s : streams) {
      EVP_Digest(s.data(), s.size(), digest, &len, sha1, nullptr);
      benchmark::DoNotOptimize(digest);
    }
  }
  EVP_MD_free(sha1);
  SetCounters(state, total);
}

void Cases(benchmark::internal::Benchmark* b) {
  for (int build : {3, 2, 1, 0}) {
    for (int bytes : {24 << 10, 8 << 10}) b->Args({build, bytes});
  }
}
BENCHMARK(BM_Sha1MultiBuffer)->Apply(Cases);
BENCHMARK(BM_Sha1MultiBuffer_Baseline)->Apply(Cases);

}  // namespace
}  // namespace talvenor
