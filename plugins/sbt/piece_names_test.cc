// Tests of PieceNames: the names it refuses before it sends anything, and,
// against the loopback storage service, how a change that its caller gave
// up stops: it touches none of its views again, and a blocking operation
// whose views stopped delivering ends by its calls' deadlines.

#include "plugins/sbt/piece_names.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/sbt/trace_file_for_test.h"
#include "plugins/sbt/view_fixture_for_test.h"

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

class PieceNamesViewTest : public RemoteBridgeStorageReadTest {
 protected:
  static PieceNames::Name NameIn(RemoteBridgeStorage* accessor,
                                 const std::string& path) {
    PieceNames::Name name;
    name.view = accessor->claim_view();
    name.path = path;
    return name;
  }
};

// A removal of a piece of two names, each in a view of its own (two
// accessors), given up while the service holds the first name's claim
// create: the second view's accessor then goes, as sbtend takes a
// session's, and the service answers the create. The removal takes no
// step more, so it never touches the second view (AddressSanitizer would
// report that) and never runs its `done`; the claim it took stays, left
// without a release, until stale, and neither file is removed.
TEST_F(PieceNamesViewTest, RemovalGivenUpTouchesNoViewAgain) {
  TraceFileForTest trace;
  RemoteBridgeStorage::Ptr first = MakeAccessor("127.0.0.1:/data");
  RemoteBridgeStorage::Ptr second = MakeAccessor("127.0.0.1:/data2");
  MakeFile("data", "piece", "first");
  MakeFile("data2", "piece", "second");
  FaultRule held =
      Fault("CreateFile", server_->faults()->Received("CreateFile") + 1, 1);
  held.set_hold(true);
  server_->AddFault(held);
  const auto give_up = std::make_shared<PieceNames::GiveUp>();
  std::atomic<bool> done{false};
  PieceNames::Remove({NameIn(first.get(), "piece"), NameIn(second.get(), "piece")},
                     give_up, [&done](PieceNames::Outcome) { done = true; });
  ASSERT_TRUE(server_->WaitForHeld(1, std::chrono::minutes(5)));
  give_up->Set();
  second.reset();
  server_->ReleaseHeld();
  // The create's answer reached the removal, which took no step with it:
  // the claim it holds is let go.
  thread::WaitUntil([&trace] {
    return trace.Contents().find("/data/.sbt_claims/"
                                 "piece.0000000000000000.tmp was left "
                                 "without a release") != std::string::npos;
  });
  server_->faults()->ClearRules();
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(Exists("data/.sbt_claims/piece.0000000000000000.tmp"));
  EXPECT_TRUE(Exists("data/piece"));
  EXPECT_TRUE(Exists("data2/piece"));
}

// The event-driver worker of a view stops running completions, as when its
// transport stops delivering: the blocking operations end by their calls'
// deadlines and a margin, and give their work up. A close lists the name
// it was to give a file as unsettled, with the time until which a rename
// it may have sent can still be carried out; a look at a name's claim, as
// sbtbackup makes one, ends with kTimeout.
TEST_F(PieceNamesViewTest, BlockingWaitsEndWhenTheirViewStopsDelivering) {
  ScopedStorageTimings short_window(TimingsWithClaimSendWindow(300));
  RemoteBridgeStorage::Ptr accessor = MakeAccessor("127.0.0.1:/data");
  FileHandle::Ptr temporary;
  ASSERT_TRUE(accessor->OpenForWrite("piece", &temporary, false).Ok());
  accessor->HandOverForNaming(temporary);
  PieceNames::Name name = NameIn(accessor.get(), "piece");
  name.temporary = AsBridgeFileHandle(temporary);

  std::promise<void> stalled;
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  accessor->claim_view().calls->After(0, [&stalled, resumed] {
    stalled.set_value();
    resumed.wait();
  });
  stalled.get_future().wait();
  auto closing = std::async(std::launch::async,
                            [&name] { return PieceNames::Close({name}); });
  auto looking = std::async(std::launch::async, [&accessor] {
    return PieceNames::CheckUnclaimedAndWait(accessor->claim_view(), "other");
  });
  const bool ended =
      closing.wait_for(std::chrono::minutes(2)) == std::future_status::ready &&
      looking.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  resume.set_value();
  EXPECT_TRUE(ended) << "a blocking wait did not end";
  const PieceNames::Outcome closed = closing.get();
  const NameClaim::Taken looked = looking.get();

  EXPECT_EQ(closed.error.type(), ErrorProto::kTimeout);
  ASSERT_EQ(closed.left.size(), 1u);
  EXPECT_EQ(closed.left[0].path, "piece");
  EXPECT_EQ(closed.left[0].holds, PieceNames::Holds::kRenameUnsettled);
  EXPECT_GT(closed.unsettled_until, static_cast<int64_t>(time(nullptr)));
  EXPECT_EQ(looked.error.type(), ErrorProto::kTimeout);
  EXPECT_FALSE(looked.claimed);
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
