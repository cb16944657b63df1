#include "open_util/thread/spin_lock.h"

#include "glog/logging.h"
#include "open_util/thread/futex.h"

namespace talvenor {
namespace thread {

SpinLock::SpinLock(const std::string& sl_name) : sl_name_(sl_name) {}

SpinLock::~SpinLock() { CHECK(!value_); }

bool SpinLock::TrySharedAcquire() {
  int32_t v = Atomic::Load(&value_);
  while (v >= 0) {
    const int32_t found = Atomic::CompareAndSwap(&value_, v, v + 1);
    if (found == v) return true;
    v = found;
  }
  return false;
}

void SpinLock::SlowExclusiveAcquire() {
  // Critical sections are short: the holder is likely gone within a few
  // hundred cycles, far cheaper than a sleep and a wake-up.
  Futex::SpinUntil([this] { return Atomic::Load(&value_) == 0; });
  for (;;) {
    if (Atomic::CompareAndSwap(&value_, 0, -1) == 0) return;
    const int32_t v = Atomic::Load(&value_);
    if (v == 0) continue;
    // Count ourselves before the futex re-checks value_: a release that
    // changes value_ after that check is bound to see the count and wake us.
    Atomic::Increment(&exclusive_waiters_, 1);
    Futex::Wait(&value_, v);
    Atomic::Increment(&exclusive_waiters_, -1);
  }
}

void SpinLock::SlowSharedAcquire() {
  Futex::SpinUntil([this] { return Atomic::Load(&value_) >= 0; });
  for (;;) {
    const int32_t v = Atomic::Load(&value_);
    if (v >= 0) {
      if (Atomic::CompareAndSwap(&value_, v, v + 1) == v) return;
      continue;
    }
    Atomic::Increment(&shared_waiters_, 1);
    Futex::Wait(&value_, v);
    Atomic::Increment(&shared_waiters_, -1);
  }
}

void SpinLock::WakeupWaiters() {
  // Readers can all proceed together, so they are woken all at once; a
  // writer is woken alone, since only one can win.
  if (Atomic::Load(&shared_waiters_) != 0) {
    Futex::WakeAll(&value_);
  } else {
    Futex::WakeSingle(&value_);
  }
}

void SpinLock::Downgrade() {
  // Nobody else changes value_ while it is -1, so the swap cannot lose.
  CHECK_EQ(Atomic::CompareAndSwap(&value_, -1, 1), -1)
      << "Downgrade of a lock not held exclusively: " << sl_name_;
  if (Atomic::Load(&shared_waiters_) > 0) Futex::WakeAll(&value_);
}

bool SpinLock::IsAcquired(bool* is_exclusive) const {
  const int32_t v = Atomic::Load(&value_);
  if (is_exclusive != nullptr) *is_exclusive = v < 0;
  return v != 0;
}

ScopedSpinLocker::ScopedSpinLocker(SpinLock* sl, bool is_exclusive,
                                   bool already_acquired)
    : sl_(sl), acquired_(already_acquired), exclusive_(is_exclusive) {
  if (sl_ != nullptr && !acquired_) Acquire(is_exclusive);
}

ScopedSpinLocker::~ScopedSpinLocker() {
  if (acquired_) sl_->Release();
}

void ScopedSpinLocker::Acquire(bool is_exclusive) {
  DCHECK(!acquired_);
  sl_->Acquire(is_exclusive);
  acquired_ = true;
  exclusive_ = is_exclusive;
}

void ScopedSpinLocker::Release() {
  DCHECK(acquired_);
  sl_->Release();
  acquired_ = false;
}

void ScopedSpinLocker::Downgrade() {
  DCHECK(acquired_ && exclusive_);
  sl_->Downgrade();
  exclusive_ = false;
}

bool ScopedSpinLocker::TryUpgrade() {
  DCHECK(acquired_);
  if (exclusive_) return true;
  exclusive_ = true;
  if (sl_->TryUpgrade()) return true;
  sl_->Release();
  sl_->ExclusiveAcquire();
  return false;
}

void ScopedSpinLocker::set_sl(SpinLock* sl) {
  DCHECK(!acquired_);
  sl_ = sl;
}

}  // namespace thread
}  // namespace talvenor
