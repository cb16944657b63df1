// Test helper: the fixture of the tests of names' claims (name_claim.h)
// and of the listings that tell their ages (claim_ages.h): the loopback
// storage service of RemoteBridgeStorageReadTest with an accessor of its
// "data" view, takes of claims waited for or on their way, claims and
// held calls made at the service. Header-only; used by tests, never by the
// library.

#ifndef PLUGINS_SBT_NAME_CLAIM_FIXTURE_FOR_TEST_H_
#define PLUGINS_SBT_NAME_CLAIM_FIXTURE_FOR_TEST_H_

#include <dirent.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "open_util/base/monotonic_time.h"
#include "plugins/sbt/name_claim.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/temp_file_names.h"
#include "plugins/sbt/view_fixture_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {

class NameClaimFixture : public RemoteBridgeStorageReadTest {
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
    NameClaim::Take(
        accessor_->claim_view(), path, Deadline(), nullptr,
        [&](NameClaim::Taken got) { taken.set_value(std::move(got)); });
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

  // A take of the claim of `path` on its way; its outcome comes through
  // the future, and a claim taken is left to be released by the caller.
  std::future<NameClaim::Taken> StartTake(const std::string& path,
                                          int64_t deadline_usecs = 0) {
    auto taken = std::make_shared<std::promise<NameClaim::Taken>>();
    std::future<NameClaim::Taken> outcome = taken->get_future();
    NameClaim::Take(
        accessor_->claim_view(), path,
        deadline_usecs > 0 ? deadline_usecs : Deadline(), nullptr,
        [taken](NameClaim::Taken got) { taken->set_value(std::move(got)); });
    return outcome;
  }

  // Holds the next call of `method` that reaches the service.
  void HoldNext(const std::string& method) {
    loopback_storage::FaultRule hold;
    hold.set_method(method);
    hold.set_call(server_->faults()->Received(method) + 1);
    hold.set_hold(true);
    server_->AddFault(hold);
  }

  void MakeClaim(const std::string& name) {
    MakeFile("data",
             std::string(kClaimFolderName) + "/" + GetClaimFileName(name), "");
  }

  // The entries of the view's folder of claims on the service's disk,
  // sorted.
  std::vector<std::string> ClaimEntries() const {
    std::vector<std::string> names;
    const std::string folder =
        server_->LocalPath("data/" + std::string(kClaimFolderName));
    if (DIR* dir = opendir(folder.c_str())) {
      while (const struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static int64_t Deadline() { return MonotonicTime::NowUsecs() + 60000000; }

  RemoteBridgeStorage::Ptr accessor_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_NAME_CLAIM_FIXTURE_FOR_TEST_H_
