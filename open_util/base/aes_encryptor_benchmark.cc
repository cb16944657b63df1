// AES-256-CBC of 4 MiB: the encryptor (header, fresh IV, output buffer of
// its own) against one bare OpenSSL EVP pass over the same bytes into
// memory allocated beforehand.

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "open_util/base/aes_encryptor.h"

namespace talvenor {
namespace {

// 32 bytes, so the encryptor and EvpPass both run AES-256.
const std::string kKey = "0123456789abcdef0123456789ABCDEF";

// iovec's base pointer is non-const, so the const string's data needs a cast to fit.
iovec Iov(const std::string& s) {
  return {const_cast<char*>(s.data()), s.size()};
}

// One EVP pass of AES-256-CBC under kKey and `iv` over `in` into `out`.
void EvpPass(bool encrypt, const std::string& iv, const std::string& in,
             std::string* out) {
  // A new context per pass, so each pass includes context setup just as a fresh encryption would.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // `out` must already hold in.size() plus one block, since encryption with padding adds up to 16
  // bytes.
  auto* const out_bytes = reinterpret_cast<unsigned char*>(&(*out)[0]);
  int len = 0, final_len = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                    reinterpret_cast<const unsigned char*>(kKey.data()),
                    reinterpret_cast<const unsigned char*>(iv.data()), encrypt);
  EVP_CipherUpdate(ctx, out_bytes, &len,
                   reinterpret_cast<const unsigned char*>(in.data()),
                   static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out_bytes + len, &final_len);
  EVP_CIPHER_CTX_free(ctx);
  // Keeps the byte count live so the cipher calls are not optimized away.
  benchmark::DoNotOptimize(len + final_len);
}

// 4 << 20 = 4194304 bytes (4 MiB); SetBytesProcessed counts plaintext bytes in all four
// benchmarks, so their throughputs compare directly.
void BM_AesEncrypt(benchmark::State& state) {
  const std::string plain(state.range(0), '\x5a');
  const auto encryptor = AESEncryptorInterface::CreatePtr(kKey);
  for (auto _ : state) {
    benchmark::DoNotOptimize(encryptor->Encrypt({Iov(plain)}));
  }
  state.SetBytesProcessed(state.iterations() * plain.size());
}
BENCHMARK(BM_AesEncrypt)->Arg(4 << 20);

void BM_AesEncrypt_Baseline(benchmark::State& state) {
  const std::string plain(state.range(0), '\x5a');
  const std::string iv(16, '\x01');
  // Allocated once, outside the timed loop, so the baseline times only the cipher; the encryptor
  // builds its own output buffer each iteration.
  std::string out(plain.size() + 16, '\0');
  for (auto _ : state) {
    EvpPass(true, iv, plain, &out);
    // Makes the writes into `out` count as observed, so the pass is not dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * plain.size());
}
BENCHMARK(BM_AesEncrypt_Baseline)->Arg(4 << 20);

void BM_AesDecrypt(benchmark::State& state) {
  const std::string plain(state.range(0), '\x5a');
  const auto encryptor = AESEncryptorInterface::CreatePtr(kKey);
  // Encrypted once, untimed; every iteration decrypts the same pieces.
  const ZeroCopyBuffer::Ptr encrypted = encryptor->Encrypt({Iov(plain)});
  const std::vector<iovec> pieces = encrypted->GetIOVecArray();
  for (auto _ : state) {
    benchmark::DoNotOptimize(encryptor->Decrypt(pieces));
  }
  state.SetBytesProcessed(state.iterations() * plain.size());
}
BENCHMARK(BM_AesDecrypt)->Arg(4 << 20);

void BM_AesDecrypt_Baseline(benchmark::State& state) {
  const std::string plain(state.range(0), '\x5a');
  const std::string iv(16, '\x01');
  // 4194304 bytes is a multiple of 16, so padding adds a whole block: the ciphertext is exactly
  // 4194320 bytes and fills this string.
  std::string cipher_text(plain.size() + 16, '\0');
  EvpPass(true, iv, plain, &cipher_text);
  // One block beyond the input leaves room for EvpPass's final output.
  std::string out(cipher_text.size() + 16, '\0');
  for (auto _ : state) {
    EvpPass(false, iv, cipher_text, &out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * plain.size());
}
BENCHMARK(BM_AesDecrypt_Baseline)->Arg(4 << 20);

}  // namespace
}  // namespace talvenor
