// Trigger: a counting rendezvous. Invoke(n) adds n invocations; Wait(n)
// returns once it has consumed n of them, sleeping on a futex until enough
// have been added. Waiters are served first come, first served: a later
// waiter receives nothing while an earlier one is still owed invocations,
// even if the later one asks for fewer.
//
// Used plainly it is a completion latch: start asynchronous work whose
// callback calls Invoke(1), then Wait(1). A trigger on the waiter's stack may
// be destroyed as soon as Wait returns, even while the invoking thread is
// still leaving Invoke. Pre-charged with Invoke(N) it is a counting semaphore
// of N permits: Wait(1) takes one, Invoke(1) returns it, and Wait(N)
// followed by Invoke(N) waits until every permit is back.
//
// Neither operation has a time-out. Any thread may call any operation.

#ifndef OPEN_UTIL_THREAD_TRIGGER_H_
#define OPEN_UTIL_THREAD_TRIGGER_H_

#include <cstdint>
#include <list>
#include <memory>

#include "open_util/thread/spin_lock.h"

namespace talvenor {
namespace thread {

class Trigger {
 public:
  Trigger();

  // Meant to be called when idle; stored invocations or listed waiters are
  // logged as warnings (listed waiters are not woken).
  ~Trigger();

  Trigger(const Trigger&) = delete;
  Trigger& operator=(const Trigger&) = delete;

  // Adds num_triggers (>= 0) invocations, completing waiters in arrival
  // order and storing what is left. Never blocks except briefly on the
  // internal lock.
  void Invoke(int num_triggers);

  // Returns after consuming num_triggers (>= 0) invocations; blocks, without
  // time-out, until they have been added.
  void Wait(int num_triggers);

  // True when nothing is stored and nobody waits.
  bool IsIdle() const;

  // Invocations stored and not yet consumed.
  int num_invocations() const;

  // Threads blocked in Wait, for tests and debugging.
  int num_waiters() const;

 private:
  // One blocked Wait. Shared between the waiter and the trigger (and, while
  // being woken, the invoker), so it outlives whichever lets go last.
  struct WaiterState {
    // The waiter's futex word: 0 while owed invocations, 1 once complete.
    int32_t can_wakeup = 0;
    // Invocations still owed (> 0 while listed). Guarded by sl_.
    int32_t num_triggers = 0;
  };

  // Guards num_invocations_ and waiter_list_. Held only while they change;
  // no system call is made under it.
  mutable SpinLock sl_;
  // While waiter_list_ is not empty this is 0: a thread queues only after
  // taking every stored invocation.
  int32_t num_invocations_ = 0;
  // Oldest first; only the oldest can have received part of its count.
  std::list<std::shared_ptr<WaiterState>> waiter_list_;
  // Invoke calls that may still touch this trigger. The destructor waits for
  // them: an invoker's release of sl_ reads the lock after a waiter may
  // already have taken its invocations and returned.
  int32_t invokers_in_flight_ = 0;
};

}  // namespace thread
}  // namespace talvenor

#endif  // OPEN_UTIL_THREAD_TRIGGER_H_
