#include "plugins/sbt/claim_window.h"

#include <algorithm>
#include <chrono>

#include "open_util/base/monotonic_time.h"
#include "plugins/sbt/view_namespace.h"

namespace talvenor {
namespace plugins {
namespace sbt {

ClaimWindow ClaimWindow::Open(const ResendPolicy& policy, int64_t window_msecs,
                              int64_t life_usecs) {
  const int64_t window_usecs = window_msecs * 1000;
  const int64_t schedule_usecs =
      std::min(window_usecs / 3, policy.ScheduleMsecs() * 1000);
  ClaimWindow window;
  window.end_usecs = MonotonicTime::NowUsecs() + window_usecs;
  window.settle_end_usecs = window.end_usecs - schedule_usecs;
  window.forward_end_usecs = window.settle_end_usecs - schedule_usecs;
  // No call of the window is carried out later than a claim's life after
  // it opened: the service carries a call out, if ever, within the life
  // less the send window of receiving it.
  window.unsettled_until_secs =
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count() +
      (life_usecs + 999999) / 1000000;
  return window;
}

ClaimWindow ClaimWindow::OpenFor(const ClaimCalls& calls) {
  const ViewNamespace& names = *calls.names();
  return Open(names.calls()->policy(), names.options().claim_send_window_msecs,
              names.options().claim_life_usecs);
}

int64_t ClaimWindow::WaitUsecs(int64_t deadline_usecs) {
  return std::max<int64_t>(0, deadline_usecs - MonotonicTime::NowUsecs() +
                                  int64_t{kStorageCallWaitMarginMsecs} * 1000);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
