// Test helper: a limit on a RefusalBudget (refusal_budget.h) for a scope.
// Header-only; used by tests, never by the libraries.

#ifndef OPEN_UTIL_THREAD_REFUSAL_LIMIT_FOR_TEST_H_
#define OPEN_UTIL_THREAD_REFUSAL_LIMIT_FOR_TEST_H_

#include <memory>
#include <utility>

#include "open_util/thread/refusal_budget.h"

namespace talvenor {
namespace thread {

// While it lives, the units made with `budget` (through their
// RefusalBudgets) take `allowed` more of its resource, and every attempt
// after those is refused as the system refuses one at its limit: a thread
// start with EAGAIN (a process or cgroup limit, which does not hold for
// root), a watch with ENOSPC (the user's limit of watched descriptors, a
// limit of the whole system that a test cannot lower for its process
// alone). Limits of one budget do not nest.
class ScopedRefusalLimit {
 public:
  ScopedRefusalLimit(std::shared_ptr<RefusalBudget> budget, int allowed)
      : budget_(std::move(budget)) {
    budget_->Limit(allowed);
  }
  ~ScopedRefusalLimit() { budget_->Lift(); }

  ScopedRefusalLimit(const ScopedRefusalLimit&) = delete;
  ScopedRefusalLimit& operator=(const ScopedRefusalLimit&) = delete;

  // Attempts refused so far.
  int refused() const { return budget_->refused(); }

 private:
  const std::shared_ptr<RefusalBudget> budget_;
};

}  // namespace thread
}  // namespace talvenor

#endif  // OPEN_UTIL_THREAD_REFUSAL_LIMIT_FOR_TEST_H_
