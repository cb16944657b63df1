// Tests of the asynchronous calls made under claims, through a storage
// accessor against the loopback storage service: a whole listing with the
// service's change times, the one re-send policy of removals (refusals for
// now sent again while the deadline lasts, silence only as allowed, a
// claimless send once), and the send deadline, past which nothing is sent
// and at which a call's wait ends; a call its caller gave up is not sent
// again.

#include "plugins/sbt/claim_calls.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gflags/gflags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/base/monotonic_time.h"
#include "plugins/sbt/storage_options_for_test.h"
#include "plugins/sbt/storage_retry.h"
#include "plugins/sbt/view_fixture_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

class ClaimCallsTest : public RemoteBridgeStorageReadTest {
 protected:
  void SetUp() override {
    RemoteBridgeStorageReadTest::SetUp();
    accessor_ = DataAccessor();
    ASSERT_NE(accessor_, nullptr);
    calls_ = accessor_->claim_view().calls;
  }

  // A deadline `msecs` from now.
  static int64_t In(int64_t msecs) {
    return MonotonicTime::NowUsecs() + msecs * 1000;
  }

  // The removal of `name` in the view's directory under `sends`, waited for.
  RemovalOutcome Remove(const std::string& name, const ResendPolicy& sends,
                        int64_t deadline_usecs) {
    std::promise<RemovalOutcome> removed;
    calls_->Remove("/data", name, sends, deadline_usecs, nullptr,
                   [&removed](RemovalOutcome outcome) {
                     removed.set_value(std::move(outcome));
                   });
    return removed.get_future().get();
  }

  // Every RemoveFile from the next one on, `times` of them (-1: all),
  // answers kRetry.
  void RefuseRemovals(int64_t times) {
    loopback_storage::FaultRule refused;
    refused.set_method("RemoveFile");
    refused.set_call(server_->faults()->Received("RemoveFile") + 1);
    refused.set_times(times);
    refused.set_storage_error(5);
    server_->AddFault(refused);
  }

  ScopedStorageTimings short_resend_delay_{TimingsWithResendPause(5)};
  RemoteBridgeStorage::Ptr accessor_;
  ClaimCalls* calls_ = nullptr;
};

// A whole directory, over more than one page, with each entry's change
// time by the service's clock: a modification time set two hours ahead, as
// a copy that kept its times from a machine whose clock ran ahead has it,
// is not taken. A directory that does not exist is kNotFound.
TEST_F(ClaimCallsTest, ListGivesEveryPageWithChangeTimes) {
  // More than one page.
  constexpr int kFiles = ClaimCalls::kListingPageEntries + 500;
  for (int i = 0; i < kFiles; ++i) {
    MakeFile("data", "dir/f" + std::to_string(i), "x");
  }
  struct timeval ahead[2];
  gettimeofday(&ahead[0], nullptr);
  ahead[0].tv_sec += 2 * 3600;
  ahead[1] = ahead[0];
  ASSERT_EQ(utimes(server_->LocalPath("data/dir/f7").c_str(), ahead), 0);
  const auto list = [this](const std::string& dir,
                           ClaimCalls::Entries* entries) {
    std::promise<Error> listed;
    calls_->List(dir, In(60000), nullptr,
                 [&](Error error, ClaimCalls::Entries got) {
                   *entries = std::move(got);
                   listed.set_value(std::move(error));
                 });
    return listed.get_future().get();
  };
  ClaimCalls::Entries entries;
  ASSERT_TRUE(list("dir", &entries).Ok());
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    if (entry.name == "." || entry.name == "..") continue;
    names.push_back(entry.name);
    if (entry.name == "f7") {
      struct stat st;
      ASSERT_EQ(stat(server_->LocalPath("data/dir/f7").c_str(), &st), 0);
      const int64_t ctime =
          int64_t{st.st_ctim.tv_sec} * 1000000 + st.st_ctim.tv_nsec / 1000;
      EXPECT_EQ(entry.changed_usecs, ctime);
      EXPECT_LT(entry.changed_usecs, int64_t{ahead[0].tv_sec} * 1000000);
    }
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kFiles));
  std::sort(names.begin(), names.end());
  EXPECT_TRUE(std::adjacent_find(names.begin(), names.end()) == names.end());

  EXPECT_EQ(list("missing", &entries).type(), ErrorProto::kNotFound);
  EXPECT_TRUE(entries.empty());
}

// The re-send policy of a removal: a refusal for now was answered and is
// sent again, however often, while the deadline leaves room for the pause
// and a whole send; once it leaves none, the refusal at hand ends the
// removal, answered; a claimless send goes once whatever its answer; a file
// not there ends it at once.
TEST_F(ClaimCallsTest, RemovalIsSentAgainAfterRefusalsForNow) {
  // Sends waited for up to 2 s: a re-send goes while the deadline leaves
  // that and the pause. The row refused until its deadline gives its
  // removal a whole send longer than its deadline: the deadline leaves
  // room for its first send (which it waits for) and for no other,
  // however fast or slow the machine answers.
  gflags::FlagSaver saver;
  FLAGS_sbt_grpc_client_timeout_msecs = 2000;
  accessor_ = DataAccessor();
  calls_ = accessor_->claim_view().calls;
  struct Row {
    const char* what;
    int64_t refusals;  // -1: every send
    ResendPolicy sends;
    int64_t deadline_msecs;
    ErrorProto::Type last;
    int32_t sends_made;
    bool file_there;
  };
  const ResendPolicy claims = calls_->RemovalPolicy(1);
  const ResendPolicy once = calls_->RemovalPolicy(1, /*resend_refused=*/false);
  ResendPolicy longer_than_deadline = claims;
  longer_than_deadline.send_msecs = 120000;
  const Row rows[] = {
      {"refused 25 times", 25, claims, 60000, ErrorProto::kNoError, 26, true},
      {"refused until the deadline", -1, longer_than_deadline, 60000,
       ErrorProto::kRetry, 1, true},
      {"refused, sent once", 3, once, 60000, ErrorProto::kRetry, 1, true},
      {"not there", 0, claims, 60000, ErrorProto::kNotFound, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.file_there) MakeFile("data", "f", "x");
    if (row.refusals != 0) RefuseRemovals(row.refusals);
    const int64_t received = server_->faults()->Received("RemoveFile");
    const RemovalOutcome outcome =
        Remove("f", row.sends, In(row.deadline_msecs));
    server_->faults()->ClearRules();
    EXPECT_EQ(outcome.last.type(), row.last) << outcome.last.ToString();
    EXPECT_FALSE(outcome.unanswered);
    EXPECT_EQ(outcome.sends, row.sends_made);
    EXPECT_EQ(server_->faults()->Received("RemoveFile") - received,
              row.sends_made);
    struct stat st;
    EXPECT_EQ(stat(server_->LocalPath("data/f").c_str(), &st) == 0,
              row.last != ErrorProto::kNoError && row.file_there);
    std::remove(server_->LocalPath("data/f").c_str());
  }
}

// A send without an answer is sent again only as the policy allows: a
// claim's removal (one send after silence) is not; a file's removal is, up
// to its count. Every send the count allows is held, so each goes
// unanswered whatever the machine's load, and a send past the count would
// be answered.
TEST_F(ClaimCallsTest, RemovalAfterSilenceIsSentAgainOnlyAsAllowed) {
  gflags::FlagSaver saver;
  FLAGS_sbt_grpc_client_timeout_msecs = 300;
  FLAGS_sbt_num_rpc_retries = 1;
  accessor_ = DataAccessor();
  calls_ = accessor_->claim_view().calls;
  for (const int32_t max_sends : {1, 2}) {
    SCOPED_TRACE(max_sends);
    MakeFile("data", "f", "x");
    loopback_storage::FaultRule held;
    held.set_method("RemoveFile");
    held.set_call(server_->faults()->Received("RemoveFile") + 1);
    held.set_times(max_sends);
    held.set_hold(true);
    server_->AddFault(held);
    const RemovalOutcome outcome =
        Remove("f", calls_->RemovalPolicy(max_sends), In(60000));
    server_->faults()->ClearRules();
    server_->ReleaseHeld();
    EXPECT_TRUE(outcome.unanswered);
    EXPECT_EQ(outcome.sends, max_sends);
    EXPECT_EQ(outcome.last.type(), ErrorProto::kRetry)
        << outcome.last.ToString();
    std::remove(server_->LocalPath("data/f").c_str());
  }
}

// A call due at or after its deadline is not sent; a call held past its
// deadline ends at the deadline, given up, and is not sent again however
// many re-sends its settings allow.
TEST_F(ClaimCallsTest, NothingIsSentPastTheDeadline) {
  const int64_t lookups = server_->faults()->Received("LookupFileHandle");
  std::promise<Error> passed;
  calls_->Lookup(
      "nothing", MonotonicTime::NowUsecs() - 1, nullptr,
      [&](Error error, std::string) { passed.set_value(std::move(error)); });
  const Error unsent = passed.get_future().get();
  EXPECT_EQ(unsent.type(), ErrorProto::kTimeout);
  EXPECT_THAT(unsent.error_msg(), testing::HasSubstr("No call sent"));
  EXPECT_EQ(server_->faults()->Received("LookupFileHandle"), lookups);

  loopback_storage::FaultRule held;
  held.set_method("CreateFile");
  held.set_call(server_->faults()->Received("CreateFile") + 1);
  held.set_times(-1);
  held.set_hold(true);
  server_->AddFault(held);
  const int64_t creates = server_->faults()->Received("CreateFile");
  std::promise<std::pair<Error, bridge::ErrorProto::Type>> created;
  calls_->Create("/data", "f", /*is_dir=*/false, In(300), nullptr,
                 [&](Error error, bridge::ErrorProto::Type refused) {
                   created.set_value({std::move(error), refused});
                 });
  // Ended by the wait's end, or by the transport's own deadline at the
  // same instant: either way a send the service never answered.
  const auto [error, refused] = created.get_future().get();
  EXPECT_EQ(refused, bridge::ErrorProto::kNoError);
  EXPECT_TRUE(LeftUnanswered(error, nullptr)) << error.ToString();
  EXPECT_FALSE(error.Ok());
  // The service sees the held send given up by its client: the transport
  // has ended it, and a re-send would follow after the 5 ms pause. It is
  // watched for far longer than that; the held send is let go only then.
  const auto given_up = [&] {
    for (const auto& call : server_->CallsOf("CreateFile")) {
      if (call.call == creates + 1) return true;
    }
    return false;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!given_up() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(given_up());
  EXPECT_FALSE(server_->faults()->WaitForReceived("CreateFile", creates + 2,
                                                  std::chrono::seconds(3)));
  server_->faults()->ClearRules();
  server_->ReleaseHeld();
}

// A call its change gave up is not sent again, whatever re-sends its
// settings allow: the service refuses the first send for now, and holds
// that answer until the change has given up; the refusal then ends the
// call, and no re-send follows.
TEST_F(ClaimCallsTest, CallGivenUpIsNotSentAgainAfterARefusalForNow) {
  gflags::FlagSaver saver;
  FLAGS_sbt_num_rpc_retries = 3;
  accessor_ = DataAccessor();
  calls_ = accessor_->claim_view().calls;
  MakeFile("data", "from", "x");
  const int64_t renames = server_->faults()->Received("Rename");
  loopback_storage::FaultRule refused;
  refused.set_method("Rename");
  refused.set_call(renames + 1);
  refused.set_times(-1);
  refused.set_hold(true);
  refused.set_storage_error(5);
  server_->AddFault(refused);
  auto given_up = std::make_shared<std::atomic<bool>>(false);
  std::promise<Error> renamed;
  calls_->Rename("/data", "from", "to", In(60000), given_up,
                 [&](Error error) { renamed.set_value(std::move(error)); });
  ASSERT_TRUE(server_->WaitForHeld(1, std::chrono::seconds(60)));
  given_up->store(true);
  server_->ReleaseHeld();
  const Error error = renamed.get_future().get();
  EXPECT_FALSE(error.Ok());
  EXPECT_THAT(error.error_msg(), testing::HasSubstr("[kRetry]"));
  // A re-send would follow the 5 ms pause; it is watched for far longer.
  EXPECT_FALSE(server_->faults()->WaitForReceived("Rename", renames + 2,
                                                  std::chrono::seconds(3)));
  server_->faults()->ClearRules();
  server_->ReleaseHeld();
  struct stat st;
  EXPECT_EQ(stat(server_->LocalPath("data/from").c_str(), &st), 0);
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
