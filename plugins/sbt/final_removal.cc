#include "plugins/sbt/final_removal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "open_util/thread/worker_mark.h"
#include "plugins/sbt/accessor_trace.h"
#include "plugins/sbt/piece_names.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/storage_retry.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// The removals of one list: which name goes next, how many are in flight,
// and each one's outcome. Completions run on the view's worker, and the
// caller waits on its own thread; the state lives as long as either.
struct Removals {
  std::mutex mu;
  std::condition_variable progressed;
  std::vector<std::string> paths;  // the names to remove, each once
  // Guarded by mu: by position in `paths`, each removal's outcome and
  // whether it has one; the next to start; how many have finished.
  std::vector<Error> outcomes;
  std::vector<char> done;
  size_t next = 0;
  size_t finished = 0;
  // Shared by every removal of the list.
  std::shared_ptr<PieceNames::GiveUp> give_up;
};

// Starts the removal of the next name, if any is left; its completion
// starts the one after it.
void StartNext(ClaimView view, const std::shared_ptr<Removals>& removals) {
  size_t i = 0;
  {
    std::lock_guard<std::mutex> lock(removals->mu);
    if (removals->next == removals->paths.size()) return;
    i = removals->next++;
  }
  PieceNames::Name name;
  name.view = view;
  name.path = removals->paths[i];
  PieceNames::Remove({name}, removals->give_up,
                     [view, removals, i](PieceNames::Outcome outcome) {
                       {
                         std::lock_guard<std::mutex> lock(removals->mu);
                         // A removal the caller stopped waiting for keeps the
                         // outcome the caller gave it.
                         if (removals->done[i]) return;
                         removals->outcomes[i] = std::move(outcome.error);
                         removals->done[i] = 1;
                         ++removals->finished;
                       }
                       removals->progressed.notify_all();
                       StartNext(view, removals);
                     });
}

}  // namespace

Error RemoveFinishedFiles(ClaimView view, const char* const* file_names,
                          std::vector<Error>* outcomes) {
  if (outcomes != nullptr) outcomes->clear();
  const size_t count = CountNames(file_names);
  if (count == 0) return Error();
  ViewNamespace* const names = view.calls->names();
  std::string dir;
  std::string name;
  if (!names->PlaceOnService(file_names[0], &dir, &name)) {
    return names->NoPlaceOnService();
  }
  int32_t limit = 0;
  const Error limited = OutstandingCallsLimit(names->options(), &limit);
  if (!limited.Ok()) return limited;

  // Each name's refusal, and the place in the removals of each name that
  // is removed, by position in the list.
  std::vector<Error> refusals(count);
  std::vector<size_t> removal_of(count, 0);
  auto removals = std::make_shared<Removals>();
  removals->give_up = std::make_shared<PieceNames::GiveUp>();
  std::map<std::string, size_t> first;
  for (size_t i = 0; i < count; ++i) {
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
      continue;
    }
    // A name the host repeats would meet its own removal's claim.
    const auto [found, added] = first.emplace(path, removals->paths.size());
    if (added) removals->paths.push_back(path);
    removal_of[i] = found->second;
  }
  removals->outcomes.resize(removals->paths.size());
  removals->done.resize(removals->paths.size(), 0);

  const size_t total = removals->paths.size();
  const size_t in_flight = std::min<size_t>(static_cast<size_t>(limit), total);
  for (size_t started = 0; started < in_flight; ++started) {
    StartNext(view, removals);
  }
  {
    // Every removal ends by its send window's end; only a transport that
    // stopped delivering leaves one longer, and then nothing moves for a
    // whole window.
    const auto stall = std::chrono::milliseconds(
        names->options().claim_send_window_msecs +
        kStorageCallWaitMarginMsecs);
    thread::DCheckNotOnWorker("FinalRemoval's wait for its removals");
    std::unique_lock<std::mutex> lock(removals->mu);
    while (removals->finished < total) {
      const size_t finished = removals->finished;
      if (!removals->progressed.wait_for(
              lock, stall, [&] { return removals->finished != finished; })) {
        // A removal's last step takes `removals->mu` to hand its outcome
        // over: the give-up waits for a step under way without it. From
        // then on no step of any removal runs: those not started never
        // are, and those in flight touch the view no more.
        lock.unlock();
        removals->give_up->Set();
        lock.lock();
        const Error stalled(ErrorProto::kTimeout,
                            "No answer from the storage service within the "
                            "send window of the names' claims");
        SBT_ACCESSOR_TRACE_ERROR("%s", stalled.error_msg().c_str());
        for (size_t j = 0; j < total; ++j) {
          if (removals->done[j]) continue;
          removals->outcomes[j] = stalled;
          removals->done[j] = 1;
        }
        break;
      }
    }
  }

  Error failure;
  Error refused;
  std::lock_guard<std::mutex> lock(removals->mu);
  for (size_t i = 0; i < count; ++i) {
    const Error outcome =
        refusals[i].Ok() ? removals->outcomes[removal_of[i]] : refusals[i];
    if (refusals[i].Ok()) {
      if (!outcome.Ok()) failure = outcome;
    } else {
      refused = outcome;
    }
    if (outcomes != nullptr) outcomes->push_back(outcome);
  }
  return failure.Ok() ? refused : failure;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
