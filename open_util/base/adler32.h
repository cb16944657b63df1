// Adler32: the Adler-32 checksum (as zlib's adler32) of data fed in pieces.
// Whole 128-byte blocks go through a vector routine when the processor has
// SSE2 and SSSE3, the rest through zlib; both give zlib's values. The
// checksum can be read at any time; Reset starts over. Used by one thread at
// a time.

#ifndef OPEN_UTIL_BASE_ADLER32_H_
#define OPEN_UTIL_BASE_ADLER32_H_

#include <sys/uio.h>

#include <cstdint>
#include <vector>

namespace talvenor {

class Adler32 {
 public:
  // Block size of the vector routine, in bytes.
  static constexpr uint32_t kSSEBlockSize = 128;

  Adler32() { Reset(); }

  Adler32(const Adler32&) = delete;
  Adler32& operator=(const Adler32&) = delete;

  // Back to the checksum of no data, 1.
  void Reset();

  // Folds `len` (>= 0) bytes at `data` into the checksum.
  void Accumulate(const void* data, int64_t len);
  // Folds the `iovcnt` ranges at `iov` in order; nothing for iovcnt <= 0.
  void Accumulate(const iovec* iov, int64_t iovcnt);
  // Folds every range in order.
  void Accumulate(const std::vector<iovec>& iov_vec);

  // Sum of the bytes in the low 16 bits, sum of those sums in the high 16
  // bits, both modulo 65521.
  uint32_t checksum() const { return checksum_; }

 private:
  // `checksum` after folding `len` bytes at `data`; `len` must be a multiple
  // of kSSEBlockSize. Needs SSE2 and SSSE3.
  static uint32_t Adler32SSE(uint32_t checksum, const void* data, uint64_t len);

  uint32_t checksum_;
};

}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_ADLER32_H_
