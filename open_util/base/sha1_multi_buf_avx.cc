/*
 * Compiles the shared multi-buffer body for four lanes with the avx target, so its 128-bit code
 * uses the AVX encoding. LockstepSupported decides on each Accumulate call whether that code runs.
 * The factory returns a hasher whose constructor requires exactly 4 streams.
 */
#include "open_util/base/sha1_multi_buf_avx.h"

#include <memory>

#include "open_util/base/machine_info.h"

// These three macros must be defined before the include, which refuses to compile without them.
#define SHA1_MULTI_BUF_NAMESPACE sha1_multi_buf_avx
#define SHA1_MULTI_BUF_TARGET "avx"
#define SHA1_MULTI_BUF_LANES 4
#include "open_util/base/sha1_multi_buf_inl.h"

namespace talvenor {
namespace sha1_multi_buf_avx {

// Consulted by every Accumulate call; without AVX the streams are hashed one after the other.
bool LockstepSupported() { return MachineInfo::HasCPUFlag(MachineInfo::AVX); }

class Sha1MultiBufAVX : public Sha1MultiBufSSE {
 public:
  explicit Sha1MultiBufAVX(uint32_t num_streams)
      : Sha1MultiBufSSE(num_streams) {}
};

Sha1::Ptr NewSha1MultiBufAVX(uint32_t num_streams) {
  return std::make_shared<Sha1MultiBufAVX>(num_streams);
}

}  // namespace sha1_multi_buf_avx
}  // namespace talvenor
