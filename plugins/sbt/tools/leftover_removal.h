// The removal of leftovers (leftover_scan.h): only what a scan made now
// lists as safe, each under the claim of its name, after checking it again
// under that claim, so that it never races a close or a removal of the
// library (which take the same claims):
//
//  - A claim: taken over as a close would take it over (NameClaim::Take
//    removes it once it is stale, under a takeover marker), then the
//    clean-up's own claim is released. A live claim refuses it.
//  - A takeover marker, a probe or a temporary file: the claim of its name
//    is taken; the folder that holds it is listed again, from a fresh
//    reading of the service's clock, and the entry judged again; only if it
//    is still safe is it removed (its name is unique, so a removal carried
//    out late takes nothing else); the claim is released, or kept until
//    stale when the removal went unanswered.
//  - An unrecorded data file: the claims of its catalog file are taken in
//    every catalog view, in their order, as a close takes them first; under
//    them each catalog view is asked again for a record of the name, and
//    only when none has one are the data file and its metadata markers
//    removed under their own claims (PieceNames::RemoveAndWait); then the
//    catalog files' claims are released.
//
// Threads: blocks the calling thread, which must not be an accessor's
// event-driver worker.

#ifndef PLUGINS_SBT_TOOLS_LEFTOVER_REMOVAL_H_
#define PLUGINS_SBT_TOOLS_LEFTOVER_REMOVAL_H_

#include <string>
#include <vector>

#include "plugins/base/error.h"
#include "plugins/sbt/tools/leftover_scan.h"

namespace talvenor {
namespace plugins {
namespace sbt {

struct RemovalRequest {
  // Every leftover the scan lists as safe.
  bool all = false;
  // And these, by their path on the service ("/<view>/<path>"), byte for
  // byte.
  std::vector<std::string> paths;
  // Empty temporary files (kIfEnded) are taken too: the caller knows that
  // no session that may have made them runs.
  bool sessions_ended = false;
};

struct RemovalResult {
  // The path on the service, as requested or listed.
  std::string path_on_service;
  LeftoverKind kind = LeftoverKind::kTemporaryFile;
  // Removed (or found gone under its claim).
  bool removed = false;
  // Why it was not removed; what went with it when it was.
  std::string why;
};

// Scans `views` and removes what `request` names, as above; one result per
// leftover taken up (every requested path gets one, a path the scan does
// not list too). The scan's failure when it fails (nothing is removed);
// kNoError otherwise, whatever each removal's outcome.
Error RemoveLeftovers(const CleanupViews& views, const RemovalRequest& request,
                      std::vector<RemovalResult>* results);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_TOOLS_LEFTOVER_REMOVAL_H_
