// Test helper: the timings of the storage units (StorageTimings, the ones
// no host sets) that a test sets for what it makes while a
// ScopedStorageTimings lives. The library reads no such setting: the test
// helpers that make accessors and sessions hand the timings in force in
// the options they make them with (ConnectionOptionsForTest,
// SessionEnvForTest). Header-only; used by tests, never by the library.

#ifndef PLUGINS_SBT_STORAGE_OPTIONS_FOR_TEST_H_
#define PLUGINS_SBT_STORAGE_OPTIONS_FOR_TEST_H_

#include <atomic>
#include <cstdint>

#include "plugins/sbt/session_env.h"
#include "plugins/sbt/storage_connection_options.h"
#include "plugins/sbt/storage_options.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace storage_timings_for_test {

// The timings the innermost ScopedStorageTimings set, or null for the
// system's. An atomic and no lock: a child forked while another thread of
// the test read them reads them too (a lock held at the fork would never
// be released in the child).
inline std::atomic<const StorageTimings*> current{nullptr};

}  // namespace storage_timings_for_test

// The timings in force now: the system's unless a ScopedStorageTimings
// lives.
inline StorageTimings TimingsInForce() {
  const StorageTimings* timings = storage_timings_for_test::current.load();
  return timings == nullptr ? StorageTimings() : *timings;
}

// Sets the timings of `timings` (the StorageTimings part of it) for what
// the test makes while the helper lives, and puts the previous ones back
// when it goes. Helpers nest; destroy them in reverse order, once nothing
// reads the timings any more. Each sets every timing: to change one, start
// from StorageOptionsInForce(), which holds the ones in force. Set them
// before the accessors and sessions that are to take them are made.
class ScopedStorageTimings {
 public:
  explicit ScopedStorageTimings(const StorageTimings& timings)
      : timings_(timings),
        saved_(storage_timings_for_test::current.exchange(&timings_)) {}
  ~ScopedStorageTimings() { storage_timings_for_test::current.store(saved_); }

  ScopedStorageTimings(const ScopedStorageTimings&) = delete;
  ScopedStorageTimings& operator=(const ScopedStorageTimings&) = delete;

 private:
  const StorageTimings timings_;
  const StorageTimings* const saved_;
};

// The options of an accessor made now: the process's flags with the
// timings in force.
inline StorageOptions StorageOptionsInForce() {
  return StorageOptionsFromFlags(TimingsInForce());
}

// What a test makes an accessor from: the process's flags with the timings
// in force.
inline StorageConnectionOptions ConnectionOptionsForTest() {
  StorageConnectionOptions options = StorageConnectionOptionsFromFlags();
  options.timings = TimingsInForce();
  return options;
}

// What a test host hands sbtinit2 (session_env.h): the timings in force,
// with `budgets`.
inline SessionEnv SessionEnvForTest(
    const thread::RefusalBudgets& budgets = thread::RefusalBudgets()) {
  SessionEnv env;
  env.timings = TimingsInForce();
  env.budgets = budgets;
  return env;
}

// The timings in force now (StorageOptionsInForce) with one of them
// changed: the claims' send window (name_claim.h), their life, the re-send
// pause, or a cap on every blocking wait for a call.
inline StorageOptions TimingsWithClaimSendWindow(int64_t send_window_msecs) {
  StorageOptions timings = StorageOptionsInForce();
  timings.claim_send_window_msecs = send_window_msecs;
  return timings;
}
inline StorageOptions TimingsWithClaimLife(int64_t life_usecs) {
  StorageOptions timings = StorageOptionsInForce();
  timings.claim_life_usecs = life_usecs;
  return timings;
}
inline StorageOptions TimingsWithResendPause(int32_t msecs) {
  StorageOptions timings = StorageOptionsInForce();
  timings.resend_pause_msecs = msecs;
  return timings;
}
inline StorageOptions TimingsWithCallWaitCap(int64_t msecs) {
  StorageOptions timings = StorageOptionsInForce();
  timings.call_wait_cap_msecs = msecs;
  return timings;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_STORAGE_OPTIONS_FOR_TEST_H_
