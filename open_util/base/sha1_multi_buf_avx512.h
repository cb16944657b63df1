// Multi-buffer SHA-1 for sixteen streams, with 512-bit AVX-512 integer
// operations (AVX512F, and AVX512BW for the byte shuffle). On a processor
// without both it hashes the streams one after the other.
// Each digest equals the plain SHA-1 of its stream's bytes. Sha1::CreatePtr
// never returns this build; Sha1OfStreams takes it for batches of more than
// eight streams when the processor runs it.

#ifndef OPEN_UTIL_BASE_SHA1_MULTI_BUF_AVX512_H_
#define OPEN_UTIL_BASE_SHA1_MULTI_BUF_AVX512_H_

#include <cstdint>

#include "open_util/base/sha1.h"

namespace talvenor {
namespace sha1_multi_buf_avx512 {

// A new Sha1MultiBufAVX512 hasher; `num_streams` must be 16 (the process
// ends otherwise).
Sha1::Ptr NewSha1MultiBufAVX512(uint32_t num_streams);

// Whether this processor runs the build's vector code (AVX512F and
// AVX512BW, as MachineInfo reports them at the call).
bool LockstepSupported();

}  // namespace sha1_multi_buf_avx512
}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_SHA1_MULTI_BUF_AVX512_H_
