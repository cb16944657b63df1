// The vector block routine of Adler32. Only the routine itself is compiled
// for SSSE3, so the rest of the library stays runnable on any x86-64; callers
// check the processor first.

#include <immintrin.h>

#include <algorithm>

#include "glog/logging.h"
#include "open_util/base/adler32.h"

namespace talvenor {

namespace {

constexpr uint32_t kModAdler = 65521;
// Blocks between reductions modulo kModAdler: with 31 blocks of 0xff bytes
// the sum of sums still fits in 32 bits.
constexpr uint64_t kBlocksPerReduction = 31;

__attribute__((target("ssse3"))) uint32_t HorizontalSum(__m128i v) {
  v = _mm_hadd_epi32(v, v);
  v = _mm_hadd_epi32(v, v);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

// Folds `num_blocks` 128-byte blocks at `p` into (a, b).
//
// A block is seen as 16 chunks of 8 bytes, each byte widened to a 16-bit
// lane (lane k of chunk c is byte 8c + k). With P_c the lane-wise sum of
// chunks 0..c, the block's byte sum is the lane sum of P_15, and its sum
// weighted by 128 - i for byte i is 8 * (lane sum of P_0 + ... + P_14) plus
// the lanes of P_15 weighted 8, 7, ..., 1. Lanes stay below 2^15 (P_0 + ... +
// P_14 is at most 120 * 255), so signed multiply-adds are exact. The 32-bit
// per-run totals are folded into (a, b) once per run of blocks, where b also
// gains 128 times the byte sum of every block before each block.
__attribute__((target("ssse3"))) void FoldBlocks(const unsigned char* p,
                                                 uint64_t num_blocks,
                                                 uint32_t* a, uint32_t* b) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i eights = _mm_set1_epi16(8);
  const __m128i descending = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  while (num_blocks > 0) {
    const uint64_t run = std::min(num_blocks, kBlocksPerReduction);
    __m128i run_sum = zero;       // byte sums of this run's blocks so far
    __m128i run_prefix = zero;    // run_sum as it stood before each block
    __m128i run_weighted = zero;  // weighted sums of the blocks
    for (uint64_t block = 0; block < run; ++block) {
      _mm_prefetch(reinterpret_cast<const char*>(p + Adler32::kSSEBlockSize),
                   _MM_HINT_T0);
      __m128i chunk_sum = zero;   // P_c
      __m128i chunk_sums = zero;  // P_0 + ... + P_c, up to P_14
      for (int i = 0; i < 8; ++i) {
        const __m128i bytes =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        chunk_sum = _mm_add_epi16(chunk_sum, _mm_unpacklo_epi8(bytes, zero));
        chunk_sums = _mm_add_epi16(chunk_sums, chunk_sum);
        chunk_sum = _mm_add_epi16(chunk_sum, _mm_unpackhi_epi8(bytes, zero));
        if (i < 7) chunk_sums = _mm_add_epi16(chunk_sums, chunk_sum);
      }
      run_prefix = _mm_add_epi32(run_prefix, run_sum);
      run_sum = _mm_add_epi32(run_sum, _mm_madd_epi16(chunk_sum, ones));
      run_weighted = _mm_add_epi32(
          run_weighted, _mm_add_epi32(_mm_madd_epi16(chunk_sums, eights),
                                      _mm_madd_epi16(chunk_sum, descending)));
      p += Adler32::kSSEBlockSize;
    }
    const uint64_t new_b =
        *b + Adler32::kSSEBlockSize * (run * *a + HorizontalSum(run_prefix)) +
        HorizontalSum(run_weighted);
    *a = (*a + HorizontalSum(run_sum)) % kModAdler;
    *b = new_b % kModAdler;
    num_blocks -= run;
  }
}

}  // namespace

uint32_t Adler32::Adler32SSE(uint32_t checksum, const void* data,
                             uint64_t len) {
  CHECK(0 == len % kSSEBlockSize) << len << " " << kSSEBlockSize;
  uint32_t a = checksum & 0xffff;
  uint32_t b = checksum >> 16;
  FoldBlocks(static_cast<const unsigned char*>(data), len / kSSEBlockSize, &a,
             &b);
  return (b << 16) | a;
}

}  // namespace talvenor
