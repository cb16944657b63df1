// Tests of how a take of a name's claim, and a check of it, tell a name
// that a live claim holds from their other failures: by the outcome's
// `claimed`, whatever its text, against the loopback storage service.

#include "plugins/sbt/name_claim.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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

class NameClaimTest : public NameClaimFixture {};

// A live claim refuses the name, typed and in the same words, to a take and
// to a check; a free name and a name whose directory does not exist are
// no claim's refusal.
TEST_F(NameClaimTest, ClaimRefusalIsTypedNotTold) {
  MakeFile("data", std::string(kClaimFolderName) + "/held.0000000000000000.tmp",
           "");
  struct Row {
    const char* path;
    ErrorProto::Type error;
    bool claimed;
  };
  const Row rows[] = {
      {"held", ErrorProto::kExists, true},
      {"free", ErrorProto::kNoError, false},
      {"missing/name", ErrorProto::kNotFound, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const NameClaim::Taken taken = Take(row.path);
    EXPECT_EQ(taken.error.type(), row.error) << taken.error.ToString();
    EXPECT_EQ(taken.claimed, row.claimed);
    std::promise<NameClaim::Taken> checked;
    NameClaim::CheckUnclaimed(accessor_->claim_view(), row.path, Deadline(),
                              nullptr, [&](NameClaim::Taken got) {
                                checked.set_value(std::move(got));
                              });
    const NameClaim::Taken check = checked.get_future().get();
    EXPECT_EQ(check.claimed, row.claimed);
    EXPECT_EQ(check.claim, nullptr);
    if (row.claimed) {
      EXPECT_THAT(taken.error.error_msg(),
                  testing::StartsWith("Claimed until "));
      EXPECT_EQ(check.error.type(), ErrorProto::kExists);
      EXPECT_THAT(check.error.error_msg(),
                  testing::StartsWith("Claimed until "));
    }
  }
}

// A look joins a listing made for another look whose deadline is later,
// and the service holds that listing's probe: the look ends at its own
// deadline, with kTimeout, while the listing goes on for the other.
TEST_F(NameClaimTest, LookInASharedListingEndsAtItsOwnDeadline) {
  MakeClaim("first");
  MakeClaim("second");
  HoldNext("CreateFile");
  std::promise<NameClaim::Taken> first;
  std::promise<NameClaim::Taken> second;
  NameClaim::CheckUnclaimed(accessor_->claim_view(), "first", Deadline(),
                            nullptr, [&first](NameClaim::Taken taken) {
                              first.set_value(std::move(taken));
                            });
  ASSERT_TRUE(server_->WaitForHeld(1, std::chrono::minutes(5)));
  NameClaim::CheckUnclaimed(accessor_->claim_view(), "second",
                            MonotonicTime::NowUsecs() + 500000, nullptr,
                            [&second](NameClaim::Taken taken) {
                              second.set_value(std::move(taken));
                            });
  std::future<NameClaim::Taken> looked = second.get_future();
  const bool ended = looked.wait_for(std::chrono::minutes(2)) ==
                     std::future_status::ready;
  const bool listing_held =
      server_->WaitForHeld(1, std::chrono::milliseconds(0));
  server_->ReleaseHeld();
  EXPECT_TRUE(ended && listing_held)
      << "the look waited for the listing past its deadline";
  const NameClaim::Taken taken = looked.get();
  EXPECT_EQ(taken.error.type(), ErrorProto::kTimeout);
  EXPECT_FALSE(taken.claimed);
  EXPECT_TRUE(first.get_future().get().claimed);
  server_->faults()->ClearRules();
}

// A take whose listing does not show the claim its lookup found (released
// since) makes the claim again at once: the exclusive create tells that the
// claim is gone, and the take holds the name without another lookup.
TEST_F(NameClaimTest, TakeWhoseListingMissesTheClaimMakesItAtOnce) {
  MakeClaim("released");
  HoldNext("ReadDir");
  const int64_t lookups = server_->faults()->Received("LookupFileHandle");
  std::future<NameClaim::Taken> taken = StartTake("released");
  const bool listing_held = server_->WaitForHeld(1, std::chrono::minutes(1));
  const std::string claim = server_->LocalPath(
      "data/" + std::string(kClaimFolderName) + "/" +
      GetClaimFileName("released"));
  const bool released = listing_held && std::remove(claim.c_str()) == 0;
  server_->faults()->ClearRules();
  server_->ReleaseHeld();
  NameClaim::Taken outcome = taken.get();
  EXPECT_TRUE(listing_held);
  EXPECT_TRUE(released);
  EXPECT_TRUE(outcome.error.Ok()) << outcome.error.ToString();
  ASSERT_NE(outcome.claim, nullptr);
  // The claim's lookup and the folder's.
  EXPECT_EQ(server_->faults()->Received("LookupFileHandle"), lookups + 2);
  std::promise<Error> release;
  outcome.claim->Release(Deadline(), nullptr,
                         [&](Error error) { release.set_value(error); });
  EXPECT_TRUE(release.get_future().get().Ok());
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
