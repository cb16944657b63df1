#include "plugins/sbt/tools/leftover_removal.h"

#include <algorithm>
#include <future>
#include <memory>
#include <utility>

#include "open_util/base/monotonic_time.h"
#include "plugins/sbt/claim_calls.h"
#include "plugins/sbt/name_claim.h"
#include "plugins/sbt/piece_names.h"
#include "plugins/sbt/remote_bridge_storage.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/temp_file_names.h"
#include "plugins/sbt/view_namespace.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// The send window of one leftover's removal, as the library's changes of a
// piece's names keep theirs (piece_names.h): the claims are taken and the
// entry checked again in its first third, the removal is sent within the
// second, and the claims are released within the last, so that every call
// under a claim leaves within the window opened before its create.
struct Window {
  int64_t take_end_usecs;
  int64_t remove_end_usecs;
  int64_t end_usecs;

  static Window Open(RemoteBridgeStorage* view) {
    const int64_t window_usecs = view->options().claim_send_window_msecs * 1000;
    const int64_t now = MonotonicTime::NowUsecs();
    return Window{now + window_usecs / 3, now + 2 * window_usecs / 3,
                  now + window_usecs};
  }
};

// `dir` + "/" + `name`, `name` alone for the mount path itself.
std::string Join(const std::string& dir, const std::string& name) {
  return dir == "." ? name : dir + "/" + name;
}

// Takes the claim of `path` in `view`, waiting for it.
NameClaim::Taken Take(RemoteBridgeStorage* view, const std::string& path,
                      int64_t deadline_usecs) {
  auto taken = std::make_shared<std::promise<NameClaim::Taken>>();
  std::future<NameClaim::Taken> outcome = taken->get_future();
  NameClaim::Take(view->claim_view(), path, deadline_usecs, nullptr,
                  [taken](NameClaim::Taken result) {
                    taken->set_value(std::move(result));
                  });
  return outcome.get();
}

// Releases `claim`, waiting for it; a failed release leaves the claim to
// become stale, which is safe.
void Release(NameClaim* claim, int64_t deadline_usecs) {
  auto released = std::make_shared<std::promise<Error>>();
  std::future<Error> outcome = released->get_future();
  claim->Release(deadline_usecs, nullptr, [released](Error error) {
    released->set_value(std::move(error));
  });
  outcome.get();
}

// Looks `path` up in `view`: kNoError, kNotFound, or the failure.
Error LookUp(RemoteBridgeStorage* view, const std::string& path,
             int64_t deadline_usecs) {
  auto looked = std::make_shared<std::promise<Error>>();
  std::future<Error> outcome = looked->get_future();
  view->claim_view().calls->Lookup(
      path, deadline_usecs, nullptr,
      [looked](Error error, std::string) { looked->set_value(std::move(error)); });
  return outcome.get();
}

// The text of a take that failed.
std::string TakeRefusal(const NameClaim::Taken& taken) {
  if (taken.claimed) return "its name is claimed: " + taken.error.error_msg();
  return "the claim of its name could not be taken: " + taken.error.ToString();
}

// Removes a leftover of the temporary form under its name's claim.
RemovalResult RemoveTemporaryForm(const Leftover& listed) {
  RemovalResult result;
  result.path_on_service = listed.path_on_service;
  result.kind = listed.kind;
  RemoteBridgeStorage* const view = listed.view;
  const Window window = Window::Open(view);
  NameClaim::Taken taken =
      Take(view, Join(listed.claim_dir, listed.claim_name),
           window.take_end_usecs);
  if (!taken.error.Ok()) {
    if (taken.error.type() == ErrorProto::kNotFound) {
      result.removed = true;
      result.why = "gone: its folder no longer exists";
    } else {
      result.why = TakeRefusal(taken);
    }
    return result;
  }
  NameClaim* const claim = taken.claim.get();
  if (listed.kind == LeftoverKind::kClaim) {
    // The take removed the stale claim (or found it released); what stays
    // is the clean-up's own, released now.
    Release(claim, window.end_usecs);
    result.removed = true;
    result.why = "taken over and released";
    return result;
  }

  // Judged again under the claim, from a fresh present and listing.
  std::string dir;
  std::string name;
  const size_t slash = listed.path.rfind('/');
  dir = slash == std::string::npos ? "." : listed.path.substr(0, slash);
  name = slash == std::string::npos ? listed.path : listed.path.substr(slash + 1);
  int64_t present_usecs = 0;
  Error error = ServicePresent(view, &present_usecs);
  std::vector<ViewListing::TimedEntry> entries;
  if (error.Ok()) error = ListDirectory(view, dir, &entries);
  if (error.Ok() && MonotonicTime::NowUsecs() >= window.take_end_usecs) {
    error = ClaimCalls::SendDeadlinePassed();
  }
  if (!error.Ok()) {
    Release(claim, window.end_usecs);
    result.why = "it could not be checked again: " + error.ToString();
    return result;
  }
  const ViewListing::TimedEntry* now = nullptr;
  for (const ViewListing::TimedEntry& entry : entries) {
    if (entry.name == name && !entry.is_directory) now = &entry;
  }
  if (now == nullptr) {
    Release(claim, window.end_usecs);
    result.removed = true;
    result.why = "gone already";
    return result;
  }
  Leftover again;
  TemporaryFormEntry(view, dir, name, &again);
  again.changed_usecs = now->changed_usecs;
  again.size = now->size;
  // The clean-up holds the name's claim: no other is live.
  JudgeTemporaryForm(view, present_usecs, 0, &again);
  if (again.state != LeftoverState::kSafe &&
      !(again.state == LeftoverState::kIfEnded &&
        listed.state == LeftoverState::kIfEnded)) {
    Release(claim, window.end_usecs);
    result.why = "not safe when checked again: " + again.why;
    return result;
  }

  ViewNamespace* const names = view->claim_view().calls->names();
  std::string dir_on_service;
  std::string entity;
  if (!names->PlaceOnService(listed.path, &dir_on_service, &entity)) {
    Release(claim, window.end_usecs);
    result.why = names->NoPlaceOnService().ToString();
    return result;
  }
  auto removed = std::make_shared<std::promise<RemovalOutcome>>();
  std::future<RemovalOutcome> outcome = removed->get_future();
  ClaimCalls* const calls = view->claim_view().calls;
  // Its name is unique: a send carried out late removes nothing else, so
  // it is sent again while the window leaves room.
  calls->Remove(dir_on_service, entity, calls->RemovalPolicy(0),
                window.remove_end_usecs, nullptr,
                [removed](RemovalOutcome sent) {
                  removed->set_value(std::move(sent));
                });
  const RemovalOutcome sent = outcome.get();
  if (sent.last.Ok() || sent.last.type() == ErrorProto::kNotFound) {
    Release(claim, window.end_usecs);
    result.removed = true;
    result.why = sent.last.Ok() ? "removed" : "gone already";
    return result;
  }
  if (sent.unanswered) {
    claim->Keep("the removal of " + listed.path_on_service);
    result.why = "its removal went unanswered and may still be carried out: " +
                 sent.last.ToString();
  } else {
    Release(claim, window.end_usecs);
    result.why = "its removal failed: " + sent.last.ToString();
  }
  return result;
}

// Removes an unrecorded data file and its markers, under the claims of its
// catalog files and then its own.
RemovalResult RemoveUnrecordedFile(const CleanupViews& views,
                                   const Leftover& listed) {
  RemovalResult result;
  result.path_on_service = listed.path_on_service;
  result.kind = listed.kind;
  const std::string& name = listed.path;
  std::vector<std::unique_ptr<NameClaim>> catalog_claims;
  std::vector<Window> windows;
  const auto release_all = [&] {
    for (size_t i = 0; i < catalog_claims.size(); ++i) {
      Release(catalog_claims[i].get(), windows[i].end_usecs);
    }
  };
  for (RemoteBridgeStorage* catalog : views.catalog) {
    windows.push_back(Window::Open(catalog));
    NameClaim::Taken taken = Take(catalog, name, windows.back().take_end_usecs);
    if (!taken.error.Ok()) {
      windows.pop_back();
      release_all();
      result.why = "the claim of its catalog file: " + TakeRefusal(taken);
      return result;
    }
    catalog_claims.push_back(std::move(taken.claim));
  }
  // Under the catalog files' claims no close can give the name a record:
  // one there now names the file, which then stays.
  for (size_t i = 0; i < views.catalog.size(); ++i) {
    const Error record = LookUp(views.catalog[i], name, windows[i].take_end_usecs);
    if (record.type() == ErrorProto::kNotFound) continue;
    release_all();
    result.why = record.Ok() ? "a catalog record names it now"
                             : "whether a catalog record names it cannot be "
                               "told: " +
                                   record.ToString();
    return result;
  }
  std::vector<PieceNames::Name> names;
  PieceNames::Name data;
  data.view = listed.view->claim_view();
  data.path = name;
  names.push_back(data);
  for (const std::string& marker : listed.markers) {
    PieceNames::Name named;
    named.view = listed.view->claim_view();
    named.path = marker;
    names.push_back(named);
  }
  const PieceNames::Outcome outcome = PieceNames::RemoveAndWait(names);
  release_all();
  if (outcome.error.Ok()) {
    result.removed = true;
    result.why = listed.markers.empty()
                     ? "removed"
                     : "removed, with its metadata markers";
    return result;
  }
  result.why = (outcome.claimed ? "its name is claimed: "
                                : "its removal failed: ") +
               outcome.error.ToString();
  return result;
}

// Whether `entry` may be taken under `request`.
bool Removable(const Leftover& entry, const RemovalRequest& request) {
  return entry.state == LeftoverState::kSafe ||
         (entry.state == LeftoverState::kIfEnded && request.sessions_ended);
}

}  // namespace

Error RemoveLeftovers(const CleanupViews& views, const RemovalRequest& request,
                      std::vector<RemovalResult>* results) {
  std::vector<Leftover> found;
  const Error scanned = ScanLeftovers(views, &found);
  if (!scanned.Ok()) return scanned;
  std::vector<bool> asked(found.size(), request.all);
  for (const std::string& path : request.paths) {
    bool listed = false;
    for (size_t i = 0; i < found.size(); ++i) {
      if (found[i].path_on_service != path) continue;
      listed = true;
      asked[i] = true;
    }
    if (!listed) {
      RemovalResult result;
      result.path_on_service = path;
      result.why = "not listed as a leftover";
      results->push_back(std::move(result));
    }
  }
  for (size_t i = 0; i < found.size(); ++i) {
    if (!asked[i]) continue;
    const Leftover& entry = found[i];
    if (!Removable(entry, request)) {
      // --all takes only what is safe; a named entry is told why not.
      if (request.all && std::find(request.paths.begin(), request.paths.end(),
                                   entry.path_on_service) ==
                             request.paths.end()) {
        continue;
      }
      RemovalResult result;
      result.path_on_service = entry.path_on_service;
      result.kind = entry.kind;
      result.why = std::string(LeftoverStateName(entry.state)) + ": " +
                   entry.why;
      results->push_back(std::move(result));
      continue;
    }
    results->push_back(entry.kind == LeftoverKind::kUnrecordedFile
                           ? RemoveUnrecordedFile(views, entry)
                           : RemoveTemporaryForm(entry));
  }
  return Error();
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
