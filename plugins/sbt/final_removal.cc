#include "plugins/sbt/final_removal.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "open_util/thread/thread_pool.h"
#include "plugins/sbt/accessor_trace.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/utils.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// Removes `path` on a service that had no room for its claim: one send (see
// the header).
Error RemoveWithoutRoom(ViewNamespace* names, ViewListing* listing,
                        const std::string& path, const std::string& dir,
                        const std::string& name) {
  SBT_ACCESSOR_TRACE_INFO(
      "The service has no room for the claim of %s: it is removed by a "
      "single send without one",
      path.c_str());
  bool unanswered = false;
  const Error removed =
      names->RemoveEntityOnce(dir, name, StubCallOptions(), &unanswered);
  if (!unanswered) return removed;
  // The send may still remove what the name holds later: the claim, once
  // there is room for it, keeps every close of the name away until then.
  std::unique_ptr<NameClaim> claim;
  const Error claimed = NameClaim::Take(names, listing, path, &claim);
  if (claimed.Ok()) {
    claim->Keep("a removal of " + path);
    return removed;
  }
  // What the host needs first: the host's text is cut from the end.
  const Error unknown(removed.type(),
                      "The removal may still be carried out, and the service "
                      "had no room for the name's claim: " +
                          removed.error_msg());
  SBT_ACCESSOR_TRACE_ERROR("%s", unknown.error_msg().c_str());
  return unknown;
}

// Removes the finished file `path` (checked already) under its claim, or
// without one on a service that has no room for it.
Error RemoveOne(ViewNamespace* names, ViewListing* listing,
                const std::string& path) {
  std::unique_ptr<NameClaim> claim;
  bool no_room = false;
  const Error claimed =
      NameClaim::Take(names, listing, path, &claim, &no_room);
  if (no_room) return RemoveUnderClaim(names, listing, path, nullptr);
  if (!claimed.Ok()) return claimed;
  const Error removed = RemoveUnderClaim(names, listing, path, claim.get());
  claim->Release();
  return removed;
}

}  // namespace

Error RemoveUnderClaim(ViewNamespace* names, ViewListing* listing,
                       const std::string& path, NameClaim* claim) {
  std::string dir;
  std::string name;
  if (!names->PlaceOnService(path, &dir, &name)) {
    return names->NoPlaceOnService();
  }
  if (claim == nullptr) return RemoveWithoutRoom(names, listing, path, dir, name);
  bool unanswered = false;
  const Error removed = names->RemoveEntityUntilAnswered(
      dir, name, 1 + std::max(0, names->options().num_rpc_retries),
      &unanswered, claim->call_options());
  // A send without an answer may still remove what the name holds later:
  // the claim keeps every close of the name away until it is stale, when
  // that send has been carried out or never will be.
  if (unanswered) claim->Keep("a removal of " + path);
  return removed;
}

Error RemoveFinishedFiles(ViewNamespace* names, ViewListing* listing,
                          const char* const* file_names,
                          std::vector<Error>* outcomes) {
  if (outcomes != nullptr) outcomes->clear();
  const size_t count = CountNames(file_names);
  if (count == 0) return Error();
  std::string dir;
  std::string name;
  if (!names->PlaceOnService(file_names[0], &dir, &name)) {
    return names->NoPlaceOnService();
  }
  int32_t limit = 0;
  const Error limited = OutstandingCallsLimit(names->options(), &limit);
  if (!limited.Ok()) return limited;

  // Each name's outcome, by position: the result is told in the list's
  // order, whatever order the removals end in.
  std::vector<Error> refusals(count);
  std::vector<Error> failures(count);
  const auto remove = [&](size_t i) {
    const std::string path = file_names[i];
    // Claims, takeover markers and temporary files are the library's own
    // working files: removing one could let two closes of a name both
    // succeed, or undo a close under way.
    Error checked = ValidatePathInView(path, "file name");
    if (checked.Ok()) {
      checked = ValidateFinishedName(path, "file name");
      if (!checked.Ok()) {
        checked.set_error_msg(checked.error_msg() + ": it is not removed");
      }
    }
    if (!checked.Ok()) {
      SBT_ACCESSOR_TRACE_ERROR("%s", checked.error_msg().c_str());
      refusals[i] = checked;
      return;
    }
    const Error error = RemoveOne(names, listing, path);
    const std::string file_name = path.substr(path.rfind('/') + 1);
    if (error.type() == ErrorProto::kNotFound) {
      SBT_ACCESSOR_TRACE_INFO("Unable to find the file to delete: %s",
                              file_name.c_str());
    } else if (!error.Ok()) {
      SBT_ACCESSOR_TRACE_ERROR("Error in deleting file: %s, error: %s",
                               file_name.c_str(), error.ToString().c_str());
      failures[i] = error;
    }
  };

  const size_t workers = std::min<size_t>(static_cast<size_t>(limit), count);
  if (workers <= 1) {
    for (size_t i = 0; i < count; ++i) remove(i);
  } else {
    // Removals of different names in flight together, each blocking on its
    // own claim's calls; the pool's destructor waits for all of them.
    std::atomic<size_t> next{0};
    thread::ThreadPool::Params params;
    params.worker_name = "sbt_removal";
    thread::ThreadPool pool(static_cast<int>(workers), params);
    for (size_t w = 0; w < workers; ++w) {
      pool.Add([&next, &remove, count] {
        for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
          remove(i);
        }
      });
    }
  }
  Error failure;
  Error refused;
  for (size_t i = 0; i < count; ++i) {
    if (!failures[i].Ok()) failure = failures[i];
    if (!refusals[i].Ok()) refused = refusals[i];
    if (outcomes != nullptr) {
      outcomes->push_back(failures[i].Ok() ? refusals[i] : failures[i]);
    }
  }
  return failure.Ok() ? refused : failure;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
