#include "open_util/thread/refusal_budget.h"

#include "glog/logging.h"

namespace talvenor {
namespace thread {

void RefusalBudget::Limit(int allowed) {
  CHECK_GE(allowed, 0);
  refused_.store(0);
  CHECK_EQ(allowed_.exchange(allowed), -1) << "limits do not nest";
}

void RefusalBudget::Lift() { allowed_.store(-1); }

bool RefusalBudget::Refuses() {
  int allowed = allowed_.load();
  // Taken one at a time, so that attempts on several threads at once are
  // let through exactly `allowed` times.
  while (allowed > 0 &&
         !allowed_.compare_exchange_weak(allowed, allowed - 1)) {
  }
  if (allowed != 0) return false;
  refused_.fetch_add(1);
  return true;
}

}  // namespace thread
}  // namespace talvenor
