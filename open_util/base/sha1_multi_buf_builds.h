// The multi-buffer SHA-1 builds side by side, for tests and benchmarks that
// go through each of them: the factory, the lane count and whether the
// processor runs the build's vector code.

#ifndef OPEN_UTIL_BASE_SHA1_MULTI_BUF_BUILDS_H_
#define OPEN_UTIL_BASE_SHA1_MULTI_BUF_BUILDS_H_

#include <cstdint>

#include "open_util/base/sha1.h"
#include "open_util/base/sha1_multi_buf_avx.h"
#include "open_util/base/sha1_multi_buf_avx2.h"
#include "open_util/base/sha1_multi_buf_avx512.h"
#include "open_util/base/sha1_multi_buf_sse2.h"

namespace talvenor {

struct Sha1MultiBufBuild {
  const char* name;
  Sha1::Ptr (*create)(uint32_t num_streams);
  int lanes;
  bool (*supported)();
};

inline constexpr Sha1MultiBufBuild kSha1MultiBufBuilds[] = {
    {"SSE2", sha1_multi_buf_sse2::NewSha1MultiBufSSE2, 4,
     sha1_multi_buf_sse2::LockstepSupported},
    {"AVX", sha1_multi_buf_avx::NewSha1MultiBufAVX, 4,
     sha1_multi_buf_avx::LockstepSupported},
    {"AVX2", sha1_multi_buf_avx2::NewSha1MultiBufAVX2, 8,
     sha1_multi_buf_avx2::LockstepSupported},
    {"AVX512", sha1_multi_buf_avx512::NewSha1MultiBufAVX512, 16,
     sha1_multi_buf_avx512::LockstepSupported},
};

}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_SHA1_MULTI_BUF_BUILDS_H_
