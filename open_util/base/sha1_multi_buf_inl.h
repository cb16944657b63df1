// The body shared by the multi-buffer SHA-1 builds: a Sha1 over N streams
// that compresses whole 64-byte blocks of all N streams side by side, one
// stream per 32-bit lane of a vector register, and leaves everything else
// (partial blocks, streams that have run out, the final padding) to OpenSSL's
// SHA-1 on the same per-stream contexts. Either side can therefore continue
// where the other stopped, and every digest is the plain SHA-1 of its stream.
//
// A build file defines, before including this file once:
//   SHA1_MULTI_BUF_NAMESPACE  its namespace inside talvenor;
//   SHA1_MULTI_BUF_TARGET     the instruction-set target of the vector code;
//   SHA1_MULTI_BUF_LANES      4 (128-bit vectors), 8 (256-bit vectors) or 16
//                             (512-bit vectors);
// and afterwards defines LockstepSupported() in its namespace (declared in
// its header), which tells whether the processor has what that target
// needs. Only the functions marked with the target contain vector
// instructions of the build, and they run only after LockstepSupported said
// yes; the rest of the file is plain x86-64 code.

#ifndef OPEN_UTIL_BASE_SHA1_MULTI_BUF_INL_H_
#define OPEN_UTIL_BASE_SHA1_MULTI_BUF_INL_H_

#if !defined(SHA1_MULTI_BUF_NAMESPACE) || !defined(SHA1_MULTI_BUF_TARGET) || \
    !defined(SHA1_MULTI_BUF_LANES)
#error "A multi-buffer SHA-1 build names its namespace, target and lanes"
#endif

#include <immintrin.h>
#include <openssl/sha.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "glog/logging.h"
#include "open_util/base/fork_safe_log.h"
#include "open_util/base/openssl_api_wrapper.h"
#include "open_util/base/sha1.h"

// The build's vector code: the entry point, and the helpers it inlines.
#define SHA1_MB_TARGET __attribute__((target(SHA1_MULTI_BUF_TARGET), noinline))
#define SHA1_MB_INLINE \
  __attribute__((target(SHA1_MULTI_BUF_TARGET), always_inline)) inline

namespace talvenor {
namespace SHA1_MULTI_BUF_NAMESPACE {

constexpr int kLanes = SHA1_MULTI_BUF_LANES;
static_assert(kLanes == 4 || kLanes == 8 || kLanes == 16, "4, 8 or 16 lanes");

class Sha1MultiBufSSE : public Sha1 {
 public:
  // `num_streams` must be the build's lane count (the process ends
  // otherwise).
  explicit Sha1MultiBufSSE(uint32_t num_streams);

  void Accumulate(const std::vector<std::vector<iovec>>& input) override;
  void Accumulate(const void* const* input_streams,
                  const int64_t* input_streams_len) override;
  void Reset() override;
  void FetchChecksum(void* ptr) override;
  std::vector<std::string> FetchChecksum() override;

 private:
  // Compresses `len` bytes (a multiple of 64) from each of the kLanes
  // pointers in lockstep; returns `len`. With `increase_count` the bytes are
  // added to the streams' lengths; without it they are the streams' full
  // buffers, counted when they were stored, which are emptied.
  int64_t SSEAccumulateShaBlocks(int64_t len, bool increase_count,
                                 const uint8_t* const* msg);

  // Move the chaining values between the contexts and internal_hash_.
  void ShaCtxToInternalHash();
  void InternalHashToShaCtx();

  // Add or subtract `length` bytes to the bit count of stream `idx`.
  void AddShaLength(int64_t length, int idx);
  void SubtractShaLength(int64_t length, int idx);

  // One pass of feeding stream i with len[i] bytes at msg[i].
  void AccumulateArrays(const void* const* msg, const int64_t* len);
  // When some stream has buffered bytes, tops every buffer up from the
  // stream's data (offset[i] bytes taken) and, when all are then full,
  // compresses them.
  void CombinePrevAccumulate(int64_t* offset, const void* const* msg,
                             const int64_t* len);
  // Each stream's position and remainder after `offset`; returns the length
  // that every stream can compress in lockstep (whole blocks).
  int64_t AccumulateArraysHelper(const void* const* msg, const int64_t* len,
                                 const int64_t* offset,
                                 const uint8_t** current_pos,
                                 int64_t* left_over_len);
  // Deals with what is left of each stream after `already_consumed` bytes
  // went through lockstep.
  void MaybeAccumulateArraysLinearly(int64_t* left_over_len,
                                     const uint8_t** current_pos,
                                     int64_t already_consumed);
  // Stores a rest of 1 to 64 bytes in the (empty) buffer of stream `idx`;
  // returns true when the rest must go through the scalar code instead.
  bool OverflowProcessingHelper(int64_t left_over_bytes,
                                const uint8_t* current_pos, int idx);

  // Lockstep over the streams' iovec lists, then the scalar code for the
  // rests.
  void AccumulateIOVecs(const std::vector<std::vector<iovec>>& input);
  // The smallest remainder of the streams' current iovecs.
  int64_t MinLengthToProcess(const std::vector<std::vector<iovec>>& input,
                             const size_t* iovec_index,
                             const int64_t* iovec_offset) const;
  // Moves each stream on by data_len[i] bytes, past iovecs that are used
  // up; true while every stream still has bytes.
  bool AdvanceIOVecOffsets(const std::vector<std::vector<iovec>>& input,
                           size_t* iovec_index, int64_t* iovec_offset,
                           const int64_t* data_len) const;
  // Hashes every stream's remaining iovecs with the scalar code.
  void MaybeAccumulateIOVecsLinearly(
      const std::vector<std::vector<iovec>>& input, const size_t* iovec_index,
      const int64_t* iovec_offset);

  // Hands the chaining values to the contexts before scalar work.
  void PrepareScalar() {
    if (internal_hash_valid_) InternalHashToShaCtx();
  }
  void ScalarUpdate(int idx, const void* data, int64_t len) {
    CHECK(openssl_wrapper_->SHA1_Update(&sha_ctx_[idx], data, len));
  }
  uint8_t* Buffer(int idx) {
    return reinterpret_cast<uint8_t*>(sha_ctx_[idx].data);
  }

  // One OpenSSL context per stream: chaining values (when
  // internal_hash_valid_ is false), bit count, block buffer and its fill
  // count. The buffer may hold a full block waiting for the next lockstep;
  // OpenSSL's update hashes such a block first, and the fetch does so
  // explicitly before OpenSSL's final.
  SHA_CTX sha_ctx_[kLanes];
  // Chaining value j of stream i is internal_hash_[j][i]; current while
  // internal_hash_valid_ is true.
  uint32_t internal_hash_[5][kLanes];
  bool internal_hash_valid_ = true;
  OpenSSLApiWrapper* const openssl_wrapper_;
};

namespace {

#if SHA1_MULTI_BUF_LANES == 4
typedef uint32_t Vec __attribute__((vector_size(16)));
#elif SHA1_MULTI_BUF_LANES == 8
typedef uint32_t Vec __attribute__((vector_size(32)));
#else
typedef uint32_t Vec __attribute__((vector_size(64)));
#endif
static_assert(sizeof(Vec) == 4 * kLanes, "one 32-bit word per lane");

// The round constants, each repeated in every lane, and the byte shuffle that
// reverses the bytes of every 32-bit word. Filled once per process, before
// the first object of the build is used.
uint32_t K1[kLanes], K2[kLanes], K3[kLanes], K4[kLanes];
uint8_t kBigEndianShuffleMask[4 * kLanes];
std::once_flag once_var;

void InitSha1SSEConstants() {
  for (int i = 0; i < kLanes; ++i) {
    K1[i] = 0x5a827999;
    K2[i] = 0x6ed9eba1;
    K3[i] = 0x8f1bbcdc;
    K4[i] = 0xca62c1d6;
  }
  // The wider byte shuffles index within each 128-bit part.
  for (int i = 0; i < 4 * kLanes; ++i) {
    kBigEndianShuffleMask[i] = static_cast<uint8_t>((i & 12) + 3 - (i & 3));
  }
}

SHA1_MB_INLINE Vec LoadVec(const void* p) {
  Vec v;
  memcpy(&v, p, sizeof(v));
  return v;
}

SHA1_MB_INLINE void StoreVec(void* p, Vec v) { memcpy(p, &v, sizeof(v)); }

// With AVX-512 the compiler makes this one native rotate.
template <int kBits>
SHA1_MB_INLINE Vec Rotl(Vec x) {
  return (x << kBits) | (x >> (32 - kBits));
}

#if SHA1_MULTI_BUF_LANES == 16
// Any bitwise function of three vectors in one instruction; kTable is its
// truth table, bit (x << 2 | y << 1 | z) giving the result for those bits.
template <int kTable>
SHA1_MB_INLINE Vec Ternary(Vec x, Vec y, Vec z) {
  return reinterpret_cast<Vec>(_mm512_ternarylogic_epi32(
      reinterpret_cast<__m512i>(x), reinterpret_cast<__m512i>(y),
      reinterpret_cast<__m512i>(z), kTable));
}
#endif

SHA1_MB_INLINE Vec Xor3(Vec x, Vec y, Vec z) {
#if SHA1_MULTI_BUF_LANES == 16
  return Ternary<0x96>(x, y, z);
#else
  return x ^ y ^ z;
#endif
}

SHA1_MB_INLINE Vec ByteSwapWords(Vec x, Vec mask) {
#if SHA1_MULTI_BUF_LANES == 4
  return reinterpret_cast<Vec>(_mm_shuffle_epi8(
      reinterpret_cast<__m128i>(x), reinterpret_cast<__m128i>(mask)));
#elif SHA1_MULTI_BUF_LANES == 8
  return reinterpret_cast<Vec>(_mm256_shuffle_epi8(
      reinterpret_cast<__m256i>(x), reinterpret_cast<__m256i>(mask)));
#else
  return reinterpret_cast<Vec>(_mm512_shuffle_epi8(
      reinterpret_cast<__m512i>(x), reinterpret_cast<__m512i>(mask)));
#endif
}

#if SHA1_MULTI_BUF_LANES == 16
// The 512-bit shuffles below use the zero-masking forms with every element
// selected, which compile to the plain instructions: the plain forms' header
// definitions set off a false "may be used uninitialized" warning in GCC 12.
constexpr __mmask16 kAll32 = 0xffff;
constexpr __mmask8 kAll64 = 0xff;

// Two 128-bit parts of `x`, then two of `y`, chosen by kSelect.
template <int kSelect>
SHA1_MB_INLINE __m512i ShuffleParts(__m512i x, __m512i y) {
  return _mm512_maskz_shuffle_i32x4(kAll32, x, y, kSelect);
}
#endif

// schedule[w], lane i = word w (as stored, little-endian) of the block at
// msg[i] + offset, for w = 0 to 15: rows of words from each stream,
// transposed into one vector per word.
SHA1_MB_INLINE void LoadTransposed(const uint8_t* const* msg, int64_t offset,
                                   Vec* schedule) {
#if SHA1_MULTI_BUF_LANES == 4
#pragma GCC unroll 4
  for (int g = 0; g < 4; ++g) {
    __m128i r[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      r[i] = _mm_loadu_si128(
          reinterpret_cast<const __m128i*>(msg[i] + offset + 16 * g));
    }
    const __m128i t0 = _mm_unpacklo_epi32(r[0], r[1]);  // a0 b0 a1 b1
    const __m128i t1 = _mm_unpackhi_epi32(r[0], r[1]);  // a2 b2 a3 b3
    const __m128i t2 = _mm_unpacklo_epi32(r[2], r[3]);  // c0 d0 c1 d1
    const __m128i t3 = _mm_unpackhi_epi32(r[2], r[3]);  // c2 d2 c3 d3
    schedule[4 * g + 0] = reinterpret_cast<Vec>(_mm_unpacklo_epi64(t0, t2));
    schedule[4 * g + 1] = reinterpret_cast<Vec>(_mm_unpackhi_epi64(t0, t2));
    schedule[4 * g + 2] = reinterpret_cast<Vec>(_mm_unpacklo_epi64(t1, t3));
    schedule[4 * g + 3] = reinterpret_cast<Vec>(_mm_unpackhi_epi64(t1, t3));
  }
#elif SHA1_MULTI_BUF_LANES == 8
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    __m256i r[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      r[i] = _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(msg[i] + offset + 32 * h));
    }
    // Within each 128-bit half, as in the 4-lane transposition: u[k] holds
    // word k of streams 0-3 (low half) and word k + 4 (high half); u[4 + k]
    // the same for streams 4-7.
    __m256i u[8];
#pragma GCC unroll 2
    for (int q = 0; q < 8; q += 4) {
      const __m256i t0 = _mm256_unpacklo_epi32(r[q], r[q + 1]);
      const __m256i t1 = _mm256_unpackhi_epi32(r[q], r[q + 1]);
      const __m256i t2 = _mm256_unpacklo_epi32(r[q + 2], r[q + 3]);
      const __m256i t3 = _mm256_unpackhi_epi32(r[q + 2], r[q + 3]);
      u[q + 0] = _mm256_unpacklo_epi64(t0, t2);
      u[q + 1] = _mm256_unpackhi_epi64(t0, t2);
      u[q + 2] = _mm256_unpacklo_epi64(t1, t3);
      u[q + 3] = _mm256_unpackhi_epi64(t1, t3);
    }
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      schedule[8 * h + k] = reinterpret_cast<Vec>(
          _mm256_permute2x128_si256(u[k], u[4 + k], 0x20));
      schedule[8 * h + k + 4] = reinterpret_cast<Vec>(
          _mm256_permute2x128_si256(u[k], u[4 + k], 0x31));
    }
  }
#else
  __m512i r[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) {
    r[i] = _mm512_loadu_si512(msg[i] + offset);
  }
  // Within each 128-bit part p, as in the 4-lane transposition: u[4q + k]
  // holds word 4p + k of streams 4q to 4q + 3.
  __m512i u[16];
#pragma GCC unroll 4
  for (int q = 0; q < 16; q += 4) {
    const __m512i t0 = _mm512_maskz_unpacklo_epi32(kAll32, r[q], r[q + 1]);
    const __m512i t1 = _mm512_maskz_unpackhi_epi32(kAll32, r[q], r[q + 1]);
    const __m512i t2 = _mm512_maskz_unpacklo_epi32(kAll32, r[q + 2], r[q + 3]);
    const __m512i t3 = _mm512_maskz_unpackhi_epi32(kAll32, r[q + 2], r[q + 3]);
    u[q + 0] = _mm512_maskz_unpacklo_epi64(kAll64, t0, t2);
    u[q + 1] = _mm512_maskz_unpackhi_epi64(kAll64, t0, t2);
    u[q + 2] = _mm512_maskz_unpacklo_epi64(kAll64, t1, t3);
    u[q + 3] = _mm512_maskz_unpackhi_epi64(kAll64, t1, t3);
  }
  // Then the 128-bit parts: word 4p + k of all sixteen streams is part p of
  // u[k], u[4 + k], u[8 + k] and u[12 + k], in that order. 0x88 takes the
  // first and third 128-bit quarters of each operand, 0xdd the second and
  // fourth.
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    const __m512i even_ab = ShuffleParts<0x88>(u[k], u[4 + k]);
    const __m512i odd_ab = ShuffleParts<0xdd>(u[k], u[4 + k]);
    const __m512i even_cd = ShuffleParts<0x88>(u[8 + k], u[12 + k]);
    const __m512i odd_cd = ShuffleParts<0xdd>(u[8 + k], u[12 + k]);
    schedule[k] = reinterpret_cast<Vec>(ShuffleParts<0x88>(even_ab, even_cd));
    schedule[8 + k] =
        reinterpret_cast<Vec>(ShuffleParts<0xdd>(even_ab, even_cd));
    schedule[4 + k] = reinterpret_cast<Vec>(ShuffleParts<0x88>(odd_ab, odd_cd));
    schedule[12 + k] =
        reinterpret_cast<Vec>(ShuffleParts<0xdd>(odd_ab, odd_cd));
  }
#endif
}

// Word t of the message schedule. From t = 16 on it is computed in place in
// the ring of 16.
SHA1_MB_INLINE Vec ScheduleWord(Vec* w, int t) {
  if (t < 16) return w[t];
  w[t & 15] = Rotl<1>(Xor3(w[(t - 3) & 15], w[(t - 8) & 15], w[(t - 14) & 15]) ^
                      w[t & 15]);
  return w[t & 15];
}

// The round function of group kGroup of twenty rounds: choose, parity,
// majority, parity.
template <int kGroup>
SHA1_MB_INLINE Vec RoundFunction(Vec b, Vec c, Vec d) {
#if SHA1_MULTI_BUF_LANES == 16
  if (kGroup == 0) return Ternary<0xca>(b, c, d);
  if (kGroup == 2) return Ternary<0xe8>(b, c, d);
#else
  if (kGroup == 0) return d ^ (b & (c ^ d));
  if (kGroup == 2) return (b & c) | (d & (b | c));
#endif
  return Xor3(b, c, d);
}

// One round, with the working variables renamed instead of moved: the new
// a lands in e and the rotated b stays in b.
template <int kGroup>
SHA1_MB_INLINE void Round(Vec a, Vec& b, Vec c, Vec d, Vec& e, Vec k, Vec* w,
                          int t) {
  e += Rotl<5>(a) + RoundFunction<kGroup>(b, c, d) + k + ScheduleWord(w, t);
  b = Rotl<30>(b);
}

template <int kGroup>
SHA1_MB_INLINE void TwentyRounds(Vec& a, Vec& b, Vec& c, Vec& d, Vec& e,
                                 const uint32_t* k_words, Vec* w) {
  const Vec k = LoadVec(k_words);
#pragma GCC unroll 4
  for (int t = 20 * kGroup; t < 20 * kGroup + 20; t += 5) {
    Round<kGroup>(a, b, c, d, e, k, w, t);
    Round<kGroup>(e, a, b, c, d, k, w, t + 1);
    Round<kGroup>(d, e, a, b, c, k, w, t + 2);
    Round<kGroup>(c, d, e, a, b, k, w, t + 3);
    Round<kGroup>(b, c, d, e, a, k, w, t + 4);
  }
}

// One SHA-1 compression per lane: `schedule` holds the 16 words of each
// lane's block as loaded, and is used up as the ring of the expanded
// schedule.
SHA1_MB_INLINE void sha1_80_rounds(Vec* current_hash, Vec* schedule) {
  const Vec mask = LoadVec(kBigEndianShuffleMask);
#pragma GCC unroll 16
  for (int t = 0; t < 16; ++t) schedule[t] = ByteSwapWords(schedule[t], mask);
  Vec a = current_hash[0];
  Vec b = current_hash[1];
  Vec c = current_hash[2];
  Vec d = current_hash[3];
  Vec e = current_hash[4];
  TwentyRounds<0>(a, b, c, d, e, K1, schedule);
  TwentyRounds<1>(a, b, c, d, e, K2, schedule);
  TwentyRounds<2>(a, b, c, d, e, K3, schedule);
  TwentyRounds<3>(a, b, c, d, e, K4, schedule);
  current_hash[0] += a;
  current_hash[1] += b;
  current_hash[2] += c;
  current_hash[3] += d;
  current_hash[4] += e;
}

// Compresses `num_blocks` consecutive blocks of each lane's message into the
// lane's chaining values hash[0..4][lane].
SHA1_MB_TARGET void CompressBlocks(uint32_t (*hash)[kLanes],
                                   const uint8_t* const* msg,
                                   int64_t num_blocks) {
  Vec current_hash[5];
  for (int j = 0; j < 5; ++j) current_hash[j] = LoadVec(hash[j]);
  for (int64_t block = 0; block < num_blocks; ++block) {
    Vec schedule[16];
    LoadTransposed(msg, block * Sha1::kSizeOfSha1Block, schedule);
    sha1_80_rounds(current_hash, schedule);
  }
  for (int j = 0; j < 5; ++j) StoreVec(hash[j], current_hash[j]);
}

}  // namespace

Sha1MultiBufSSE::Sha1MultiBufSSE(uint32_t num_streams)
    : openssl_wrapper_(OpenSSLApiWrapper::Singleton()) {
  CHECK_EQ(num_streams, static_cast<uint32_t>(kLanes));
  Sha1MultiBufSSE::Reset();
}

void Sha1MultiBufSSE::Reset() {
  std::call_once(once_var, InitSha1SSEConstants);
  static constexpr uint32_t kInitialHash[5] = {
      0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  for (int j = 0; j < 5; ++j) {
    for (int i = 0; i < kLanes; ++i) internal_hash_[j][i] = kInitialHash[j];
  }
  internal_hash_valid_ = true;
  for (int i = 0; i < kLanes; ++i) {
    CHECK(openssl_wrapper_->SHA1_Init(&sha_ctx_[i]));
  }
}

void Sha1MultiBufSSE::Accumulate(const void* const* input_streams,
                                 const int64_t* input_streams_len) {
  for (int i = 0; i < kLanes; ++i) CHECK_GE(input_streams_len[i], 0) << i;
  if (!LockstepSupported()) {
    FORK_SAFE_LOG(WARNING) << "SSE Flags not present.";
    PrepareScalar();
    for (int i = 0; i < kLanes; ++i) {
      ScalarUpdate(i, input_streams[i], input_streams_len[i]);
    }
    return;
  }
  AccumulateArrays(input_streams, input_streams_len);
}

void Sha1MultiBufSSE::Accumulate(const std::vector<std::vector<iovec>>& input) {
  CHECK_EQ(input.size(), static_cast<size_t>(kLanes));
  if (!LockstepSupported()) {
    FORK_SAFE_LOG(WARNING) << "SSE Flags not present.";
    const size_t start_index[kLanes] = {};
    const int64_t start_offset[kLanes] = {};
    MaybeAccumulateIOVecsLinearly(input, start_index, start_offset);
    return;
  }
  AccumulateIOVecs(input);
}

void Sha1MultiBufSSE::FetchChecksum(void* ptr) {
  PrepareScalar();
  for (int i = 0; i < kLanes; ++i) {
    SHA_CTX* ctx = &sha_ctx_[i];
    if (ctx->num == static_cast<unsigned>(kSizeOfSha1Block)) {
      // OpenSSL's final expects fewer than 64 buffered bytes; its update
      // counts the block again, hence the subtraction.
      SubtractShaLength(kSizeOfSha1Block, i);
      ctx->num = 0;
      ScalarUpdate(i, ctx->data, kSizeOfSha1Block);
    }
    CHECK(openssl_wrapper_->SHA1_Final(
        static_cast<unsigned char*>(ptr) + kSizeOfSha1Digest * i, ctx));
  }
  Reset();
}

std::vector<std::string> Sha1MultiBufSSE::FetchChecksum() {
  std::string all(kLanes * kSizeOfSha1Digest, '\0');
  FetchChecksum(&all[0]);
  std::vector<std::string> digests;
  digests.reserve(kLanes);
  for (int i = 0; i < kLanes; ++i) {
    digests.push_back(all.substr(i * kSizeOfSha1Digest, kSizeOfSha1Digest));
  }
  return digests;
}

int64_t Sha1MultiBufSSE::SSEAccumulateShaBlocks(int64_t len,
                                                bool increase_count,
                                                const uint8_t* const* msg) {
  CHECK(!(len % kSizeOfSha1Block));
  if (!internal_hash_valid_) ShaCtxToInternalHash();
  CompressBlocks(internal_hash_, msg, len / kSizeOfSha1Block);
  for (int i = 0; i < kLanes; ++i) {
    if (increase_count) {
      AddShaLength(len, i);
    } else {
      sha_ctx_[i].num = 0;
    }
  }
  return len;
}

void Sha1MultiBufSSE::ShaCtxToInternalHash() {
  for (int i = 0; i < kLanes; ++i) {
    const SHA_CTX& ctx = sha_ctx_[i];
    internal_hash_[0][i] = ctx.h0;
    internal_hash_[1][i] = ctx.h1;
    internal_hash_[2][i] = ctx.h2;
    internal_hash_[3][i] = ctx.h3;
    internal_hash_[4][i] = ctx.h4;
  }
  internal_hash_valid_ = true;
}

void Sha1MultiBufSSE::InternalHashToShaCtx() {
  for (int i = 0; i < kLanes; ++i) {
    SHA_CTX& ctx = sha_ctx_[i];
    ctx.h0 = internal_hash_[0][i];
    ctx.h1 = internal_hash_[1][i];
    ctx.h2 = internal_hash_[2][i];
    ctx.h3 = internal_hash_[3][i];
    ctx.h4 = internal_hash_[4][i];
  }
  internal_hash_valid_ = false;
}

void Sha1MultiBufSSE::AddShaLength(int64_t length, int idx) {
  SHA_CTX& ctx = sha_ctx_[idx];
  const uint64_t bits = ((static_cast<uint64_t>(ctx.Nh) << 32) | ctx.Nl) +
                        (static_cast<uint64_t>(length) << 3);
  ctx.Nl = static_cast<uint32_t>(bits);
  ctx.Nh = static_cast<uint32_t>(bits >> 32);
}

void Sha1MultiBufSSE::SubtractShaLength(int64_t length, int idx) {
  AddShaLength(-length, idx);
}

void Sha1MultiBufSSE::AccumulateArrays(const void* const* msg,
                                       const int64_t* len) {
  int64_t offset[kLanes];
  CombinePrevAccumulate(offset, msg, len);
  const uint8_t* current_pos[kLanes];
  int64_t left_over_len[kLanes];
  int64_t lockstep_len =
      AccumulateArraysHelper(msg, len, offset, current_pos, left_over_len);
  if (lockstep_len > 0) {
    lockstep_len = SSEAccumulateShaBlocks(lockstep_len, true, current_pos);
  }
  MaybeAccumulateArraysLinearly(left_over_len, current_pos, lockstep_len);
}

void Sha1MultiBufSSE::CombinePrevAccumulate(int64_t* offset,
                                            const void* const* msg,
                                            const int64_t* len) {
  bool any_buffered = false;
  for (int i = 0; i < kLanes; ++i) {
    offset[i] = 0;
    any_buffered |= sha_ctx_[i].num > 0;
  }
  if (!any_buffered) return;

  bool all_full = true;
  for (int i = 0; i < kLanes; ++i) {
    SHA_CTX& ctx = sha_ctx_[i];
    const int64_t n = std::min<int64_t>(len[i], kSizeOfSha1Block - ctx.num);
    memcpy(Buffer(i) + ctx.num, msg[i], n);
    ctx.num += n;
    AddShaLength(n, i);
    offset[i] = n;
    all_full &= ctx.num == static_cast<unsigned>(kSizeOfSha1Block);
  }
  if (all_full) {
    const uint8_t* buffers[kLanes];
    for (int i = 0; i < kLanes; ++i) buffers[i] = Buffer(i);
    SSEAccumulateShaBlocks(kSizeOfSha1Block, false, buffers);
  }
}

int64_t Sha1MultiBufSSE::AccumulateArraysHelper(const void* const* msg,
                                                const int64_t* len,
                                                const int64_t* offset,
                                                const uint8_t** current_pos,
                                                int64_t* left_over_len) {
  int64_t min_blocks = INT64_MAX;
  for (int i = 0; i < kLanes; ++i) {
    current_pos[i] = static_cast<const uint8_t*>(msg[i]) + offset[i];
    left_over_len[i] = len[i] - offset[i];
    min_blocks = std::min(min_blocks, left_over_len[i] / kSizeOfSha1Block);
  }
  // A stream with a block waiting in its buffer has taken nothing from its
  // data, so its data may not go first; when some buffers are full and not
  // all, some other stream has used up its data and min_blocks is 0.
  return min_blocks * kSizeOfSha1Block;
}

void Sha1MultiBufSSE::MaybeAccumulateArraysLinearly(int64_t* left_over_len,
                                                    const uint8_t** current_pos,
                                                    int64_t already_consumed) {
  bool any_scalar = false;
  bool scalar[kLanes];
  for (int i = 0; i < kLanes; ++i) {
    current_pos[i] += already_consumed;
    left_over_len[i] -= already_consumed;
    scalar[i] = OverflowProcessingHelper(left_over_len[i], current_pos[i], i);
    any_scalar |= scalar[i];
  }
  if (!any_scalar) return;
  PrepareScalar();
  for (int i = 0; i < kLanes; ++i) {
    if (scalar[i]) ScalarUpdate(i, current_pos[i], left_over_len[i]);
  }
}

bool Sha1MultiBufSSE::OverflowProcessingHelper(int64_t left_over_bytes,
                                               const uint8_t* current_pos,
                                               int idx) {
  SHA_CTX& ctx = sha_ctx_[idx];
  if (left_over_bytes == 0) return false;
  if (left_over_bytes <= kSizeOfSha1Block &&
      ctx.num < static_cast<unsigned>(kSizeOfSha1Block)) {
    // A stream with data left has either topped its buffer up to full or
    // found it empty.
    DCHECK_EQ(ctx.num, 0u);
    memcpy(Buffer(idx), current_pos, left_over_bytes);
    ctx.num = left_over_bytes;
    AddShaLength(left_over_bytes, idx);
    return false;
  }
  return true;
}

void Sha1MultiBufSSE::AccumulateIOVecs(
    const std::vector<std::vector<iovec>>& input) {
  size_t iovec_index[kLanes] = {};
  int64_t iovec_offset[kLanes] = {};
  // Empty iovecs are stepped over, so each pass starts with bytes in every
  // stream's current iovec.
  const int64_t nothing[kLanes] = {};
  bool lockstep =
      AdvanceIOVecOffsets(input, iovec_index, iovec_offset, nothing);
  while (lockstep) {
    const int64_t d = MinLengthToProcess(input, iovec_index, iovec_offset);
    // Each stream takes at least d bytes and, where its iovec holds them,
    // up to the next multiple of 64 of its total length, so that the
    // streams other than the shortest end the pass on a block boundary.
    const void* pos[kLanes];
    int64_t share[kLanes];
    for (int i = 0; i < kLanes; ++i) {
      const iovec& iov = input[i][iovec_index[i]];
      const int64_t remainder = iov.iov_len - iovec_offset[i];
      const int64_t fill = sha_ctx_[i].num;
      share[i] = std::min(remainder,
                          d + kSizeOfSha1Block - (fill + d) % kSizeOfSha1Block);
      pos[i] = static_cast<const uint8_t*>(iov.iov_base) + iovec_offset[i];
    }
    AccumulateArrays(pos, share);
    lockstep = AdvanceIOVecOffsets(input, iovec_index, iovec_offset, share);
  }
  MaybeAccumulateIOVecsLinearly(input, iovec_index, iovec_offset);
}

int64_t Sha1MultiBufSSE::MinLengthToProcess(
    const std::vector<std::vector<iovec>>& input, const size_t* iovec_index,
    const int64_t* iovec_offset) const {
  int64_t d = INT64_MAX;
  for (int i = 0; i < kLanes; ++i) {
    d = std::min<int64_t>(d,
                          input[i][iovec_index[i]].iov_len - iovec_offset[i]);
  }
  return d;
}

bool Sha1MultiBufSSE::AdvanceIOVecOffsets(
    const std::vector<std::vector<iovec>>& input, size_t* iovec_index,
    int64_t* iovec_offset, const int64_t* data_len) const {
  bool all_have_bytes = true;
  for (int i = 0; i < kLanes; ++i) {
    iovec_offset[i] += data_len[i];
    while (iovec_index[i] < input[i].size() &&
           iovec_offset[i] ==
               static_cast<int64_t>(input[i][iovec_index[i]].iov_len)) {
      ++iovec_index[i];
      iovec_offset[i] = 0;
    }
    all_have_bytes &= iovec_index[i] < input[i].size();
  }
  return all_have_bytes;
}

void Sha1MultiBufSSE::MaybeAccumulateIOVecsLinearly(
    const std::vector<std::vector<iovec>>& input, const size_t* iovec_index,
    const int64_t* iovec_offset) {
  bool any_left = false;
  for (int i = 0; i < kLanes; ++i) {
    any_left |= iovec_index[i] < input[i].size();
  }
  if (!any_left) return;
  PrepareScalar();
  for (int i = 0; i < kLanes; ++i) {
    int64_t offset = iovec_offset[i];
    for (size_t v = iovec_index[i]; v < input[i].size(); ++v, offset = 0) {
      const iovec& iov = input[i][v];
      ScalarUpdate(i, static_cast<const uint8_t*>(iov.iov_base) + offset,
                   iov.iov_len - offset);
    }
  }
}

}  // namespace SHA1_MULTI_BUF_NAMESPACE
}  // namespace talvenor

#undef SHA1_MB_TARGET
#undef SHA1_MB_INLINE

#endif  // OPEN_UTIL_BASE_SHA1_MULTI_BUF_INL_H_
