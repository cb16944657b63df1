// The close of a file written under a temporary name: the file gets its
// final name so that, of the backups of one name that close at once,
// exactly one gets it; a name never holds another backup's file replaced,
// and no call a close gave up on (nor a re-send of it) changes a name after
// the close returned, while the service carries out calls within the time
// a claim allows (name_claim.h).
//
// A close:
//   1. claims the name (NameClaim::Take: the exclusive create of the claim
//      file, taking over a stale claim). A live claim means another close
//      or removal of the name is at work: kExists.
//   2. under the claim, checks that the name is still free (a backup of
//      it may have closed since this one opened): kExists otherwise.
//   3. renames the temporary file to the name. When the rename fails, its
//      outcome is settled by removing the temporary file: once that is
//      gone no rename of it can still be carried out. Removed by this close:
//      the rename was not done. Found gone: the rename was done, and the
//      name holds this file when its size is the bytes written. The removal
//      is sent again, after the storage re-send pause, while no answer
//      comes and the claim's send window lasts; without an answer by then,
//      or with a refusal, the outcome stays unknown.
//   4. releases the claim (NameClaim::Release), unless the rename's outcome
//      is unknown: then the claim stays until it is stale, so that no other
//      close of the name acts while the rename may still be carried out.
// Every call of steps 2 to 4 carries the claim's call options: none leaves
// after the claim's send window. A piece with several names (catalog mode)
// takes all its claims first and runs steps 2 and 3 for each name under
// its own claim (NameUnderClaim).
//
// What the names hold, at each instant, whatever call lands late: the
// temporary name holds the piece's bytes from its open until the rename
// (or its removal); the final name holds nothing (or an earlier, whole
// piece, which makes the close fail at step 2) until the rename, and this
// backup's whole file from then on; the claim exists from step 1 until its
// release, or until it is stale. A failed close leaves a whole piece under
// the name only when the rename was carried out and no answer told so
// (step 3 found the temporary file gone but could not look the name up, or
// both the rename and the removal went unanswered and the service carried
// the rename out later).

#ifndef PLUGINS_SBT_FINAL_NAMING_H_
#define PLUGINS_SBT_FINAL_NAMING_H_

#include "plugins/base/error.h"
#include "plugins/sbt/bridge_file_handle.h"
#include "plugins/sbt/name_claim.h"
#include "plugins/sbt/view_listing.h"
#include "plugins/sbt/view_namespace.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// Gives the file `handle` wrote under a temporary name (every block of it
// written) its final name in the view of `names` and `listing`, as above.
// Returns kNoError; kExists when the name is claimed or taken (nothing
// renamed); the claim's other failures; or the rename's failure when it was
// not done, or its outcome could not be told. On failure the file keeps its
// temporary name unless step 3 removed it. Traces "Error in renaming file:
// <temporary name>, error: <error>" on every failure. Blocks; called on
// the accessor's calling thread.
Error GiveFinalName(ViewNamespace* names, ViewListing* listing,
                    const BridgeFileHandle& handle);

// Steps 2 and 3 for the file `handle` wrote under a temporary name, under
// `claim`, the caller's held claim of its final name: kNoError once the
// name holds the file; kExists when a file has the name (nothing renamed);
// the rename's failure otherwise, the claim then kept (NameClaim::Keep)
// when the rename may still be carried out. The caller releases the claim.
// Traces as GiveFinalName.
Error NameUnderClaim(ViewNamespace* names, const BridgeFileHandle& handle,
                     NameClaim* claim);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_FINAL_NAMING_H_
