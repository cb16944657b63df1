#include "plugins/sbt/name_claim.h"

#include <time.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "open_util/base/monotonic_time.h"
#include "open_util/base/string_util.h"
#include "plugins/sbt/accessor_trace.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/utils.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

std::mutex times_mu;
ClaimTimes claim_times = kDefaultClaimTimes;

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

// A time of the service's clock (microseconds since the epoch) as a trace
// line shows it: "2026-12-14 05:30:01 UTC".
std::string ServiceTimeText(int64_t usecs) {
  const time_t secs = static_cast<time_t>(usecs / 1000000);
  struct tm utc;
  char text[32];
  if (gmtime_r(&secs, &utc) == nullptr ||
      strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &utc) == 0) {
    return StringPrintf("%ld us", static_cast<long>(usecs));
  }
  return text;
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

}  // namespace

ClaimTimes CurrentClaimTimes() {
  std::lock_guard<std::mutex> lock(times_mu);
  return claim_times;
}

ScopedClaimTimes::ScopedClaimTimes(ClaimTimes times)
    : saved_(CurrentClaimTimes()) {
  std::lock_guard<std::mutex> lock(times_mu);
  claim_times = times;
}

ScopedClaimTimes::~ScopedClaimTimes() {
  std::lock_guard<std::mutex> lock(times_mu);
  claim_times = saved_;
}

std::string GetTakeoverFileName(const std::string& name,
                                int64_t changed_usecs) {
  const int64_t digits =
      kMarkerBase - std::clamp<int64_t>(changed_usecs, 1, kMarkerBase - 1);
  return StringPrintf("%s.%16ld.tmp", name.c_str(), static_cast<long>(digits));
}

NameClaim::NameClaim(ViewNamespace* names, ViewListing* listing,
                     const std::string& dir_in_view,
                     std::string dir_on_service, std::string name)
    : names_(names),
      listing_(listing),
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

Error NameClaim::Take(ViewNamespace* names, ViewListing* listing,
                      const std::string& path_in_view,
                      std::unique_ptr<NameClaim>* claim, bool* no_room) {
  if (no_room != nullptr) *no_room = false;
  const Error checked = ValidateFinishedName(path_in_view, "file name");
  if (!checked.Ok()) {
    SBT_ACCESSOR_TRACE_ERROR("%s", checked.error_msg().c_str());
    return checked;
  }
  std::string dir_on_service;
  std::string name;
  if (!names->PlaceOnService(path_in_view, &dir_on_service, &name)) {
    return names->NoPlaceOnService();
  }
  const size_t slash = path_in_view.rfind('/');
  const std::string dir_in_view =
      slash == std::string::npos ? "." : path_in_view.substr(0, slash);
  std::unique_ptr<NameClaim> taken(
      new NameClaim(names, listing, dir_in_view, std::move(dir_on_service),
                    std::move(name)));
  bool refused_for_room = false;
  const Error error = taken->TakeOnce(&refused_for_room);
  if (no_room != nullptr) *no_room = refused_for_room;
  if (error.Ok()) *claim = std::move(taken);
  return error;
}

Error NameClaim::TakeOnce(bool* no_room) {
  // The window opens before the claim's create is sent: every call under
  // the claim leaves within it of the claim's change time.
  call_options_.send_deadline_usecs =
      MonotonicTime::NowUsecs() +
      CurrentClaimTimes().send_window_msecs * 1000;
  Error created;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    bridge::ErrorProto::Type refused = bridge::ErrorProto::kNoError;
    created = CreateClaim(&refused);
    if (created.Ok()) {
      state_ = State::kHeld;
      return created;
    }
    if (created.type() != ErrorProto::kExists) {
      *no_room = IsNoRoom(refused);
      return created;
    }
    // Gone now, or stale and removed: another taker may make the claim
    // before this one's next create, which then looks again.
    created = RemoveStaleClaim();
    if (!created.Ok()) return created;
  }
  // Made again by others each time it went: held, by one of them.
  return Claimed(claim_name_, 0);
}

Error NameClaim::CreateClaim(bridge::ErrorProto::Type* refused) {
  // The folder is made once per directory and accessor; made again when a
  // create finds it gone (an administrator removed it).
  for (int attempt = 0;; ++attempt) {
    if (!names_->KnowsClaimFolder(dir_on_service_)) {
      const Error folder =
          names_->CreateExclusive(dir_on_service_, kClaimFolderName,
                                  /*is_dir=*/true, call_options_, refused);
      if (!folder.Ok()) {
        if (*refused == bridge::ErrorProto::kNonExistent) {
          return Error(ErrorProto::kNotFound,
                       "The directory " + dir_on_service_ + " does not exist");
        }
        return folder;
      }
      names_->NoteClaimFolder(dir_on_service_, true);
    }
    const Error created = names_->CreateExclusive(
        folder_on_service_, claim_name_, /*is_dir=*/false, call_options_,
        refused);
    if (*refused != bridge::ErrorProto::kNonExistent || attempt > 0) {
      return created;
    }
    names_->NoteClaimFolder(dir_on_service_, false);
  }
}

void NameClaim::Keep(const std::string& what) {
  if (state_ != State::kHeld) return;
  state_ = State::kKept;
  SBT_ACCESSOR_TRACE_ERROR(
      "The claim %s/%s stays until it is stale: %s may still be carried out",
      folder_on_service_.c_str(), claim_name_.c_str(), what.c_str());
}

void NameClaim::Release() {
  if (state_ != State::kHeld) return;
  state_ = State::kReleased;
  bool unanswered = false;
  const Error removed = names_->RemoveEntityOnce(
      folder_on_service_, claim_name_, call_options_, &unanswered);
  if (!removed.Ok()) {
    SBT_ACCESSOR_TRACE_ERROR(
        "Unable to remove the claim %s/%s, error: %s; it stays until it is "
        "stale",
        folder_on_service_.c_str(), claim_name_.c_str(),
        removed.ToString().c_str());
  }
}

Error NameClaim::ListWithPresent(std::vector<ViewListing::TimedEntry>* entries,
                                 int64_t* present_usecs) {
  // A name of the temporary form that no other call of the process uses,
  // so nothing but this looker ever makes or removes it; another process
  // may have made the same one in the same microsecond: the exclusive
  // create tells, and the probe takes another.
  std::string probe_name;
  Error error;
  for (int attempt = 0; attempt < kProbeNameAttempts; ++attempt) {
    probe_name = GetTempFileName(name_);
    error = names_->CreateExclusive(folder_on_service_, probe_name,
                                    /*is_dir=*/false, call_options_);
    if (error.type() != ErrorProto::kExists) break;
  }
  if (!error.Ok()) return error;
  error = listing_->ListDirectory(folder_in_view_, entries, call_options_);
  const Error removed =
      names_->RemoveEntity(folder_on_service_, probe_name, call_options_);
  if (!removed.Ok() && removed.type() != ErrorProto::kNotFound) {
    SBT_ACCESSOR_TRACE_ERROR("Unable to remove the probe %s/%s, error: %s",
                             folder_on_service_.c_str(), probe_name.c_str(),
                             removed.ToString().c_str());
  }
  if (!error.Ok()) return error;
  *present_usecs = 0;
  for (const ViewListing::TimedEntry& entry : *entries) {
    if (entry.name == probe_name) *present_usecs = entry.changed_usecs;
  }
  if (*present_usecs > 0) return Error();
  return Error(ErrorProto::kIOError,
               "The listing of " + folder_on_service_ +
                   " does not show the probe " + probe_name +
                   " with a change time: the service's present is not known");
}

Error NameClaim::Claimed(const std::string& holder,
                         int64_t changed_usecs) const {
  const int64_t life_usecs = CurrentClaimTimes().life_usecs;
  const std::string until =
      changed_usecs > 0
          ? "changed at " + ServiceTimeText(changed_usecs) +
                " by the service's clock, stale from " +
                ServiceTimeText(changed_usecs + life_usecs)
          : "made since the listing, or without a change time: live";
  SBT_ACCESSOR_TRACE_ERROR(
      "The name %s/%s is claimed by %s: %s/%s, %s", dir_on_service_.c_str(),
      name_.c_str(),
      holder == claim_name_ ? "another close or removal"
                            : "another close or removal taking its stale "
                              "claim over",
      folder_on_service_.c_str(), holder.c_str(), until.c_str());
  // The host's text puts the time first: it is what the host needs, and a
  // long name is cut from the end.
  const std::string path = folder_in_view_ + "/" + holder;
  return Error(ErrorProto::kExists,
               changed_usecs > 0
                   ? "Claimed until " +
                         ServiceTimeText(changed_usecs + life_usecs) +
                         " (service clock) by " + path
                   : "Claimed by " + path + " (live)");
}

Error NameClaim::RemoveStaleClaim() {
  std::vector<ViewListing::TimedEntry> entries;
  int64_t present_usecs = 0;
  const Error listed = ListWithPresent(&entries, &present_usecs);
  if (!listed.Ok()) return listed;
  std::map<std::string, int64_t> changed;
  for (const ViewListing::TimedEntry& entry : entries) {
    changed[entry.name] = entry.changed_usecs;
  }
  const int64_t life_usecs = CurrentClaimTimes().life_usecs;
  // A time the service did not give tells nothing: live.
  const auto is_stale = [present_usecs, life_usecs](int64_t changed_usecs) {
    return changed_usecs > 0 && present_usecs - changed_usecs > life_usecs;
  };

  const auto claim = changed.find(claim_name_);
  // Released since the create found it.
  if (claim == changed.end()) return Error();
  if (!is_stale(claim->second)) return Claimed(claim_name_, claim->second);

  // The stale claim's remover is the taker whose create of the marker named
  // after it succeeds; a marker whose remover gave up goes the same way
  // once stale.
  int64_t stale_usecs = claim->second;
  for (int i = 0; i < kMaxMarkers; ++i) {
    const std::string marker = GetTakeoverFileName(name_, stale_usecs);
    const Error created = names_->CreateExclusive(
        folder_on_service_, marker, /*is_dir=*/false, call_options_);
    if (created.Ok()) {
      bool unanswered = false;
      const Error removed = names_->RemoveEntityOnce(
          folder_on_service_, claim_name_, call_options_, &unanswered);
      if (!removed.Ok() && removed.type() != ErrorProto::kNotFound) {
        SBT_ACCESSOR_TRACE_ERROR(
            "Unable to remove the stale claim %s/%s, error: %s",
            folder_on_service_.c_str(), claim_name_.c_str(),
            removed.ToString().c_str());
        return removed;
      }
      SBT_ACCESSOR_TRACE_INFO(
          "Removed the stale claim %s/%s, unchanged for %ld s by the "
          "service's clock",
          folder_on_service_.c_str(), claim_name_.c_str(),
          static_cast<long>((present_usecs - claim->second) / 1000000));
      return Error();
    }
    if (created.type() != ErrorProto::kExists) return created;
    // Another taker is the remover, unless its marker is stale too. One
    // made since the listing is live.
    const auto found = changed.find(marker);
    if (found == changed.end()) return Claimed(marker, 0);
    if (!is_stale(found->second)) return Claimed(marker, found->second);
    stale_usecs = found->second;
  }
  return Claimed(claim_name_, claim->second);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
