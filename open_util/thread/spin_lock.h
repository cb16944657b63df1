// SpinLock: a reader/writer lock in one 32-bit futex word, for short
// critical sections. An uncontended acquire is one compare-and-swap and an
// uncontended release one atomic add plus two reads; neither enters the
// kernel. A contended acquire spins briefly, then sleeps on the futex.
//
// The lock has no owner, no queue and no fairness: a release wakes sleepers
// and whoever wins the next compare-and-swap gets the lock. It is not
// re-entrant: a thread that holds it exclusively and acquires it again
// deadlocks. It must be free when destroyed, and no thread may still be
// inside Release: Release reads the waiter counts after it has made the
// lock available, so a thread that wins the lock at that moment cannot tell
// whether the releaser has left. An owner that may be destroyed by the next
// holder (as a latch is by its waiter) must wait for its releasers itself.
//
// ScopedSpinLocker holds a lock for a scope.

#ifndef OPEN_UTIL_THREAD_SPIN_LOCK_H_
#define OPEN_UTIL_THREAD_SPIN_LOCK_H_

#include <cstdint>
#include <string>

#include "absl/base/thread_annotations.h"
#include "open_util/thread/atomic.h"

namespace talvenor {
namespace thread {

class ScopedSpinLocker;

// A capability for clang's thread-safety analysis: fields marked
// ABSL_GUARDED_BY a SpinLock are checked where clang builds with
// -Wthread-safety.
class ABSL_LOCKABLE SpinLock {
 public:
  // sl_name is kept for debugging only; the locking never reads it.
  explicit SpinLock(const std::string& sl_name = std::string());

  // Fatal if the lock is held.
  ~SpinLock();

  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  // Block until the lock is held in the requested mode.
  void ExclusiveAcquire() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    if (!TryExclusiveAcquire()) SlowExclusiveAcquire();
  }
  void SharedAcquire() ABSL_SHARED_LOCK_FUNCTION() {
    for (;;) {
      const int32_t v = Atomic::Load(&value_);
      if (v < 0) {
        SlowSharedAcquire();
        return;
      }
      if (Atomic::CompareAndSwap(&value_, v, v + 1) == v) return;
    }
  }
  // The mode is known only when it runs, so the analysis does not follow it.
  void Acquire(bool is_exclusive) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    if (is_exclusive) {
      ExclusiveAcquire();
    } else {
      SharedAcquire();
    }
  }

  // Acquire without waiting; false if the lock is not available now.
  bool TryExclusiveAcquire() {
    return Atomic::CompareAndSwap(&value_, 0, -1) == 0;
  }
  bool TrySharedAcquire();
  bool TryAcquire(bool is_exclusive) {
    return is_exclusive ? TryExclusiveAcquire() : TrySharedAcquire();
  }

  // Releases the caller's hold, exclusive or shared. While any thread is
  // counted as waiting, every release wakes waiters (also when other readers
  // still hold the lock); woken threads re-check and may sleep again.
  void Release() ABSL_UNLOCK_FUNCTION() {
    // The caller's hold fixes the sign of value_: -1 exclusive, > 0 shared.
    Atomic::Increment(&value_, Atomic::Load(&value_) < 0 ? 1 : -1);
    // Sequentially consistent add-then-read pairs with the waiters'
    // count-then-sleep: either we see the count or their futex check sees
    // the new value.
    if (Atomic::Load(&shared_waiters_) > 0 ||
        Atomic::Load(&exclusive_waiters_) > 0) {
      WakeupWaiters();
    }
  }

  // Turns the caller's shared hold into an exclusive one if the caller is
  // the only reader; false otherwise (the shared hold is kept). A caller that
  // then releases and acquires exclusively must re-check what it read under
  // the shared hold: other threads may have held the lock in between.
  bool TryUpgrade() { return Atomic::CompareAndSwap(&value_, 1, -1) == 1; }

  // Turns the caller's exclusive hold into a shared hold of one reader and
  // wakes sleeping readers.
  void Downgrade();

  // Whether the lock is held by anybody; *is_exclusive (if given) tells
  // whether the hold is exclusive. A snapshot, for assertions and debugging.
  bool IsAcquired(bool* is_exclusive = nullptr) const;

  // A holder that acquires the lock in the given mode now.
  ScopedSpinLocker GetScopedLocker(bool is_exclusive);

  const std::string& name() const { return sl_name_; }

 private:
  void SlowExclusiveAcquire();
  void SlowSharedAcquire();
  void WakeupWaiters();

  // 0 free, -1 held exclusively, n > 0 held shared by n readers. Also the
  // futex word waiters sleep on.
  int32_t value_ = 0;
  // Threads sleeping (or about to sleep) for each mode; they let a release
  // skip the wake-up system call when nobody sleeps.
  int32_t exclusive_waiters_ = 0;
  int32_t shared_waiters_ = 0;
  const std::string sl_name_;
};

class ScopedSpinLocker {
 public:
  // Acquires *sl in the requested mode, unless already_acquired says the
  // caller holds it in that mode already. A null sl holds nothing (see
  // set_sl). The destructor releases the lock if still held.
  explicit ScopedSpinLocker(SpinLock* sl, bool is_exclusive = true,
                            bool already_acquired = false);
  ~ScopedSpinLocker();

  ScopedSpinLocker(const ScopedSpinLocker&) = delete;
  ScopedSpinLocker& operator=(const ScopedSpinLocker&) = delete;

  // Acquires the lock in the given mode; the holder must not hold it.
  void Acquire(bool is_exclusive);
  // Releases the lock; the holder must hold it.
  // The holder knows its mode only when it runs: not followed by the
  // thread-safety analysis, as Acquire and TryUpgrade.
  void Release() ABSL_NO_THREAD_SAFETY_ANALYSIS;
  // Exclusive to shared; the holder must hold the lock exclusively.
  void Downgrade();
  // Makes the hold exclusive. Returns true if the hold stayed in place
  // throughout (already exclusive, or the sole reader upgraded atomically);
  // false if the shared hold had to be released and the lock re-acquired
  // exclusively, in which case what was read under the shared hold must be
  // read again. Either way the lock is held exclusively afterwards.
  bool TryUpgrade() ABSL_NO_THREAD_SAFETY_ANALYSIS;

  bool acquired() const { return acquired_; }
  // For a caller that released or took over the lock by hand.
  void set_acquired(bool acquired) { acquired_ = acquired; }
  bool exclusive() const { return exclusive_; }
  SpinLock* sl() const { return sl_; }
  // Points the holder at another lock; the holder must not hold one.
  void set_sl(SpinLock* sl);

 private:
  SpinLock* sl_;
  bool acquired_;
  bool exclusive_;
};

inline ScopedSpinLocker SpinLock::GetScopedLocker(bool is_exclusive) {
  return ScopedSpinLocker(this, is_exclusive);
}

}  // namespace thread
}  // namespace talvenor

#endif  // OPEN_UTIL_THREAD_SPIN_LOCK_H_
