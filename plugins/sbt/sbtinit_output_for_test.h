// Test helper: what a host takes from sbtinit's output list to start
// sessions in its own process. Header-only; used by tests, never by the
// library.

#ifndef PLUGINS_SBT_SBTINIT_OUTPUT_FOR_TEST_H_
#define PLUGINS_SBT_SBTINIT_OUTPUT_FOR_TEST_H_

#include "plugins/sbt/sbt_api_types.h"

namespace talvenor {
namespace plugins {
namespace sbt {

struct SbtinitOutputForTest {
  // The function table; null when the list holds none.
  sbt_mms_fptr* table = nullptr;
  // Bytes of one session context; 0 when the list holds no size.
  unsigned long ctx_size = 0;
};

// Calls `init` (sbtinit, linked or looked up) as a host does and walks its
// output list up to the end item. Both fields stay empty when the call
// fails.
inline SbtinitOutputForTest RunSbtinit(sbt_init_fn init) {
  SbtinitOutputForTest result;
  bserc se;
  sbtinit_output* out = nullptr;
  if (init(&se, nullptr, &out) != 0 || out == nullptr) return result;
  for (; out->o_flag != SBT_INITOUT_END; ++out) {
    if (out->o_flag == SBT_INITOUT_FUNCTIONS) {
      result.table = static_cast<sbt_mms_fptr*>(out->o_thing);
    }
    if (out->o_flag == SBT_INITOUT_CTX_SIZE) {
      result.ctx_size = *static_cast<unsigned long*>(out->o_thing);
    }
  }
  return result;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_SBTINIT_OUTPUT_FOR_TEST_H_
