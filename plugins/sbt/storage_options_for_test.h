// Test helper: the timings of StorageOptions (the members no host sets) for
// the accessors made while a ScopedStorageTimings lives, for tests that
// reach them only through the C entry points. Header-only; used by tests,
// never by the library.

#ifndef PLUGINS_SBT_STORAGE_OPTIONS_FOR_TEST_H_
#define PLUGINS_SBT_STORAGE_OPTIONS_FOR_TEST_H_

#include "plugins/sbt/storage_options.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// Defined in storage_options.cc: from now on StorageOptionsFromFlags takes
// the timings of *timings (null: the members' defaults); returns the
// previous pointer. *timings must outlive its use.
const StorageOptions* ExchangeStorageTimingsForTest(
    const StorageOptions* timings);

// Sets the timings of `timings` (its other members are not used) for the
// accessors made while the helper lives, and puts the previous ones back
// when it goes. Helpers nest; destroy them in reverse order. Each sets
// every timing: to change one, start from StorageOptionsFromFlags(), which
// holds the ones in force. Set them before the sessions whose accessors are
// to take them start.
class ScopedStorageTimings {
 public:
  explicit ScopedStorageTimings(const StorageOptions& timings)
      : timings_(timings), saved_(ExchangeStorageTimingsForTest(&timings_)) {}
  ~ScopedStorageTimings() { ExchangeStorageTimingsForTest(saved_); }

  ScopedStorageTimings(const ScopedStorageTimings&) = delete;
  ScopedStorageTimings& operator=(const ScopedStorageTimings&) = delete;

 private:
  const StorageOptions timings_;
  const StorageOptions* const saved_;
};

// The timings in force now (StorageOptionsFromFlags) with one of them
// changed: the claims' send window (name_claim.h), their life, the re-send
// pause, or a cap on every blocking wait for a call.
inline StorageOptions TimingsWithClaimSendWindow(int64_t send_window_msecs) {
  StorageOptions timings = StorageOptionsFromFlags();
  timings.claim_send_window_msecs = send_window_msecs;
  return timings;
}
inline StorageOptions TimingsWithClaimLife(int64_t life_usecs) {
  StorageOptions timings = StorageOptionsFromFlags();
  timings.claim_life_usecs = life_usecs;
  return timings;
}
inline StorageOptions TimingsWithResendPause(int32_t msecs) {
  StorageOptions timings = StorageOptionsFromFlags();
  timings.resend_pause_msecs = msecs;
  return timings;
}
inline StorageOptions TimingsWithCallWaitCap(int64_t msecs) {
  StorageOptions timings = StorageOptionsFromFlags();
  timings.call_wait_cap_msecs = msecs;
  return timings;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_STORAGE_OPTIONS_FOR_TEST_H_
