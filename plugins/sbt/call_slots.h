// CallSlots: the storage calls one caller keeps in flight, at most a fixed
// number of them, and the caller's waits for them, each with an outer
// bound. The caller takes a slot before it sends a call and the call's
// completion gives it back; the caller waits for a free slot, or for every
// slot, at most the time it is given. A transport that stops delivering
// completions therefore holds the caller no longer than that, and the
// completions that come afterwards still find their slots: whatever they
// write must live in state they share with the caller (hold the slots
// through a shared pointer, or in an object the completions keep alive),
// never in the caller's frame.
//
// Thread-safe: any thread may return a slot; waiters may be on any thread
// (they are not served in order of arrival).

#ifndef PLUGINS_SBT_CALL_SLOTS_H_
#define PLUGINS_SBT_CALL_SLOTS_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "absl/base/thread_annotations.h"

namespace talvenor {
namespace plugins {
namespace sbt {

class CallSlots {
 public:
  // `slots` slots, all free; a count below 1 gives 1 (a caller without a
  // slot could never send a call).
  explicit CallSlots(int32_t slots);

  CallSlots(const CallSlots&) = delete;
  CallSlots& operator=(const CallSlots&) = delete;

  // Takes a free slot, waiting while every slot is taken, at most
  // `wait_msecs` (negative counts as 0, more than kMaxStorageCallWaitMsecs
  // as that). Returns false, having taken nothing, when no slot came free
  // in time.
  bool Take(int64_t wait_msecs) ABSL_LOCKS_EXCLUDED(mu_);

  // Gives back a slot Take took, when its call has completed (successfully
  // or not).
  void Return() ABSL_LOCKS_EXCLUDED(mu_);

  // Returns true once no slot is taken, false when some still were after
  // `wait_msecs` (counted as Take counts it).
  bool WaitForAll(int64_t wait_msecs) ABSL_LOCKS_EXCLUDED(mu_);

  // The slots it was made with.
  int32_t slots() const { return slots_; }

  // Slots not taken now.
  int32_t free_slots() const ABSL_LOCKS_EXCLUDED(mu_);

  // Threads waiting in Take or WaitForAll now, for tests and debugging.
  int32_t waiters() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  const int32_t slots_;
  mutable std::mutex mu_;
  std::condition_variable returned_;
  int32_t free_ ABSL_GUARDED_BY(mu_);
  int32_t waiters_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_CALL_SLOTS_H_
