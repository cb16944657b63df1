// MD5 of 1 MiB: the MD5 class against OpenSSL's MD5 through EVP with a
// method fetched once.

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "open_util/base/md5.h"

namespace talvenor {
namespace {

// Each iteration builds a new MD5, so the measured time includes the wrapper lookup, context
// allocation and MD5_Init, as well as hashing 1 << 20 = 1048576 bytes.
void BM_MD5(benchmark::State& state) {
  const std::string data(state.range(0), '\x5a');
  const std::vector<iovec> iov = {
      {const_cast<char*>(data.data()), data.size()}};
  for (auto _ : state) {
    MD5 md5;
    md5.Accumulate(iov);
    benchmark::DoNotOptimize(md5.Checksum(true));
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_MD5)->Arg(1 << 20);

// The method is fetched once, outside the loop, so each iteration pays only for one EVP_Digest
// over the same bytes.
void BM_MD5_Baseline(benchmark::State& state) {
  const std::string data(state.range(0), '\x5a');
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), digest, &len, md5, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_free(md5);
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_MD5_Baseline)->Arg(1 << 20);

}  // namespace
}  // namespace talvenor
