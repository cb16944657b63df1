// PieceClose: the close that gives a piece's files their names, as one
// state machine, on the claims PieceClaims takes and releases
// (piece_claims.h). What a caller may rely on is stated at
// PieceNames::Close (piece_names.h); the terms are those of claims.md,
// beside this file.

#ifndef PLUGINS_SBT_PIECE_CLOSE_H_
#define PLUGINS_SBT_PIECE_CLOSE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugins/base/error.h"
#include "plugins/sbt/piece_claims.h"

namespace talvenor {
namespace plugins {
namespace sbt {

class PieceClose : public PieceClaims {
 public:
  // A close of `names` (see PieceClaims); Start runs it.
  // REQUIRES: CheckPieceNames(names) is kNoError.
  PieceClose(std::vector<PieceName> names, std::shared_ptr<PieceGiveUp> give_up,
             std::function<void(PieceOutcome)> done);

 private:
  void Claimed() override;
  void BeforeRelease(size_t i, std::function<void()> then) override;
  void Complete(PieceOutcome* outcome) override;

  std::shared_ptr<PieceClose> self() {
    return std::static_pointer_cast<PieceClose>(shared_from_this());
  }

  void NameNext(size_t step);
  void Checked(size_t step, size_t i, Error error);
  void Rename(size_t step, size_t i);
  void Renamed(size_t step, size_t i, Error error);
  void Settled(size_t step, size_t i, RemovalOutcome outcome);
  void NotFoundRenamed(size_t i);
  void OtherSizeRenamed(size_t i, uint64_t size);
  void MaybeRenamed(size_t i, const Error& error);
  void FailRename(size_t i, const Error& error);
  void Undo();
  void UndoOthers();
  void UndoName(size_t i, std::function<void()> joined);
  void KeepNamed(const std::string& pending);
  void Undone(size_t i, const RemovalOutcome& outcome);

  // Per name: it was given this piece's file; a file found under it serves
  // the piece. Each step writes its own name's.
  std::vector<char> named_;
  std::vector<char> serves_;
  // What a name holds after a failed close (kGone: nothing of it, else
  // PieceHolds, shifted by one). Each step writes its own name's.
  enum Stays : char {
    kGone,
    kRemovalRefused = 1 + static_cast<int>(PieceHolds::kRemovalRefused),
    kRemovalUnanswered = 1 + static_cast<int>(PieceHolds::kRemovalUnanswered),
    kRenameUnsettled = 1 + static_cast<int>(PieceHolds::kRenameUnsettled),
    kKept = 1 + static_cast<int>(PieceHolds::kKept),
  };
  std::vector<Stays> stays_;
  // The failure of the rename being settled.
  Error rename_error_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_PIECE_CLOSE_H_
