#include "plugins/sbt/claim_ages.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "open_util/base/monotonic_time.h"
#include "plugins/sbt/accessor_trace.h"
#include "plugins/sbt/temp_file_names.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// Names tried for a probe before the looker gives up.
constexpr int kProbeNameAttempts = 3;

// The waits for calls are whole milliseconds, rounded down: a call given
// up at its deadline may end up to this much before it.
constexpr int64_t kDeadlineRoundingUsecs = 1000;

}  // namespace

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
  AgesListing(ClaimCalls* calls, ClaimFolders* folders,
              std::string folder_on_service, std::string folder_in_view,
              ClaimFolders::AgesWaiter lead)
      : calls_(calls),
        folders_(folders),
        folder_on_service_(std::move(folder_on_service)),
        folder_in_view_(std::move(folder_in_view)),
        probe_of_(lead.name),
        lead_(std::move(lead)),
        ages_(std::make_shared<ClaimFolders::Ages>()) {}

  void Start() {
    MakeProbe(0);
    calls_->Lookup(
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
    calls_->Create(folder_on_service_, probe_name_, /*is_dir=*/false,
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
      ages_->no_room = ClaimCalls::IsNoRoom(refused);
      // An existing file here is a probe's, not the name's: kExists would
      // tell the caller that the name is claimed.
      if (error.type() == ErrorProto::kExists) {
        error = Error(
            ErrorProto::kIOError,
            "Unable to make a probe of the claim's age: " + error.error_msg());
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
    lead_ = folders_->Reading(folder_on_service_);
    calls_->ListHandle(
        folder_handle_, folder_in_view_, lead_.deadline_usecs, lead_.given_up,
        [self = shared_from_this()](Error error, ClaimCalls::Entries entries) {
          self->Listed(std::move(error), std::move(entries));
        });
  }

  void Listed(Error error, ClaimCalls::Entries entries) {
    ages_->cut_short = !error.Ok() && !lead_.HasRoom(MonotonicTime::NowUsecs());
    ages_->error = std::move(error);
    for (const auto& entry : entries) {
      ages_->changed[entry.name] = entry.changed_usecs;
    }
    const auto probe = ages_->changed.find(probe_name_);
    ages_->present_usecs = probe != ages_->changed.end() ? probe->second : 0;
    ServeNext();
    // The probe goes before anything is judged, so that a look leaves no
    // probe behind once it is over, for the waiters served, while one of
    // them has room. Best effort: a probe left behind is an empty leftover
    // of the temporary form.
    const ClaimFolders::AgesWaiter lead =
        served_.empty()
            ? lead_
            : ClaimFolders::Lead(served_, MonotonicTime::NowUsecs());
    const std::string folder = folder_on_service_;
    const std::string probe_name = probe_name_;
    calls_->Remove(folder, probe_name, calls_->FileRemovalPolicy(),
                   lead.deadline_usecs, lead.given_up,
                   [self = shared_from_this(), folder,
                    probe_name](RemovalOutcome outcome) {
                     if (!outcome.last.Ok() &&
                         outcome.last.type() != ErrorProto::kNotFound) {
                       SBT_ACCESSOR_TRACE_ERROR(
                           "Unable to remove the probe %s/%s, error: %s",
                           folder.c_str(), probe_name.c_str(),
                           outcome.last.ToString().c_str());
                     }
                     self->Deliver();
                   });
  }

  // Takes the waiters this listing serves, and starts the listing of those
  // that came while it read the folder.
  void ServeNext() {
    std::unique_ptr<ClaimFolders::AgesWaiter> next;
    served_ = folders_->TakeAgesWaiters(folder_on_service_, &next);
    if (next != nullptr) {
      std::make_shared<AgesListing>(calls_, folders_, folder_on_service_,
                                    folder_in_view_, std::move(*next))
          ->Start();
    }
  }

  void Deliver() {
    const std::shared_ptr<const ClaimFolders::Ages> ages = ages_;
    std::vector<ClaimFolders::AgesWaiter> served = std::move(served_);
    for (auto& waiter : served) waiter.done(ages);
  }

  ClaimCalls* const calls_;
  ClaimFolders* const folders_;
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

}  // namespace

void StartAgesListing(ClaimCalls* calls, ClaimFolders* folders,
                      const std::string& folder_on_service,
                      const std::string& folder_in_view,
                      ClaimFolders::AgesWaiter lead) {
  std::make_shared<AgesListing>(calls, folders, folder_on_service,
                                folder_in_view, std::move(lead))
      ->Start();
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
