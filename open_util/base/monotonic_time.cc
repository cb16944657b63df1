/*
 * Reads the monotonic clocks and converts seconds and nanoseconds to microseconds.
 */
#include "open_util/base/monotonic_time.h"

#include <time.h>

#include "glog/logging.h"

namespace talvenor {

int64_t MonotonicTime::NowUsecs() {
  struct timespec tp;
  PCHECK(clock_gettime(CLOCK_MONOTONIC, &tp) == 0);
  // The division truncates: 2 s and 1999999 ns give 2001999 µs.
  return static_cast<int64_t>(tp.tv_sec) * 1000000 + tp.tv_nsec / 1000;
}

int64_t MonotonicTime::ApproxNowUsecs() {
  struct timespec tp;
  PCHECK(clock_gettime(CLOCK_MONOTONIC_COARSE, &tp) == 0);
  return static_cast<int64_t>(tp.tv_sec) * 1000000 + tp.tv_nsec / 1000;
}

}  // namespace talvenor
