// NameClaim: the claim a close or a removal holds on the name of a finished
// file while it changes what the name holds, so that of the closes and
// removals of one name only one acts at a time. The claim is the file
// GetClaimFileName(name) in the folder of claims kClaimFolderName of the
// name's directory, made by an exclusive create; a claim whose holder is
// gone is taken over once it is stale, told by its age on the service's
// clock (claim_ages.h). The terms (claim, window, life, live, stale,
// marker, probe, unanswered) and why the protocol is sound are in
// claims.md, beside this file.
//
// Threads. The asynchronous operations complete on the view's event-driver
// worker (ClaimCalls); a claim is used by one flow at a time.

#ifndef PLUGINS_SBT_NAME_CLAIM_H_
#define PLUGINS_SBT_NAME_CLAIM_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "plugins/base/error.h"
#include "plugins/sbt/claim_ages.h"
#include "plugins/sbt/claim_calls.h"
#include "plugins/sbt/view_namespace.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// Returns the name of the marker that names the remover of a claim (or
// marker) of `name` changed at `changed_usecs` by the service's clock:
// "<name>.<9999999999999999 - changed_usecs>.tmp" (claims.md).
std::string GetTakeoverFileName(const std::string& name, int64_t changed_usecs);

// What the claims of one view work with; owned by the view's accessor,
// which outlives every claim of the view.
struct ClaimView {
  ClaimCalls* calls = nullptr;
  ClaimFolders* folders = nullptr;
};

class NameClaim {
 public:
  // What a take, or a check (CheckUnclaimed), ends with.
  struct Taken {
    // kNoError: held, in `claim`. kExists: a live close or removal holds
    // the name (or another is taking its stale claim over), "Claimed until
    // <time> UTC (service clock) by <claim>" with the claim's path relative
    // to the mount path and when it turns stale by the service's clock;
    // the trace says more. kNotFound: the name's directory does not exist,
    // so no file has the name. kInvalid: a name no finished file may have
    // (ValidateFinishedName), or "Invalid mount_path param: <mount path>"
    // when the mount path gives the name no place; nothing sent. Another
    // failure: not held; a create that went unanswered may still make the
    // claim later, which is stale in time.
    Error error;
    std::unique_ptr<NameClaim> claim;
    // `error` is the refusal of the name by a live claim (or by another
    // taking its stale claim over): kExists, "Claimed until <time> UTC
    // (service clock) by <claim>", or "Claimed by <claim> (...)" when its
    // age is not known ("(live)" for one made since the listing, "(its age
    // cannot be told: ...)" saying why otherwise). Callers tell a claimed
    // name by this, never by the text.
    bool claimed = false;
    // The service refused the claim's create, or its folder's, for lack of
    // space (kOutOfSpace, kQuotaExceeded).
    bool no_room = false;
  };

  // Takes the claim of the finished file `path_in_view` ("name" or
  // "dir/.../name", relative to the mount path of the view) and hands
  // `done` the outcome (Taken), once, on the view's worker.
  // REQUIRES: `view`'s calls and folders outlive the take.
  // ENSURES: every call leaves before `deadline_usecs` (MonotonicTime),
  // none once `given_up` (may be null) is set. A stale claim is taken
  // over; the folder of claims is made when missing. A claim's create
  // refused for lack of room is sent again, verifier and all, when the
  // claim is there: a service whose create is not all or nothing answers
  // success for the claim it made, which the take then holds.
  static void Take(ClaimView view, const std::string& path_in_view,
                   int64_t deadline_usecs, ClaimCalls::GivenUp given_up,
                   std::function<void(Taken)> done);

  // Tells whether `path_in_view` is claimed, without making its claim (for
  // a removal on a service that has no room for one), and hands `done` the
  // outcome, its claim always null: kNoError when the lookup of the name's
  // claim finds none (or no folder of claims) or a stale one was taken
  // over and removed; kExists with `claimed` ("Claimed until ...",
  // "Claimed by ... (live)") for a live claim; a failure, such as
  // kOutOfSpace "... the age of the claim <claim> cannot be told: the
  // service has no room for a probe", otherwise.
  // REQUIRES and ENSURES: as Take.
  static void CheckUnclaimed(ClaimView view, const std::string& path_in_view,
                             int64_t deadline_usecs,
                             ClaimCalls::GivenUp given_up,
                             std::function<void(Taken)> done);

  NameClaim(const NameClaim&) = delete;
  NameClaim& operator=(const NameClaim&) = delete;

  // Keeps the claim until it is stale, traced: a call made under it went
  // unanswered (`what` may still be carried out), and no other close or
  // removal of the name may act before that call has been carried out or
  // never will be.
  // ENSURES: Release does nothing after it.
  void Keep(const std::string& what);

  // Removes the claim, unless Keep was called, and hands `done` the
  // failure (kNoError when released or kept), on the view's worker.
  // REQUIRES: every call the holder made under the claim was answered.
  // ENSURES: the removal is sent again after refusals for now while
  // `deadline_usecs` leaves room, never after a send that went unanswered;
  // a failure is traced and leaves the claim to become stale.
  void Release(int64_t deadline_usecs, ClaimCalls::GivenUp given_up,
               std::function<void(Error)> done);

  // Leaves a claim its holder gave neither Release nor Keep to become
  // stale (traced): the safe default.
  ~NameClaim();

  // Return the name's directory on the service (an absolute path), its
  // last component, and the claim's path relative to the mount path.
  const std::string& dir_on_service() const { return dir_on_service_; }
  const std::string& name() const { return name_; }
  std::string path_in_view() const;

 private:
  class Taking;

  // The claim of `path_in_view` in `view`, not taken yet; null, with
  // *refused set (traced), when the path is none a finished file may have
  // or the mount path gives it no place.
  static std::unique_ptr<NameClaim> New(ClaimView view,
                                        const std::string& path_in_view,
                                        Error* refused);

  NameClaim(ClaimView view, const std::string& dir_in_view,
            std::string dir_on_service, std::string name);

  const ClaimView view_;
  const std::string dir_on_service_;
  const std::string name_;
  // The folder of claims, relative to the mount path and on the service.
  const std::string folder_in_view_;
  const std::string folder_on_service_;
  const std::string claim_name_;
  enum class State { kNotTaken, kHeld, kKept, kReleased };
  State state_ = State::kNotTaken;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_NAME_CLAIM_H_
