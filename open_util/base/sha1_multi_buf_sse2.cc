/*
 * Builds the shared multi-buffer SHA-1 code as a four-lane SSSE3 variant in its own namespace,
 * then adds a processor-feature check and a factory that returns that variant as a Sha1::Ptr.
 */
#include "open_util/base/sha1_multi_buf_sse2.h"

#include <memory>

#include "open_util/base/machine_info.h"

// These macros must be defined before the include below, since they configure the code it brings
// in.
#define SHA1_MULTI_BUF_NAMESPACE sha1_multi_buf_sse2
#define SHA1_MULTI_BUF_TARGET "ssse3"
#define SHA1_MULTI_BUF_LANES 4
#include "open_util/base/sha1_multi_buf_inl.h"

namespace talvenor {
namespace sha1_multi_buf_sse2 {

bool LockstepSupported() {
  // Processors with AVX or AVX2 have SSSE3 as well.
  return MachineInfo::HasCPUFlag(MachineInfo::SSSE3) ||
         MachineInfo::HasCPUFlag(MachineInfo::AVX) ||
         MachineInfo::HasCPUFlag(MachineInfo::AVX2);
}

class Sha1MultiBufSSE2 : public Sha1MultiBufSSE {
 public:
  explicit Sha1MultiBufSSE2(uint32_t num_streams)
      : Sha1MultiBufSSE(num_streams) {}
};

Sha1::Ptr NewSha1MultiBufSSE2(uint32_t num_streams) {
  return std::make_shared<Sha1MultiBufSSE2>(num_streams);
}

}  // namespace sha1_multi_buf_sse2
}  // namespace talvenor
