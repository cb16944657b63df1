// The removal of many finished files of one view: files that have their own
// name (backup pieces, catalog files). Each goes as a piece of one name
// (piece_names.h): under its name's claim, so that no removal sent now can
// land on a file that a later close gives the name.
//
// The removals of different names are in flight together, up to
// --sbt_max_outstanding_find_files_calls of them, as asynchronous calls on
// the view's event driver: however many are in flight, no thread is made
// for them.

#ifndef PLUGINS_SBT_FINAL_REMOVAL_H_
#define PLUGINS_SBT_FINAL_REMOVAL_H_

#include <vector>

#include "plugins/base/error.h"
#include "plugins/sbt/name_claim.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// Removes the finished files `file_names` (a null-terminated array of paths
// relative to the mount path, "name" or "dir/.../name"; null for none) of
// the view `view`, each under its claim, up to
// --sbt_max_outstanding_find_files_calls of them at once. A name no
// finished file may have (ValidateFinishedName: a temporary file, a claim,
// a takeover marker, the folder of claims) or one that is no valid path is
// refused (kInvalid, traced) and nothing of it is sent; a file that does not
// exist is no failure ("Unable to find the file to delete: <name>" traced).
// A name the list repeats is removed once, and each place of it gets that
// removal's outcome. Every name is tried; the result is the failure of the
// latest name that failed in the list's order, or else its latest refusal,
// or kNoError. A mount path that gives no place on the service fails at
// once with kInvalid "Invalid mount_path param: <mount path>"; a limit out
// of range with kInvalid. `outcomes` (when given) receives each name's own
// outcome, by position: kNoError for a name removed or found missing, else
// its refusal or failure; it is left empty when the call fails at once.
// Blocks; called on the accessor's calling thread.
Error RemoveFinishedFiles(ClaimView view, const char* const* file_names,
                          std::vector<Error>* outcomes = nullptr);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_FINAL_REMOVAL_H_
