/*
 * Reads the system wall clock in seconds or microseconds; a negative time or a failing
 * clock_gettime ends the process through PCHECK.
 */
#include "open_util/base/walltime.h"

#include <time.h>

#include "glog/logging.h"

namespace talvenor {

int64_t WallTime::NowSecs() {
  const time_t retval = time(nullptr);
  PCHECK(retval >= 0);
  return retval;
}

int64_t WallTime::NowUsecs() {
  struct timespec tp;
  PCHECK(clock_gettime(CLOCK_REALTIME, &tp) == 0);
  return static_cast<int64_t>(tp.tv_sec) * 1000000 + tp.tv_nsec / 1000;
}

}  // namespace talvenor
