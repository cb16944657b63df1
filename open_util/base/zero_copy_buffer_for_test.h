// Zero-copy buffers of odd shapes for tests of code that walks a buffer's
// contiguous pieces, and a bound of the memory a buffer holds.

#ifndef OPEN_UTIL_BASE_ZERO_COPY_BUFFER_FOR_TEST_H_
#define OPEN_UTIL_BASE_ZERO_COPY_BUFFER_FOR_TEST_H_

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "open_util/base/zero_copy_buffer.h"

namespace talvenor {

// `data` in pieces of 1 to `max_piece` bytes (drawn from `seed`), each a
// block of its own.
inline ZeroCopyBuffer::Ptr ChoppedBuffer(const std::string& data,
                                         int max_piece, uint32_t seed) {
  std::mt19937 gen(seed);
  auto zcbuf = std::make_shared<ZeroCopyBuffer>();
  size_t at = 0;
  while (at < data.size()) {
    const size_t len =
        std::min<size_t>(1 + gen() % max_piece, data.size() - at);
    zcbuf->Append(data.substr(at, len));
    at += len;
  }
  return zcbuf;
}

// An upper bound of the memory `zcbuf` holds: every bucket counted with a
// whole block of the largest size among them, plus the bucket's own
// bookkeeping (its list node, allocator header and reference count).
// Blocks shared by several buckets are counted once per bucket.
inline int64_t HeldBytesBound(const ZeroCopyBuffer& zcbuf) {
  constexpr int64_t kBucketOverhead =
      sizeof(ZeroCopyBuffer::Bucket) + 4 * sizeof(void*);
  return zcbuf.num_contiguous_buffers() *
         (zcbuf.LargestContiguousBufferSize() + kBucketOverhead);
}

}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_ZERO_COPY_BUFFER_FOR_TEST_H_
