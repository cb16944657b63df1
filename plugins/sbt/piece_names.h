// PieceNames: one change of a backup piece's names, a close that gives the
// piece's files their names or a removal of them, under the claims of all
// of them (name_claim.h). A piece has one name (its data file) or, in
// catalog mode, three: its catalog file, its data file and its metadata
// marker. For the host they are one piece, so they change together. The
// close and the removal are the state machines PieceClose and PieceRemoval
// (piece_close.h, piece_removal.h), which take and release the claims
// through PieceClaims (piece_claims.h); this is the entry the library
// calls. The terms (window, phase, live, stale, settled, unanswered) are
// those of claims.md, beside this file.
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

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugins/base/error.h"
#include "plugins/sbt/name_claim.h"
#include "plugins/sbt/piece_claims.h"

namespace talvenor {
namespace plugins {
namespace sbt {

class PieceNames {
 public:
  using GiveUp = PieceGiveUp;
  using Name = PieceName;
  using Holds = PieceHolds;
  using Left = PieceLeft;
  using Outcome = PieceOutcome;

  // Gives the piece's files their names (PieceClose): takes every claim;
  // then, for each name with a temporary file, from the second name on and
  // the first last, checks under its claim that the name holds no file and
  // renames the temporary file to it. Blocks. Returns:
  //  - kNoError: every name holds this piece's file (a name with
  //    `existing_serves` may hold the file it held before, and its
  //    temporary file is removed); each claim is released (one whose
  //    release fails stays until stale).
  //  - A failure with `at_take`: no name was changed. kExists with
  //    `claimed` for a live claim; kNotFound for a name whose directory
  //    does not exist; kInvalid for a name no finished file may have.
  //  - Another failure of the name at `failed`: kExists "File <name>
  //    already exists" when it holds a file and not `existing_serves`, or
  //    the failure of its lookup or its rename. The close first settles a
  //    failed rename (piece_close.cc says how), then removes again the
  //    names it gave a file, the first name first; each name then holds
  //    nothing of this piece except those in `left`.
  //  - kTimeout with `failed` the number of names: the transport stopped
  //    answering within the window. The change was given up (GiveUp): it
  //    touches no view and sends nothing more, and its claims stay until
  //    stale. What each name holds is not known: every name with a
  //    temporary file is in `left` as kRenameUnsettled, with
  //    `unsettled_until`.
  // A temporary file that did not get its name is the caller's to remove.
  // REQUIRES: not on a view's event-driver worker.
  static Outcome Close(const std::vector<Name>& names);

  // Removes the piece's names (PieceRemoval) and hands `done` the outcome,
  // once, unless the removal was given up first: on a view's worker, or
  // on the caller's thread before Remove returns when the names are
  // refused. It takes every claim (a name whose directory does not exist
  // has no file, and needs none); removes the first name, then, once it is
  // gone or was never there, the others; releases the claims. Nothing more
  // happens once `give_up` (may be null) is set. The outcome:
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
  // REQUIRES: the views outlive the removal: until `done` ran or
  // `give_up`'s Set returned.
  static void Remove(const std::vector<Name>& names,
                     std::shared_ptr<GiveUp> give_up,
                     std::function<void(Outcome)> done);
  // Removes the piece's names as Remove does, waits for the removal, with
  // the timeout of Close, and returns its outcome. Blocks.
  // REQUIRES: not on a view's event-driver worker.
  static Outcome RemoveAndWait(const std::vector<Name>& names);

  // Runs NameClaim::CheckUnclaimed of `path_in_view` in `view`, its calls
  // within the forward phase of a window opened now, waits for it and
  // returns its outcome: for a caller that finds a finished file under a
  // name and must tell a close or removal at work on it from a file left
  // behind. Blocks. The wait ends with the calls' deadline and a margin for
  // their deliveries (ClaimWindow::WaitUsecs): a transport that stopped
  // delivering gets the check given up, kTimeout, its calls not sent again.
  // REQUIRES: not on a view's event-driver worker; the view outlives the
  // call.
  static NameClaim::Taken CheckUnclaimedAndWait(
      ClaimView view, const std::string& path_in_view);

 private:
  // Runs a close (or a removal) of `names` and waits for it.
  static Outcome RunAndWait(bool close, const std::vector<Name>& names);
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_PIECE_NAMES_H_
