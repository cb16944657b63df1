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
// Invariant. Every call of a change leaves the client within one send
// window (piece_names.cc) that opens before its first claim's create is sent,
// and no call is sent after the change gave it up. The window's phases
// keep room for the steps that undo: the takes and the forward steps end
// two send schedules before the window's end, the settling of a failed
// rename one schedule before it, and the undo and the releases use the
// rest. So what the names hold at each instant, whatever call lands late:
//  - A close: a name holds nothing of this backup until its rename, and
//    this backup's file from then on. A failed rename is settled by the
//    removal of its temporary file; one that cannot be settled (no answer,
//    or only refusals) may still be carried out: its claim stays until
//    stale and the outcome says so (Holds::kRenameUnsettled). A close that
//    fails removes again, under its claim, every name it gave a file
//    (sent again while the service refuses for now or does not answer,
//    until the window ends): the first name first, and the others only
//    once the first is settled gone. While the first name may hold, or
//    still get, this piece's entry, the names that entry names keep their
//    files (Holds::kKept): nothing the entry may name is removed. A name
//    whose removal was refused to the end keeps its file, and one whose
//    removal went unanswered may keep it (its claim then stays until
//    stale). The outcome names every name that holds, or may still hold,
//    a file of this close (Outcome::left) and until when one may change.
//  - A removal: a name holds its file until a send of its removal is
//    carried out, and nothing from then on; the other names go only once
//    the first is gone or was never there.
//  - A claim exists from its take until its release (every call under it
//    answered; the release is sent again while the service refuses it for
//    now) or, when a call under it went unanswered, until it is stale.
// No other close or removal changes a name while its claim exists.
//
// Threads. The blocking operations run on the caller's thread, never on a
// view's event-driver worker; the steps run on the views' workers. The
// views must outlive the operation.

#ifndef PLUGINS_SBT_PIECE_NAMES_H_
#define PLUGINS_SBT_PIECE_NAMES_H_

#include <cstdint>
#include <functional>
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

  // What a name holds after a failed close, when that is not simply
  // "nothing of this piece" (a name the outcome does not list holds nothing
  // of the close's files: never named, or removed again).
  enum class Holds {
    // The service refused the name's removal to the end (or failed it):
    // the file stays under the name.
    kRemovalRefused,
    // A send of the name's removal went unanswered: the file may stay, or
    // go when that send is carried out, up to Outcome::unsettled_until.
    // The name's claim stays until stale.
    kRemovalUnanswered,
    // A close: the rename that gives the name this piece's file was not
    // settled (it went unanswered, or every removal of the temporary file
    // that would settle it went unanswered or was refused): the name holds
    // nothing of this piece, or this piece's file, and may still get it up
    // to Outcome::unsettled_until. The name's claim stays until stale.
    kRenameUnsettled,
    // A close: the name holds this piece's file, kept because the first
    // name (the piece's entry in the catalog) is not settled gone: it may
    // hold, or still get, an entry that names this file.
    kKept,
  };
  struct Left {
    std::string path;
    // Its position among the names given.
    size_t position = 0;
    Holds holds = Holds::kRemovalRefused;
  };

  struct Outcome {
    // kNoError; kExists when a name is claimed (`claimed`) or, at a
    // close, holds another file; the failure otherwise.
    Error error;
    // The failure is the refusal of a name by a live claim
    // (NameClaim::Taken::claimed).
    bool claimed = false;
    // The position, among the names given, of the name whose step failed;
    // the number of names when the wait for the change ended first.
    size_t failed = 0;
    // The failure came from taking the name's claim.
    bool at_take = false;
    // What stays of the change's files under their names (see Holds), in
    // the order of the names.
    std::vector<Left> left;
    // When a name of `left` may still change (kRemovalUnanswered,
    // kRenameUnsettled): the wall-clock time, in seconds since the epoch,
    // after which no call of the change is still carried out (the window's
    // opening plus the claim life: every call leaves within the send
    // window and is carried out, if ever, within life - send_window of its
    // receipt). 0 when no name may still change.
    int64_t unsettled_until = 0;
  };

  // Gives the piece's files their names (see above): takes every claim;
  // then, for each name to be named, from the second name on and the first
  // last, checks under its claim that the name is free and renames the
  // temporary file to it. A failed rename is settled by removing the
  // temporary file: removed, it was not renamed; gone, the name is looked
  // up and holds the file when its size is the bytes written. A failure
  // removes again the names given a file and releases the claims. Blocks.
  static Outcome Close(const std::vector<Name>& names);

  // Removes the piece's names (see above): takes every claim (a name whose
  // directory does not exist has no file); removes the first name, then,
  // once it is gone or was never there, the others; releases the claims.
  // A file that does not exist is no failure. A name whose claim the
  // service had no room for goes without one: after a lookup of its
  // claim finds none (or only a stale one), by a single send (see
  // RemoveWithoutRoom in the .cc). `done` runs once, on a view's worker,
  // with the first failure.
  // No call of it is sent once `given_up` (may be null) is set.
  static void Remove(const std::vector<Name>& names,
                     ClaimCalls::GivenUp given_up,
                     std::function<void(Outcome)> done);
  // Remove, waiting for it. Blocks.
  static Outcome RemoveAndWait(const std::vector<Name>& names);

  // NameClaim::CheckUnclaimed of `path_in_view` in `view`, within the
  // forward phase of a send window opened now, waiting for it: for a
  // caller that finds a finished file under a name and must tell a close
  // or removal at work on it from a file left behind. Blocks.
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
