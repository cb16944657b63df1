// The close of a file written under a temporary name: the file gets its
// final name so that, of the backups of one name that close at once,
// exactly one gets it; a name never holds another backup's file replaced,
// and never a file that no close completed.
//
// The name is arbitrated by an exclusive create, the service's one
// arbiter between clients, of a separate claim file beside it:
// GetClaimFileName(name), "<name>.0000000000000000.tmp". The claim has the
// temporary form, so no listing, restore or backup ever takes it for a
// piece, and the final name itself only ever holds a whole file. A close:
//   1. claims the name: an exclusive create of the empty claim file. One
//      that exists means another close of the name holds it: kExists.
//   2. under the claim, checks that the name is still free (a backup of
//      it may have closed since this one opened): kExists otherwise.
//   3. renames the temporary file to the name. A rename whose reply was
//      lost counts as done when the temporary name is gone and the name
//      holds the bytes written: under the claim no other file can be there.
//   4. releases the claim (removes it).
// On a failure after step 1 the claim is released, and after a rename
// whose outcome cannot be told whatever the name holds is removed (it can
// only be this file). A claim whose create failed without an answer is
// removed when a repeat of that create shows it was made
// (ViewNamespace::CreateExclusive).
//
// What the names hold: the temporary name holds the piece's bytes from
// its open until the rename; the final name holds nothing (or an earlier,
// whole piece, which makes the close fail at step 2) until the rename, and
// this backup's whole file from then on; the claim exists from step 1 to
// step 4. When the service is lost between two calls, the claim stays
// (and the temporary file, when it is lost before the rename): the name is
// not listed or restored, and a new backup of it fails at its close with
// kExists until the removal of the name (which removes a claim left
// behind, ViewNamespace::RemoveClaims) or an administrator frees it.

#ifndef PLUGINS_SBT_FINAL_NAMING_H_
#define PLUGINS_SBT_FINAL_NAMING_H_

#include "plugins/base/error.h"
#include "plugins/sbt/bridge_file_handle.h"
#include "plugins/sbt/view_namespace.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// Gives the file `handle` wrote under a temporary name (every block of it
// written) its final name in `view`, as above. Returns kNoError; kExists
// when the name is claimed or taken (nothing renamed); the claim's other
// failures; or the rename's failure, after the claim and whatever the
// name held were removed. On failure the file keeps its temporary name,
// unless the rename was done. Traces "Error in renaming file: <temporary
// name>, error: <error>" on every failure. Blocks; called on the
// accessor's calling thread.
Error GiveFinalName(ViewNamespace* view, const BridgeFileHandle& handle);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_FINAL_NAMING_H_
