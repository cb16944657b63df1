#include "plugins/sbt/piece_names.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include "open_util/thread/worker_mark.h"
#include "plugins/sbt/accessor_trace.h"
#include "plugins/sbt/claim_window.h"
#include "plugins/sbt/piece_close.h"
#include "plugins/sbt/piece_removal.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// The outcome of a change of names CheckPieceNames refused.
PieceNames::Outcome Refused(Error refused) {
  PieceNames::Outcome outcome;
  outcome.error = std::move(refused);
  return outcome;
}

}  // namespace

PieceNames::Outcome PieceNames::RunAndWait(bool close,
                                           const std::vector<Name>& names) {
  thread::DCheckNotOnWorker(close ? "PieceNames::Close"
                                  : "PieceNames::RemoveAndWait");
  Error checked = CheckPieceNames(names);
  if (!checked.Ok()) return Refused(std::move(checked));
  struct Pending {
    std::mutex mu;
    std::condition_variable arrived;
    bool done = false;
    Outcome outcome;
  };
  auto pending = std::make_shared<Pending>();
  const auto give_up = std::make_shared<GiveUp>();
  const auto arrived = [pending](Outcome outcome) {
    {
      std::lock_guard<std::mutex> lock(pending->mu);
      pending->outcome = std::move(outcome);
      pending->done = true;
    }
    // Woken after the lock is let go; `pending` is the completion's own
    // to keep.
    pending->arrived.notify_all();
  };
  std::shared_ptr<PieceClaims> change;
  if (close) {
    change = std::make_shared<PieceClose>(names, give_up, arrived);
  } else {
    change = std::make_shared<PieceRemoval>(names, give_up, arrived);
  }
  change->Start();
  // Every call of the change ends by the window's end: only a transport
  // that stopped delivering keeps the change longer.
  const int64_t wait_usecs = ClaimWindow::WaitUsecs(change->window().end_usecs);
  std::unique_lock<std::mutex> lock(pending->mu);
  if (pending->arrived.wait_for(lock, std::chrono::microseconds(wait_usecs),
                                [&pending] { return pending->done; })) {
    return std::move(pending->outcome);
  }
  // The change's last step takes `pending->mu` to hand its outcome over:
  // the give-up waits for a step under way without it.
  lock.unlock();
  give_up->Set();
  lock.lock();
  if (pending->done) return std::move(pending->outcome);
  // From here on no step of the change runs, on any view. What its calls
  // did is not known: every name it was to give a file may still get it,
  // until the last of them can be carried out, and its claims stay until
  // stale.
  Outcome outcome;
  outcome.failed = names.size();
  outcome.error = Error(ErrorProto::kTimeout,
                        "No answer from the storage service within the "
                        "send window of the names' claims");
  SBT_ACCESSOR_TRACE_ERROR("%s", outcome.error.error_msg().c_str());
  if (close) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i].temporary == nullptr) continue;
      outcome.left.push_back({names[i].path, i, Holds::kRenameUnsettled});
      outcome.unsettled_until = change->window().unsettled_until_secs;
    }
  }
  return outcome;
}

PieceNames::Outcome PieceNames::Close(const std::vector<Name>& names) {
  return RunAndWait(/*close=*/true, names);
}

void PieceNames::Remove(const std::vector<Name>& names,
                        std::shared_ptr<GiveUp> give_up,
                        std::function<void(Outcome)> done) {
  Error checked = CheckPieceNames(names);
  if (!checked.Ok()) {
    done(Refused(std::move(checked)));
    return;
  }
  std::make_shared<PieceRemoval>(names, std::move(give_up), std::move(done))
      ->Start();
}

NameClaim::Taken PieceNames::CheckUnclaimedAndWait(
    ClaimView view, const std::string& path_in_view) {
  thread::DCheckNotOnWorker("PieceNames::CheckUnclaimedAndWait");
  // Shared with the completion, which may still be on its way out of
  // set_value when the wait ends.
  const auto checked = std::make_shared<std::promise<NameClaim::Taken>>();
  std::future<NameClaim::Taken> outcome = checked->get_future();
  const auto given_up = std::make_shared<std::atomic<bool>>(false);
  const int64_t deadline_usecs =
      ClaimWindow::OpenFor(*view.calls).forward_end_usecs;
  NameClaim::CheckUnclaimed(view, path_in_view, deadline_usecs, given_up,
                            [checked](NameClaim::Taken taken) {
                              checked->set_value(std::move(taken));
                            });
  // Every call of the check ends by its deadline: only a transport that
  // stopped delivering keeps it longer. The check touches its own view
  // alone, whose accessor the caller keeps.
  if (outcome.wait_for(std::chrono::microseconds(ClaimWindow::WaitUsecs(
          deadline_usecs))) != std::future_status::ready) {
    given_up->store(true);
    NameClaim::Taken taken;
    taken.error = Error(ErrorProto::kTimeout,
                        "No answer from the storage service within the time "
                        "allowed for the look at the name's claim");
    SBT_ACCESSOR_TRACE_ERROR("%s", taken.error.error_msg().c_str());
    return taken;
  }
  return outcome.get();
}

PieceNames::Outcome PieceNames::RemoveAndWait(const std::vector<Name>& names) {
  return RunAndWait(/*close=*/false, names);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
