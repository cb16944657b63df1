#include "plugins/sbt/name_claim.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include "open_util/base/monotonic_time.h"
#include "open_util/base/string_util.h"
#include "plugins/sbt/accessor_trace.h"
#include "plugins/sbt/certificate_validity.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/temp_file_names.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// The largest value of the 16 digits of a temporary name's form; a marker's
// digits count down from it.
constexpr int64_t kMarkerBase = 9999999999999999;

// Markers followed from a stale claim before a taker gives up: each one
// more means another taker gave up in the middle of a takeover.
constexpr int kMaxMarkers = 8;

// Creates tried before a take gives up: a claim found gone, or stale and
// removed, may be made again by another taker before this one's create.
constexpr int kCreateAttempts = 3;

// Listings of the folder of claims that missed the probe or the claim
// looked up just before (the folder changed while it was listed) before a
// look takes the claim for live.
constexpr int kListingAttempts = 3;

// A time of the service's clock (microseconds since the epoch) as a trace
// line shows it: "2026-12-14 05:30:01 UTC".
std::string ServiceTimeText(int64_t usecs) {
  return UtcDateText(usecs / 1000000);
}

// The folder of claims of the directory `dir_in_view` (relative to a mount
// path, "." for the mount path itself), relative to the mount path.
std::string ClaimFolderInView(const std::string& dir_in_view) {
  return dir_in_view == "." ? kClaimFolderName
                            : dir_in_view + "/" + kClaimFolderName;
}

// A claim's own removal is never sent again after silence.
constexpr int32_t kClaimRemovalSendsAfterSilence = 1;

}  // namespace

std::string GetTakeoverFileName(const std::string& name,
                                int64_t changed_usecs) {
  const int64_t digits =
      kMarkerBase - std::clamp<int64_t>(changed_usecs, 1, kMarkerBase - 1);
  return StringPrintf("%s.%16ld.tmp", name.c_str(), static_cast<long>(digits));
}

NameClaim::NameClaim(ClaimView view, const std::string& dir_in_view,
                     std::string dir_on_service, std::string name)
    : view_(view),
      dir_on_service_(std::move(dir_on_service)),
      name_(std::move(name)),
      folder_in_view_(ClaimFolderInView(dir_in_view)),
      folder_on_service_(dir_on_service_ + "/" + kClaimFolderName),
      claim_name_(GetClaimFileName(name_)) {}

NameClaim::~NameClaim() {
  if (state_ != State::kHeld) return;
  SBT_ACCESSOR_TRACE_ERROR(
      "The claim %s/%s was left without a release; it stays until it is "
      "stale",
      folder_on_service_.c_str(), claim_name_.c_str());
}

std::string NameClaim::path_in_view() const {
  return folder_in_view_ + "/" + claim_name_;
}

// One take of a claim, or one look at it without a claim of one's own
// (CheckUnclaimed): a chain of calls, each step running on the view's
// worker when the previous call completed.
class NameClaim::Taking : public std::enable_shared_from_this<Taking> {
 public:
  enum class Goal { kTake, kCheck };

  Taking(Goal goal, std::unique_ptr<NameClaim> claim, int64_t deadline_usecs,
         ClaimCalls::GivenUp given_up, std::function<void(Taken)> done)
      : goal_(goal),
        claim_(std::move(claim)),
        calls_(claim_->view_.calls),
        deadline_usecs_(deadline_usecs),
        given_up_(std::move(given_up)),
        done_(std::move(done)) {}

  void Start() {
    if (goal_ == Goal::kTake) {
      CreateClaim();
    } else {
      Look();
    }
  }

 private:
  // --- The take: the folder, then the claim's exclusive create.

  void CreateClaim() {
    if (!claim_->view_.folders->Knows(claim_->dir_on_service_)) {
      calls_->Create(claim_->dir_on_service_, kClaimFolderName,
                     /*is_dir=*/true, deadline_usecs_, given_up_,
                     [self = shared_from_this()](
                         Error error, bridge::ErrorProto::Type refused) {
                       self->FolderMade(std::move(error), refused);
                     });
      return;
    }
    claim_request_ = NewExclusiveCreateArg(claim_->folder_on_service_,
                                           claim_->claim_name_,
                                           /*is_dir=*/false);
    SendClaimRequest();
  }

  void SendClaimRequest() {
    calls_->Create(claim_request_, /*is_dir=*/false, deadline_usecs_,
                   given_up_,
                   [self = shared_from_this()](
                       Error error, bridge::ErrorProto::Type refused) {
                     self->ClaimMade(std::move(error), refused);
                   });
  }

  // A create refused for lack of room may still have made the claim (a
  // service whose create is not all or nothing): the claim's own request
  // is sent again when a claim is there, and the service answers success
  // for the claim it made, so that a taker never takes its own claim for
  // another's. Once per take.
  void CheckOwnClaim(Error refused_error) {
    own_claim_checked_ = true;
    calls_->Lookup(
        claim_->path_in_view(), deadline_usecs_, given_up_,
        [self = shared_from_this(), refused_error = std::move(refused_error)](
            Error error, std::string) {
          if (error.Ok()) {
            self->SendClaimRequest();
            return;
          }
          self->Finish(refused_error, /*no_room=*/true);
        });
  }

  void FolderMade(Error error, bridge::ErrorProto::Type refused) {
    if (error.Ok()) {
      claim_->view_.folders->Note(claim_->dir_on_service_, true);
      CreateClaim();
      return;
    }
    if (refused == bridge::ErrorProto::kNonExistent) {
      Finish(Error(
          ErrorProto::kNotFound,
          "The directory " + claim_->dir_on_service_ + " does not exist"));
      return;
    }
    Finish(std::move(error), ClaimCalls::IsNoRoom(refused));
  }

  void ClaimMade(Error error, bridge::ErrorProto::Type refused) {
    if (error.Ok()) {
      claim_->state_ = State::kHeld;
      Finish(std::move(error));
      return;
    }
    // The folder was removed since this view made or found it (by an
    // administrator): it is made again, once.
    if (refused == bridge::ErrorProto::kNonExistent && !folder_made_again_) {
      folder_made_again_ = true;
      claim_->view_.folders->Note(claim_->dir_on_service_, false);
      CreateClaim();
      return;
    }
    if (ClaimCalls::IsNoRoom(refused) && !own_claim_checked_) {
      CheckOwnClaim(std::move(error));
      return;
    }
    if (error.type() != ErrorProto::kExists) {
      Finish(std::move(error), ClaimCalls::IsNoRoom(refused));
      return;
    }
    // Gone now, or stale and removed: another taker may make the claim
    // before this one's next create, which then looks again.
    if (++creates_ >= kCreateAttempts) {
      // Made again by others each time it went: held, by one of them; or,
      // when the last listing could not be read, of an age not known.
      FinishClaimedOfUnknownAge();
      return;
    }
    Look();
  }

  // --- The look: whether the claim exists is told by its lookup (which
  // needs no room), never by a listing, which may miss an entry of a
  // folder that changes while it is listed; its age by a probe, the
  // listing and the probe's removal.

  void Look() {
    calls_->Lookup(
        claim_->path_in_view(), deadline_usecs_, given_up_,
        [self = shared_from_this()](Error error, std::string) {
          self->LookedUp(std::move(error));
        });
  }

  void LookedUp(Error error) {
    // Gone (or no folder of claims at all): no claim.
    if (error.type() == ErrorProto::kNotFound) {
      Again();
      return;
    }
    if (!error.Ok()) {
      Finish(std::move(error));
      return;
    }
    AwaitAges();
  }

  // The listing did not show what it must (the probe, or the claim the
  // lookup found): it is looked at again, and after a few such listings
  // the claim, which exists, is taken for live. A take tries its create
  // first: the claim missing from the listing has most often been
  // released since its lookup, and the exclusive create tells that as the
  // lookup would, and takes the name at once.
  void LookAgain() {
    if (++listings_ >= kListingAttempts) {
      FinishClaimedOfUnknownAge();
      return;
    }
    if (goal_ == Goal::kTake) {
      CreateClaim();
      return;
    }
    Look();
  }

  // Waits for a listing of the folder of claims that starts from now on,
  // shared with the other looks of the view that wait at once: the folder
  // is listed once for all of them, however many names are contended.
  // The look waits on its own deadline, whatever the listing it shares
  // does: it stops waiting then (AgesOverdue). Each wait has a number of
  // its own, so that a listing, or a timer, of an earlier wait changes
  // nothing.
  void AwaitAges() {
    const int wait = ++ages_wait_;
    ClaimFolders::AgesWaiter waiter;
    waiter.name = claim_->name_;
    waiter.deadline_usecs = deadline_usecs_;
    waiter.given_up = given_up_;
    waiter.done = [self = shared_from_this(), wait](
                      std::shared_ptr<const ClaimFolders::Ages> ages) {
      if (!self->EndWait(wait)) return;
      self->Judge(std::move(ages));
    };
    ClaimFolders::AgesWaiter first = waiter;
    first.done = nullptr;
    ages_timer_ = calls_->After(
        std::max<int64_t>(
            0, (deadline_usecs_ - MonotonicTime::NowUsecs()) / 1000),
        [self = shared_from_this(), wait] {
          if (!self->EndWait(wait)) return;
          self->AgesOverdue();
        });
    if (claim_->view_.folders->AwaitAges(claim_->folder_on_service_,
                                         std::move(waiter))) {
      StartAgesListing(calls_, claim_->view_.folders,
                       claim_->folder_on_service_, claim_->folder_in_view_,
                       std::move(first));
    }
  }

  // Ends the wait numbered `wait` when it is the one under way; false when
  // it has ended already.
  bool EndWait(int wait) {
    if (wait != ages_wait_ || ages_wait_ended_ == wait) return false;
    ages_wait_ended_ = wait;
    calls_->Cancel(ages_timer_);
    return true;
  }

  // The look's deadline came before a listing told it anything.
  void AgesOverdue() {
    Finish(Error(ErrorProto::kTimeout,
                 "No listing of " + claim_->folder_on_service_ +
                     " told the age of the claim " + claim_->claim_name_ +
                     " within the time allowed for the calls under the "
                     "name's claim"));
  }

  // Neither given up nor at its deadline.
  bool HasRoom() const {
    ClaimFolders::AgesWaiter own;
    own.deadline_usecs = deadline_usecs_;
    own.given_up = given_up_;
    return own.HasRoom(MonotonicTime::NowUsecs());
  }

  void Judge(std::shared_ptr<const ClaimFolders::Ages> ages) {
    ages_ = std::move(ages);
    const Error& error = ages_->error;
    age_unknown_ = false;
    // The listing was cut short by another look's deadline or give-up: it
    // tells nothing of this look's, which waits for another while it can.
    if (!error.Ok() && ages_->cut_short && HasRoom()) {
      AwaitAges();
      return;
    }
    if (!error.Ok()) {
      if (ages_->no_room) {
        // What the host needs first: the host's text is cut from the end.
        const Error unknown(
            ErrorProto::kExists,
            "Claimed by " + claim_->path_in_view() +
                " (its age cannot be told: the service has no room for a "
                "probe)");
        SBT_ACCESSOR_TRACE_ERROR(
            "The name %s/%s: %s", claim_->dir_on_service_.c_str(),
            claim_->name_.c_str(), unknown.error_msg().c_str());
        Finish(unknown, /*no_room=*/false, /*claimed=*/true);
        return;
      }
      // The folder changed between the pages of every listing: the claim,
      // which the lookup found, is looked at again; its age is not known.
      if (error.type() == ErrorProto::kRetry) {
        age_unknown_ = true;
        LookAgain();
        return;
      }
      Finish(error);
      return;
    }
    present_usecs_ = ages_->present_usecs;
    const auto found = ages_->changed.find(claim_->claim_name_);
    // A listing that misses the probe, or the claim the lookup found
    // (released since, or missed), tells nothing of its age.
    if (present_usecs_ <= 0 || found == ages_->changed.end()) {
      SBT_ACCESSOR_TRACE_INFO(
          "The listing of %s shows %s: the claim %s is %s again",
          claim_->folder_on_service_.c_str(),
          present_usecs_ <= 0 ? "no change time of the probe"
                              : "no entry of the claim",
          claim_->claim_name_.c_str(),
          goal_ == Goal::kTake ? "created" : "looked up");
      LookAgain();
      return;
    }
    if (!IsStale(found->second)) {
      FinishClaimed(claim_->claim_name_, found->second);
      return;
    }
    stale_claim_usecs_ = found->second;
    MakeMarker(found->second, 0);
  }

  // --- The takeover: the marker's exclusive create names the remover.

  void MakeMarker(int64_t stale_usecs, int followed) {
    const std::string marker = GetTakeoverFileName(claim_->name_, stale_usecs);
    calls_->Create(claim_->folder_on_service_, marker, /*is_dir=*/false,
                   deadline_usecs_, given_up_,
                   [self = shared_from_this(), marker, followed](
                       Error error, bridge::ErrorProto::Type refused) {
                     self->MarkerMade(std::move(error), refused, marker,
                                      followed);
                   });
  }

  void MarkerMade(Error error, bridge::ErrorProto::Type refused,
                  const std::string& marker, int followed) {
    if (error.Ok()) {
      calls_->Remove(claim_->folder_on_service_, claim_->claim_name_,
                     calls_->RemovalPolicy(kClaimRemovalSendsAfterSilence),
                     deadline_usecs_, given_up_,
                     [self = shared_from_this()](RemovalOutcome outcome) {
                       self->StaleClaimRemoved(std::move(outcome));
                     });
      return;
    }
    if (error.type() != ErrorProto::kExists) {
      const bool claimed = ClaimCalls::IsNoRoom(refused);
      if (claimed) {
        error = Error(ErrorProto::kExists,
                      "Claimed by " + claim_->path_in_view() +
                          " (stale, but the service has no room to take it "
                          "over)");
        SBT_ACCESSOR_TRACE_ERROR(
            "The name %s/%s: %s", claim_->dir_on_service_.c_str(),
            claim_->name_.c_str(), error.error_msg().c_str());
      }
      Finish(std::move(error), /*no_room=*/false, claimed);
      return;
    }
    // Another taker is the remover, unless its marker is stale too. One
    // made since the listing is live.
    const auto found = ages_->changed.find(marker);
    if (found == ages_->changed.end()) {
      FinishClaimed(marker, 0);
      return;
    }
    if (!IsStale(found->second)) {
      FinishClaimed(marker, found->second);
      return;
    }
    if (followed + 1 >= kMaxMarkers) {
      FinishClaimed(claim_->claim_name_, stale_claim_usecs_);
      return;
    }
    MakeMarker(found->second, followed + 1);
  }

  void StaleClaimRemoved(RemovalOutcome outcome) {
    const Error& removed = outcome.last;
    if (!removed.Ok() && removed.type() != ErrorProto::kNotFound) {
      SBT_ACCESSOR_TRACE_ERROR(
          "Unable to remove the stale claim %s/%s, error: %s",
          claim_->folder_on_service_.c_str(), claim_->claim_name_.c_str(),
          removed.ToString().c_str());
      Finish(removed);
      return;
    }
    SBT_ACCESSOR_TRACE_INFO(
        "Removed the stale claim %s/%s, unchanged for %ld s by the service's "
        "clock",
        claim_->folder_on_service_.c_str(), claim_->claim_name_.c_str(),
        static_cast<long>((present_usecs_ - stale_claim_usecs_) / 1000000));
    Again();
  }

  // The claim is gone: a take creates it again, a check is done.
  void Again() {
    if (goal_ == Goal::kCheck) {
      Finish(Error());
      return;
    }
    CreateClaim();
  }

  // The view's claim life (storage_options.h).
  int64_t life_usecs() const {
    return calls_->names()->options().claim_life_usecs;
  }

  // A time the service did not give tells nothing: live.
  bool IsStale(int64_t changed_usecs) const {
    return changed_usecs > 0 &&
           present_usecs_ - changed_usecs > life_usecs();
  }

  // Ends with the refusal, traced, of a name that `holder` (the claim, or
  // the marker of another taker) holds, changed at `changed_usecs` by the
  // service's clock (0: not known).
  void FinishClaimed(const std::string& holder, int64_t changed_usecs) {
    const int64_t life = life_usecs();
    const std::string until =
        changed_usecs > 0
            ? "changed at " + ServiceTimeText(changed_usecs) +
                  " by the service's clock, stale from " +
                  ServiceTimeText(changed_usecs + life)
            : "made since the listing, or its change time not known: "
              "live";
    SBT_ACCESSOR_TRACE_ERROR(
        "The name %s/%s is claimed by %s: %s/%s, %s",
        claim_->dir_on_service_.c_str(), claim_->name_.c_str(),
        holder == claim_->claim_name_
            ? "another close or removal"
            : "another close or removal taking its stale claim over",
        claim_->folder_on_service_.c_str(), holder.c_str(), until.c_str());
    // The host's text puts the time first: it is what the host needs, and
    // a long name is cut from the end.
    const std::string path = claim_->folder_in_view_ + "/" + holder;
    Finish(Error(ErrorProto::kExists,
                 changed_usecs > 0
                     ? "Claimed until " +
                           ServiceTimeText(changed_usecs + life) +
                           " (service clock) by " + path
                     : "Claimed by " + path + " (live)"),
           /*no_room=*/false, /*claimed=*/true);
  }

  // Ends with the refusal of a name whose claim exists and whose age no
  // listing told: "(live)" when the listings missed it (made since, or
  // made again each time it went), or, when the folder changed between the
  // pages of the last listing, that its age cannot be told and why: such a
  // claim may be stale, and is not called live.
  void FinishClaimedOfUnknownAge() {
    if (!age_unknown_) {
      FinishClaimed(claim_->claim_name_, 0);
      return;
    }
    const Error unknown(
        ErrorProto::kExists,
        "Claimed by " + claim_->path_in_view() +
            " (its age cannot be told: its folder keeps changing)");
    SBT_ACCESSOR_TRACE_ERROR("The name %s/%s: %s",
                             claim_->dir_on_service_.c_str(),
                             claim_->name_.c_str(), unknown.error_msg().c_str());
    Finish(unknown, /*no_room=*/false, /*claimed=*/true);
  }

  void Finish(Error error, bool no_room = false, bool claimed = false) {
    Taken taken;
    taken.no_room = no_room;
    taken.claimed = claimed;
    if (error.Ok() && goal_ == Goal::kTake) taken.claim = std::move(claim_);
    taken.error = std::move(error);
    const auto done = std::move(done_);
    done_ = nullptr;
    done(std::move(taken));
  }

  const Goal goal_;
  std::unique_ptr<NameClaim> claim_;
  ClaimCalls* const calls_;
  const int64_t deadline_usecs_;
  const ClaimCalls::GivenUp given_up_;
  std::function<void(Taken)> done_;

  bool folder_made_again_ = false;
  // The request of the claim's exclusive create, with its verifier.
  std::shared_ptr<StubInterface::CreateFileOrDirArg> claim_request_;
  bool own_claim_checked_ = false;
  int creates_ = 0;
  int listings_ = 0;
  // The last listing could not be read whole: the folder changed between
  // its pages every time.
  bool age_unknown_ = false;
  // The waits for a listing: the number of the last one, of the last one
  // ended, and its timer.
  int ages_wait_ = 0;
  int ages_wait_ended_ = 0;
  int64_t ages_timer_ = -1;
  // The last listing: each entry's change time, and the service's present.
  std::shared_ptr<const ClaimFolders::Ages> ages_;
  int64_t present_usecs_ = 0;
  int64_t stale_claim_usecs_ = 0;
};

void NameClaim::Take(ClaimView view, const std::string& path_in_view,
                     int64_t deadline_usecs, ClaimCalls::GivenUp given_up,
                     std::function<void(Taken)> done) {
  Error refused;
  std::unique_ptr<NameClaim> claim = New(view, path_in_view, &refused);
  if (claim == nullptr) {
    view.calls->After(0, [refused, done = std::move(done)] {
      Taken taken;
      taken.error = refused;
      done(std::move(taken));
    });
    return;
  }
  std::make_shared<Taking>(Taking::Goal::kTake, std::move(claim),
                           deadline_usecs, std::move(given_up), std::move(done))
      ->Start();
}

void NameClaim::CheckUnclaimed(ClaimView view, const std::string& path_in_view,
                               int64_t deadline_usecs,
                               ClaimCalls::GivenUp given_up,
                               std::function<void(Taken)> done) {
  Error refused;
  std::unique_ptr<NameClaim> claim = New(view, path_in_view, &refused);
  if (claim == nullptr) {
    view.calls->After(0, [refused, done = std::move(done)] {
      Taken taken;
      taken.error = refused;
      done(std::move(taken));
    });
    return;
  }
  std::make_shared<Taking>(Taking::Goal::kCheck, std::move(claim),
                           deadline_usecs, std::move(given_up), std::move(done))
      ->Start();
}

std::unique_ptr<NameClaim> NameClaim::New(ClaimView view,
                                          const std::string& path_in_view,
                                          Error* refused) {
  *refused = ValidateFinishedName(path_in_view, "file name");
  if (!refused->Ok()) {
    SBT_ACCESSOR_TRACE_ERROR("%s", refused->error_msg().c_str());
    return nullptr;
  }
  std::string dir_on_service;
  std::string name;
  ViewNamespace* const names = view.calls->names();
  if (!names->PlaceOnService(path_in_view, &dir_on_service, &name)) {
    *refused = names->NoPlaceOnService();
    return nullptr;
  }
  const size_t slash = path_in_view.rfind('/');
  const std::string dir_in_view =
      slash == std::string::npos ? "." : path_in_view.substr(0, slash);
  return std::unique_ptr<NameClaim>(new NameClaim(
      view, dir_in_view, std::move(dir_on_service), std::move(name)));
}

void NameClaim::Keep(const std::string& what) {
  if (state_ != State::kHeld) return;
  state_ = State::kKept;
  SBT_ACCESSOR_TRACE_ERROR(
      "The claim %s/%s stays until it is stale: %s may still be carried out",
      folder_on_service_.c_str(), claim_name_.c_str(), what.c_str());
}

void NameClaim::Release(int64_t deadline_usecs, ClaimCalls::GivenUp given_up,
                        std::function<void(Error)> done) {
  if (state_ != State::kHeld) {
    view_.calls->After(0, [done = std::move(done)] { done(Error()); });
    return;
  }
  state_ = State::kReleased;
  const std::string folder = folder_on_service_;
  const std::string claim = claim_name_;
  view_.calls->Remove(
      folder, claim, view_.calls->RemovalPolicy(kClaimRemovalSendsAfterSilence),
      deadline_usecs, std::move(given_up),
      [folder, claim, done = std::move(done)](RemovalOutcome outcome) {
        if (outcome.last.Ok() || outcome.last.type() == ErrorProto::kNotFound) {
          done(Error());
          return;
        }
        SBT_ACCESSOR_TRACE_ERROR(
            "Unable to remove the claim %s/%s, error: %s; it stays until it "
            "is stale",
            folder.c_str(), claim.c_str(), outcome.last.ToString().c_str());
        done(outcome.last);
      });
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
