// Wall-clock time since the epoch. A failing clock is a fatal error.

#ifndef OPEN_UTIL_BASE_WALLTIME_H_
#define OPEN_UTIL_BASE_WALLTIME_H_

#include <cstdint>

namespace talvenor {

class WallTime {
 public:
  WallTime() = delete;

  // Seconds since the epoch (time(2)).
  static int64_t NowSecs();

  // Microseconds since the epoch (CLOCK_REALTIME).
  static int64_t NowUsecs();
};

}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_WALLTIME_H_
