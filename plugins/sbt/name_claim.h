// NameClaim: the claim a close holds on a name while it gives its file that
// name (final_naming.h), so that of the closes of one name only one acts
// at a time.
//
// The claim is the file GetClaimFileName(name), "<name>.0000000000000000.tmp",
// beside the name, made by an exclusive create: the service's one arbiter
// between clients. It has the temporary form, so no listing, restore or
// backup ever takes it for a piece.
//
// A claim's life. Calls may be carried out by the service after the client
// gave up on them, so a claim cannot be told from the calls of the close
// that holds it; it is told by its age, by the service's clock:
//  - A close sends none of its calls later than ClaimTimes::send_window
//    after it sent its claim's create (the NameClaim opens that window on
//    its ViewNamespace: the namespace's send deadline), and a claim's create
//    is carried out after it was sent, so every call of the close holding a
//    claim leaves within send_window of the claim's change time.
//  - The library counts on the service carrying out a call, if ever,
//    within ClaimTimes::life - send_window of receiving it.
//  - So a claim whose change time lies more than ClaimTimes::life before
//    the service's present is stale: no close holds it, and no call of the
//    close that made it is still to come. Any other claim is live.
// Only change times (ctime) count, on the claim and on the entries that
// stand for the present: the service stamps them itself, with its own
// clock, and no client can set them (a modification time can be set to
// anything). The service's present is not asked for: it is at least the
// latest change time among the entries of the claim's directory, which
// holds an entry of the looker's own made or changed lately: a close's
// temporary file (made when its backup opened, changed by every write), or
// else a probe the looker makes for the purpose (Present::kProbe), an empty
// file of a temporary name that it removes again. A looker that came more
// than ClaimTimes::life after a stale claim was made therefore always sees
// it stale: a claim that no live close holds blocks a name for at most that
// long while the service can be reached and its clock does not step.
//
// A stale claim is taken over by the next close of the name, which must
// remove it, and only one close may remove one claim: two would let the
// later removal take the claim a third close made in between. The remover
// is the close whose exclusive create of a marker named after the stale
// claim's change time succeeds ("<name>.<9999999999999999 - time>.tmp", of
// the temporary form, distinct from every temporary name made before the
// year 2200). A marker whose remover gave up before the removal is itself
// taken over the same way once stale: a marker the service makes late (its
// create carried out after its close gave up) blocks the name until it is
// stale, up to ClaimTimes::life after it was made. Markers stay (they are a
// few bytes, never listed as pieces): one removed could be made again by a
// close that acts on a listing from before the removal.
//
// Removals of a claim (its release, and the takeover's) are sent at most
// once (RemoveEntityOnce): a copy still on its way could otherwise remove
// the claim a later close made under the same name.
//
// Who claims: a close giving its file its name (final_naming.h), a removal
// of a finished file (final_removal.h), and the write of a catalog record
// into its catalog file. While one holds the claim no other changes the
// name.
//
// Threads. Used by one caller on the accessor's calling thread.

#ifndef PLUGINS_SBT_NAME_CLAIM_H_
#define PLUGINS_SBT_NAME_CLAIM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugins/base/error.h"
#include "plugins/sbt/view_listing.h"
#include "plugins/sbt/view_namespace.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// The times of a claim's life (see above). Fixed in the library; tests
// shorten them with ScopedClaimTimes.
struct ClaimTimes {
  // How long after its claim's create a close may send calls.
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
  // What stands for the service's present when a claim is found there (see
  // above): an entry of the looker's own in the claim's directory, changed
  // lately, or a probe the looker makes.
  enum class Present { kOwnEntry, kProbe };

  // The claim of the name `name` (a last component) in the directory that
  // is `dir_in_view` relative to the mount path ("." for the mount path
  // itself) and `dir_on_service` as an absolute path on the service. Both
  // units must outlive the claim. Opens the claim's send window on `names`
  // (its send deadline, ClaimTimes::send_window from now); the destructor
  // puts the earlier deadline back.
  NameClaim(ViewNamespace* names, ViewListing* listing, std::string dir_in_view,
            std::string dir_on_service, std::string name, Present present);

  // The claim of the finished file `path_in_view` ("name" or
  // "dir/.../name"), as above. False, with *claim untouched, when the
  // namespace's mount path gives the file no place on the service.
  static bool ForPath(ViewNamespace* names, ViewListing* listing,
                      const std::string& path_in_view, Present present,
                      std::unique_ptr<NameClaim>* claim);

  // ForPath and Take: the claim of the finished file `path_in_view`, held
  // in *claim on success. Take's result, or the namespace's
  // NoPlaceOnService.
  static Error TakeForPath(ViewNamespace* names, ViewListing* listing,
                           const std::string& path_in_view, Present present,
                           std::unique_ptr<NameClaim>* claim);

  NameClaim(const NameClaim&) = delete;
  NameClaim& operator=(const NameClaim&) = delete;

  // Makes the claim, taking over a stale one. kNoError: held; kExists: a
  // live close or removal holds it (or another close is taking a stale one
  // over; the trace tells until when, by the service's clock); another
  // failure: not held, although a create without an answer may still make
  // the claim later (it is then stale in time).
  Error Take();

  // Removes the held claim, at most once. A failure is traced and leaves
  // the claim to become stale. The destructor releases a claim still held.
  void Release();

  // Leaves the held claim in place until it is stale, tracing why: a call
  // made under it may still be carried out (`what`), and until then no
  // other close or removal of the name may act.
  void Keep(const std::string& what);

  ~NameClaim();

  const std::string& claim_name() const { return claim_name_; }
  // The claim's directory on the service, as the constructor got it.
  const std::string& dir_on_service() const { return dir_on_service_; }

 private:
  // After a create found the claim there: kNoError once a stale claim was
  // removed (or the claim is gone), kExists while it is live, or a
  // failure.
  Error RemoveStaleClaim();

  // Lists the claim's directory into *entries; with Present::kProbe a probe
  // is made first (and removed afterwards), so that the listing holds an
  // entry changed now by the service's clock.
  Error ListWithPresent(std::vector<ViewListing::TimedEntry>* entries);

  ViewNamespace* const names_;
  ViewListing* const listing_;
  const std::string dir_in_view_;
  const std::string dir_on_service_;
  const std::string name_;
  const std::string claim_name_;
  const Present present_;
  // Take succeeded, and neither Release nor Keep followed.
  bool held_ = false;
  // The namespace's send deadline before this claim opened its window.
  const int64_t saved_send_deadline_usecs_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_NAME_CLAIM_H_
