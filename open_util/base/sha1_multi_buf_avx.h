// Multi-buffer SHA-1 for four streams, with the 128-bit operations in the AVX
// encoding. On a processor without AVX it hashes the streams one after the
// other.
// Each digest equals the plain SHA-1 of its stream's bytes. Sha1::CreatePtr
// chooses among the builds by the processor's features.

#ifndef OPEN_UTIL_BASE_SHA1_MULTI_BUF_AVX_H_
#define OPEN_UTIL_BASE_SHA1_MULTI_BUF_AVX_H_

#include <cstdint>

#include "open_util/base/sha1.h"

namespace talvenor {
namespace sha1_multi_buf_avx {

// A new Sha1MultiBufAVX hasher; `num_streams` must be 4 (the process ends
// otherwise).
Sha1::Ptr NewSha1MultiBufAVX(uint32_t num_streams);

// Whether this processor runs the build's vector code (AVX, as MachineInfo
// reports it at the call).
bool LockstepSupported();

}  // namespace sha1_multi_buf_avx
}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_SHA1_MULTI_BUF_AVX_H_
