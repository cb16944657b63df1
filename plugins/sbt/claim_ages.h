// ClaimFolders and the listings of a folder of claims that tell claims'
// ages: the part of the claims of names (name_claim.h) that one view's
// looks share. A look at a claim needs the claim's change time and the
// service's present, which only a listing of the folder of claims tells
// (claims.md, beside this file, says why); the looks of one view that wait
// at once share one listing, so that a folder that many contended names
// share is listed once for all of them.
//
// Threads. ClaimFolders is thread-safe. A listing's calls complete on the
// view's event-driver worker (ClaimCalls), where the waiters' `done` run.

#ifndef PLUGINS_SBT_CLAIM_AGES_H_
#define PLUGINS_SBT_CLAIM_AGES_H_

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
#include "plugins/sbt/claim_calls.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// The folders of claims of one view known to exist, by the directory that
// holds each (an absolute path on the service): made or found by a claim
// of the view, and not found gone since. And the listings of each folder
// of claims that tell claims' ages: the looks of the view that wait for one
// at once share it, so that a folder that many contended names share is
// listed once for all of them. Thread-safe.
class ClaimFolders {
 public:
  // Returns whether the folder of claims of the directory `dir` is known
  // to exist.
  bool Knows(const std::string& dir) const ABSL_LOCKS_EXCLUDED(mu_);
  // Notes that the folder of claims of `dir` exists, or was found gone.
  void Note(const std::string& dir, bool exists) ABSL_LOCKS_EXCLUDED(mu_);

  // Returns how many looks wait for a listing of the folder of claims
  // `folder`, in flight or next (for tests).
  size_t Awaiting(const std::string& folder) const ABSL_LOCKS_EXCLUDED(mu_);

  // What one listing of a folder of claims showed.
  struct Ages {
    // The failure of the probe's create or of the listing; kRetry when the
    // folder changed between the listing's pages every time it was listed.
    Error error;
    // The failure came from the deadline or the give-up of the look the
    // failed call was made for (AgesWaiter), not from the service: a look
    // that still has room of its own waits for another listing.
    bool cut_short = false;
    // The service had no room for the probe.
    bool no_room = false;
    // The probe's change time, the service's present; 0 when the listing
    // did not show it.
    int64_t present_usecs = 0;
    // Each entry's change time.
    std::map<std::string, int64_t> changed;
  };
  // A look that waits for a listing: the name whose claim it looks at (the
  // probe is named after it), its calls' deadline and given-up flag, and
  // what runs with the listing (on the view's worker). A listing shared by
  // many looks makes each call for one of them, its lead: the one with the
  // latest deadline that has room (Lead), with that look's deadline and
  // flag. A look is served by its own deadline: it stops waiting then (the
  // looker's own timer), whatever the listing still does.
  struct AgesWaiter {
    std::string name;
    int64_t deadline_usecs = 0;
    ClaimCalls::GivenUp given_up;
    std::function<void(std::shared_ptr<const Ages>)> done;

    // Returns whether the look is neither given up nor at its deadline
    // (within the millisecond to which calls' waits are rounded) at
    // `now_usecs` (MonotonicTime).
    bool HasRoom(int64_t now_usecs) const;
  };
  // Returns, of `waiters`, the one with room and the latest deadline, or
  // the first when none has room; without its `done`.
  // REQUIRES: `waiters` is not empty.
  static AgesWaiter Lead(const std::vector<AgesWaiter>& waiters,
                         int64_t now_usecs);

  // Adds `waiter` to the waiters of a listing of the folder of claims
  // `folder` (on the service) that reads the folder only after this call,
  // and returns true when no listing of the folder is in flight.
  // ENSURES: the waiter joins the listing in flight while that has not
  // started reading (Reading), or else the next one to start. On true the
  // caller starts the listing now (StartAgesListing), for the waiter.
  bool AwaitAges(const std::string& folder, AgesWaiter waiter)
      ABSL_LOCKS_EXCLUDED(mu_);
  // Marks the listing of `folder` in flight as reading the folder now, and
  // returns the lead of its waiters now (Lead), for whom it reads.
  // ENSURES: the waiters that come from now on wait for the next listing.
  AgesWaiter Reading(const std::string& folder) ABSL_LOCKS_EXCLUDED(mu_);
  // Ends the reading of the listing of `folder` in flight, and returns the
  // waiters it serves.
  // ENSURES: when others came while it was reading, *next is their lead
  // (without its `done`), and the caller starts their listing now; else
  // *next is null.
  std::vector<AgesWaiter> TakeAgesWaiters(const std::string& folder,
                                          std::unique_ptr<AgesWaiter>* next)
      ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Listings {
    // The waiters of the listing in flight, and of the next one.
    std::vector<AgesWaiter> current;
    std::vector<AgesWaiter> next;
    // The listing in flight reads the folder: no waiter joins `current`.
    bool reading = false;
  };

  mutable std::mutex mu_;
  std::set<std::string> dirs_ ABSL_GUARDED_BY(mu_);
  // By folder of claims; present while a listing of it is in flight.
  std::map<std::string, Listings> listings_ ABSL_GUARDED_BY(mu_);
};

// Starts the listing of the folder of claims `folder_on_service` (an
// absolute path on the service; `folder_in_view` relative to the mount
// path) for the waiters ClaimFolders::AwaitAges gathered, `lead` their
// lead (for whom its first calls are made): a probe, an empty file of a
// temporary name made in the folder, whose change time is the service's
// present, and the lookup of the folder, both at once; then the listing
// of the folder and the probe's removal. Every waiter the listing serves
// gets what it showed (ClaimFolders::Ages), on the view's worker, once the
// probe is removed; the waiters that came while it read the folder get the
// next listing, which it starts.
// REQUIRES: AwaitAges returned true for `folder_on_service`; `calls` and
// `folders` (the view's) outlive the listing.
void StartAgesListing(ClaimCalls* calls, ClaimFolders* folders,
                      const std::string& folder_on_service,
                      const std::string& folder_in_view,
                      ClaimFolders::AgesWaiter lead);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_CLAIM_AGES_H_
