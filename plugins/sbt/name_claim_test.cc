// Tests of how a take of a name's claim, and a check of it, tell a name
// that a live claim holds from their other failures: by the outcome's
// `claimed`, whatever its text, against the loopback storage service.

#include "plugins/sbt/name_claim.h"

#include <future>
#include <string>
#include <utility>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/base/monotonic_time.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/view_fixture_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

class NameClaimTest : public RemoteBridgeStorageReadTest {
 protected:
  void SetUp() override {
    RemoteBridgeStorageReadTest::SetUp();
    accessor_ = DataAccessor();
    ASSERT_NE(accessor_, nullptr);
  }

  // A take of the claim of `path`, waited for; the claim taken, if any,
  // is released.
  NameClaim::Taken Take(const std::string& path) {
    std::promise<NameClaim::Taken> taken;
    NameClaim::Take(accessor_->claim_view(), path, Deadline(), nullptr,
                    [&](NameClaim::Taken got) {
                      taken.set_value(std::move(got));
                    });
    NameClaim::Taken result = taken.get_future().get();
    if (result.claim != nullptr) {
      std::promise<Error> released;
      result.claim->Release(Deadline(), nullptr, [&](Error error) {
        released.set_value(std::move(error));
      });
      EXPECT_TRUE(released.get_future().get().Ok());
      result.claim.reset();
    }
    return result;
  }

  static int64_t Deadline() { return MonotonicTime::NowUsecs() + 60000000; }

  RemoteBridgeStorage::Ptr accessor_;
};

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

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
