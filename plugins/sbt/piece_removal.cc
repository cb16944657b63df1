#include "plugins/sbt/piece_removal.h"

#include <time.h>

#include <utility>

#include "open_util/base/string_util.h"
#include "plugins/sbt/accessor_trace.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// The removal, top to bottom:
//  1. PieceClaims::Start takes every name's claim in order; a name whose
//     directory does not exist has no file and needs none (absent_), and a
//     name whose claim the service had no room for is removed without one
//     (no_room_): GoesOnWithout.
//  2. Claimed: the first name is removed (RemoveName); once it is gone or
//     was never there, the others, in parallel.
//  3. PieceClaims::ReleaseAll releases every claim not kept, and the
//     outcome goes to `done`.
// A name holds its file until a send of its removal is carried out, and
// nothing from then on; a send that went unanswered keeps the name's claim
// until stale, so no close of the name acts before that send has been
// carried out or never will be.

PieceRemoval::PieceRemoval(std::vector<PieceName> names,
                           std::shared_ptr<PieceGiveUp> give_up,
                           std::function<void(PieceOutcome)> done)
    : PieceClaims(std::move(names), std::move(give_up), std::move(done)),
      absent_(names_.size(), 0),
      no_room_(names_.size(), 0) {}

bool PieceRemoval::GoesOnWithout(size_t i, const NameClaim::Taken& taken) {
  // No directory, no file of the name: nothing to claim or remove.
  if (taken.error.type() == ErrorProto::kNotFound) {
    absent_[i] = 1;
    return true;
  }
  // The removal is what frees room: it goes without a claim.
  if (taken.no_room) {
    no_room_[i] = 1;
    return true;
  }
  SBT_ACCESSOR_TRACE_ERROR("Error in deleting file: %s, error: %s",
                           LastComponent(names_[i].path).c_str(),
                           taken.error.ToString().c_str());
  return false;
}

void PieceRemoval::Claimed() {
  RemoveName(0, [self = self()] {
    if (self->Failed()) {
      self->ReleaseAll();
      return;
    }
    std::vector<size_t> others;
    for (size_t i = 1; i < self->names_.size(); ++i) others.push_back(i);
    InParallel(
        others,
        [self](size_t i, std::function<void()> joined) {
          self->RemoveName(i, std::move(joined));
        },
        [self] { self->ReleaseAll(); });
  });
}

void PieceRemoval::RemoveName(size_t i, std::function<void()> then) {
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
      Step<RemovalOutcome>(
          [self = self(), i, then = std::move(then)](RemovalOutcome outcome) {
            // A send without an answer may still remove what the name holds
            // later: the claim keeps every close of the name away until it is
            // stale, when that send has been carried out or never will be.
            if (outcome.unanswered) {
              self->claims_[i]->Keep("a removal of " + self->names_[i].path);
            }
            self->Removed(i, outcome.unanswered
                                 ? self->MayHaveBeenCarriedOut(outcome.last)
                                 : outcome.last);
            then();
          }));
}

// On a service out of space the claim's create is refused, and the removal
// is what frees room. So the name's claim is looked up first (a lookup
// needs no room): a live claim refuses the removal, a stale one is taken
// over. Then the removal goes without a claim, by a single send. Answered,
// it is done and no copy of it is left to land. Unanswered, it takes the
// claim as soon as the service has room for it (the send itself may have
// made that room) and keeps it until it is stale; without room it fails,
// saying that the send may still be carried out. A close of the name needs
// its claim too, so none can succeed while the service stays full; only a
// close that claims the name between the lookup and the send's landing
// (with room another removal freed) can lose its piece to that send.
void PieceRemoval::RemoveWithoutRoom(size_t i, std::function<void()> then) {
  SBT_ACCESSOR_TRACE_INFO(
      "The service has no room for the claim of %s: it is removed by a "
      "single send without one once no claim of the name is found",
      names_[i].path.c_str());
  NameClaim::CheckUnclaimed(
      names_[i].view, names_[i].path, window_.forward_end_usecs, given_up_,
      Step<NameClaim::Taken>([self = self(), i, then = std::move(then)](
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
            dir, name, single, self->window_.settle_end_usecs, self->given_up_,
            self->Step<RemovalOutcome>([self, i, then](RemovalOutcome outcome) {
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
// there is room for it, keeps every close of the name away until then. A
// take is a forward step: it leaves before the forward phase ends, so that
// the undo and the releases keep their room; past that, no claim is taken
// and the removal fails, saying that the send may still land.
void PieceRemoval::ClaimAfterUnansweredSend(size_t i, const Error& sent,
                                            std::function<void()> then) {
  NameClaim::Take(
      names_[i].view, names_[i].path, window_.forward_end_usecs, given_up_,
      Step<NameClaim::Taken>([self = self(), i, sent,
                              then = std::move(then)](NameClaim::Taken taken) {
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
            : taken.no_room ? "the service had no room for the name's claim: " +
                                  sent.error_msg()
                            : "its claim failed: " + taken.error.error_msg();
        const Error unknown(sent.type(),
                            "The removal may still be carried out, and " + why);
        SBT_ACCESSOR_TRACE_ERROR("%s", unknown.error_msg().c_str());
        self->Removed(i, unknown);
        then();
      }));
}

// The failure of a removal a send of which went unanswered: the name holds
// its file, or nothing once that send is carried out, which it may be
// until the window's unsettled_until; its claim stays until then. What the
// host needs first, and short: the host's text is cut from the end, and the
// failed call's name behind it must stay within the cut.
Error PieceRemoval::MayHaveBeenCarriedOut(const Error& failed) const {
  if (failed.Ok() || failed.type() == ErrorProto::kNotFound) return failed;
  const time_t until = static_cast<time_t>(window_.unsettled_until_secs);
  struct tm tm;
  gmtime_r(&until, &tm);
  return Error(failed.type(),
               StringPrintf("May have been carried out until "
                            "%02d:%02d:%02d UTC (claim kept): %s",
                            tm.tm_hour, tm.tm_min, tm.tm_sec,
                            failed.error_msg().c_str()));
}

void PieceRemoval::Removed(size_t i, const Error& error, bool claimed) {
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

void PieceRemoval::NotFound(size_t i) {
  SBT_ACCESSOR_TRACE_INFO("Unable to find the file to delete: %s",
                          LastComponent(names_[i].path).c_str());
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
