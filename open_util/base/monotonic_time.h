// Monotonic time in microseconds, for intervals and deadlines. A failing
// clock is a fatal error.

#ifndef OPEN_UTIL_BASE_MONOTONIC_TIME_H_
#define OPEN_UTIL_BASE_MONOTONIC_TIME_H_

#include <cstdint>

namespace talvenor {

class MonotonicTime {
 public:
  MonotonicTime() = delete;

  // CLOCK_MONOTONIC in microseconds.
  static int64_t NowUsecs();

  // CLOCK_MONOTONIC_COARSE in microseconds: cheaper and coarser (a few
  // milliseconds), for hot paths such as every pass of an event loop.
  static int64_t ApproxNowUsecs();
};

}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_MONOTONIC_TIME_H_
