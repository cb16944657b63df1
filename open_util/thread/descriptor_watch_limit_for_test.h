// Test helper: limits the descriptors the event drivers of this process
// add to their epoll sets (DescriptorWatchBudget, event_driver.h).
// Header-only; used by tests, never by the libraries.

#ifndef OPEN_UTIL_THREAD_DESCRIPTOR_WATCH_LIMIT_FOR_TEST_H_
#define OPEN_UTIL_THREAD_DESCRIPTOR_WATCH_LIMIT_FOR_TEST_H_

#include "open_util/thread/event_driver.h"
#include "open_util/thread/refusal_budget.h"

namespace talvenor {
namespace thread {

// While it lives, the event drivers of this process add `allowed` more
// registered descriptors to their epoll sets, and every addition after
// those is refused with ENOSPC, as the kernel refuses one at the user's
// limit of watched descriptors (a limit of the whole system, which a test
// cannot lower for its process alone). Limits do not nest.
class ScopedDescriptorWatchLimit {
 public:
  explicit ScopedDescriptorWatchLimit(int allowed) {
    DescriptorWatchBudget().Limit(allowed);
  }
  ~ScopedDescriptorWatchLimit() { DescriptorWatchBudget().Lift(); }

  ScopedDescriptorWatchLimit(const ScopedDescriptorWatchLimit&) = delete;
  ScopedDescriptorWatchLimit& operator=(const ScopedDescriptorWatchLimit&) =
      delete;

  // Additions refused so far.
  int refused() const { return DescriptorWatchBudget().refused(); }
};

}  // namespace thread
}  // namespace talvenor

#endif  // OPEN_UTIL_THREAD_DESCRIPTOR_WATCH_LIMIT_FOR_TEST_H_
