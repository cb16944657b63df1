// Multi-buffer SHA-1 for four streams, with 128-bit SSE2 integer operations
// and the SSSE3 byte shuffle. On a processor without SSSE3 (nor AVX or AVX2,
// which come with it) it hashes the streams one after the other.
// Each digest equals the plain SHA-1 of its stream's bytes. Sha1::CreatePtr
// chooses among the builds by the processor's features.

#ifndef OPEN_UTIL_BASE_SHA1_MULTI_BUF_SSE2_H_
#define OPEN_UTIL_BASE_SHA1_MULTI_BUF_SSE2_H_

#include <cstdint>

#include "open_util/base/sha1.h"

namespace talvenor {
namespace sha1_multi_buf_sse2 {

// A new Sha1MultiBufSSE2 hasher; `num_streams` must be 4 (the process ends
// otherwise).
Sha1::Ptr NewSha1MultiBufSSE2(uint32_t num_streams);

// Whether this processor runs the build's vector code (SSSE3, or AVX or
// AVX2, which come with it, as MachineInfo reports them at the call).
bool LockstepSupported();

}  // namespace sha1_multi_buf_sse2
}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_SHA1_MULTI_BUF_SSE2_H_
