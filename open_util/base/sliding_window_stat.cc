/*
 * Keeps a fixed number of (interval start, sum) pairs in a list ordered by start, all starting at
 * 0 with a sum of 0. AddValue rounds a time down to its interval start and then adds to a matching
 * entry, appends a newer one, or inserts an older one in place; each new entry pops the front, so
 * the count never changes. AddTimeValue cuts a duration into half-interval pieces and passes each
 * to AddValue. Get walks from newest to oldest, clipping intervals to the window [left, right].
 */
#include "open_util/base/sliding_window_stat.h"

#include <algorithm>
#include <cmath>

namespace talvenor {

// The division truncates: 1000000 over 10 gives intervals of 100000.
SlidingWindowStat::SlidingWindowStat(int64_t window_size_usecs,
                                     int32_t interval_count)
    : window_size_usecs_(window_size_usecs),
      interval_count_(interval_count),
      interval_usecs_(window_size_usecs / interval_count),
      interval_list_(interval_count, {0, 0}) {}

void SlidingWindowStat::AddValue(int64_t value, int64_t time_usecs) {
  // For intervals of 100000, time 250000 falls in the interval starting at 200000.
  const int64_t start = interval_usecs_ * (time_usecs / interval_usecs_);
  // Only one entry goes in and one comes out, even when the time skips several intervals.
  if (start > interval_list_.back().first) {
    interval_list_.pop_front();
    interval_list_.emplace_back(start, value);
    return;
  }
  for (auto it = interval_list_.end(); it != interval_list_.begin();) {
    --it;
    if (it->first == start) {
      it->second += value;
      return;
    }
    if (it->first < start) {
      interval_list_.emplace(std::next(it), start, value);
      interval_list_.pop_front();
      return;
    }
  }
  // Older than every interval kept: nothing to credit.
}

void SlidingWindowStat::AddTimeValue(int64_t duration_usecs,
                                     int64_t end_time_usecs) {
  const int64_t half = interval_usecs_ / 2;
  // The duration is capped at the window, since anything older could not be counted.
  int64_t cur = end_time_usecs - std::min(duration_usecs, window_size_usecs_);
  while (cur < end_time_usecs) {
    const int64_t rem = end_time_usecs - cur;
    if (half < rem) {
      cur += half;
      AddValue(half, cur);
    } else {
      AddValue(rem, end_time_usecs);
      cur += half;
    }
  }
}

int64_t SlidingWindowStat::Get(int64_t time_usecs) const {
  const int64_t interval = interval_usecs_;
  // Right is the earlier of the query time and the newest interval's last microsecond. Left lies
  // one window before the later of the two, so a query past the data moves left forward. With the
  // newest start at 900000 and a query at 1049999, right is 999999 and left is 50000.
  const int64_t newest_end = interval_list_.back().first + interval - 1;
  const int64_t right = std::min(time_usecs, newest_end);
  const int64_t left =
      std::max(time_usecs, newest_end) - window_size_usecs_ + 1;
  if (right < left) return 0;

  int64_t sum = 0;
  double fraction = 0.0;
  for (auto it = interval_list_.rbegin(); it != interval_list_.rend(); ++it) {
    const int64_t s = it->first;
    const int64_t v = it->second;
    const int64_t end = s + interval;  // First microsecond after the interval.
    if (s > left) {
      if (right >= end - 1) {
        sum += v;  // Whole interval inside the window.
      } else if (right >= s) {
        // The window's right edge cuts the interval.
        fraction +=
            static_cast<double>(v) * ((right % interval) + 1) / interval;
      }
    } else if (right < end) {
      // The window lies inside this interval.
      fraction += static_cast<double>(v) * (right - left + 1) / interval;
      break;
    } else if (s == left) {
      sum += v;
    } else if (end > left) {
      // The window's left edge cuts the interval; nothing older counts.
      fraction += v * (1 - static_cast<double>(left % interval) / interval);
      break;
    }
  }
  // The fractions are summed first and rounded up once, so 99.99998 counts as 100.
  return sum + static_cast<int64_t>(std::ceil(fraction));
}

}  // namespace talvenor
