// Multi-buffer SHA-1 for eight streams, with 256-bit AVX2 integer operations.
// On a processor without AVX2 it hashes the streams one after the other.
// Each digest equals the plain SHA-1 of its stream's bytes. Sha1::CreatePtr
// chooses among the builds by the processor's features.

#ifndef OPEN_UTIL_BASE_SHA1_MULTI_BUF_AVX2_H_
#define OPEN_UTIL_BASE_SHA1_MULTI_BUF_AVX2_H_

#include <cstdint>

#include "open_util/base/sha1.h"

namespace talvenor {
namespace sha1_multi_buf_avx2 {

// A new Sha1MultiBufAVX2 hasher; `num_streams` must be 8 (the process ends
// otherwise).
Sha1::Ptr NewSha1MultiBufAVX2(uint32_t num_streams);

// Whether this processor runs the build's vector code (AVX2, as MachineInfo
// reports it at the call).
bool LockstepSupported();

}  // namespace sha1_multi_buf_avx2
}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_SHA1_MULTI_BUF_AVX2_H_
