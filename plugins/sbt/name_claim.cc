#include "plugins/sbt/name_claim.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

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
                     std::string name)
    : names_(names),
      listing_(listing),
      dir_in_view_(std::move(dir_in_view)),
      dir_on_service_(std::move(dir_on_service)),
      name_(std::move(name)),
      claim_name_(GetClaimFileName(name_)) {}

Error NameClaim::Take() {
  Error created =
      names_->CreateExclusive(dir_on_service_, claim_name_, /*is_dir=*/false);
  if (created.type() != ErrorProto::kExists) return created;
  const Error removed = RemoveStaleClaim();
  if (!removed.Ok()) return removed;
  // Gone now; another close may have claimed the name first all the same.
  return names_->CreateExclusive(dir_on_service_, claim_name_,
                                 /*is_dir=*/false);
}

void NameClaim::Release() {
  const Error removed = names_->RemoveEntityOnce(dir_on_service_, claim_name_);
  if (!removed.Ok()) {
    SBT_ACCESSOR_TRACE_ERROR(
        "Unable to remove the claim %s/%s, error: %s; it stays until it is "
        "stale",
        dir_on_service_.c_str(), claim_name_.c_str(),
        removed.ToString().c_str());
  }
}

Error NameClaim::RemoveStaleClaim() {
  std::vector<ViewListing::TimedEntry> entries;
  const Error listed = listing_->ListDirectory(dir_in_view_, &entries);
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
  const auto claimed = [this](const std::string& holder) {
    return Error(
        ErrorProto::kExists,
        "The name " + name_ + " is claimed by another close (" + holder + ")");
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
