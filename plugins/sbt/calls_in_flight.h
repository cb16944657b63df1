// CallsInFlight: the storage calls for many names that one caller keeps in
// flight at once (a lookup per name), at most a fixed number of
// them, each wait of the caller bounded as one call's. Once the caller
// stops waiting, no call of the batch is sent again: a re-send that reaches
// the service after the caller went on could act on what the caller (or
// another) made of the names since.
//
// Completions may come after the caller stopped waiting, so the batch lives
// in state the completions share with the caller (see call_slots.h), and a
// completion must Return its slot whatever its outcome.
//
// Thread-safe as CallSlots: the caller takes slots and finishes on its
// thread; any thread may return a slot.

#ifndef PLUGINS_SBT_CALLS_IN_FLIGHT_H_
#define PLUGINS_SBT_CALLS_IN_FLIGHT_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "plugins/base/error.h"
#include "plugins/sbt/call_slots.h"
#include "plugins/sbt/retrying_stub.h"

namespace talvenor {
namespace plugins {
namespace sbt {

class CallsInFlight {
 public:
  // At most `limit` calls at once through `stub` (which must outlive the
  // batch's sends), each sent again as the stub's policy allows. With a send
  // deadline (MonotonicTime microseconds; 0: none) no call of the batch leaves
  // the client, at any layer of the transport, from that time on, nor once the
  // batch could have given it up (one call's wait after it was sent).
  CallsInFlight(RetryingStub* stub, int32_t limit, int64_t send_deadline_usecs);

  CallsInFlight(const CallsInFlight&) = delete;
  CallsInFlight& operator=(const CallsInFlight&) = delete;

  // Takes a slot for the next call. False when none came free within one
  // call's wait, or an earlier wait ran out: the caller sends no more calls
  // and goes on to Finish.
  bool Take();

  // The stub to send the next call through: re-sends as allowed until
  // Finish gives the batch up (and within the send deadline).
  RetryingStub Stub() const;

  // Called by each completion: its slot is free.
  void Return() { slots_.Return(); }

  // Waits for the calls sent, at most one call's wait. kNoError once every
  // one completed. Otherwise kTimeout (traced once): the batch is given up,
  // and completions still to come find no re-send.
  Error Finish();

 private:
  RetryingStub* const stub_;
  const int64_t wait_msecs_;
  const int64_t send_deadline_usecs_;
  CallSlots slots_;
  const std::shared_ptr<std::atomic<bool>> given_up_ =
      std::make_shared<std::atomic<bool>>(false);
  // The caller's own: set by the first wait that ran out.
  Error timed_out_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_CALLS_IN_FLIGHT_H_
