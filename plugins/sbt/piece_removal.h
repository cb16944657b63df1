// PieceRemoval: the removal of a piece's names as one state machine, on
// the claims PieceClaims takes and releases (piece_claims.h). What a caller
// may rely on is stated at PieceNames::Remove (piece_names.h); the terms
// are those of claims.md, beside this file.

#ifndef PLUGINS_SBT_PIECE_REMOVAL_H_
#define PLUGINS_SBT_PIECE_REMOVAL_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugins/base/error.h"
#include "plugins/sbt/piece_claims.h"

namespace talvenor {
namespace plugins {
namespace sbt {

class PieceRemoval : public PieceClaims {
 public:
  // A removal of `names` (see PieceClaims); Start runs it.
  // REQUIRES: CheckPieceNames(names) is kNoError.
  PieceRemoval(std::vector<PieceName> names,
               std::shared_ptr<PieceGiveUp> give_up,
               std::function<void(PieceOutcome)> done);

 private:
  bool GoesOnWithout(size_t i, const NameClaim::Taken& taken) override;
  void Claimed() override;

  std::shared_ptr<PieceRemoval> self() {
    return std::static_pointer_cast<PieceRemoval>(shared_from_this());
  }

  void RemoveName(size_t i, std::function<void()> then);
  void RemoveWithoutRoom(size_t i, std::function<void()> then);
  void ClaimAfterUnansweredSend(size_t i, const Error& sent,
                                std::function<void()> then);
  Error MayHaveBeenCarriedOut(const Error& failed) const;
  void Removed(size_t i, const Error& error, bool claimed = false);
  void NotFound(size_t i);

  // Per name: no file has the name (its directory does not exist); its
  // claim found no room. Each step writes its own name's.
  std::vector<char> absent_;
  std::vector<char> no_room_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_PIECE_REMOVAL_H_
