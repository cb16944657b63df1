// PieceClaims: what a close and a removal of a piece's names (piece_close.h,
// piece_removal.h) share: the names of the piece and their claims, taken
// in order and released at the end, the send window of the change
// (claim_window.h), its give-up, and its outcome. The terms (window,
// phase, live, stale, settled, unanswered) are those of claims.md, beside
// this file. The entry the library calls is PieceNames (piece_names.h),
// which states what a host may rely on.
//
// A change is a chain of steps, each running on the worker of the view
// whose call it waited for. PieceClaims runs the first and the last of
// them: Start takes every claim in order, then hands over to the change's
// own steps (Claimed); the change ends by ReleaseAll, which releases every
// claim not kept and hands the outcome to `done`.

#ifndef PLUGINS_SBT_PIECE_CLAIMS_H_
#define PLUGINS_SBT_PIECE_CLAIMS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/base/error.h"
#include "plugins/sbt/bridge_file_handle.h"
#include "plugins/sbt/claim_window.h"
#include "plugins/sbt/name_claim.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// The give-up of the changes handed it, by a caller that stops waiting for
// them. Once Set returns, no step of any of them runs any more, on any
// view: none touches a view again (their accessors may go), none sends a
// call, and their calls in flight, which carry flag(), are not sent again.
// A change given up runs no `done`, and its claims stay until stale.
// Thread-safe; shared by the changes handed it.
class PieceGiveUp {
 public:
  PieceGiveUp();
  PieceGiveUp(const PieceGiveUp&) = delete;
  PieceGiveUp& operator=(const PieceGiveUp&) = delete;

  // Gives the changes up; returns once their step under way, if any, has
  // ended.
  // REQUIRES: not called from a change's step (its `done`), nor while
  // holding a lock that a `done` takes.
  void Set();
  // Returns whether Set was called.
  bool IsSet() const { return flag_->load(); }
  // Returns the flag their calls carry.
  ClaimCalls::GivenUp flag() const { return flag_; }

  // Runs `step` (a step of a change, on a view's worker) unless the
  // changes were given up; Set waits for it. Returns false when not run.
  bool RunStep(const std::function<void()>& step);

 private:
  std::mutex steps_;
  const std::shared_ptr<std::atomic<bool>> flag_;
};

// One name of a piece.
struct PieceName {
  // The view the name lies in.
  ClaimView view;
  // The name, relative to the view's mount path ("name" or "dir/.../name").
  std::string path;
  // A close: the file written under a temporary name in the name's
  // directory that gets the name, every block of it written; null when
  // nothing is to be named (a file under the name serves the piece).
  BridgeFileHandle::PtrConst temporary;
  // A close: a file found under the name serves the piece (its temporary
  // file is removed) instead of failing the close.
  bool existing_serves = false;
};

// What a name listed in PieceOutcome::left holds after a failed close.
enum class PieceHolds {
  // The service refused the name's removal to the end (or failed it): this
  // piece's file stays under the name.
  kRemovalRefused,
  // A send of the name's removal went unanswered: this piece's file stays,
  // or goes when that send is carried out, up to
  // PieceOutcome::unsettled_until. The name's claim stays until stale.
  kRemovalUnanswered,
  // The rename that gives the name this piece's file was not settled (it
  // went unanswered or was refused, and every removal of the temporary
  // file that would settle it went unanswered or was refused): the name
  // holds nothing of this piece, or this piece's file, and may still get it
  // up to PieceOutcome::unsettled_until. The name's claim stays until
  // stale.
  kRenameUnsettled,
  // The name holds this piece's file, kept because the first name (the
  // piece's entry in the catalog) is not settled gone: it may hold, or
  // still get, an entry that names this file. While the first name's fate
  // is not settled (kRenameUnsettled or kRemovalUnanswered), this name's
  // claim stays with the first name's until stale.
  kKept,
};

struct PieceLeft {
  std::string path;
  // Its position among the names given.
  size_t position = 0;
  PieceHolds holds = PieceHolds::kRemovalRefused;
};

// What a change of a piece's names ends with (PieceNames::Close, Remove).
struct PieceOutcome {
  // kNoError, or the first failure.
  Error error;
  // `error` is the refusal of a name by a live claim: kExists
  // (NameClaim::Taken::claimed). Callers tell it by this, not the text.
  bool claimed = false;
  // The position, among the names given, of the name whose step failed;
  // the number of names when the wait for the change ended first.
  size_t failed = 0;
  // The failure came from taking the name's claim: nothing was changed.
  bool at_take = false;
  // After a failed close: the names that hold, or may still get, a file of
  // this piece, in the order of the names. Empty otherwise.
  std::vector<PieceLeft> left;
  // When a name of `left` is kRemovalUnanswered or kRenameUnsettled: the
  // wall-clock time, in seconds since the epoch, after which no call of
  // the change is still carried out, so the name holds what it will keep.
  // 0 otherwise.
  int64_t unsettled_until = 0;
};

// Returns the refusal of `names` that PieceNames' caller rules forbid
// (kInvalid: no names, or a name without a view), traced; kNoError when
// they may be changed.
Error CheckPieceNames(const std::vector<PieceName>& names);

// Returns the last component of `path` (all of it when it has no slash).
std::string LastComponent(const std::string& path);

class PieceClaims : public std::enable_shared_from_this<PieceClaims> {
 public:
  // A change of `names`, its window opened now (on the first name's view),
  // given up by `give_up` (null: a give-up of its own), ending with `done`.
  // REQUIRES: CheckPieceNames(names) is kNoError.
  PieceClaims(std::vector<PieceName> names,
              std::shared_ptr<PieceGiveUp> give_up,
              std::function<void(PieceOutcome)> done);
  virtual ~PieceClaims();

  PieceClaims(const PieceClaims&) = delete;
  PieceClaims& operator=(const PieceClaims&) = delete;

  // Starts the change: takes the claim of every name, in order, then runs
  // the change's own steps (Claimed); a refused take ends the change
  // (ReleaseAll) unless GoesOnWithout says otherwise. Nothing once given
  // up. Runs on the caller's thread, or within a step of another change
  // given up together with this one.
  void Start();

  // Returns the change's send window.
  const ClaimWindow& window() const { return window_; }

 protected:
  // Runs once every claim was taken, or found needless (GoesOnWithout).
  virtual void Claimed() = 0;
  // Returns whether the change goes on without the claim of name `i`,
  // whose take ended with `taken` (a failure); false ends it with that
  // failure. By default false.
  virtual bool GoesOnWithout(size_t i, const NameClaim::Taken& taken);
  // Runs before the release of the claim of name `i`, and `then` once it
  // is done. By default `then` at once.
  virtual void BeforeRelease(size_t i, std::function<void()> then);
  // Completes `outcome` before `done` gets it. By default nothing.
  virtual void Complete(PieceOutcome* outcome);

  // Returns `body` as the completion of a call of this change: one step,
  // run under the give-up (PieceGiveUp::RunStep), and not at all once the
  // change was given up, so that a change given up touches none of its
  // views again, on any worker. Every completion the change's calls get
  // goes through it.
  template <typename... Args, typename Body>
  std::function<void(Args...)> Step(Body body) {
    return [give_up = give_up_, body = std::move(body)](Args... args) mutable {
      give_up->RunStep([&] { body(std::move(args)...); });
    };
  }

  // Records the failure of name `i`, unless another failure came first
  // (parallel steps may fail at once); every failure is traced where it
  // happens.
  void Fail(size_t i, const Error& error, bool at_take = false,
            bool claimed = false);
  // Returns whether a failure was recorded.
  bool Failed();

  // Runs `step(i)` for each of `indices` at once and `then` once all have
  // called their join.
  static void InParallel(
      const std::vector<size_t>& indices,
      const std::function<void(size_t, std::function<void()>)>& step,
      std::function<void()> then);

  // Ends the change: every claim taken is released, in parallel (one kept,
  // or whose release fails, stays until stale), after BeforeRelease of its
  // name; then `done` gets the outcome (Complete).
  void ReleaseAll();

  // Returns the calls of name `i`'s view.
  ClaimCalls* CallsOf(size_t i) const { return names_[i].view.calls; }

  const std::vector<PieceName> names_;
  const ClaimWindow window_;
  const std::shared_ptr<PieceGiveUp> give_up_;
  // give_up_'s flag, which every call of the change carries.
  const ClaimCalls::GivenUp given_up_;
  // Per name: its claim (null when not taken). Each step writes its own
  // name's.
  std::vector<std::unique_ptr<NameClaim>> claims_;

 private:
  void TakeNext(size_t i);
  void Took(size_t i, NameClaim::Taken taken);
  void ReleaseName(size_t i, std::function<void()> joined);
  void Finish();

  std::mutex mu_;
  PieceOutcome outcome_;
  std::function<void(PieceOutcome)> done_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_PIECE_CLAIMS_H_
