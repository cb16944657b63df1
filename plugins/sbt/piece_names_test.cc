// Tests of the names PieceNames refuses before it sends anything: no names,
// or a name without a view, fail every operation with kInvalid instead of
// reaching a view that is not there.

#include "plugins/sbt/piece_names.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

TEST(PieceNamesTest, NamesWithoutAViewAreRefusedByEveryOperation) {
  PieceNames::Name without_view;
  without_view.path = "piece";
  const struct {
    const char* what;
    std::vector<PieceNames::Name> names;
    const char* text;
  } cases[] = {
      {"no names", {}, "No names of the piece to change"},
      {"a name without a view", {without_view},
       "The name piece of the piece has no view"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const PieceNames::Outcome& outcome :
         {PieceNames::Close(c.names), PieceNames::RemoveAndWait(c.names)}) {
      EXPECT_EQ(outcome.error.type(), ErrorProto::kInvalid);
      EXPECT_EQ(outcome.error.error_msg(), c.text);
      EXPECT_TRUE(outcome.left.empty());
    }
    // Refused on the caller's thread: `done` has run when Remove returns.
    bool done = false;
    PieceNames::Remove(c.names, nullptr,
                       [&](PieceNames::Outcome outcome) {
                         EXPECT_EQ(outcome.error.type(), ErrorProto::kInvalid);
                         done = true;
                       });
    EXPECT_TRUE(done);
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
