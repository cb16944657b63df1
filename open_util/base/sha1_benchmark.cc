// SHA-1 of one memory range: Sha1::ComputeChecksum against OpenSSL's
// EVP_Digest with a SHA-1 method fetched once.

#include <openssl/evp.h>

#include <string>

#include "benchmark/benchmark.h"
#include "open_util/base/sha1.h"

namespace talvenor {
namespace {

// Each iteration goes through Sha1::ComputeChecksum, so the measured time includes creating a
// single-stream hasher for every digest.
void BM_Sha1ComputeChecksum(benchmark::State& state) {
  const std::string data(state.range(0), '\x5a');
  for (auto _ : state) {
    benchmark::DoNotOptimize(Sha1::ComputeChecksum(data.data(), data.size()));
  }
  // Bytes per second are derived from iterations times the input size.
  state.SetBytesProcessed(state.iterations() * data.size());
}
// Inputs of 24 << 10 = 24576 bytes and 4 << 20 = 4194304 bytes.
BENCHMARK(BM_Sha1ComputeChecksum)->Arg(24 << 10)->Arg(4 << 20);

void BM_Sha1ComputeChecksum_Baseline(benchmark::State& state) {
  const std::string data(state.range(0), '\x5a');
  // The SHA-1 method is fetched once, outside the timed loop, and freed after it, so lookup cost
  // stays out of the measurement.
  EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), digest, &len, sha1, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_free(sha1);
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Sha1ComputeChecksum_Baseline)->Arg(24 << 10)->Arg(4 << 20);

}  // namespace
}  // namespace talvenor
