/*
 * Reads the CPU flags once per process and caches whether "cx16" is among them.
 */
#include "open_util/thread/atomic.h"

#include "open_util/base/machine_info.h"

namespace talvenor {
namespace thread {

bool Atomic::HasCompareAndSwap128() {
  static const bool has_cx16 = MachineInfo::CPUCoreFlagSet().count("cx16") > 0;
  return has_cx16;
}

}  // namespace thread
}  // namespace talvenor
