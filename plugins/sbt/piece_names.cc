#include "plugins/sbt/piece_names.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include "open_util/base/monotonic_time.h"
#include "open_util/base/string_util.h"
#include "plugins/sbt/accessor_trace.h"
#include "plugins/sbt/certificate_validity.h"
#include "plugins/sbt/storage_retry.h"
#include "plugins/sbt/utils.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// The last component of `path`.
std::string LastComponent(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// Why every call of a change leaves within its send window, and what the
// names hold at each instant, whatever call lands late.
//
// The window's phases keep room for the steps that undo: the takes and the
// forward steps end two send schedules before the window's end, the
// settling of a failed rename one schedule before it, and the undo and the
// releases use the rest. Every call is sent with the end of its phase as
// its deadline, and none once the change is given up, so each leaves the
// client within the window; the service carries it out, if ever, within a
// claim's life less the send window of receiving it (name_claim.h), hence
// Outcome::unsettled_until.
//  - A close: a name holds nothing of this backup until its rename, and
//    this backup's file from then on. A failed rename is settled by the
//    removal of its temporary file: once that file is gone, no copy of the
//    rename can move it any more. One that cannot be settled (no answer,
//    or only refusals) may still be carried out: its claim stays until
//    stale and the outcome says so (Holds::kRenameUnsettled). A close that
//    fails removes again, under its claim, every name it gave a file, or
//    may have (sent again while the service refuses for now or does not
//    answer, until the window ends): the first name first, and the others
//    only once the first is settled gone. While the first name may hold,
//    or still get, this piece's entry, the names that entry names keep
//    their files (Holds::kKept): nothing the entry may name is removed. A
//    name whose removal was refused to the end keeps its file, and one
//    whose removal went unanswered may keep it (its claim then stays until
//    stale).
//  - A removal: a name holds its file until a send of its removal is
//    carried out, and nothing from then on; the other names go only once
//    the first is gone or was never there.
//  - A claim exists from its take until its release (every call under it
//    answered; the release is sent again while the service refuses it for
//    now) or, when a call under it went unanswered, until it is stale. No
//    other close or removal changes a name while its claim exists.

// The send window of one change of a piece's names: every call made under
// the piece's claims leaves the client before its end. It opens before the
// first claim's create is sent, and falls in three phases, so that a step
// that undoes always has the room its sends need:
//  - until forward_end: the claims' takes and the forward steps (a close's
//    checks and renames);
//  - until settle_end: the steps that settle a forward step's outcome (the
//    removal of a file whose rename failed) and a removal's own sends;
//  - until end: the undo (the removal of a name a failed close gave a
//    file) and the claims' releases.
// The last two phases each last one send schedule of a removal under the
// session's settings, 1 + r sends (r: the storage re-sends allowed), each
// waited for up to the call deadline, with the re-send pause between them,
// but at most a third of the window each.
struct ClaimWindow {
  int64_t forward_end_usecs = 0;  // MonotonicTime microseconds
  int64_t settle_end_usecs = 0;
  int64_t end_usecs = 0;

  // The window opening now, `window_msecs` long, whose last two phases
  // each last the schedule of `policy` (ResendPolicy::ScheduleMsecs).
  static ClaimWindow Open(const ResendPolicy& policy, int64_t window_msecs) {
    const int64_t window_usecs = window_msecs * 1000;
    const int64_t schedule_usecs =
        std::min(window_usecs / 3, policy.ScheduleMsecs() * 1000);
    ClaimWindow window;
    window.end_usecs = MonotonicTime::NowUsecs() + window_usecs;
    window.settle_end_usecs = window.end_usecs - schedule_usecs;
    window.forward_end_usecs = window.settle_end_usecs - schedule_usecs;
    return window;
  }

  // The window opening now for the calls of `view`: a removal's schedule
  // is the accessor's policy, with its storage re-sends.
  static ClaimWindow OpenFor(const ClaimView& view) {
    const ViewNamespace& names = *view.calls->names();
    return Open(names.calls()->policy(),
                names.options().claim_send_window_msecs);
  }

  // How long from now a caller that blocks on calls whose last deadline is
  // `deadline_usecs` waits for them: every call ends by its deadline, and
  // only a transport that stopped delivering keeps one longer, so the wait
  // ends the margin for the deliveries after it (at least 0).
  static int64_t WaitUsecs(int64_t deadline_usecs) {
    return std::max<int64_t>(0, deadline_usecs - MonotonicTime::NowUsecs() +
                                    int64_t{kStorageCallWaitMarginMsecs} *
                                        1000);
  }
};

// The refusal of `names` that the callers' rules forbid (piece_names.h);
// kNoError when they may be changed.
Error CheckNames(const std::vector<PieceNames::Name>& names) {
  if (names.empty()) {
    return Error(ErrorProto::kInvalid, "No names of the piece to change");
  }
  for (const PieceNames::Name& name : names) {
    if (name.view.calls == nullptr || name.view.folders == nullptr) {
      return Error(ErrorProto::kInvalid,
                   "The name " + name.path + " of the piece has no view");
    }
  }
  return Error();
}

// The outcome of a change of `names` refused by CheckNames, traced.
PieceNames::Outcome RefusedChange(Error refused) {
  SBT_ACCESSOR_TRACE_ERROR("%s", refused.error_msg().c_str());
  PieceNames::Outcome outcome;
  outcome.error = std::move(refused);
  return outcome;
}

}  // namespace

// One close or removal: a chain of steps, each running on the worker of
// the view whose call it waited for. The steps of one name follow each
// other; the undo, the removal of the names after the first and the
// releases run in parallel, each on its own name, and join.
class PieceNames::Change : public std::enable_shared_from_this<Change> {
 public:
  enum class Kind { kClose, kRemove };

  Change(Kind kind, std::vector<Name> names, std::shared_ptr<GiveUp> give_up,
         std::function<void(Outcome)> done)
      : kind_(kind),
        names_(std::move(names)),
        give_up_(give_up != nullptr ? std::move(give_up)
                                    : std::make_shared<GiveUp>()),
        given_up_(give_up_->flag()),
        claims_(names_.size()),
        absent_(names_.size(), 0),
        no_room_(names_.size(), 0),
        named_(names_.size(), 0),
        serves_(names_.size(), 0),
        stays_(names_.size(), kGone),
        done_(std::move(done)) {
    const ClaimView& first = names_.front().view;
    window_ = ClaimWindow::OpenFor(first);
    // No call of the change is carried out later than a claim's life after
    // the window opened (name_claim.h).
    unsettled_until_ =
        std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count() +
        (first.calls->names()->options().claim_life_usecs + 999999) /
            1000000;
  }

  const ClaimWindow& window() const { return window_; }
  int64_t unsettled_until() const { return unsettled_until_; }

  // Runs on the caller's thread, or within a step of another change given
  // up together with this one: nothing once given up.
  void Start() {
    if (give_up_->IsSet()) return;
    TakeNext(0);
  }

 private:
  ClaimCalls* CallsOf(size_t i) const { return names_[i].view.calls; }

  // `body` as the completion of a call of this change: one step, run under
  // the give-up (GiveUp::RunStep) and not at all once the change was given
  // up, so that a change given up touches none of its views again, on any
  // worker. Every completion the change's calls get goes through it.
  template <typename... Args, typename Body>
  std::function<void(Args...)> Step(Body body) {
    return [give_up = give_up_, body = std::move(body)](Args... args) mutable {
      give_up->RunStep([&] { body(std::move(args)...); });
    };
  }

  // The first failure is the outcome's; every failure is traced where it
  // happens. Parallel steps may fail at once.
  void Fail(size_t i, const Error& error, bool at_take = false,
            bool claimed = false) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!outcome_.error.Ok()) return;
    outcome_.error = error;
    outcome_.failed = i;
    outcome_.at_take = at_take;
    outcome_.claimed = claimed;
  }
  bool Failed() {
    std::lock_guard<std::mutex> lock(mu_);
    return !outcome_.error.Ok();
  }

  // Runs `step(i)` for each of `indices` at once and `then` once all have
  // called their join.
  void InParallel(
      const std::vector<size_t>& indices,
      const std::function<void(size_t, std::function<void()>)>& step,
      std::function<void()> then) {
    if (indices.empty()) {
      then();
      return;
    }
    auto left = std::make_shared<std::atomic<size_t>>(indices.size());
    auto joined = std::make_shared<std::function<void()>>(std::move(then));
    for (const size_t i : indices) {
      step(i, [left, joined] {
        if (left->fetch_sub(1, std::memory_order_acq_rel) == 1) (*joined)();
      });
    }
  }

  // --- Every claim, in order.

  void TakeNext(size_t i) {
    if (i == names_.size()) {
      if (kind_ == Kind::kClose) {
        NameNext(0);
      } else {
        RemoveFirst();
      }
      return;
    }
    NameClaim::Take(names_[i].view, names_[i].path, window_.forward_end_usecs,
                    given_up_,
                    Step<NameClaim::Taken>(
                        [self = shared_from_this(), i](NameClaim::Taken taken) {
                          self->Took(i, std::move(taken));
                        }));
  }

  void Took(size_t i, NameClaim::Taken taken) {
    if (taken.error.Ok()) {
      claims_[i] = std::move(taken.claim);
      TakeNext(i + 1);
      return;
    }
    if (kind_ == Kind::kRemove) {
      // No directory, no file of the name: nothing to claim or remove.
      if (taken.error.type() == ErrorProto::kNotFound) {
        absent_[i] = 1;
        TakeNext(i + 1);
        return;
      }
      // The removal is what frees room: it goes without a claim.
      if (taken.no_room) {
        no_room_[i] = 1;
        TakeNext(i + 1);
        return;
      }
      SBT_ACCESSOR_TRACE_ERROR("Error in deleting file: %s, error: %s",
                               LastComponent(names_[i].path).c_str(),
                               taken.error.ToString().c_str());
    }
    Fail(i, taken.error, /*at_take=*/true, taken.claimed);
    ReleaseAll();
  }

  // --- A close: each name from the second on, the first last.

  void NameNext(size_t step) {
    if (step == names_.size()) {
      ReleaseAll();
      return;
    }
    const size_t i = (step + 1) % names_.size();
    if (names_[i].temporary == nullptr) {
      NameNext(step + 1);
      return;
    }
    // A backup of the name that opened after this one may have closed
    // before it: a rename would replace that finished piece.
    CallsOf(i)->Lookup(
        names_[i].path, window_.forward_end_usecs, given_up_,
        Step<Error, std::string>(
            [self = shared_from_this(), step, i](Error error, std::string) {
              self->Checked(step, i, std::move(error));
            }));
  }

  void Checked(size_t step, size_t i, Error error) {
    if (error.type() == ErrorProto::kNotFound) {
      Rename(step, i);
      return;
    }
    if (error.Ok()) {
      if (names_[i].existing_serves) {
        serves_[i] = 1;
        NameNext(step + 1);
        return;
      }
      error = Error(ErrorProto::kExists,
                    "File " + names_[i].path + " already exists");
      SBT_ACCESSOR_TRACE_ERROR("%s", error.error_msg().c_str());
    }
    FailRename(i, error);
  }

  void Rename(size_t step, size_t i) {
    const NameClaim& claim = *claims_[i];
    CallsOf(i)->Rename(claim.dir_on_service(),
                       LastComponent(names_[i].temporary->file_path),
                       claim.name(), window_.forward_end_usecs, given_up_,
                       Step<Error>([self = shared_from_this(), step,
                                    i](Error error) {
                         self->Renamed(step, i, std::move(error));
                       }));
  }

  void Renamed(size_t step, size_t i, Error error) {
    if (error.Ok()) {
      SBT_ACCESSOR_TRACE_INFO("Renamed file: %s to %s",
                              names_[i].temporary->file_path.c_str(),
                              names_[i].path.c_str());
      named_[i] = 1;
      NameNext(step + 1);
      return;
    }
    // A rename whose reply was lost, or that the service carries out after
    // the close gave up on it, moves the temporary file, so removing that
    // file decides the race. The removal is sent again while no answer
    // comes and the phase lasts: the answer settles the rename's outcome,
    // and until it comes the claim must stay.
    rename_error_ = std::move(error);
    CallsOf(i)->Remove(
        claims_[i]->dir_on_service(),
        LastComponent(names_[i].temporary->file_path),
        CallsOf(i)->RemovalPolicy(0), window_.settle_end_usecs, given_up_,
        Step<RemovalOutcome>(
            [self = shared_from_this(), step, i](RemovalOutcome outcome) {
              self->Settled(step, i, std::move(outcome));
            }));
  }

  void Settled(size_t step, size_t i, RemovalOutcome outcome) {
    const std::string& temporary = names_[i].temporary->file_path;
    if (outcome.last.Ok()) {
      SBT_ACCESSOR_TRACE_INFO(
          "Removed the temporary file %s: its rename was not carried out",
          temporary.c_str());
      FailRename(i, rename_error_);
      return;
    }
    if (outcome.last.type() != ErrorProto::kNotFound) {
      // Refused (for now, to the end, or for good) or unanswered: the
      // temporary file may still be there for the rename to move, which
      // the service may still carry out.
      SBT_ACCESSOR_TRACE_ERROR(
          "Unable to tell whether %s was renamed: the removal of the "
          "temporary file failed, error: %s; %s may still get the file "
          "until %s",
          temporary.c_str(), outcome.last.ToString().c_str(),
          names_[i].path.c_str(), UtcDateText(unsettled_until_).c_str());
      claims_[i]->Keep("the rename of " + temporary);
      stays_[i] = kRenameUnsettled;
      FailRename(i, rename_error_);
      return;
    }
    // Gone: renamed, or removed by an earlier send of this removal whose
    // answer was lost. The size tells: under the claim no other backup can
    // have put a file under the name. A handle would not (a service may
    // derive handles from paths, which the rename changed).
    CallsOf(i)->Lookup(
        names_[i].path, window_.settle_end_usecs, given_up_,
        Step<Error, std::string>([self = shared_from_this(), step, i](
                                     Error error, std::string handle) {
          if (error.type() == ErrorProto::kNotFound) {
            self->NotFoundRenamed(i);
            return;
          }
          if (!error.Ok()) {
            self->MaybeRenamed(i, error);
            return;
          }
          self->CallsOf(i)->FileSize(
              handle, self->window_.settle_end_usecs, self->given_up_,
              self->Step<Error, uint64_t>([self, step, i](Error error,
                                                          uint64_t size) {
                if (!error.Ok()) {
                  self->MaybeRenamed(i, error);
                  return;
                }
                const int64_t written =
                    self->names_[i].temporary->write_state().offset();
                if (size != static_cast<uint64_t>(written)) {
                  self->OtherSizeRenamed(i, size);
                  return;
                }
                SBT_ACCESSOR_TRACE_INFO(
                    "Renamed file: %s to %s, found done after a failed "
                    "rename: the name holds the file's %ld bytes",
                    self->names_[i].temporary->file_path.c_str(),
                    self->names_[i].path.c_str(), static_cast<long>(written));
                self->named_[i] = 1;
                self->NameNext(step + 1);
              }));
        }));
  }

  void NotFoundRenamed(size_t i) {
    SBT_ACCESSOR_TRACE_ERROR(
        "The temporary file %s is gone, but %s was not found holding its %ld "
        "bytes",
        names_[i].temporary->file_path.c_str(), names_[i].path.c_str(),
        static_cast<long>(names_[i].temporary->write_state().offset()));
    FailRename(i, rename_error_);
  }

  // The temporary file is gone, and the name holds a file of another size:
  // under the claim no other close put it there, so what the rename did is
  // not known (a service that reports sizes late, a file put there by hand,
  // or this piece's file cut short). It is neither this close's to remove
  // nor known to be free: told as unsettled, its claim kept until stale.
  void OtherSizeRenamed(size_t i, uint64_t size) {
    SBT_ACCESSOR_TRACE_ERROR(
        "Unable to tell whether %s was renamed: it is gone, and %s holds %lu "
        "bytes, not its %ld; %s may hold, or still get, the file until %s",
        names_[i].temporary->file_path.c_str(), names_[i].path.c_str(),
        static_cast<unsigned long>(size),
        static_cast<long>(names_[i].temporary->write_state().offset()),
        names_[i].path.c_str(), UtcDateText(unsettled_until_).c_str());
    claims_[i]->Keep("the rename of " + names_[i].temporary->file_path);
    stays_[i] = kRenameUnsettled;
    FailRename(i, rename_error_);
  }

  // The temporary file is gone, and the name could not be looked at: the
  // rename may have given it the file. The undo removes the name again,
  // under its claim, as it does a name it knows this close gave a file.
  void MaybeRenamed(size_t i, const Error& error) {
    SBT_ACCESSOR_TRACE_ERROR(
        "The temporary file %s is gone, and %s could not be looked at: it "
        "may hold the file, error: %s",
        names_[i].temporary->file_path.c_str(), names_[i].path.c_str(),
        error.ToString().c_str());
    named_[i] = 1;
    FailRename(i, rename_error_);
  }

  void FailRename(size_t i, const Error& error) {
    SBT_ACCESSOR_TRACE_ERROR("Error in renaming file: %s, error: %s",
                             names_[i].temporary->file_path.c_str(),
                             error.ToString().c_str());
    Fail(i, error);
    Undo();
  }

  // Removes again, each under its claim, the names this close gave a file:
  // the first name first, since its entry names the others; they go only
  // once it is settled gone, and are kept while it may hold, or still get,
  // this piece's entry.
  void Undo() {
    if (stays_[0] == kRenameUnsettled) {
      KeepNamed("the rename that gives " + names_[0].path + " its entry");
      ReleaseAll();
      return;
    }
    if (!named_[0]) {
      UndoOthers();
      return;
    }
    UndoName(0, [self = shared_from_this()] {
      if (self->stays_[0] == kGone) {
        self->UndoOthers();
        return;
      }
      // Refused, the entry stays as it is: no call on it is left to land,
      // and the names it names need no claim. Unanswered, it may still go.
      self->KeepNamed(self->stays_[0] == kRemovalUnanswered
                          ? "the removal of the entry " + self->names_[0].path
                          : "");
      self->ReleaseAll();
    });
  }

  void UndoOthers() {
    std::vector<size_t> given;
    for (size_t i = 1; i < names_.size(); ++i) {
      if (named_[i]) given.push_back(i);
    }
    InParallel(
        given,
        [self = shared_from_this()](size_t i, std::function<void()> joined) {
          self->UndoName(i, std::move(joined));
        },
        [self = shared_from_this()] { self->ReleaseAll(); });
  }

  void UndoName(size_t i, std::function<void()> joined) {
    const NameClaim& claim = *claims_[i];
    CallsOf(i)->Remove(claim.dir_on_service(), claim.name(),
                       CallsOf(i)->FileRemovalPolicy(), window_.end_usecs,
                       given_up_,
                       Step<RemovalOutcome>(
                           [self = shared_from_this(), i,
                            joined = std::move(joined)](RemovalOutcome outcome) {
                             self->Undone(i, outcome);
                             joined();
                           }));
  }

  // The first name may hold, or still get, an entry that names the files
  // the close gave the other names: they stay. While `pending` (a call on
  // the first name, when not empty) may still be carried out, the entry's
  // fate is not known, and their claims stay with its own until stale: no
  // other close or removal takes a file the entry may come to name.
  void KeepNamed(const std::string& pending) {
    for (size_t i = 1; i < names_.size(); ++i) {
      if (!named_[i]) continue;
      SBT_ACCESSOR_TRACE_ERROR(
          "%s keeps its file: %s may hold, or still get, an entry that "
          "names it",
          names_[i].path.c_str(), names_[0].path.c_str());
      stays_[i] = kKept;
      if (!pending.empty()) claims_[i]->Keep(pending);
    }
  }

  void Undone(size_t i, const RemovalOutcome& outcome) {
    const std::string& path = names_[i].path;
    // A send without an answer may still land: the claim keeps every close
    // of the name away until it is stale, when that send has been carried
    // out or never will be.
    if (outcome.unanswered) claims_[i]->Keep("a removal of " + path);
    if (outcome.last.Ok() || outcome.last.type() == ErrorProto::kNotFound) {
      SBT_ACCESSOR_TRACE_ERROR(
          "Removed %s again: the piece's other names failed", path.c_str());
      return;
    }
    SBT_ACCESSOR_TRACE_ERROR(
        "%s stays under its name: its removal %s, error: %s", path.c_str(),
        outcome.unanswered ? "went unanswered"
                           : "was refused until the send window ended",
        outcome.last.ToString().c_str());
    stays_[i] = outcome.unanswered ? kRemovalUnanswered : kRemovalRefused;
  }

  // --- A removal: the first name, then the others.

  void RemoveFirst() {
    RemoveName(0, [self = shared_from_this()] {
      if (self->Failed()) {
        self->ReleaseAll();
        return;
      }
      std::vector<size_t> others;
      for (size_t i = 1; i < self->names_.size(); ++i) others.push_back(i);
      self->InParallel(
          others,
          [self](size_t i, std::function<void()> joined) {
            self->RemoveName(i, std::move(joined));
          },
          [self] { self->ReleaseAll(); });
    });
  }

  void RemoveName(size_t i, std::function<void()> then) {
    if (absent_[i]) {
      NotFound(i);
      then();
      return;
    }
    if (no_room_[i]) {
      RemoveWithoutRoom(i, std::move(then));
      return;
    }
    const NameClaim& claim = *claims_[i];
    CallsOf(i)->Remove(
        claim.dir_on_service(), claim.name(), CallsOf(i)->FileRemovalPolicy(),
        window_.settle_end_usecs, given_up_,
        Step<RemovalOutcome>([self = shared_from_this(), i,
                              then = std::move(then)](RemovalOutcome outcome) {
          // A send without an answer may still remove what the name holds
          // later: the claim keeps every close of the name away until it
          // is stale, when that send has been carried out or never will be.
          if (outcome.unanswered) {
            self->claims_[i]->Keep("a removal of " + self->names_[i].path);
          }
          self->Removed(i, outcome.unanswered
                               ? self->MayHaveBeenCarriedOut(outcome.last)
                               : outcome.last);
          then();
        }));
  }

  // The failure of a removal a send of which went unanswered: the name
  // holds its file, or nothing once that send is carried out, which it may
  // be until unsettled_until_; its claim stays until then. What the host
  // needs first, and short: the host's text is cut from the end, and the
  // failed call's name behind it must stay within the cut.
  Error MayHaveBeenCarriedOut(const Error& failed) const {
    if (failed.Ok() || failed.type() == ErrorProto::kNotFound) return failed;
    const time_t until = static_cast<time_t>(unsettled_until_);
    struct tm tm;
    gmtime_r(&until, &tm);
    return Error(failed.type(),
                 StringPrintf("May have been carried out until "
                              "%02d:%02d:%02d UTC (claim kept): %s",
                              tm.tm_hour, tm.tm_min, tm.tm_sec,
                              failed.error_msg().c_str()));
  }

  void Removed(size_t i, const Error& error, bool claimed = false) {
    if (error.Ok()) return;
    if (error.type() == ErrorProto::kNotFound) {
      NotFound(i);
      return;
    }
    SBT_ACCESSOR_TRACE_ERROR("Error in deleting file: %s, error: %s",
                             LastComponent(names_[i].path).c_str(),
                             error.ToString().c_str());
    Fail(i, error, /*at_take=*/false, claimed);
  }

  void NotFound(size_t i) {
    SBT_ACCESSOR_TRACE_INFO("Unable to find the file to delete: %s",
                            LastComponent(names_[i].path).c_str());
  }

  // On a service out of space the claim's create is refused, and the
  // removal is what frees room. So the name's claim is looked up first (a
  // lookup needs no room): a live claim refuses the removal, a stale one
  // is taken over. Then the removal goes without a
  // claim, by a single send. Answered, it is done and no copy of it is
  // left to land. Unanswered, it takes the claim as soon as the service has
  // room for it (the send itself may have made that room) and keeps it
  // until it is stale; without room it fails, saying that the send may
  // still be carried out. A close of the name needs its claim too, so none
  // can succeed while the service stays full; only a close that claims the
  // name between the lookup and the send's landing (with room another
  // removal freed) can lose its piece to that send.
  void RemoveWithoutRoom(size_t i, std::function<void()> then) {
    SBT_ACCESSOR_TRACE_INFO(
        "The service has no room for the claim of %s: it is removed by a "
        "single send without one once no claim of the name is found",
        names_[i].path.c_str());
    NameClaim::CheckUnclaimed(
        names_[i].view, names_[i].path, window_.forward_end_usecs, given_up_,
        Step<NameClaim::Taken>([self = shared_from_this(), i,
                                then = std::move(then)](
                                   NameClaim::Taken checked) {
          if (!checked.error.Ok()) {
            self->Removed(i, checked.error, checked.claimed);
            then();
            return;
          }
          std::string dir;
          std::string name;
          self->CallsOf(i)->names()->PlaceOnService(self->names_[i].path, &dir,
                                                    &name);
          const ResendPolicy single =
              self->CallsOf(i)->RemovalPolicy(1, /*resend_refused=*/false);
          self->CallsOf(i)->Remove(
              dir, name, single, self->window_.settle_end_usecs,
              self->given_up_,
              self->Step<RemovalOutcome>([self, i,
                                          then](RemovalOutcome outcome) {
                if (!outcome.unanswered) {
                  self->Removed(i, outcome.last);
                  then();
                  return;
                }
                self->ClaimAfterUnansweredSend(i, outcome.last, then);
              }));
        }));
  }

  // The send may still remove what the name holds later: the claim, once
  // there is room for it, keeps every close of the name away until then.
  // A take is a forward step: it leaves before the forward phase ends, so
  // that the undo and the releases keep their room; past that, no claim is
  // taken and the removal fails, saying that the send may still land.
  void ClaimAfterUnansweredSend(size_t i, const Error& sent,
                                std::function<void()> then) {
    NameClaim::Take(
        names_[i].view, names_[i].path, window_.forward_end_usecs, given_up_,
        Step<NameClaim::Taken>([self = shared_from_this(), i, sent,
                                then = std::move(then)](
                                   NameClaim::Taken taken) {
          if (taken.error.Ok()) {
            self->claims_[i] = std::move(taken.claim);
            self->claims_[i]->Keep("a removal of " + self->names_[i].path);
            self->Removed(i, self->MayHaveBeenCarriedOut(sent));
            then();
            return;
          }
          // What the host needs first: the host's text is cut from the end.
          const std::string why =
              taken.error.type() == ErrorProto::kExists
                  ? "the name is claimed: " + taken.error.error_msg()
              : taken.no_room
                  ? "the service had no room for the name's claim: " +
                        sent.error_msg()
                  : "its claim failed: " + taken.error.error_msg();
          const Error unknown(
              sent.type(), "The removal may still be carried out, and " + why);
          SBT_ACCESSOR_TRACE_ERROR("%s", unknown.error_msg().c_str());
          self->Removed(i, unknown);
          then();
        }));
  }

  // --- The end: every claim released but those kept, and the temporary
  // files of names an existing file serves removed.

  void ReleaseAll() {
    std::vector<size_t> held;
    for (size_t i = 0; i < names_.size(); ++i) {
      if (claims_[i] != nullptr || serves_[i]) held.push_back(i);
    }
    InParallel(
        held,
        [self = shared_from_this()](size_t i, std::function<void()> joined) {
          self->ReleaseName(i, std::move(joined));
        },
        [self = shared_from_this()] { self->Finish(); });
  }

  void ReleaseName(size_t i, std::function<void()> joined) {
    if (!serves_[i]) {
      claims_[i]->Release(
          window_.end_usecs, given_up_,
          Step<Error>([joined = std::move(joined)](Error) { joined(); }));
      return;
    }
    // An earlier backup's file has the name and serves this piece too: its
    // temporary file goes, then the claim.
    const std::string temporary = names_[i].temporary->file_path;
    CallsOf(i)->Remove(
        claims_[i]->dir_on_service(), LastComponent(temporary),
        CallsOf(i)->FileRemovalPolicy(), window_.end_usecs, given_up_,
        Step<RemovalOutcome>([self = shared_from_this(), i, temporary,
                              joined = std::move(joined)](
                                 RemovalOutcome outcome) {
          if (!outcome.last.Ok() &&
              outcome.last.type() != ErrorProto::kNotFound) {
            SBT_ACCESSOR_TRACE_ERROR(
                "Unable to remove the temporary file %s, error: %s",
                temporary.c_str(), outcome.last.ToString().c_str());
          }
          self->serves_[i] = 0;
          self->ReleaseName(i, joined);
        }));
  }

  void Finish() {
    Outcome outcome;
    {
      std::lock_guard<std::mutex> lock(mu_);
      outcome = std::move(outcome_);
    }
    for (size_t i = 0; i < names_.size(); ++i) {
      if (stays_[i] == kGone) continue;
      const Holds holds = static_cast<Holds>(stays_[i] - 1);
      outcome.left.push_back({names_[i].path, i, holds});
      if (holds == Holds::kRemovalUnanswered ||
          holds == Holds::kRenameUnsettled) {
        outcome.unsettled_until = unsettled_until_;
      }
    }
    const auto done = std::move(done_);
    done_ = nullptr;
    done(std::move(outcome));
  }

  const Kind kind_;
  const std::vector<Name> names_;
  ClaimWindow window_;
  const std::shared_ptr<GiveUp> give_up_;
  // give_up_'s flag, which every call of the change carries.
  const ClaimCalls::GivenUp given_up_;
  // Per name: its claim (null when not taken); no file has the name (its
  // directory does not exist); its claim found no room; it was given this
  // piece's file; a file found under it serves the piece.
  std::vector<std::unique_ptr<NameClaim>> claims_;
  std::vector<char> absent_;
  std::vector<char> no_room_;
  std::vector<char> named_;
  std::vector<char> serves_;
  // What a name holds after a failed close (kGone: nothing of it, else
  // Holds, shifted by one). Each step writes its own name's.
  enum Stays : char {
    kGone,
    kRemovalRefused = 1 + static_cast<int>(Holds::kRemovalRefused),
    kRemovalUnanswered = 1 + static_cast<int>(Holds::kRemovalUnanswered),
    kRenameUnsettled = 1 + static_cast<int>(Holds::kRenameUnsettled),
    kKept = 1 + static_cast<int>(Holds::kKept),
  };
  std::vector<Stays> stays_;
  // Outcome::unsettled_until.
  int64_t unsettled_until_ = 0;
  // The failure of the rename being settled.
  Error rename_error_;
  std::mutex mu_;
  Outcome outcome_;
  std::function<void(Outcome)> done_;
};

PieceNames::Outcome PieceNames::RunAndWait(bool close,
                                           const std::vector<Name>& names) {
  Error checked = CheckNames(names);
  if (!checked.Ok()) return RefusedChange(std::move(checked));
  struct Pending {
    std::mutex mu;
    std::condition_variable arrived;
    bool done = false;
    Outcome outcome;
  };
  auto pending = std::make_shared<Pending>();
  const auto give_up = std::make_shared<GiveUp>();
  const auto change = std::make_shared<Change>(
      close ? Change::Kind::kClose : Change::Kind::kRemove, names, give_up,
      [pending](Outcome outcome) {
        {
          std::lock_guard<std::mutex> lock(pending->mu);
          pending->outcome = std::move(outcome);
          pending->done = true;
        }
        // Woken after the lock is let go; `pending` is the completion's own
        // to keep.
        pending->arrived.notify_all();
      });
  change->Start();
  // Every call of the change ends by the window's end: only a transport
  // that stopped delivering keeps the change longer.
  const int64_t wait_usecs = ClaimWindow::WaitUsecs(change->window().end_usecs);
  std::unique_lock<std::mutex> lock(pending->mu);
  if (pending->arrived.wait_for(
          lock, std::chrono::microseconds(wait_usecs),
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
      outcome.unsettled_until = change->unsettled_until();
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
  Error checked = CheckNames(names);
  if (!checked.Ok()) {
    done(RefusedChange(std::move(checked)));
    return;
  }
  std::make_shared<Change>(Change::Kind::kRemove, names, std::move(give_up),
                           std::move(done))
      ->Start();
}

NameClaim::Taken PieceNames::CheckUnclaimedAndWait(
    ClaimView view, const std::string& path_in_view) {
  // Shared with the completion, which may still be on its way out of
  // set_value when the wait ends.
  const auto checked = std::make_shared<std::promise<NameClaim::Taken>>();
  std::future<NameClaim::Taken> outcome = checked->get_future();
  const auto given_up = std::make_shared<std::atomic<bool>>(false);
  const int64_t deadline_usecs = ClaimWindow::OpenFor(view).forward_end_usecs;
  NameClaim::CheckUnclaimed(view, path_in_view, deadline_usecs, given_up,
                            [checked](NameClaim::Taken taken) {
                              checked->set_value(std::move(taken));
                            });
  // Every call of the check ends by its deadline: only a transport that
  // stopped delivering keeps it longer. The check touches its own view
  // alone, whose accessor the caller keeps.
  if (outcome.wait_for(std::chrono::microseconds(
          ClaimWindow::WaitUsecs(deadline_usecs))) !=
      std::future_status::ready) {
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

PieceNames::GiveUp::GiveUp()
    : flag_(std::make_shared<std::atomic<bool>>(false)) {}

void PieceNames::GiveUp::Set() {
  std::lock_guard<std::mutex> lock(steps_);
  flag_->store(true);
}

bool PieceNames::GiveUp::RunStep(const std::function<void()>& step) {
  std::lock_guard<std::mutex> lock(steps_);
  if (flag_->load()) return false;
  step();
  return true;
}

PieceNames::Outcome PieceNames::RemoveAndWait(const std::vector<Name>& names) {
  return RunAndWait(/*close=*/false, names);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
