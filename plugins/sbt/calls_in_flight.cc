#include "plugins/sbt/calls_in_flight.h"

#include <algorithm>

#include "open_util/base/monotonic_time.h"
#include "plugins/sbt/storage_retry.h"

namespace talvenor {
namespace plugins {
namespace sbt {

CallsInFlight::CallsInFlight(RetryingStub* stub, int32_t limit,
                             int64_t send_deadline_usecs)
    : stub_(stub),
      // Every call in flight was sent before a wait starts, so each wait
      // ends as one call's would: a service that stopped answering holds
      // the caller no longer than that.
      wait_msecs_(stub->CallWaitMsecs()),
      send_deadline_usecs_(send_deadline_usecs),
      slots_(limit) {}

RetryingStub CallsInFlight::Stub() const {
  if (send_deadline_usecs_ <= 0) {
    return stub_->WithPolicy(stub_->policy(), given_up_);
  }
  // A wait that ends the batch starts after the call was sent and lasts
  // wait_msecs_: the batch gives no call up sooner after its send.
  const int64_t wait_end_usecs = MonotonicTime::NowUsecs() + wait_msecs_ * 1000;
  return stub_->WithPolicy(stub_->policy(), given_up_,
                           std::min(send_deadline_usecs_, wait_end_usecs));
}

bool CallsInFlight::Take() {
  if (!timed_out_.Ok()) return false;
  if (slots_.Take(wait_msecs_)) return true;
  timed_out_ = StorageCallTimedOut(wait_msecs_, stub_->policy().refused_resends,
                                   stub_->server());
  return false;
}

Error CallsInFlight::Finish() {
  if (timed_out_.Ok() && !slots_.WaitForAll(wait_msecs_)) {
    timed_out_ = StorageCallTimedOut(
        wait_msecs_, stub_->policy().refused_resends, stub_->server());
  }
  if (!timed_out_.Ok()) given_up_->store(true);
  return timed_out_;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
