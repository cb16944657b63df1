/*
 * Takes a claim on each name of a piece one at a time, in the order given, then releases every
 * claim it holds and reports a PieceOutcome through the done callback. Each callback captures
 * shared_from_this, so a PieceClaims must be owned by a shared_ptr, and it stays alive until
 * Finish runs. When a take fails, Fail records the first error, and ReleaseAll releases the claims
 * taken so far in parallel before Finish hands the outcome on. PieceGiveUp pairs an atomic flag
 * with a mutex, so setting it waits for a step that is already running. GoesOnWithout,
 * BeforeRelease and Complete are hooks whose defaults are: stop at the first failure, release at
 * once, and leave the outcome as it is.
 */
#include "plugins/sbt/piece_claims.h"

#include <utility>

#include "plugins/sbt/accessor_trace.h"

namespace talvenor {
namespace plugins {
namespace sbt {

PieceGiveUp::PieceGiveUp()
    : flag_(std::make_shared<std::atomic<bool>>(false)) {}

// Holding steps_ means Set waits for a running step to finish, and once Set returns no further
// step starts.
void PieceGiveUp::Set() {
  std::lock_guard<std::mutex> lock(steps_);
  flag_->store(true);
}

// Returns false without running the step once the flag is set.
bool PieceGiveUp::RunStep(const std::function<void()>& step) {
  std::lock_guard<std::mutex> lock(steps_);
  if (flag_->load()) return false;
  step();
  return true;
}

// Refuses an empty list, or the first name whose view lacks calls or folders; the loop stops at
// that first refusal, and the refusal is traced.
Error CheckPieceNames(const std::vector<PieceName>& names) {
  Error refused;
  if (names.empty()) {
    refused = Error(ErrorProto::kInvalid, "No names of the piece to change");
  }
  for (const PieceName& name : names) {
    if (!refused.Ok()) break;
    if (name.view.calls == nullptr || name.view.folders == nullptr) {
      refused = Error(ErrorProto::kInvalid,
                      "The name " + name.path + " of the piece has no view");
    }
  }
  if (!refused.Ok())
    SBT_ACCESSOR_TRACE_ERROR("%s", refused.error_msg().c_str());
  return refused;
}

std::string LastComponent(const std::string& path) {
  // With no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned: "a/b"
  // gives "b", "b" gives "b", and "a/" gives "".
  return path.substr(path.rfind('/') + 1);
}

// Needs at least one name, because the claim window is opened from the first name's calls. A null
// give_up gets a fresh one. claims_ holds one slot per name, each null until that name's claim is
// taken.
PieceClaims::PieceClaims(std::vector<PieceName> names,
                         std::shared_ptr<PieceGiveUp> give_up,
                         std::function<void(PieceOutcome)> done)
    : names_(std::move(names)),
      window_(ClaimWindow::OpenFor(*names_.front().view.calls)),
      give_up_(give_up != nullptr ? std::move(give_up)
                                  : std::make_shared<PieceGiveUp>()),
      given_up_(give_up_->flag()),
      claims_(names_.size()),
      done_(std::move(done)) {}

PieceClaims::~PieceClaims() = default;

void PieceClaims::Start() {
  // Once given up, no claim is taken and the done callback is not called.
  if (give_up_->IsSet()) return;
  TakeNext(0);
}

bool PieceClaims::GoesOnWithout(size_t, const NameClaim::Taken&) {
  return false;
}

void PieceClaims::BeforeRelease(size_t, std::function<void()> then) { then(); }

void PieceClaims::Complete(PieceOutcome*) {}

// The names' claims are taken in the order the names are given, the same
// for every close and removal, so that of those that want the same names
// the first to get the first claim goes on.
void PieceClaims::TakeNext(size_t i) {
  if (i == names_.size()) {
    Claimed();
    return;
  }
  // The callback holds a shared_ptr to this object, so it lives until Took runs, even if every
  // other owner has let go of it.
  NameClaim::Take(names_[i].view, names_[i].path, window_.forward_end_usecs,
                  given_up_,
                  Step<NameClaim::Taken>(
                      [self = shared_from_this(), i](NameClaim::Taken taken) {
                        self->Took(i, std::move(taken));
                      }));
}

void PieceClaims::Took(size_t i, NameClaim::Taken taken) {
  if (taken.error.Ok()) {
    claims_[i] = std::move(taken.claim);
    TakeNext(i + 1);
    return;
  }
  if (GoesOnWithout(i, taken)) {
    TakeNext(i + 1);
    return;
  }
  // Only names before i hold claims at this point, so ReleaseAll releases just those.
  Fail(i, taken.error, /*at_take=*/true, taken.claimed);
  ReleaseAll();
}

void PieceClaims::Fail(size_t i, const Error& error, bool at_take,
                       bool claimed) {
  std::lock_guard<std::mutex> lock(mu_);
  // The first recorded error wins; later failures leave the outcome unchanged.
  if (!outcome_.error.Ok()) return;
  outcome_.error = error;
  outcome_.failed = i;
  outcome_.at_take = at_take;
  outcome_.claimed = claimed;
}

bool PieceClaims::Failed() {
  std::lock_guard<std::mutex> lock(mu_);
  return !outcome_.error.Ok();
}

void PieceClaims::InParallel(
    const std::vector<size_t>& indices,
    const std::function<void(size_t, std::function<void()>)>& step,
    std::function<void()> then) {
  if (indices.empty()) {
    then();
    return;
  }
  // The last step to finish runs `then`: with 3 indices the count goes 3, 2, 1, 0, and the caller
  // that sees 1 calls it, on whatever thread that is.
  auto left = std::make_shared<std::atomic<size_t>>(indices.size());
  auto joined = std::make_shared<std::function<void()>>(std::move(then));
  for (const size_t i : indices) {
    step(i, [left, joined] {
      if (left->fetch_sub(1, std::memory_order_acq_rel) == 1) (*joined)();
    });
  }
}

void PieceClaims::ReleaseAll() {
  std::vector<size_t> held;
  for (size_t i = 0; i < names_.size(); ++i) {
    if (claims_[i] != nullptr) held.push_back(i);
  }
  InParallel(
      held,
      [self = shared_from_this()](size_t i, std::function<void()> joined) {
        // The BeforeRelease hook runs before each release, and the release it leads to is what
        // signals the join.
        self->BeforeRelease(i, [self, i, joined = std::move(joined)]() mutable {
          self->ReleaseName(i, std::move(joined));
        });
      },
      [self = shared_from_this()] { self->Finish(); });
}

void PieceClaims::ReleaseName(size_t i, std::function<void()> joined) {
  // Release errors are dropped: joined is called either way, so Finish always runs once every held
  // claim is released.
  claims_[i]->Release(
      window_.end_usecs, given_up_,
      Step<Error>([joined = std::move(joined)](Error) { joined(); }));
}

void PieceClaims::Finish() {
  PieceOutcome outcome;
  {
    std::lock_guard<std::mutex> lock(mu_);
    outcome = std::move(outcome_);
  }
  Complete(&outcome);
  // A moved-from std::function is left in an unspecified state, so done_ is cleared explicitly and
  // the callback is invoked from the local copy.
  const auto done = std::move(done_);
  done_ = nullptr;
  done(std::move(outcome));
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
