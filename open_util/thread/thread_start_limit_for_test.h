// Test helper: limits the thread starts of the pools of this process
// (ThreadStartBudget, thread_pool.h). Header-only; used by tests, never by
// the libraries.

#ifndef OPEN_UTIL_THREAD_THREAD_START_LIMIT_FOR_TEST_H_
#define OPEN_UTIL_THREAD_THREAD_START_LIMIT_FOR_TEST_H_

#include "open_util/thread/refusal_budget.h"
#include "open_util/thread/thread_pool.h"

namespace talvenor {
namespace thread {

// While it lives, the pools of this process start `allowed` more threads,
// and every start after those is refused with EAGAIN, as the system refuses
// a thread under a process limit (which does not hold for root). Limits do
// not nest.
class ScopedThreadStartLimit {
 public:
  explicit ScopedThreadStartLimit(int allowed) {
    ThreadStartBudget().Limit(allowed);
  }
  ~ScopedThreadStartLimit() { ThreadStartBudget().Lift(); }

  ScopedThreadStartLimit(const ScopedThreadStartLimit&) = delete;
  ScopedThreadStartLimit& operator=(const ScopedThreadStartLimit&) = delete;

  // Thread starts refused so far.
  int refused() const { return ThreadStartBudget().refused(); }
};

}  // namespace thread
}  // namespace talvenor

#endif  // OPEN_UTIL_THREAD_THREAD_START_LIMIT_FOR_TEST_H_
