/*
 * Compiles the shared multi-buffer body for eight 32-bit lanes with the avx2 target, so its
 * vectors are 256 bits wide. LockstepSupported decides on each Accumulate call whether that code
 * runs. The factory requires exactly 8 streams.
 */
#include "open_util/base/sha1_multi_buf_avx2.h"

#include <memory>

#include "open_util/base/machine_info.h"

#define SHA1_MULTI_BUF_NAMESPACE sha1_multi_buf_avx2
#define SHA1_MULTI_BUF_TARGET "avx2"
#define SHA1_MULTI_BUF_LANES 8
#include "open_util/base/sha1_multi_buf_inl.h"

namespace talvenor {
namespace sha1_multi_buf_avx2 {

// Consulted by every Accumulate call; without AVX2 the eight streams are hashed serially.
bool LockstepSupported() { return MachineInfo::HasCPUFlag(MachineInfo::AVX2); }

class Sha1MultiBufAVX2 : public Sha1MultiBufSSE {
 public:
  explicit Sha1MultiBufAVX2(uint32_t num_streams)
      : Sha1MultiBufSSE(num_streams) {}
};

Sha1::Ptr NewSha1MultiBufAVX2(uint32_t num_streams) {
  return std::make_shared<Sha1MultiBufAVX2>(num_streams);
}

}  // namespace sha1_multi_buf_avx2
}  // namespace talvenor
