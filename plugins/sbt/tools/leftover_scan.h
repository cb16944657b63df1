// The leftovers of failed closes, removals and killed hosts in the views of
// one session, each with its kind, its age by the service's clock and
// whether it is safe to remove now, told by the library's own rules:
//
//  - A claim, ".sbt_claims/<name>.0000000000000000.tmp" (name_claim.h): safe
//    once stale, older than the claim life; the next close or removal of
//    the name would take it over.
//  - A takeover marker, ".sbt_claims/<name>.<digits 5 to 9 first>.tmp":
//    safe once older than twice the claim life, when no takeover can still
//    act on a listing that showed the claim it names.
//  - A probe, ".sbt_claims/<name>.<other digits>.tmp": safe once older than
//    the claim life; its looker used it within its send window.
//  - A temporary file, "<name>.<16 characters>.tmp" beside the names
//    (IsTempFileName: exactly the library's form, so "x.2026-12-15.tmp" is
//    a finished name): not empty and unchanged for longer than the claim
//    life (and than two touch intervals): its backup
//    ended or was killed, and no close can still give it its name. An
//    empty one may be the file of a running backup that has not written
//    yet, whatever its age: safe only once the sessions that may have made
//    it ended, which the service cannot tell (kIfEnded).
//  - In catalog mode, an unrecorded data file: a finished name at the root
//    of a data view that no catalog record names, and that no close can
//    still give one: no catalog view has a record of the name, no claim of
//    the name in a catalog view or in the data view (the data file's, its
//    metadata markers') is live, the data view is catalogued only by
//    catalog views of this session, and a metadata marker or a catalog
//    footprint of the name (a claim, a temporary catalog file) shows that
//    a catalog-mode backup wrote it: a piece a session without a catalog
//    view closed in the same view is never one.
// Every entry of the temporary form is not yet safe while the claim of its
// name is live: a close or removal at work may still use it.
//
// Names are taken as the service lists them, byte for byte: a leading dot,
// a trailing blank or a ".tmp" ending is part of the name.
//
// The scan lists, it changes nothing but the probe it makes to read the
// service's clock (an empty file of the temporary form in the view's
// folder of claims, made, listed and removed again; the folder is made
// when missing, as a first claim there would make it). Ages are measured
// from the service's present read before a view is listed, so an entry is
// never older than the scan says. Whether a catalog record or a claim of a
// candidate data file exists is told by a lookup, not by a listing alone.
//
// Threads: the scan blocks the calling thread, which must not be an
// accessor's event-driver worker.

#ifndef PLUGINS_SBT_TOOLS_LEFTOVER_SCAN_H_
#define PLUGINS_SBT_TOOLS_LEFTOVER_SCAN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "plugins/base/error.h"
#include "plugins/sbt/view_listing.h"

namespace talvenor {
namespace plugins {
namespace sbt {

class RemoteBridgeStorage;

// The views of a clean-up, each by its accessor (owned by the caller, alive
// while the clean-up runs).
struct CleanupViews {
  // The data view, then the other views that hold pieces (snapshot views).
  std::vector<RemoteBridgeStorage*> data;
  // The catalog views, the first one first; empty outside catalog mode.
  std::vector<RemoteBridgeStorage*> catalog;
  // The data views' folders of metadata markers (sbt_metadata_dir and
  // sbt_metadata_dir_for_et), and the folder naming the data view's catalog
  // view (sbt_marker_my_catalog_view_is_dir).
  std::vector<std::string> metadata_dirs;
  std::string catalog_marker_dir;
};

enum class LeftoverKind {
  kClaim,
  kTakeoverMarker,
  kProbe,
  kTemporaryFile,
  kUnrecordedFile,
};

enum class LeftoverState {
  // Safe to remove now.
  kSafe,
  // Not yet: live, young, or its name is claimed; `safe_from_usecs` tells
  // when it may be, when that is known.
  kNotYet,
  // An empty temporary file: safe only once no session that may have made
  // it runs.
  kIfEnded,
  // Never removed by the clean-up (see `why`).
  kKept,
};

// "claim", "takeover-marker", "probe", "temporary-file", "unrecorded-file";
// "safe", "not-yet", "if-ended", "kept".
const char* LeftoverKindName(LeftoverKind kind);
const char* LeftoverStateName(LeftoverState state);

struct Leftover {
  LeftoverKind kind = LeftoverKind::kTemporaryFile;
  LeftoverState state = LeftoverState::kNotYet;
  // The view that holds it.
  RemoteBridgeStorage* view = nullptr;
  bool in_catalog_view = false;
  // Its path relative to the view's mount path, and on the service
  // ("/<view>/<path>"), byte for byte.
  std::string path;
  std::string path_on_service;
  // The directory that holds the claim of its name, relative to the mount
  // path ("." for the mount path itself), and that name.
  std::string claim_dir;
  std::string claim_name;
  // Its change time and age by the service's clock; the size the service
  // gave (-1 none).
  int64_t changed_usecs = 0;
  int64_t age_usecs = 0;
  int64_t size = -1;
  // The service's time from which it may be safe (kNotYet); 0 unknown.
  int64_t safe_from_usecs = 0;
  // Why it is, or is not yet, safe to remove.
  std::string why;
  // kUnrecordedFile: the paths of its metadata markers in the same view.
  std::vector<std::string> markers;
};

// `text` as a shell word that gives it back byte for byte: '...' (a "'"
// inside as '\''), or $'...' with \xNN for every byte outside printable
// ASCII; so a leading dot, a trailing blank or a control character is
// always seen. Every name the clean-up prints is printed so.
std::string QuoteName(const std::string& text);

// The time of `usecs` (wall-clock microseconds) as "YYYY-MM-DD hh:mm:ss
// UTC".
std::string FormatServiceTime(int64_t usecs);

// A duration as "2h05m", "12m30s" or "45s" (0s for none or less).
std::string FormatAge(int64_t usecs);

// The service's present: the change time of a probe made in the folder of
// claims of `view`'s mount path (made when missing), listed and removed
// again. The failure of the probe's calls, or kRetry when three listings
// did not show the probe.
Error ServicePresent(RemoteBridgeStorage* view, int64_t* present_usecs);

// The entries of the directory `dir` (relative to the mount path, "." for
// the mount path itself) of `view`, with their change times, types and
// sizes; "." and ".." left out.
Error ListDirectory(RemoteBridgeStorage* view, const std::string& dir,
                    std::vector<ViewListing::TimedEntry>* entries);

// Lists every leftover of `views` into *found, in the order of the views
// and of their listings. A view that cannot be listed fails the scan with
// its error (what was found before stays in *found).
Error ScanLeftovers(const CleanupViews& views, std::vector<Leftover>* found);

// Tells the state of the leftover `entry` of the temporary form in the
// folder `dir` of `view` (its kind, path, claim fields and change time and
// size set) from the service's present `present_usecs`, and the change time
// of its name's claim (`claim_changed_usecs`, 0: no claim); sets state,
// age, safe_from_usecs and why.
void JudgeTemporaryForm(RemoteBridgeStorage* view, int64_t present_usecs,
                        int64_t claim_changed_usecs, Leftover* entry);

// The leftover of the temporary form named `name` in the directory `dir`
// (relative to the mount path) of `view`, its kind from where it lies and
// its 16 characters, its claim fields set; false for a name not of the
// temporary form.
bool TemporaryFormEntry(RemoteBridgeStorage* view, const std::string& dir,
                        const std::string& name, Leftover* entry);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_TOOLS_LEFTOVER_SCAN_H_
