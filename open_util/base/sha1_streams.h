// Sha1OfStreams: the SHA-1 digests of many independent streams, hashed
// several at a time side by side by the widest multi-buffer build the
// processor runs: 16 at a time with AVX-512 while more than 8 streams are
// left, otherwise as Sha1::NumIdealStreams advises (1 stream at a time
// without SIMD). Each digest is the plain SHA-1 of its stream, whatever the
// batching. Streams of equal length keep every lane busy; a shorter stream
// in a batch makes the longer ones finish with the scalar code, so the
// streams are batched in order of length: hashing many streams of mixed
// lengths in one call keeps more of the work side by side.

#ifndef OPEN_UTIL_BASE_SHA1_STREAMS_H_
#define OPEN_UTIL_BASE_SHA1_STREAMS_H_

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace talvenor {

// Most streams hashed side by side (the widest build's lanes).
constexpr int kMaxSha1Lanes = 16;

// How many of `available` (>= 1) streams Sha1OfStreams hashes side by side
// in one batch on this processor: 16 with AVX-512 when more than 8 are
// available, else Sha1::NumIdealStreams's advice for at most 8. Callers that
// cut work into batches take this many streams per batch.
int32_t Sha1StreamsSideBySide(int32_t available);

// Digest i (20 raw bytes) is the SHA-1 of the memory ranges of streams[i],
// in order. Empty streams and empty ranges are allowed.
std::vector<std::string> Sha1OfStreams(
    const std::vector<std::vector<iovec>>& streams);

}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_SHA1_STREAMS_H_
