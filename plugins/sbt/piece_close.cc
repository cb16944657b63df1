#include "plugins/sbt/piece_close.h"

#include <utility>

#include "plugins/sbt/accessor_trace.h"
#include "plugins/sbt/certificate_validity.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// The close, top to bottom:
//  1. PieceClaims::Start takes every name's claim in order; any refusal
//     ends the close, nothing changed.
//  2. Claimed: for each name with a temporary file, from the second name on
//     and the first last (the first is the piece's entry in the catalog,
//     so a reader that finds it finds the other names whole), the name is
//     looked up under its claim (NameNext, Checked) and, holding no file,
//     given the temporary file by a rename (Rename, Renamed).
//  3. A failed rename is settled by the removal of its temporary file
//     (Renamed, Settled): removed, the name did not get the file; gone,
//     the name is looked up: holding the bytes written, it got the file
//     and the close goes on; not found, it did not; holding another number
//     of bytes, what the rename did is not known, and the name is
//     kRenameUnsettled, its file left; not told (the lookup failed), it
//     may have, and is removed again as a name given a file; the removal
//     refused or unanswered, the name is kRenameUnsettled. A name
//     kRenameUnsettled keeps its claim until stale.
//  4. A close that fails undoes (Undo): it removes again, under its claim,
//     every name it gave a file or may have, the first name first and the
//     others only once the first is settled gone. While the first name may
//     hold, or still get, this piece's entry, the names that entry names
//     keep their files (kKept).
//  5. PieceClaims::ReleaseAll: the temporary file of a name an existing
//     file serves is removed (BeforeRelease), every claim not kept is
//     released, and the outcome, with the names left (Complete), goes to
//     `done`.
// A name holds nothing of this backup until its rename, and this backup's
// file from then on. Once a temporary file is gone, no copy of its rename
// can move it any more, so its removal decides a rename's race. A name
// whose removal was refused to the end keeps its file, and one whose
// removal went unanswered may keep it (its claim then stays until stale).

PieceClose::PieceClose(std::vector<PieceName> names,
                       std::shared_ptr<PieceGiveUp> give_up,
                       std::function<void(PieceOutcome)> done)
    : PieceClaims(std::move(names), std::move(give_up), std::move(done)),
      named_(names_.size(), 0),
      serves_(names_.size(), 0),
      stays_(names_.size(), kGone) {}

void PieceClose::Claimed() { NameNext(0); }

void PieceClose::NameNext(size_t step) {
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
  CallsOf(i)->Lookup(names_[i].path, window_.forward_end_usecs, given_up_,
                     Step<Error, std::string>(
                         [self = self(), step, i](Error error, std::string) {
                           self->Checked(step, i, std::move(error));
                         }));
}

void PieceClose::Checked(size_t step, size_t i, Error error) {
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

void PieceClose::Rename(size_t step, size_t i) {
  const NameClaim& claim = *claims_[i];
  CallsOf(i)->Rename(claim.dir_on_service(),
                     LastComponent(names_[i].temporary->file_path),
                     claim.name(), window_.forward_end_usecs, given_up_,
                     Step<Error>([self = self(), step, i](Error error) {
                       self->Renamed(step, i, std::move(error));
                     }));
}

void PieceClose::Renamed(size_t step, size_t i, Error error) {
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
      Step<RemovalOutcome>([self = self(), step, i](RemovalOutcome outcome) {
        self->Settled(step, i, std::move(outcome));
      }));
}

void PieceClose::Settled(size_t step, size_t i, RemovalOutcome outcome) {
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
        names_[i].path.c_str(),
        UtcDateText(window_.unsettled_until_secs).c_str());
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
      Step<Error, std::string>(
          [self = self(), step, i](Error error, std::string handle) {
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

void PieceClose::NotFoundRenamed(size_t i) {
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
void PieceClose::OtherSizeRenamed(size_t i, uint64_t size) {
  SBT_ACCESSOR_TRACE_ERROR(
      "Unable to tell whether %s was renamed: it is gone, and %s holds %lu "
      "bytes, not its %ld; %s may hold, or still get, the file until %s",
      names_[i].temporary->file_path.c_str(), names_[i].path.c_str(),
      static_cast<unsigned long>(size),
      static_cast<long>(names_[i].temporary->write_state().offset()),
      names_[i].path.c_str(),
      UtcDateText(window_.unsettled_until_secs).c_str());
  claims_[i]->Keep("the rename of " + names_[i].temporary->file_path);
  stays_[i] = kRenameUnsettled;
  FailRename(i, rename_error_);
}

// The temporary file is gone, and the name could not be looked at: the
// rename may have given it the file. The undo removes the name again,
// under its claim, as it does a name it knows this close gave a file.
void PieceClose::MaybeRenamed(size_t i, const Error& error) {
  SBT_ACCESSOR_TRACE_ERROR(
      "The temporary file %s is gone, and %s could not be looked at: it "
      "may hold the file, error: %s",
      names_[i].temporary->file_path.c_str(), names_[i].path.c_str(),
      error.ToString().c_str());
  named_[i] = 1;
  FailRename(i, rename_error_);
}

void PieceClose::FailRename(size_t i, const Error& error) {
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
void PieceClose::Undo() {
  if (stays_[0] == kRenameUnsettled) {
    KeepNamed("the rename that gives " + names_[0].path + " its entry");
    ReleaseAll();
    return;
  }
  if (!named_[0]) {
    UndoOthers();
    return;
  }
  UndoName(0, [self = self()] {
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

void PieceClose::UndoOthers() {
  std::vector<size_t> given;
  for (size_t i = 1; i < names_.size(); ++i) {
    if (named_[i]) given.push_back(i);
  }
  InParallel(
      given,
      [self = self()](size_t i, std::function<void()> joined) {
        self->UndoName(i, std::move(joined));
      },
      [self = self()] { self->ReleaseAll(); });
}

void PieceClose::UndoName(size_t i, std::function<void()> joined) {
  const NameClaim& claim = *claims_[i];
  CallsOf(i)->Remove(
      claim.dir_on_service(), claim.name(), CallsOf(i)->FileRemovalPolicy(),
      window_.end_usecs, given_up_,
      Step<RemovalOutcome>([self = self(), i, joined = std::move(joined)](
                               RemovalOutcome outcome) {
        self->Undone(i, outcome);
        joined();
      }));
}

// The first name may hold, or still get, an entry that names the files
// the close gave the other names: they stay. While `pending` (a call on
// the first name, when not empty) may still be carried out, the entry's
// fate is not known, and their claims stay with its own until stale: no
// other close or removal takes a file the entry may come to name.
void PieceClose::KeepNamed(const std::string& pending) {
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

void PieceClose::Undone(size_t i, const RemovalOutcome& outcome) {
  const std::string& path = names_[i].path;
  // A send without an answer may still land: the claim keeps every close
  // of the name away until it is stale, when that send has been carried
  // out or never will be.
  if (outcome.unanswered) claims_[i]->Keep("a removal of " + path);
  if (outcome.last.Ok() || outcome.last.type() == ErrorProto::kNotFound) {
    SBT_ACCESSOR_TRACE_ERROR("Removed %s again: the piece's other names failed",
                             path.c_str());
    return;
  }
  SBT_ACCESSOR_TRACE_ERROR(
      "%s stays under its name: its removal %s, error: %s", path.c_str(),
      outcome.unanswered ? "went unanswered"
                         : "was refused until the send window ended",
      outcome.last.ToString().c_str());
  stays_[i] = outcome.unanswered ? kRemovalUnanswered : kRemovalRefused;
}

// An earlier backup's file has the name and serves this piece too: its
// temporary file goes, then the claim.
void PieceClose::BeforeRelease(size_t i, std::function<void()> then) {
  if (!serves_[i]) {
    then();
    return;
  }
  const std::string temporary = names_[i].temporary->file_path;
  CallsOf(i)->Remove(
      claims_[i]->dir_on_service(), LastComponent(temporary),
      CallsOf(i)->FileRemovalPolicy(), window_.end_usecs, given_up_,
      Step<RemovalOutcome>([self = self(), i, temporary,
                            then = std::move(then)](RemovalOutcome outcome) {
        if (!outcome.last.Ok() &&
            outcome.last.type() != ErrorProto::kNotFound) {
          SBT_ACCESSOR_TRACE_ERROR(
              "Unable to remove the temporary file %s, error: %s",
              temporary.c_str(), outcome.last.ToString().c_str());
        }
        self->serves_[i] = 0;
        then();
      }));
}

void PieceClose::Complete(PieceOutcome* outcome) {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (stays_[i] == kGone) continue;
    const PieceHolds holds = static_cast<PieceHolds>(stays_[i] - 1);
    outcome->left.push_back({names_[i].path, i, holds});
    if (holds == PieceHolds::kRemovalUnanswered ||
        holds == PieceHolds::kRenameUnsettled) {
      outcome->unsettled_until = window_.unsettled_until_secs;
    }
  }
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
