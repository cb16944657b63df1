// Tests of the removal of finished files under their names' claims, through
// the storage accessor, against the loopback storage service: a claimed name
// is not touched, a stale claim is taken over (a probe standing for the
// service's present), and a removal sent more than once keeps its claim
// until it is stale, so that no close of the name gives it a file that the
// first send, carried out late, would remove.

#include "plugins/sbt/final_removal.h"

#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/sbt/name_claim.h"
#include "plugins/sbt/service_clock_for_test.h"
#include "plugins/sbt/storage_options_for_test.h"
#include "plugins/sbt/view_accessor_factory.h"
#include "plugins/sbt/view_files_for_test.h"
#include "plugins/sbt/view_fixture_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

constexpr char kClaim[] = "p1.0000000000000000.tmp";
// The claim's path relative to the view.
const std::string kClaimPath = std::string(kClaimFolderName) + "/" + kClaim;

class FinalRemovalTest : public RemoteBridgeStorageReadTest {
 protected:
  // The names in the view "data", sorted, without the folder of claims; and
  // the names in that folder.
  std::vector<std::string> Entries() const {
    return ViewFiles(server_->LocalPath("data"));
  }
  std::vector<std::string> Claims() const {
    return ClaimFiles(server_->LocalPath("data"));
  }

  static constexpr int64_t kShortLifeUsecs = 1000000;
};

// A live claim (a close or removal at work on the name): the removal is
// refused, saying until when the name is claimed by the service's clock;
// nothing of the name is touched, and the claim stays. The claim's age
// costs one page of the folder of claims, whatever the view holds besides.
TEST_F(FinalRemovalTest, ClaimedNameIsLeftAlone) {
  MakeFile("data", "p1", "piece");
  for (int i = 0; i < 2500; ++i) {
    MakeFile("data", "other" + std::to_string(i), "");
  }
  MakeFile("data", kClaimPath, "");
  const auto accessor = DataAccessor();
  const char* names[] = {"p1", nullptr};
  const Error error = accessor->DeleteFiles(names);
  EXPECT_EQ(error.type(), ErrorProto::kExists) << error.ToString();
  EXPECT_THAT(error.error_msg(),
              MatchesRegex("Claimed until [-0-9]{10} [:0-9]{8} UTC \\(service "
                           "clock\\) by \\.sbt_claims/p1\\.0{16}\\.tmp"));
  EXPECT_EQ(Entries().size(), 2501u);
  EXPECT_THAT(Claims(), ElementsAre(kClaim));
  // Only the probe that told the claim's age went.
  const std::vector<CallRecord> removals = server_->CallsOf("RemoveFile");
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_THAT(removals[0].request_as<RemoveFileArg>()->file_name(),
              MatchesRegex("p1\\.1[0-9]{15}\\.tmp"));
  EXPECT_EQ(NumCalls("ReadDir"), 1u);
}

// A stale claim, newer than every other entry of its directory: only the
// probe the removal makes shows the service's present, by which the claim
// is stale. It is taken over (its marker stays), the file is removed, and
// the probe and the removal's own claim go.
TEST_F(FinalRemovalTest, StaleClaimIsTakenOverByItsAgeAgainstAProbe) {
  MakeFile("data", "p1", "piece");
  MakeFile("data", kClaimPath, "");
  WaitUntilOlderThan(server_->LocalPath("data/" + kClaimPath),
                     kShortLifeUsecs);
  ScopedStorageTimings short_life(TimingsWithClaimLife(kShortLifeUsecs));
  const auto accessor = DataAccessor();
  const char* names[] = {"p1", nullptr};
  const Error error = accessor->DeleteFiles(names);
  EXPECT_TRUE(error.Ok()) << error.ToString();
  EXPECT_THAT(Entries(), ElementsAre());
  EXPECT_THAT(Claims(), ElementsAre(MatchesRegex("p1\\.8[0-9]{15}\\.tmp")));
}

// The removal's first send is held past its wait and carried out late; the
// re-send is answered. The removal succeeds, but its claim stays: a close
// of the name that comes before the claim is stale is refused, so the late
// send cannot remove what it names. Once the claim is stale (the late send
// carried out), a close takes it over and keeps its file.
TEST_F(FinalRemovalTest, RemovalSentTwiceKeepsItsClaimUntilStale) {
  MakeFile("data", "p1", "piece");
  // Each send's deadline: long against a call's answer on a loaded
  // machine, short against the test: the held send is given up after it.
  FLAGS_sbt_grpc_client_timeout_msecs = 3000;
  const auto accessor = DataAccessor();
  FaultRule late = Fault("RemoveFile", 1, 1);
  late.set_hold(true);
  late.set_carry_out_late(true);
  server_->AddFault(late);
  {
    const char* names[] = {"p1", nullptr};
    const Error error = accessor->DeleteFiles(names);
    EXPECT_TRUE(error.Ok()) << error.ToString();
  }
  EXPECT_THAT(Entries(), ElementsAre());
  EXPECT_THAT(Claims(), ElementsAre(kClaim));

  Error error;
  const auto temp_writer = CreateViewAccessor(
      "127.0.0.1", "127.0.0.1:/data", false, "", ConnectionOptionsForTest(),
      &error, /*write_to_tmp_file=*/true);
  ASSERT_NE(temp_writer, nullptr) << error.ToString();
  EXPECT_EQ(WriteThroughPipeline(temp_writer.get(), "p1", "new piece").type(),
            ErrorProto::kExists);

  server_->ReleaseHeld();
  thread::WaitUntil([&] { return NumCalls("RemoveFile") >= 2; });
  server_->faults()->ClearRules();
  WaitUntilOlderThan(server_->LocalPath("data/" + kClaimPath),
                     kShortLifeUsecs);
  ScopedStorageTimings short_life(TimingsWithClaimLife(kShortLifeUsecs));
  const auto late_writer = CreateViewAccessor(
      "127.0.0.1", "127.0.0.1:/data", false, "", ConnectionOptionsForTest(),
      &error, /*write_to_tmp_file=*/true);
  ASSERT_NE(late_writer, nullptr) << error.ToString();
  EXPECT_TRUE(WriteThroughPipeline(late_writer.get(), "p1", "new piece").Ok());
  struct stat st;
  ASSERT_EQ(stat(server_->LocalPath("data/p1").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 9);
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
