// ClaimWindow: the send window of one change of a piece's names (a close
// or a removal, piece_names.h), and every deadline and wait computed from
// it. The terms are those of claims.md, beside this file.
//
// The window opens before the first claim's create is sent; every call
// made under the piece's claims leaves the client before its end. It falls
// in three phases, so that a step that undoes always has the room its
// sends need:
//  - until forward_end: the claims' takes and the forward steps (a close's
//    checks and renames);
//  - until settle_end: the steps that settle a forward step's outcome (the
//    removal of a file whose rename failed) and a removal's own sends;
//  - until end: the undo (the removal of a name a failed close gave a
//    file) and the claims' releases.
// The last two phases each last one send schedule of a removal under the
// view's re-send policy, 1 + r sends (r: the storage re-sends allowed),
// each waited for up to the call deadline, with the re-send pause between
// them, but at most a third of the window each.
//
// A plain value; thread-compatible.

#ifndef PLUGINS_SBT_CLAIM_WINDOW_H_
#define PLUGINS_SBT_CLAIM_WINDOW_H_

#include <cstdint>

#include "plugins/sbt/claim_calls.h"
#include "plugins/sbt/storage_retry.h"

namespace talvenor {
namespace plugins {
namespace sbt {

struct ClaimWindow {
  // The ends of the phases, MonotonicTime microseconds.
  int64_t forward_end_usecs = 0;
  int64_t settle_end_usecs = 0;
  int64_t end_usecs = 0;
  // The wall-clock time, in seconds since the epoch, after which no call
  // made in the window is still carried out: its opening plus a claim's
  // life (claims.md), rounded up.
  int64_t unsettled_until_secs = 0;

  // Returns the window opening now, `window_msecs` long, whose last two
  // phases each last the schedule of `policy` (ResendPolicy::ScheduleMsecs)
  // and whose calls are carried out at most `life_usecs` after it opened.
  static ClaimWindow Open(const ResendPolicy& policy, int64_t window_msecs,
                          int64_t life_usecs);

  // Returns the window opening now for the calls of the view of `calls`:
  // its StorageOptions' claim_send_window_msecs and claim_life_usecs, and
  // the schedule of its re-send policy.
  static ClaimWindow OpenFor(const ClaimCalls& calls);

  // Returns how long from now, in microseconds (at least 0), a caller that
  // blocks on calls whose last deadline is `deadline_usecs` waits for them:
  // every call ends by its deadline, and only a transport that stopped
  // delivering keeps one longer, so the wait ends the margin for the
  // deliveries (kStorageCallWaitMarginMsecs) after it.
  static int64_t WaitUsecs(int64_t deadline_usecs);
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_CLAIM_WINDOW_H_
