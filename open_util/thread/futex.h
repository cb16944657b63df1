// Futex wait and wake on a 32-bit word, process-private and without
// time-outs, plus the bounded spin that precedes every sleep of the thread
// runtime.

#ifndef OPEN_UTIL_THREAD_FUTEX_H_
#define OPEN_UTIL_THREAD_FUTEX_H_

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "open_util/thread/atomic.h"

namespace talvenor {
namespace thread {

class Futex {
 public:
  Futex() = delete;

  // Rounds of PAUSE a short wait spins before it sleeps.
  static constexpr int kMaxSpinRounds = 1000;

  // Sleeps while the word at addr equals value. Returns at once if it
  // differs; may also return spuriously (signal, stray wake), so callers
  // re-check their condition in a loop.
  static void Wait(int32_t* addr, int32_t value) {
    syscall(SYS_futex, addr, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
  }

  // Wakes one thread sleeping on addr, if any.
  static void WakeSingle(int32_t* addr) {
    syscall(SYS_futex, addr, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  // Wakes every thread sleeping on addr.
  static void WakeAll(int32_t* addr) {
    syscall(SYS_futex, addr, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }

  // Spins with PAUSE until done() is true or kMaxSpinRounds rounds have
  // passed. Returns the last result of done().
  template <typename Done>
  static bool SpinUntil(Done done) {
    for (int round = 0; round < kMaxSpinRounds; ++round) {
      if (done()) return true;
      Atomic::Pause();
    }
    return done();
  }
};

}  // namespace thread
}  // namespace talvenor

#endif  // OPEN_UTIL_THREAD_FUTEX_H_
