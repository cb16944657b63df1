// NameClaim: the claim a close or a removal holds on the name of a finished
// file while it changes what the name holds, so that of the closes and
// removals of one name only one acts at a time.
//
// The claim is the file GetClaimFileName(name), "<name>.0000000000000000.tmp",
// in the folder of claims kClaimFolderName (".sbt_claims") of the name's
// directory, made by an exclusive create: the service's one arbiter between
// clients. The folder is made by the first claim that needs it and stays;
// the folders known to exist are kept per view (ClaimFolders). The claim
// has the temporary form, so no listing, restore or backup ever takes it
// for a piece, and it lies apart from the finished files, so that looking
// at it costs the same however many files its directory holds.
//
// A claim's life. Calls may be carried out by the service after the client
// gave up on them, so a claim cannot be told from the calls of the holder;
// it is told by its age, by the service's clock. Two times of the view's
// StorageOptions rule it: the send window (claim_send_window_msecs, 10
// minutes) and the life (claim_life_usecs, 30 minutes).
//  - A holder sends none of its calls under the claim (its release
//    included) later than the send window after its window opened
//    (piece_names.cc), before the claim's create was sent, and a claim's
//    create is carried out after it was sent, so every call under a claim
//    leaves within the send window of the claim's change time.
//  - The library counts on the service carrying out a call, if ever,
//    within the life less the send window of receiving it.
//  - So a claim whose change time lies more than the life before the
//    service's present is stale: no holder has it, and no call made under
//    it is still to come. Any other claim is live.
// Only change times (ctime) count: the service stamps them itself, with its
// own clock, and no client can set them (a modification time can be set to
// anything). Whether a claim exists is told by a lookup of its file, never
// by a listing: a listing of a folder that changes while it is listed may
// miss an entry. Only a claim that exists has its age told; the protocol
// answers change times in listings alone, so the looker lists the folder
// of claims then, and the service's present is not asked for: the looker
// makes an entry of its own in the folder of claims just before it lists
// the folder (a probe, an empty file of a temporary name, removed again),
// whose change time is the present. The looks of one view that wait for a
// listing of the same folder at once share one (ClaimFolders), each getting
// one that reads the folder after it found its claim, and each served by
// its own deadline. A folder of up to ClaimCalls::kListingPageEntries
// entries is listed in one page, which no change of the folder can
// invalidate. A listing that shows neither the probe nor the claim tells
// nothing: a take sends its create again (the claim has most often been
// released since), a check looks the claim up again, and after a few such
// listings the claim is taken for live. A larger folder that changed
// between the pages of every listing (kRetry) tells nothing either, and
// after a few such listings the claim refuses the name with its age not
// known ("its age cannot be told"), never as live. A looker that comes
// more than the life after a stale claim was made therefore always sees
// it stale, however long its own files stood idle: a claim that no holder
// has blocks a name for at most that long while the service can be
// reached, its clock does not step, and it lists the folder of claims
// whole (in one page, or in pages the folder does not change between).
//
// A stale claim is taken over by the next close or removal of the name,
// which must remove it, and only one may remove one claim: two would let the
// later removal take the claim a third made in between. The remover is the
// one whose exclusive create of a marker named after the stale claim's
// change time succeeds ("<name>.<9999999999999999 - time>.tmp" in the folder
// of claims, of the temporary form, distinct from every temporary name made
// before the year 2128). A marker whose remover gave up before the removal
// is itself taken over the same way once stale: a marker the service makes
// late (its create carried out after its maker gave up) blocks the name
// until it is stale, up to the life after it was made. Markers stay
// (they are a few bytes, never listed as pieces): one removed could be made
// again by a taker that acts on a listing from before the removal.
//
// Removals of a claim (its release, and the takeover's) reach the service
// at most once per send and are never sent again after a send that went
// unanswered: a copy still on its way could remove the claim a later
// holder made under the same name. A send the service refused for now
// (busy, not the leader, retry later) was answered and is sent again while
// the window lasts (ClaimCalls::RemovalPolicy).
//
// Who claims: the changes of a piece's names (piece_names.h), a close
// giving its files their names and a removal of finished files, all of a
// piece's claims in one window. While one holds the claim no other changes
// the name.
//
// Threads. The asynchronous operations complete on the view's event-driver
// worker (ClaimCalls); a claim is used by one flow at a time.

#ifndef PLUGINS_SBT_NAME_CLAIM_H_
#define PLUGINS_SBT_NAME_CLAIM_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "plugins/base/error.h"
#include "plugins/sbt/claim_ages.h"
#include "plugins/sbt/claim_calls.h"
#include "plugins/sbt/view_namespace.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// The marker that names the remover of a claim (or marker) of `name`
// changed at `changed_usecs` (see above).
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
  // "dir/.../name", relative to the mount path of the view), taking a
  // stale claim over; the folder of claims is made when missing. A claim's
  // create refused for lack of room is sent again, verifier and all, when
  // the claim is there: a service whose create is not all or nothing
  // answers success for the claim it made, which the take then holds. Every call
  // leaves before `deadline_usecs` (MonotonicTime), none once `given_up`
  // (may be null) is set. `done` runs once, on the view's worker.
  static void Take(ClaimView view, const std::string& path_in_view,
                   int64_t deadline_usecs, ClaimCalls::GivenUp given_up,
                   std::function<void(Taken)> done);

  // Whether `path_in_view` is claimed, told without making its claim, for
  // a removal on a service that has no room for one; `done` gets its error
  // and `claimed` (the claim is always null): kNoError when the
  // lookup of the name's claim finds none (or no folder of claims) or a
  // stale one was taken over and removed; kExists ("Claimed until ...",
  // "Claimed by ... (live)") for a live claim; a failure, such as kOutOfSpace "... the
  // age of the claim <claim> cannot be told: the service has no room for a
  // probe", otherwise. Calls as Take.
  static void CheckUnclaimed(ClaimView view, const std::string& path_in_view,
                             int64_t deadline_usecs,
                             ClaimCalls::GivenUp given_up,
                             std::function<void(Taken)> done);

  NameClaim(const NameClaim&) = delete;
  NameClaim& operator=(const NameClaim&) = delete;

  // A call made under the claim went without an answer that settles it
  // (`what` may still be carried out): the claim stays until it is stale,
  // so that no other close or removal of the name acts before that call has
  // been carried out or never will be. Traced. Release does nothing after
  // it.
  void Keep(const std::string& what);

  // Removes the claim, unless Keep was called: sent again after refusals
  // for now while `deadline_usecs` leaves room, never after a send that
  // went unanswered. The holder calls it once every call it made under the
  // claim was answered. A failure is traced and leaves the claim to become
  // stale; `done` gets it (kNoError when released or kept).
  void Release(int64_t deadline_usecs, ClaimCalls::GivenUp given_up,
               std::function<void(Error)> done);

  // A claim its holder leaves without Release or Keep stays until it is
  // stale (traced): the safe default.
  ~NameClaim();

  // The name's directory on the service (an absolute path), its last
  // component, and the claim's path relative to the mount path.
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
