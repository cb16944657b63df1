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
//    after it sent its claim's create (ViewNamespace's send deadline), and
//    a claim's create is carried out after it was sent, so every call of
//    the close holding a claim leaves within send_window of the claim's
//    change time.
//  - The library counts on the service carrying out a call, if ever,
//    within ClaimTimes::life - send_window of receiving it.
//  - So a claim whose change time lies more than ClaimTimes::life before
//    the service's present is stale: no close holds it, and no call of the
//    close that made it is still to come. Any other claim is live.
// The service's present is not asked for: it is at least the latest change
// time among the entries of the claim's directory, which holds the file of
// the close that looks (its temporary file, made when its backup opened
// and changed by every write). A close whose backup opened more than
// ClaimTimes::life after a stale claim was made therefore always sees it
// stale: a claim that no live close holds blocks a name for at most that
// long while the service can be reached.
//
// A stale claim is taken over by the next close of the name, which must
// remove it, and only one close may remove one claim: two would let the
// later removal take the claim a third close made in between. The remover
// is the close whose exclusive create of a marker named after the stale
// claim's change time succeeds ("<name>.<9999999999999999 - time>.tmp", of
// the temporary form, distinct from every temporary name made before the
// year 2200). A marker whose remover gave up before the removal is itself
// taken over the same way once stale. Markers stay (they are a few bytes,
// never listed as pieces): one removed could be made again by a close that
// acts on a listing from before the removal.
//
// Removals of a claim (its release, and the takeover's) are sent at most
// once (RemoveEntityOnce): a copy still on its way could otherwise remove
// the claim a later close made under the same name.
//
// Threads. Used by one close on the accessor's calling thread.

#ifndef PLUGINS_SBT_NAME_CLAIM_H_
#define PLUGINS_SBT_NAME_CLAIM_H_

#include <cstdint>
#include <string>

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
  // The claim of the name `name` (a last component) in the directory that
  // is `dir_in_view` relative to the mount path ("." for the mount path
  // itself) and `dir_on_service` as an absolute path on the service. Both
  // units must outlive the claim.
  NameClaim(ViewNamespace* names, ViewListing* listing, std::string dir_in_view,
            std::string dir_on_service, std::string name);

  NameClaim(const NameClaim&) = delete;
  NameClaim& operator=(const NameClaim&) = delete;

  // Makes the claim, taking over a stale one. kNoError: held; kExists: a
  // live close holds it (or another close is taking a stale one over);
  // another failure: not held, although a create without an answer may
  // still make the claim later (it is then stale in time).
  Error Take();

  // Removes the held claim, at most once. A failure is traced and leaves
  // the claim to become stale.
  void Release();

  const std::string& claim_name() const { return claim_name_; }

 private:
  // After a create found the claim there: kNoError once a stale claim was
  // removed (or the claim is gone), kExists while it is live, or a
  // failure.
  Error RemoveStaleClaim();

  ViewNamespace* const names_;
  ViewListing* const listing_;
  const std::string dir_in_view_;
  const std::string dir_on_service_;
  const std::string name_;
  const std::string claim_name_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_NAME_CLAIM_H_
