// Tests of the listings of a folder of claims that tell claims' ages:
// which looks share a listing, and that each look is told its own claim's
// age, against the loopback storage service.

#include "plugins/sbt/claim_ages.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/base/monotonic_time.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/sbt/name_claim_fixture_for_test.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/temp_file_names.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

class ClaimAgesTest : public NameClaimFixture {};

// The looks of one view that wait at once share a listing of their folder
// of claims: a look joins the listing in flight until that one starts
// reading the folder (it makes its probe until then), and waits for the
// next listing afterwards, so that the listing it gets reads the folder
// after it found its claim.
TEST(ClaimFoldersTest, LooksJoinAListingUntilItReadsTheFolder) {
  const std::string folder = "/data/.sbt_claims";
  ClaimFolders folders;
  const auto waiter = [](const std::string& name) {
    ClaimFolders::AgesWaiter waiter;
    waiter.name = name;
    return waiter;
  };
  const auto names = [](const std::vector<ClaimFolders::AgesWaiter>& served) {
    std::vector<std::string> names;
    for (const auto& waiter : served) names.push_back(waiter.name);
    return names;
  };
  EXPECT_TRUE(folders.AwaitAges(folder, waiter("a")));
  EXPECT_FALSE(folders.AwaitAges(folder, waiter("b")));
  folders.Reading(folder);
  EXPECT_FALSE(folders.AwaitAges(folder, waiter("c")));
  std::unique_ptr<ClaimFolders::AgesWaiter> next;
  EXPECT_EQ(names(folders.TakeAgesWaiters(folder, &next)),
            (std::vector<std::string>{"a", "b"}));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->name, "c");
  // The next listing makes its probe: a look joins it.
  EXPECT_FALSE(folders.AwaitAges(folder, waiter("d")));
  EXPECT_EQ(names(folders.TakeAgesWaiters(folder, &next)),
            (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(next, nullptr);
  // None in flight: the next look starts one.
  EXPECT_TRUE(folders.AwaitAges(folder, waiter("e")));
}

// A look's listing looks the folder of claims up while its probe is made,
// not after: the lookup reaches the service while the probe's create is
// held. The look then tells the claim's age.
TEST_F(ClaimAgesTest, ListingLooksTheFolderUpWhileItsProbeIsMade) {
  MakeClaim("held");
  // The claim's create, then the probe's.
  const int64_t creates = server_->faults()->Received("CreateFile");
  loopback_storage::FaultRule hold;
  hold.set_method("CreateFile");
  hold.set_call(creates + 2);
  hold.set_hold(true);
  server_->AddFault(hold);
  const int64_t lookups = server_->faults()->Received("LookupFileHandle");
  std::future<NameClaim::Taken> taken = StartTake("held");
  const bool held = server_->WaitForHeld(1, std::chrono::minutes(1));
  // The claim's lookup, then the folder's.
  const bool folder_looked_up =
      held && server_->faults()->WaitForReceived(
                  "LookupFileHandle", lookups + 2, std::chrono::minutes(1));
  server_->faults()->ClearRules();
  server_->ReleaseHeld();
  const NameClaim::Taken outcome = taken.get();
  EXPECT_TRUE(held);
  EXPECT_TRUE(folder_looked_up);
  EXPECT_TRUE(outcome.claimed) << outcome.error.ToString();
  EXPECT_THAT(outcome.error.error_msg(), testing::StartsWith("Claimed until "));
}

// A look whose listing comes after another listing read the folder does not
// wait for that one's probe to go: with the removal of the first look's
// probe held (and waited for far longer than the test lasts), a second look
// of another name gets a listing of its own and is told its claim's age
// while the first look still waits; that one ends once its probe is gone.
TEST_F(ClaimAgesTest, LookDoesNotWaitForTheRemovalOfAnotherListingsProbe) {
  FLAGS_sbt_grpc_client_timeout_msecs = 600000;
  accessor_ = DataAccessor();
  ASSERT_NE(accessor_, nullptr);
  MakeClaim("first");
  MakeClaim("second");
  HoldNext("RemoveFile");
  std::future<NameClaim::Taken> first =
      StartTake("first", MonotonicTime::NowUsecs() + 600000000);
  const bool probe_held = server_->WaitForHeld(1, std::chrono::minutes(1));
  std::future<NameClaim::Taken> second = StartTake("second");
  const bool second_told =
      probe_held &&
      second.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  const bool first_waits =
      first.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  EXPECT_TRUE(first_waits);
  server_->faults()->ClearRules();
  server_->ReleaseHeld();
  EXPECT_TRUE(probe_held);
  EXPECT_TRUE(second_told);
  for (std::future<NameClaim::Taken>* taken : {&first, &second}) {
    const NameClaim::Taken outcome = taken->get();
    EXPECT_TRUE(outcome.claimed) << outcome.error.ToString();
    EXPECT_THAT(outcome.error.error_msg(),
                testing::StartsWith("Claimed until "));
  }
  EXPECT_EQ(server_->faults()->Received("ReadDir"), 2);
  // No probe stays.
  EXPECT_EQ(ClaimEntries(),
            (std::vector<std::string>{GetClaimFileName("first"),
                                      GetClaimFileName("second")}));
}

// Two looks at claims of one folder share a listing: the first starts it,
// its probe's create held at the service, and the second joins it. The
// first is then given up, and the service answers the create. The second,
// which still has room, is told its claim's age (live, with when it turns
// stale), never the first one's give-up: the listing's later calls are made
// for it, and when the create that was the first one's is refused for now
// (and so not sent again), the second waits for a listing of its own. So
// the second costs no probe of its own but in that case.
TEST_F(ClaimAgesTest, LookInASharedListingWaitsOnItsOwn) {
  constexpr int kStorageBusy = 7;
  const struct {
    const char* what;
    int32_t probe_answer;  // a storage error, or 0: made
    int64_t probes;        // the probes' creates sent
  } rows[] = {{"probe made", 0, 1}, {"probe refused for now", kStorageBusy, 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    MakeClaim("first");
    MakeClaim("second");
    const int64_t creates = server_->faults()->Received("CreateFile");
    FaultRule held;
    held.set_method("CreateFile");
    held.set_call(creates + 1);
    held.set_hold(true);
    held.set_storage_error(row.probe_answer);
    server_->AddFault(held);
    const auto given_up = std::make_shared<std::atomic<bool>>(false);
    std::promise<NameClaim::Taken> first;
    std::promise<NameClaim::Taken> second;
    NameClaim::CheckUnclaimed(accessor_->claim_view(), "first", Deadline(),
                              given_up, [&first](NameClaim::Taken taken) {
                                first.set_value(std::move(taken));
                              });
    ASSERT_TRUE(server_->WaitForHeld(1, std::chrono::minutes(5)));
    NameClaim::CheckUnclaimed(accessor_->claim_view(), "second", Deadline(),
                              nullptr, [&second](NameClaim::Taken taken) {
                                second.set_value(std::move(taken));
                              });
    const std::string folder = std::string("/data/") + kClaimFolderName;
    thread::WaitUntil([this, &folder] {
      return accessor_->claim_view().folders->Awaiting(folder) == 2;
    });
    given_up->store(true);
    server_->ReleaseHeld();
    const NameClaim::Taken looked = second.get_future().get();
    first.get_future().wait();
    server_->faults()->ClearRules();
    EXPECT_TRUE(looked.claimed) << looked.error.ToString();
    EXPECT_THAT(looked.error.error_msg(),
                testing::StartsWith("Claimed until "));
    EXPECT_EQ(server_->faults()->Received("CreateFile"), creates + row.probes);
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
