/*
 * Compiles the shared multi-buffer body for sixteen lanes with 512-bit vectors, targeting AVX512F
 * and AVX512BW. LockstepSupported requires both flags on each Accumulate call. Sha1::CreatePtr
 * never selects this build; it is reached through its factory, which requires exactly 16 streams.
 */
#include "open_util/base/sha1_multi_buf_avx512.h"

#include <memory>

#include "open_util/base/machine_info.h"

#define SHA1_MULTI_BUF_NAMESPACE sha1_multi_buf_avx512
#define SHA1_MULTI_BUF_TARGET "avx512f,avx512bw"
#define SHA1_MULTI_BUF_LANES 16
#include "open_util/base/sha1_multi_buf_inl.h"

namespace talvenor {
namespace sha1_multi_buf_avx512 {

// Both flags are needed, because the byte shuffle uses AVX512BW; if either is missing, the streams
// are hashed serially.
bool LockstepSupported() {
  return MachineInfo::HasCPUFlag(MachineInfo::AVX512F) &&
         MachineInfo::HasCPUFlag(MachineInfo::AVX512BW);
}

class Sha1MultiBufAVX512 : public Sha1MultiBufSSE {
 public:
  explicit Sha1MultiBufAVX512(uint32_t num_streams)
      : Sha1MultiBufSSE(num_streams) {}
};

Sha1::Ptr NewSha1MultiBufAVX512(uint32_t num_streams) {
  return std::make_shared<Sha1MultiBufAVX512>(num_streams);
}

}  // namespace sha1_multi_buf_avx512
}  // namespace talvenor
