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

// Names tried for a probe before the looker gives up.
constexpr int kProbeNameAttempts = 3;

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

bool IsNoRoom(bridge::ErrorProto::Type refused) {
  return refused == bridge::ErrorProto::kOutOfSpace ||
         refused == bridge::ErrorProto::kQuotaExceeded;
}

// A claim's own removal is never sent again after silence.
constexpr int32_t kClaimRemovalSendsAfterSilence = 1;

// The waits for calls are whole milliseconds, rounded down: a call given
// up at its deadline may end up to this much before it.
constexpr int64_t kDeadlineRoundingUsecs = 1000;

}  // namespace

std::string GetTakeoverFileName(const std::string& name,
                                int64_t changed_usecs) {
  const int64_t digits =
      kMarkerBase - std::clamp<int64_t>(changed_usecs, 1, kMarkerBase - 1);
  return StringPrintf("%s.%16ld.tmp", name.c_str(), static_cast<long>(digits));
}

bool ClaimFolders::Knows(const std::string& dir) const {
  std::lock_guard<std::mutex> lock(mu_);
  return dirs_.count(dir) > 0;
}

void ClaimFolders::Note(const std::string& dir, bool exists) {
  std::lock_guard<std::mutex> lock(mu_);
  if (exists) {
    dirs_.insert(dir);
  } else {
    dirs_.erase(dir);
  }
}

size_t ClaimFolders::Awaiting(const std::string& folder) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto found = listings_.find(folder);
  if (found == listings_.end()) return 0;
  return found->second.current.size() + found->second.next.size();
}

bool ClaimFolders::AgesWaiter::HasRoom(int64_t now_usecs) const {
  return now_usecs + kDeadlineRoundingUsecs < deadline_usecs &&
         (given_up == nullptr || !given_up->load());
}

ClaimFolders::AgesWaiter ClaimFolders::Lead(
    const std::vector<AgesWaiter>& waiters, int64_t now_usecs) {
  const AgesWaiter* lead = &waiters.front();
  bool with_room = lead->HasRoom(now_usecs);
  for (const AgesWaiter& waiter : waiters) {
    if (!waiter.HasRoom(now_usecs)) continue;
    if (!with_room || waiter.deadline_usecs > lead->deadline_usecs) {
      lead = &waiter;
      with_room = true;
    }
  }
  AgesWaiter chosen = *lead;
  chosen.done = nullptr;
  return chosen;
}

bool ClaimFolders::AwaitAges(const std::string& folder, AgesWaiter waiter) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto found = listings_.find(folder);
  if (found == listings_.end()) {
    listings_[folder].current.push_back(std::move(waiter));
    return true;
  }
  // A listing that has not read the folder yet reads it after this look
  // found its claim: it serves the look as well as a listing of its own.
  Listings& listings = found->second;
  (listings.reading ? listings.next : listings.current)
      .push_back(std::move(waiter));
  return false;
}

ClaimFolders::AgesWaiter ClaimFolders::Reading(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto found = listings_.find(folder);
  if (found == listings_.end() || found->second.current.empty()) {
    return AgesWaiter();
  }
  found->second.reading = true;
  return Lead(found->second.current, MonotonicTime::NowUsecs());
}

std::vector<ClaimFolders::AgesWaiter> ClaimFolders::TakeAgesWaiters(
    const std::string& folder, std::unique_ptr<AgesWaiter>* next) {
  std::lock_guard<std::mutex> lock(mu_);
  next->reset();
  const auto found = listings_.find(folder);
  if (found == listings_.end()) return {};
  std::vector<AgesWaiter> served = std::move(found->second.current);
  if (found->second.next.empty()) {
    listings_.erase(found);
    return served;
  }
  found->second.current = std::move(found->second.next);
  found->second.next.clear();
  found->second.reading = false;
  *next = std::make_unique<AgesWaiter>(
      Lead(found->second.current, MonotonicTime::NowUsecs()));
  return served;
}

namespace {

// One listing of a folder of claims for the looks that wait for it
// (ClaimFolders::AwaitAges): a probe and the lookup of the folder, both at
// once, then the listing and the probe's removal. Looks that come while the
// probe is made join the listing; the looks that come once it reads the
// folder get the next listing, which starts as soon as this one has read
// the folder. This one's waiters get what it showed once its probe is
// removed. Each call is made for the listing's lead among the waiters it
// has then (ClaimFolders::Lead), with that look's deadline and flag: a call
// cut short by them leaves the waiters that still have room to wait for
// another listing (Ages::cut_short), never with a failure of another
// look's window.
class AgesListing : public std::enable_shared_from_this<AgesListing> {
 public:
  AgesListing(ClaimView view, std::string folder_on_service,
              std::string folder_in_view, ClaimFolders::AgesWaiter lead)
      : view_(view),
        folder_on_service_(std::move(folder_on_service)),
        folder_in_view_(std::move(folder_in_view)),
        probe_of_(lead.name),
        lead_(std::move(lead)),
        ages_(std::make_shared<ClaimFolders::Ages>()) {}

  void Start() {
    MakeProbe(0);
    view_.calls->Lookup(
        folder_in_view_, lead_.deadline_usecs, lead_.given_up,
        [self = shared_from_this()](Error error, std::string handle) {
          self->folder_error_ = std::move(error);
          self->folder_handle_ = std::move(handle);
          self->Prepared();
        });
  }

 private:
  void MakeProbe(int attempt) {
    // A name of the temporary form that no other call of the process
    // uses, so nothing but this listing ever makes or removes it; another
    // process may have made the same one in the same microsecond: the
    // exclusive create tells, and the probe takes another.
    probe_name_ = GetTempFileName(probe_of_);
    view_.calls->Create(
        folder_on_service_, probe_name_, /*is_dir=*/false,
        lead_.deadline_usecs, lead_.given_up,
        [self = shared_from_this(), attempt](
            Error error, bridge::ErrorProto::Type refused) {
          self->ProbeMade(std::move(error), refused, attempt);
        });
  }

  void ProbeMade(Error error, bridge::ErrorProto::Type refused, int attempt) {
    if (error.type() == ErrorProto::kExists &&
        attempt + 1 < kProbeNameAttempts) {
      MakeProbe(attempt + 1);
      return;
    }
    if (!error.Ok()) {
      ages_->no_room = IsNoRoom(refused);
      // An existing file here is a probe's, not the name's: kExists would
      // tell the caller that the name is claimed.
      if (error.type() == ErrorProto::kExists) {
        error = Error(ErrorProto::kIOError,
                      "Unable to make a probe of the claim's age: " +
                          error.error_msg());
      }
    }
    probe_error_ = std::move(error);
    Prepared();
  }

  // The probe's create and the folder's lookup both ended: the folder is
  // read once the probe is in it.
  void Prepared() {
    if (pending_.fetch_sub(1) != 1) return;
    if (!probe_error_.Ok()) {
      ages_->error = std::move(probe_error_);
      ages_->cut_short = !lead_.HasRoom(MonotonicTime::NowUsecs());
      ServeNext();
      Deliver();
      return;
    }
    if (!folder_error_.Ok()) {
      Listed(std::move(folder_error_), ClaimCalls::Entries());
      return;
    }
    lead_ = view_.folders->Reading(folder_on_service_);
    view_.calls->ListHandle(
        folder_handle_, folder_in_view_, lead_.deadline_usecs,
        lead_.given_up,
        [self = shared_from_this()](Error error, ClaimCalls::Entries entries) {
          self->Listed(std::move(error), std::move(entries));
        });
  }

  void Listed(Error error, ClaimCalls::Entries entries) {
    ages_->cut_short =
        !error.Ok() && !lead_.HasRoom(MonotonicTime::NowUsecs());
    ages_->error = std::move(error);
    for (const auto& entry : entries) {
      ages_->changed[entry.name] = entry.changed_usecs;
    }
    const auto probe = ages_->changed.find(probe_name_);
    ages_->present_usecs =
        probe != ages_->changed.end() ? probe->second : 0;
    ServeNext();
    // The probe goes before anything is judged, so that a look leaves no
    // probe behind once it is over, for the waiters served, while one of
    // them has room. Best effort: a probe left behind is an empty leftover
    // of the temporary form.
    const ClaimFolders::AgesWaiter lead =
        served_.empty() ? lead_
                        : ClaimFolders::Lead(served_, MonotonicTime::NowUsecs());
    const std::string folder = folder_on_service_;
    const std::string probe_name = probe_name_;
    view_.calls->Remove(
        folder, probe_name, view_.calls->FileRemovalPolicy(),
        lead.deadline_usecs, lead.given_up,
        [self = shared_from_this(), folder,
         probe_name](RemovalOutcome outcome) {
          if (!outcome.last.Ok() &&
              outcome.last.type() != ErrorProto::kNotFound) {
            SBT_ACCESSOR_TRACE_ERROR(
                "Unable to remove the probe %s/%s, error: %s", folder.c_str(),
                probe_name.c_str(), outcome.last.ToString().c_str());
          }
          self->Deliver();
        });
  }

  // Takes the waiters this listing serves, and starts the listing of those
  // that came while it read the folder.
  void ServeNext() {
    std::unique_ptr<ClaimFolders::AgesWaiter> next;
    served_ = view_.folders->TakeAgesWaiters(folder_on_service_, &next);
    if (next != nullptr) {
      std::make_shared<AgesListing>(view_, folder_on_service_,
                                    folder_in_view_, std::move(*next))
          ->Start();
    }
  }

  void Deliver() {
    const std::shared_ptr<const ClaimFolders::Ages> ages = ages_;
    std::vector<ClaimFolders::AgesWaiter> served = std::move(served_);
    for (auto& waiter : served) waiter.done(ages);
  }

  const ClaimView view_;
  const std::string folder_on_service_;
  const std::string folder_in_view_;
  // The name the probe is named after.
  const std::string probe_of_;
  // The look the calls in flight are made for.
  ClaimFolders::AgesWaiter lead_;
  const std::shared_ptr<ClaimFolders::Ages> ages_;
  std::string probe_name_;
  // The probe's create and the folder's lookup, while either is in flight;
  // each writes its outcome before it counts itself done.
  std::atomic<int> pending_{2};
  Error probe_error_;
  Error folder_error_;
  std::string folder_handle_;
  std::vector<ClaimFolders::AgesWaiter> served_;
};

// Starts the listing of a folder of claims for the waiters AwaitAges
// gathered, `lead` their lead.
void ListAges(ClaimView view, const std::string& folder_on_service,
              const std::string& folder_in_view,
              ClaimFolders::AgesWaiter lead) {
  std::make_shared<AgesListing>(view, folder_on_service, folder_in_view,
                                std::move(lead))
      ->Start();
}

}  // namespace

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
    Finish(std::move(error), IsNoRoom(refused));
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
    if (IsNoRoom(refused) && !own_claim_checked_) {
      CheckOwnClaim(std::move(error));
      return;
    }
    if (error.type() != ErrorProto::kExists) {
      Finish(std::move(error), IsNoRoom(refused));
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
      ListAges(claim_->view_, claim_->folder_on_service_,
               claim_->folder_in_view_, std::move(first));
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
      const bool claimed = IsNoRoom(refused);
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
