/*
 * Limits how many storage calls run at once with a counting semaphore built on a mutex and a
 * condition variable. Take waits a bounded time for a free slot, Return gives one back and wakes
 * every waiter, and WaitForAll waits until all slots are free. Both waits are debug-checked to run
 * off worker threads, and waiters_ counts the threads blocked in either.
 */
#include "plugins/sbt/call_slots.h"

#include <algorithm>
#include <chrono>

#include "glog/logging.h"
#include "open_util/thread/worker_mark.h"
#include "plugins/sbt/storage_retry.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// Bounded so that the clock's end of the wait never overflows.
std::chrono::milliseconds WaitOf(int64_t wait_msecs) {
  // A negative wait becomes 0, which is a single check without blocking.
  return std::chrono::milliseconds(
      std::clamp<int64_t>(wait_msecs, 0, kMaxStorageCallWaitMsecs));
}

}  // namespace

// A count below 1 gives one slot: 0 or -5 both give slots_ = free_ = 1.
CallSlots::CallSlots(int32_t slots)
    : slots_(std::max<int32_t>(slots, 1)), free_(slots_) {}

bool CallSlots::Take(int64_t wait_msecs) {
  thread::DCheckNotOnWorker("CallSlots::Take");
  std::unique_lock<std::mutex> lock(mu_);
  ++waiters_;
  // The predicate is rechecked after every wakeup, and its last value is returned, so a slot freed
  // just as the wait times out still counts as taken.
  const bool free = returned_.wait_for(
      lock, WaitOf(wait_msecs),
      [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return free_ > 0; });
  --waiters_;
  if (free) --free_;
  return free;
}

void CallSlots::Return() {
  std::lock_guard<std::mutex> lock(mu_);
  CHECK_LT(free_, slots_) << "a slot returned that was never taken";
  ++free_;
  // Waiters want one slot or all of them: each checks for itself.
  returned_.notify_all();
}

bool CallSlots::WaitForAll(int64_t wait_msecs) {
  thread::DCheckNotOnWorker("CallSlots::WaitForAll");
  std::unique_lock<std::mutex> lock(mu_);
  ++waiters_;
  const bool all = returned_.wait_for(
      lock, WaitOf(wait_msecs),
      [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return free_ == slots_; });
  --waiters_;
  return all;
}

int32_t CallSlots::free_slots() const {
  std::lock_guard<std::mutex> lock(mu_);
  return free_;
}

int32_t CallSlots::waiters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiters_;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
