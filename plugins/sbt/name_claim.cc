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

// Markers followed from a stale claim before a close gives up: each one
// more means another close gave up in the middle of a takeover.
constexpr int kMaxMarkers = 8;

// Names tried for a probe before the looker gives up.
constexpr int kProbeNameAttempts = 3;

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
                     std::string dir_in_view, std::string dir_on_service,
                     std::string name, Present present)
    : names_(names),
      listing_(listing),
      dir_in_view_(std::move(dir_in_view)),
      dir_on_service_(std::move(dir_on_service)),
      name_(std::move(name)),
      claim_name_(GetClaimFileName(name_)),
      present_(present),
      saved_send_deadline_usecs_(names->send_deadline_usecs()) {
  names_->set_send_deadline_usecs(
      MonotonicTime::NowUsecs() +
      CurrentClaimTimes().send_window_msecs * 1000);
}

NameClaim::~NameClaim() {
  if (held_) Release();
  names_->set_send_deadline_usecs(saved_send_deadline_usecs_);
}

bool NameClaim::ForPath(ViewNamespace* names, ViewListing* listing,
                        const std::string& path_in_view, Present present,
                        std::unique_ptr<NameClaim>* claim) {
  std::string dir_on_service;
  std::string name;
  if (!names->PlaceOnService(path_in_view, &dir_on_service, &name)) {
    return false;
  }
  const size_t slash = path_in_view.rfind('/');
  std::string dir_in_view =
      slash == std::string::npos ? "." : path_in_view.substr(0, slash);
  *claim = std::make_unique<NameClaim>(names, listing, std::move(dir_in_view),
                                       std::move(dir_on_service),
                                       std::move(name), present);
  return true;
}

Error NameClaim::TakeForPath(ViewNamespace* names, ViewListing* listing,
                             const std::string& path_in_view, Present present,
                             std::unique_ptr<NameClaim>* claim) {
  std::unique_ptr<NameClaim> taken;
  if (!ForPath(names, listing, path_in_view, present, &taken)) {
    return names->NoPlaceOnService();
  }
  const Error error = taken->Take();
  if (error.Ok()) *claim = std::move(taken);
  return error;
}

Error NameClaim::Take() {
  Error created =
      names_->CreateExclusive(dir_on_service_, claim_name_, /*is_dir=*/false);
  if (created.type() == ErrorProto::kExists) {
    created = RemoveStaleClaim();
    // Gone now; another close may have claimed the name first all the same.
    if (created.Ok()) {
      created = names_->CreateExclusive(dir_on_service_, claim_name_,
                                        /*is_dir=*/false);
    }
  }
  held_ = created.Ok();
  return created;
}

void NameClaim::Keep(const std::string& what) {
  held_ = false;
  SBT_ACCESSOR_TRACE_ERROR(
      "The claim %s/%s stays until it is stale: %s may still be carried out",
      dir_on_service_.c_str(), claim_name_.c_str(), what.c_str());
}

void NameClaim::Release() {
  held_ = false;
  const Error removed = names_->RemoveEntityOnce(dir_on_service_, claim_name_);
  if (!removed.Ok()) {
    SBT_ACCESSOR_TRACE_ERROR(
        "Unable to remove the claim %s/%s, error: %s; it stays until it is "
        "stale",
        dir_on_service_.c_str(), claim_name_.c_str(),
        removed.ToString().c_str());
  }
}

Error NameClaim::ListWithPresent(
    std::vector<ViewListing::TimedEntry>* entries) {
  if (present_ == Present::kOwnEntry) {
    return listing_->ListDirectory(dir_in_view_, entries);
  }
  // A name of the temporary form that no other call of the process uses,
  // so nothing but this looker ever makes or removes it; another process
  // may have made the same one in the same microsecond: the exclusive
  // create tells, and the probe takes another.
  std::string probe_name;
  Error error;
  for (int attempt = 0; attempt < kProbeNameAttempts; ++attempt) {
    probe_name = GetTempFileName(name_);
    error =
        names_->CreateExclusive(dir_on_service_, probe_name, /*is_dir=*/false);
    if (error.type() != ErrorProto::kExists) break;
  }
  if (!error.Ok()) return error;
  error = listing_->ListDirectory(dir_in_view_, entries);
  const Error removed = names_->RemoveEntity(dir_on_service_, probe_name);
  if (!removed.Ok() && removed.type() != ErrorProto::kNotFound) {
    SBT_ACCESSOR_TRACE_ERROR("Unable to remove the probe %s/%s, error: %s",
                             dir_on_service_.c_str(), probe_name.c_str(),
                             removed.ToString().c_str());
  }
  return error;
}

Error NameClaim::RemoveStaleClaim() {
  std::vector<ViewListing::TimedEntry> entries;
  const Error listed = ListWithPresent(&entries);
  if (!listed.Ok()) return listed;
  // The service's present is at least the latest change it reports.
  int64_t present_usecs = 0;
  std::map<std::string, int64_t> changed;
  for (const ViewListing::TimedEntry& entry : entries) {
    present_usecs = std::max(present_usecs, entry.changed_usecs);
    changed[entry.name] = entry.changed_usecs;
  }
  const int64_t life_usecs = CurrentClaimTimes().life_usecs;
  // A time the service did not give tells nothing: live.
  const auto is_stale = [present_usecs, life_usecs](int64_t changed_usecs) {
    return changed_usecs > 0 && present_usecs - changed_usecs > life_usecs;
  };
  // Refused: `holder` (the claim, or the marker of another close taking a
  // stale claim over) is live. The trace tells until when, by the service's
  // clock; the name is free for a close that comes after that.
  const auto claimed = [&](const std::string& holder) {
    const auto found = changed.find(holder);
    const int64_t changed_usecs = found == changed.end() ? 0 : found->second;
    const std::string until =
        changed_usecs > 0
            ? "changed at " + ServiceTimeText(changed_usecs) +
                  " by the service's clock, stale from " +
                  ServiceTimeText(changed_usecs + life_usecs)
            : "made since the listing, or without a change time: live";
    SBT_ACCESSOR_TRACE_ERROR(
        "The name %s/%s is claimed by %s: %s/%s, %s",
        dir_on_service_.c_str(), name_.c_str(),
        holder == claim_name_ ? "another close or removal"
                              : "another close taking its stale claim over",
        dir_on_service_.c_str(), holder.c_str(), until.c_str());
    return Error(ErrorProto::kExists, "The name " + name_ +
                                          " is claimed by another close or "
                                          "removal (" +
                                          holder + ")");
  };

  const auto claim = changed.find(claim_name_);
  // Released since the create found it.
  if (claim == changed.end()) return Error();
  if (!is_stale(claim->second)) return claimed(claim_name_);

  // The stale claim's remover is the close whose create of the marker
  // named after it succeeds; a marker whose remover gave up goes the same
  // way once stale.
  int64_t stale_usecs = claim->second;
  for (int i = 0; i < kMaxMarkers; ++i) {
    const std::string marker = GetTakeoverFileName(name_, stale_usecs);
    const Error created =
        names_->CreateExclusive(dir_on_service_, marker, /*is_dir=*/false);
    if (created.Ok()) {
      const Error removed =
          names_->RemoveEntityOnce(dir_on_service_, claim_name_);
      if (!removed.Ok() && removed.type() != ErrorProto::kNotFound) {
        SBT_ACCESSOR_TRACE_ERROR(
            "Unable to remove the stale claim %s/%s, error: %s",
            dir_on_service_.c_str(), claim_name_.c_str(),
            removed.ToString().c_str());
        return removed;
      }
      SBT_ACCESSOR_TRACE_INFO(
          "Removed the stale claim %s/%s, unchanged for %ld s by the "
          "service's clock",
          dir_on_service_.c_str(), claim_name_.c_str(),
          static_cast<long>((present_usecs - claim->second) / 1000000));
      return Error();
    }
    if (created.type() != ErrorProto::kExists) return created;
    // Another close is the remover, unless its marker is stale too. One
    // made since the listing is live.
    const auto found = changed.find(marker);
    if (found == changed.end() || !is_stale(found->second)) {
      return claimed(marker);
    }
    stale_usecs = found->second;
  }
  return claimed(claim_name_);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
