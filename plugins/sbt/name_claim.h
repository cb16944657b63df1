// NameClaim: the claim a close or a removal holds on the name of a finished
// file while it changes what the name holds, so that of the closes and
// removals of one name only one acts at a time.
//
// The claim is the file GetClaimFileName(name), "<name>.0000000000000000.tmp",
// in the folder of claims kClaimFolderName (".sbt_claims") of the name's
// directory, made by an exclusive create: the service's one arbiter between
// clients. The folder is made by the first claim that needs it and stays.
// The claim has the temporary form, so no listing, restore or backup ever
// takes it for a piece, and it lies apart from the finished files, so that
// looking at it costs the same however many files its directory holds.
//
// A claim's life. Calls may be carried out by the service after the client
// gave up on them, so a claim cannot be told from the calls of the holder;
// it is told by its age, by the service's clock:
//  - A holder sends none of its calls under the claim (its release
//    included) later than ClaimTimes::send_window after its take began,
//    before the claim's create was sent (call_options: the calls' send
//    deadline), and a claim's create is carried out after it was sent, so
//    every call under a claim leaves within send_window of the claim's
//    change time.
//  - The library counts on the service carrying out a call, if ever,
//    within ClaimTimes::life - send_window of receiving it.
//  - So a claim whose change time lies more than ClaimTimes::life before
//    the service's present is stale: no holder has it, and no call made
//    under it is still to come. Any other claim is live.
// Only change times (ctime) count: the service stamps them itself, with its
// own clock, and no client can set them (a modification time can be set to
// anything). The service's present is not asked for: the looker makes an
// entry of its own in the folder of claims just before it lists the folder
// (a probe, an empty file of a temporary name, removed again), whose change
// time is the present. A looker that comes more than ClaimTimes::life after
// a stale claim was made therefore always sees it stale, however long its
// own files stood idle: a claim that no holder has blocks a name for at
// most that long while the service can be reached and its clock does not
// step.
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
// until it is stale, up to ClaimTimes::life after it was made. Markers stay
// (they are a few bytes, never listed as pieces): one removed could be made
// again by a taker that acts on a listing from before the removal.
//
// Removals of a claim (its release, and the takeover's) are sent at most
// once (RemoveEntityOnce): a copy still on its way could otherwise remove
// the claim a later holder made under the same name.
//
// Who claims: a close giving its file its name (final_naming.h) and a
// removal of a finished file (final_removal.h); the close and the removal
// of a catalog-mode piece hold the claims of all its names at once
// (catalog_steps.h). While one holds the
// claim no other changes the name.
//
// Threads. A claim is used by one thread at a time; claims of different
// names may be taken and held on different threads of one accessor.

#ifndef PLUGINS_SBT_NAME_CLAIM_H_
#define PLUGINS_SBT_NAME_CLAIM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugins/base/error.h"
#include "plugins/sbt/stub_interface.h"
#include "plugins/sbt/view_listing.h"
#include "plugins/sbt/view_namespace.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// The times of a claim's life (see above). Fixed in the library; tests
// shorten them with ScopedClaimTimes.
struct ClaimTimes {
  // How long after its take began a holder may send calls under a claim.
  int64_t send_window_msecs;
  // The age, by the service's clock, beyond which a claim is stale.
  int64_t life_usecs;
};
constexpr ClaimTimes kDefaultClaimTimes = {int64_t{10} * 60 * 1000,
                                           int64_t{30} * 60 * 1000000};
// The times in force now.
ClaimTimes CurrentClaimTimes();

// For tests: the times in force while the helper lives. Nesting as
// ScopedStorageResendDelay.
class ScopedClaimTimes {
 public:
  explicit ScopedClaimTimes(ClaimTimes times);
  ~ScopedClaimTimes();

  ScopedClaimTimes(const ScopedClaimTimes&) = delete;
  ScopedClaimTimes& operator=(const ScopedClaimTimes&) = delete;

 private:
  const ClaimTimes saved_;
};

// The marker that names the remover of a claim (or marker) of `name`
// changed at `changed_usecs` (see above).
std::string GetTakeoverFileName(const std::string& name, int64_t changed_usecs);

class NameClaim {
 public:
  // Takes the claim of the finished file `path_in_view` ("name" or
  // "dir/.../name", relative to the mount path of `names`), taking a stale
  // claim over; the folder of claims is made when missing. Both units must
  // outlive the claim. Outcomes:
  //  - kNoError: held, in *claim.
  //  - kExists: a live close or removal holds the name (or another is
  //    taking its stale claim over), "Claimed until <time> UTC (service
  //    clock) by <claim>" with the claim's path relative to the mount path
  //    and when it turns stale by the service's clock; the trace says more.
  //  - kNotFound: the name's directory does not exist, so no file has the
  //    name.
  //  - kInvalid: a name no finished file may have (ValidateFinishedName),
  //    or "Invalid mount_path param: <mount path>" when the mount path
  //    gives the name no place; nothing sent.
  //  - another failure: not held. A create that went unanswered may still
  //    make the claim later; it is stale in time. *no_room (when given) is
  //    set when the service refused the claim's create, or its folder's,
  //    for lack of space (kOutOfSpace, kQuotaExceeded).
  static Error Take(ViewNamespace* names, ViewListing* listing,
                    const std::string& path_in_view,
                    std::unique_ptr<NameClaim>* claim,
                    bool* no_room = nullptr);

  NameClaim(const NameClaim&) = delete;
  NameClaim& operator=(const NameClaim&) = delete;

  // What every call made under the claim carries: its send deadline (see
  // above).
  const StubCallOptions& call_options() const { return call_options_; }

  // A call made under the claim went without an answer that settles it
  // (`what` may still be carried out): the claim stays until it is stale,
  // so that no other close or removal of the name acts before that call has
  // been carried out or never will be. Traced. Release does nothing after
  // it.
  void Keep(const std::string& what);

  // Removes the claim, sent at most once, unless Keep was called. The
  // holder calls it once every call it made under the claim was answered.
  // A failure is traced and leaves the claim to become stale.
  void Release();

  // A claim its holder leaves without Release or Keep stays until it is
  // stale (traced): the safe default.
  ~NameClaim();

  // The name's directory on the service (an absolute path) and its last
  // component.
  const std::string& dir_on_service() const { return dir_on_service_; }
  const std::string& name() const { return name_; }

 private:
  // `dir_in_view`: the name's directory relative to the mount path ("."
  // for the mount path itself).
  NameClaim(ViewNamespace* names, ViewListing* listing,
            const std::string& dir_in_view, std::string dir_on_service,
            std::string name);

  // The one take (see Take); *no_room as there.
  Error TakeOnce(bool* no_room);

  // The claim's exclusive create, the folder of claims made first unless
  // the namespace knows it (again when the service answers that it is
  // missing). *refused: the storage error the service refused the last
  // create with.
  Error CreateClaim(bridge::ErrorProto::Type* refused);

  // After a create found the claim there: kNoError once a stale claim was
  // removed (or the claim is gone), kExists while it is live, or a
  // failure.
  Error RemoveStaleClaim();

  // Lists the folder of claims into *entries with a probe made just before
  // (and removed after), whose change time is put in *present_usecs: the
  // service's present.
  Error ListWithPresent(std::vector<ViewListing::TimedEntry>* entries,
                        int64_t* present_usecs);

  // The refusal, traced, of a name that `holder` (the claim, or the marker
  // of another taker) holds, changed at `changed_usecs` by the service's
  // clock (0: not known).
  Error Claimed(const std::string& holder, int64_t changed_usecs) const;

  ViewNamespace* const names_;
  ViewListing* const listing_;
  const std::string dir_on_service_;
  const std::string name_;
  // The folder of claims, relative to the mount path and on the service.
  const std::string folder_in_view_;
  const std::string folder_on_service_;
  const std::string claim_name_;
  StubCallOptions call_options_;
  enum class State { kNotTaken, kHeld, kKept, kReleased };
  State state_ = State::kNotTaken;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_NAME_CLAIM_H_
