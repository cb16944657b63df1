// The removal of finished files: files that have their own name (a backup
// piece, its metadata marker, a catalog file). Each goes under its name's
// claim (name_claim.h), so that no removal sent now can land on a file that
// a later close gives the name: a close takes the same claim, and a claim
// stays while a removal made under it may still be carried out.
//
// A removal of one name:
//   1. takes the name's claim. A live claim means a close or removal of the
//      name is at work, or one that may still be carried out: kExists,
//      nothing removed.
//   2. sends the removal, at most once per send (no layer sends a copy),
//      and again after the storage re-send pause while it goes unanswered
//      (LeftUnanswered: a refusal the service answered, such as kBusy, is
//      an answer), 1 + --sbt_num_rpc_retries sends at most, all within the
//      claim's send window.
//   3. releases the claim when every send was answered. When one was not,
//      the claim stays until it is stale: that send may still remove
//      whatever the name holds then, so no close may give the name a file
//      before.
//
// A service out of space refuses the claim's create, and the removal is
// then what frees it: the name is removed without a claim, by a single
// send. Answered, the removal is done and no copy of it is left to land.
// Unanswered, the removal takes the claim as soon as the service has room
// for it (the send itself may have made that room) and keeps it until it is
// stale; without room the removal fails, saying that the send may still be
// carried out. A close of the name needs its claim too, so none can succeed
// while the service stays full; only a close that finds room between the
// unanswered send and the removal's claim (room another removal freed) can
// lose its piece to that send.
//
// What the names hold at each instant, whatever send lands late: the
// claim exists from step 1 until its release, or until it is stale; the
// name holds its file until a send of the removal is carried out and
// nothing from then on, until a close of the name (which must take the
// claim first, so after the release or once the claim is stale) gives it a
// new file; a send carried out after the release was answered before it,
// so none lands after the release.

#ifndef PLUGINS_SBT_FINAL_REMOVAL_H_
#define PLUGINS_SBT_FINAL_REMOVAL_H_

#include <string>
#include <vector>

#include "plugins/base/error.h"
#include "plugins/sbt/name_claim.h"
#include "plugins/sbt/view_listing.h"
#include "plugins/sbt/view_namespace.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// Steps 2 and 3 for the finished file `path` ("name" or "dir/.../name",
// relative to the mount path) under `claim`, the caller's held claim of the
// name, which stays the caller's to release (it is kept, NameClaim::Keep,
// when a send went unanswered). With a null `claim` (the service had no
// room for one) the removal goes without a claim, as above. Returns
// kNoError, kNotFound when no file has the name, or the last send's
// failure. Blocks.
Error RemoveUnderClaim(ViewNamespace* names, ViewListing* listing,
                       const std::string& path, NameClaim* claim);

// Removes the finished files `file_names` (a null-terminated array of paths
// relative to the mount path, "name" or "dir/.../name"; null for none) of
// the view of `names` and `listing`, each as above, up to
// --sbt_max_outstanding_find_files_calls of them at once (each on a thread
// of its own, under its own claim). A name no finished file may have
// (ValidateFinishedName: a temporary file, a claim, a takeover marker, the
// folder of claims) or one that is no valid path is refused (kInvalid,
// traced) and nothing of it is sent; a file that does not exist is no
// failure ("Unable to find the file to delete: <name>" traced). Every name
// is tried; the result is the failure of the latest name that failed in
// the list's order, or else its latest refusal, or kNoError. A mount path
// that gives no place on the service fails at once with kInvalid "Invalid
// mount_path param: <mount path>"; a limit out of range with kInvalid.
// `outcomes` (when given) receives each name's own outcome, by position:
// kNoError for a name removed or found missing, else its refusal or
// failure; it is left empty when the call fails at once. Blocks; called on
// the accessor's calling thread.
Error RemoveFinishedFiles(ViewNamespace* names, ViewListing* listing,
                          const char* const* file_names,
                          std::vector<Error>* outcomes = nullptr);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_FINAL_REMOVAL_H_
