#include "open_util/thread/trigger.h"

#include <sched.h>

#include <algorithm>

#include "glog/logging.h"
#include "open_util/base/fork_safe_log.h"
#include "open_util/thread/futex.h"

namespace talvenor {
namespace thread {

Trigger::Trigger() = default;

Trigger::~Trigger() {
  // Whoever destroys the trigger has received every invocation it waited
  // for, but the invoker that delivered the last one may still be inside
  // sl_.Release(). That tail is a handful of instructions; yield only if the
  // invoker was preempted in it.
  while (!Futex::SpinUntil(
      [this] { return Atomic::Load(&invokers_in_flight_) == 0; })) {
    sched_yield();
  }
  sl_.SharedAcquire();
  if (!waiter_list_.empty()) {
    FORK_SAFE_LOG(WARNING)
        << "Trigger object is being destroyed even when there are some waiters";
  }
  if (num_invocations_ != 0) {
    FORK_SAFE_LOG(WARNING)
        << "Trigger object is being destroyed even when there are "
           "some unconsumed invocations";
  }
  sl_.Release();
}

void Trigger::Invoke(int num_triggers) {
  CHECK_GE(num_triggers, 0);
  Atomic::Increment(&invokers_in_flight_, 1);
  // Completed waiters move here (the list node moves with them, nothing is
  // allocated) and are woken only after sl_ is released.
  std::list<std::shared_ptr<WaiterState>> completed;
  sl_.ExclusiveAcquire();
  while (num_triggers > 0 && !waiter_list_.empty()) {
    WaiterState* const oldest = waiter_list_.front().get();
    const int32_t take = std::min(oldest->num_triggers, num_triggers);
    oldest->num_triggers -= take;
    num_triggers -= take;
    if (oldest->num_triggers > 0) break;
    completed.splice(completed.end(), waiter_list_, waiter_list_.begin());
  }
  num_invocations_ += num_triggers;
  sl_.Release();
  Atomic::Increment(&invokers_in_flight_, -1);

  // A woken waiter may return and destroy the trigger at once, so nothing
  // below touches *this: each waiter's state is held by our own reference.
  // Marking a waiter before releasing sl_ would let it free the trigger
  // while we are still inside the lock.
  for (const std::shared_ptr<WaiterState>& waiter : completed) {
    Atomic::Store(&waiter->can_wakeup, 1);
    Futex::WakeSingle(&waiter->can_wakeup);
  }
}

void Trigger::Wait(int num_triggers) {
  CHECK_GE(num_triggers, 0);
  sl_.ExclusiveAcquire();
  const int32_t take = std::min(num_invocations_, num_triggers);
  num_invocations_ -= take;
  num_triggers -= take;
  if (num_triggers == 0) {
    sl_.Release();
    return;
  }
  std::shared_ptr<WaiterState> state = std::make_shared<WaiterState>();
  state->num_triggers = num_triggers;
  waiter_list_.push_back(state);
  sl_.Release();

  // A set can_wakeup means the whole count was delivered; the trigger is
  // not looked at again.
  while (Atomic::Load(&state->can_wakeup) == 0) {
    Futex::Wait(&state->can_wakeup, 0);
  }
}

bool Trigger::IsIdle() const {
  ScopedSpinLocker locker(&sl_, /*is_exclusive=*/false);
  return num_invocations_ == 0 && waiter_list_.empty();
}

int Trigger::num_invocations() const {
  ScopedSpinLocker locker(&sl_, /*is_exclusive=*/false);
  return num_invocations_;
}

int Trigger::num_waiters() const {
  ScopedSpinLocker locker(&sl_, /*is_exclusive=*/false);
  return waiter_list_.size();
}

}  // namespace thread
}  // namespace talvenor
