// PieceNames: one change of a backup piece's names, a close that gives the
// piece's files their names or a removal of them, under the claims of all
// of them (name_claim.h). A piece has one name (its data file) or, in
// catalog mode, three: its catalog file, its data file and its metadata
// marker. For the host they are one piece, so they change together.
//
// The names are given in the order their claims are taken, the same for
// every close and removal, so that of those that want the same names the
// first to get the first claim goes on. The first name is the piece's
// entry in the catalog (its catalog file, or its data file when it has no
// other name): a close names it last and a removal removes it first, so
// that a reader that finds it finds the other names whole.
//
// The caller must:
//  - give at least one name, each with its view (both pointers set);
//    otherwise the change fails with kInvalid and sends nothing;
//  - never call a blocking operation (Close, RemoveAndWait,
//    CheckUnclaimedAndWait) on a view's event-driver worker: the steps it
//    waits for run there;
//  - keep the views (their accessors) alive until the operation returned
//    or, for Remove, its `done` ran or its GiveUp::Set returned.
//
// The caller may rely on:
//  - Every call of a change leaves the client within the change's send
//    window (the first view's StorageOptions::claim_send_window_msecs,
//    opened before the first claim's create), none once the change was
//    given up (GiveUp; a blocking operation gives its change up when its
//    wait ends), and the service carries it out, if ever, before the
//    window's opening plus the claim life (Outcome::unsettled_until).
//    Once given up, a change touches none of its views.
//  - While the change holds a name's claim, no other close or removal
//    changes the name. Each claim is released once every call under it
//    was answered; one under which a call went unanswered stays until
//    stale (name_claim.h).
//  - What each name holds after the change, by outcome: see Close, Remove
//    and Holds. A name that Outcome::left does not list holds nothing of a
//    failed close (unless its wait ended first), and nothing after a
//    successful removal.

#ifndef PLUGINS_SBT_PIECE_NAMES_H_
#define PLUGINS_SBT_PIECE_NAMES_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/base/error.h"
#include "plugins/sbt/bridge_file_handle.h"
#include "plugins/sbt/name_claim.h"

namespace talvenor {
namespace plugins {
namespace sbt {

class PieceNames {
 public:
  // The give-up of the changes handed it, by a caller that stops waiting
  // for them. Once Set returns, no step of any of them runs any more, on
  // any view: none touches a view again (their accessors may go), none
  // sends a call, and their calls in flight, which carry flag(), are not
  // sent again. A change given up runs no `done`, and its claims stay
  // until stale. Thread-safe; shared by the changes handed it.
  class GiveUp {
   public:
    GiveUp();
    GiveUp(const GiveUp&) = delete;
    GiveUp& operator=(const GiveUp&) = delete;

    // Gives the changes up; returns once their step under way, if any, has
    // ended. Must not be called from a change's step (its `done`), nor
    // while holding a lock that a `done` takes.
    void Set();
    bool IsSet() const { return flag_->load(); }
    // The flag their calls carry.
    ClaimCalls::GivenUp flag() const { return flag_; }

    // Runs `step` (a step of a change, on a view's worker) unless the
    // changes were given up; Set waits for it. False when not run.
    bool RunStep(const std::function<void()>& step);

   private:
    std::mutex steps_;
    const std::shared_ptr<std::atomic<bool>> flag_;
  };

  // One name of the piece.
  struct Name {
    // The view the name lies in.
    ClaimView view;
    // The name, relative to the view's mount path ("name" or
    // "dir/.../name").
    std::string path;
    // A close: the file written under a temporary name in the name's
    // directory that gets the name, every block of it written; null when
    // nothing is to be named (a file under the name serves the piece).
    BridgeFileHandle::PtrConst temporary;
    // A close: a file found under the name serves the piece (its temporary
    // file is removed) instead of failing the close.
    bool existing_serves = false;
  };

  // What a name listed in Outcome::left holds after a failed close.
  enum class Holds {
    // The service refused the name's removal to the end (or failed it):
    // this piece's file stays under the name.
    kRemovalRefused,
    // A send of the name's removal went unanswered: this piece's file
    // stays, or goes when that send is carried out, up to
    // Outcome::unsettled_until. The name's claim stays until stale.
    kRemovalUnanswered,
    // The rename that gives the name this piece's file was not settled (it
    // went unanswered or was refused, and every removal of the temporary
    // file that would settle it went unanswered or was refused): the name
    // holds nothing of this piece, or this piece's file, and may still get
    // it up to Outcome::unsettled_until. The name's claim stays until
    // stale.
    kRenameUnsettled,
    // The name holds this piece's file, kept because the first name (the
    // piece's entry in the catalog) is not settled gone: it may hold, or
    // still get, an entry that names this file. While the first name's
    // fate is not settled (kRenameUnsettled or kRemovalUnanswered), this
    // name's claim stays with the first name's until stale.
    kKept,
  };
  struct Left {
    std::string path;
    // Its position among the names given.
    size_t position = 0;
    Holds holds = Holds::kRemovalRefused;
  };

  struct Outcome {
    // kNoError, or the first failure; see Close and Remove.
    Error error;
    // `error` is the refusal of a name by a live claim: kExists
    // (NameClaim::Taken::claimed). Callers tell it by this, not the text.
    bool claimed = false;
    // The position, among the names given, of the name whose step failed;
    // the number of names when the wait for the change ended first.
    size_t failed = 0;
    // The failure came from taking the name's claim: nothing was changed.
    bool at_take = false;
    // After a failed close: the names that hold, or may still get, a file
    // of this piece, in the order of the names. Empty otherwise.
    std::vector<Left> left;
    // When a name of `left` is kRemovalUnanswered or kRenameUnsettled: the
    // wall-clock time, in seconds since the epoch, after which no call of
    // the change is still carried out, so the name holds what it will
    // keep. 0 otherwise.
    int64_t unsettled_until = 0;
  };

  // Gives the piece's files their names: takes every claim; then, for each
  // name with a temporary file, from the second name on and the first
  // last, checks under its claim that the name holds no file and renames
  // the temporary file to it. Blocks. Then:
  //  - kNoError: every name holds this piece's file (a name with
  //    `existing_serves` may hold the file it held before, and its
  //    temporary file is removed); each claim is released (one whose
  //    release fails stays until stale).
  //  - A failure with `at_take`: no name was changed. kExists with
  //    `claimed` for a live claim; kNotFound for a name whose directory
  //    does not exist; kInvalid for a name no finished file may have.
  //  - Another failure of the name at `failed`: kExists "File <name>
  //    already exists" when it holds a file and not `existing_serves`, or
  //    the failure of its lookup or its rename. A failed rename is settled
  //    by removing the temporary file: removed, the name did not get the
  //    file; gone, the name is looked up: holding the bytes written, it got
  //    the file and the close goes on; not found, it did not; holding
  //    another number of bytes, what the rename did is not known, and the
  //    name is kRenameUnsettled, its file left; not told (the lookup
  //    failed), it may have, and is removed again as a name given a file;
  //    the removal refused or unanswered, the name is kRenameUnsettled. The names given a file are removed again, the
  //    first name first and the others once it is gone; each name then
  //    holds nothing of this piece except those in `left`.
  //  - kTimeout with `failed` the number of names: the transport stopped
  //    answering within the window. The change was given up (GiveUp): it
  //    touches no view and sends nothing more, and its claims stay until
  //    stale. What each name holds is not known: every name with a
  //    temporary file is in `left` as kRenameUnsettled, with
  //    `unsettled_until`.
  // A temporary file that did not get its name is the caller's to remove.
  static Outcome Close(const std::vector<Name>& names);

  // Removes the piece's names: takes every claim (a name whose directory
  // does not exist has no file, and needs none); removes the first name,
  // then, once it is gone or was never there, the others; releases the
  // claims. Nothing more happens once `give_up` (may be null) is set.
  // `done` runs once with the outcome, unless the removal was given up
  // first, on a view's worker (on the caller's thread, before Remove
  // returns, when the names are refused):
  //  - kNoError: no name holds a file (one whose file did not exist is no
  //    failure).
  //  - A failure with `at_take`: no name was changed.
  //  - A failure of the removal of the name at `failed`: it keeps its file
  //    when the removal was refused, and may keep it, or lose it when an
  //    unanswered send is carried out, otherwise: its claim then stays
  //    until stale, and the failure's text says so first, "May have been
  //    carried out until <hh:mm:ss> UTC (claim kept): <failure>", the
  //    time after which no call of the removal is still carried out.
  //    When it is the first name, the others keep theirs.
  // `left` is empty and `unsettled_until` 0. A name whose claim the
  // service had no room for is removed without one, by a single send once
  // no live claim of it is found; when that send goes unanswered, the
  // name's claim is taken and kept once there is room, else the failure
  // says that the send may still be carried out.
  static void Remove(const std::vector<Name>& names,
                     std::shared_ptr<GiveUp> give_up,
                     std::function<void(Outcome)> done);
  // Remove, waiting for it, with the timeout of Close. Blocks.
  static Outcome RemoveAndWait(const std::vector<Name>& names);

  // NameClaim::CheckUnclaimed of `path_in_view` in `view`, its calls
  // within the forward phase of a send window opened now, waiting for it:
  // for a caller that finds a finished file under a name and must tell a
  // close or removal at work on it from a file left behind. Blocks; the
  // caller rules on PieceNames apply. The wait ends with the calls'
  // deadline (and a margin for their deliveries): a transport that stopped
  // delivering gets the check given up, kTimeout, its calls not sent again.
  static NameClaim::Taken CheckUnclaimedAndWait(
      ClaimView view, const std::string& path_in_view);

 private:
  class Change;

  // Runs a close (or a removal) of `names` and waits for it.
  static Outcome RunAndWait(bool close, const std::vector<Name>& names);
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_PIECE_NAMES_H_
