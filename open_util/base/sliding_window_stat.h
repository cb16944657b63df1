// SlidingWindowStat: a running sum over a sliding window of time, kept in a
// fixed number of equal intervals. Values are credited to the interval that
// holds their time; Get() sums the window ending at a given time, counting
// partly covered intervals pro rata. Not thread-safe.

#ifndef OPEN_UTIL_BASE_SLIDING_WINDOW_STAT_H_
#define OPEN_UTIL_BASE_SLIDING_WINDOW_STAT_H_

#include <cstdint>
#include <list>
#include <utility>

namespace talvenor {

class SlidingWindowStat {
 public:
  // `window_size_usecs` is cut into `interval_count` (at least 1) intervals
  // of window_size_usecs / interval_count microseconds each.
  SlidingWindowStat(int64_t window_size_usecs, int32_t interval_count);

  // Adds `value` to the interval holding `time_usecs`. A time newer than
  // every interval starts a new one and evicts the oldest; a time older than
  // every interval kept is dropped.
  void AddValue(int64_t value, int64_t time_usecs);

  // Spreads `duration_usecs` (as a value) over the time before
  // `end_time_usecs`, in pieces of half an interval, each credited at its
  // own end. Needs intervals of at least 2 microseconds.
  void AddTimeValue(int64_t duration_usecs, int64_t end_time_usecs);

  // The sum over the window ending at `time_usecs`.
  int64_t Get(int64_t time_usecs) const;

 private:
  const int64_t window_size_usecs_;
  const int32_t interval_count_;
  const int64_t interval_usecs_;
  // (interval start, accumulated value), oldest first; always
  // interval_count_ entries.
  std::list<std::pair<int64_t, int64_t>> interval_list_;
};

}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_SLIDING_WINDOW_STAT_H_
