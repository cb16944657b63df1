#include "testing/loopback_storage/fault_injector.h"

#include <string>
#include <thread>
#include <vector>

#include "google/protobuf/util/json_util.h"
#include "gtest/gtest.h"

namespace talvenor {
namespace loopback_storage {
namespace {

TEST(FaultInjectorTest, CountsPerMethodAndMatchesRanges) {
  FaultPlan plan;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(
                  R"({"rules": [
                        {"method": "Write", "call": 2, "times": 2,
                         "storage_error": 5},
                        {"method": "Read", "call": 3, "times": -1,
                         "readLengthDelta": -1},
                        {"method": "Write", "call": 3, "grpc_status": 14}]})",
                  &plan)
                  .ok());
  FaultInjector faults;
  faults.SetPlan(plan);
  std::vector<int> write_errors;
  for (int i = 1; i <= 4; ++i) {
    FaultRule rule;
    EXPECT_EQ(faults.BeginCall("Write", &rule), i);
    // The first rule that covers a call wins.
    write_errors.push_back(rule.storage_error());
    EXPECT_EQ(rule.grpc_status(), 0);
  }
  EXPECT_EQ(write_errors, (std::vector<int>{0, 5, 5, 0}));
  std::vector<int64_t> read_deltas;
  for (int i = 1; i <= 5; ++i) {
    FaultRule rule;
    faults.BeginCall("Read", &rule);
    read_deltas.push_back(rule.read_length_delta());
  }
  EXPECT_EQ(read_deltas, (std::vector<int64_t>{0, 0, -1, -1, -1}));
  faults.ClearRules();
  FaultRule rule;
  faults.BeginCall("Read", &rule);
  EXPECT_EQ(rule.ByteSizeLong(), 0u);
}

TEST(FaultInjectorTest, HoldUntilReleasedOrStopped) {
  FaultInjector faults;
  FaultRule hold;
  hold.set_hold(true);
  bool outcomes[3] = {false, false, false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] { outcomes[i] = faults.Wait(hold, nullptr); });
  }
  ASSERT_TRUE(faults.WaitForHeld(2, std::chrono::seconds(30)));
  faults.ReleaseHeld();
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(outcomes[0]);
  EXPECT_TRUE(outcomes[1]);
  EXPECT_EQ(faults.num_held(), 0);

  std::thread held([&] { outcomes[2] = faults.Wait(hold, nullptr); });
  ASSERT_TRUE(faults.WaitForHeld(1, std::chrono::seconds(30)));
  faults.Stop();
  held.join();
  EXPECT_FALSE(outcomes[2]);
  // After Stop nothing waits.
  FaultRule delay;
  delay.set_delay_msecs(60000);
  EXPECT_FALSE(faults.Wait(delay, nullptr));
  EXPECT_FALSE(faults.Wait(hold, nullptr));
}

TEST(FaultInjectorTest, RecordsCallsInOrder) {
  FaultInjector faults;
  CallRecord first;
  first.method = "Write";
  first.call = 1;
  CallRecord second;
  second.method = "Read";
  second.call = 1;
  second.grpc_code = 14;
  second.grpc_message = "down";
  faults.Record(first);
  faults.Record(second);
  ASSERT_EQ(faults.Calls().size(), 2u);
  EXPECT_EQ(faults.CallsOf("Read").size(), 1u);
  EXPECT_NE(faults.CallsOf("Read")[0].ToString().find("status 14 down"),
            std::string::npos);
  faults.set_max_records(1);
  ASSERT_EQ(faults.Calls().size(), 1u);
  EXPECT_EQ(faults.Calls()[0].method, "Read");  // The oldest went first.
  faults.ClearCalls();
  EXPECT_TRUE(faults.Calls().empty());
}

}  // namespace
}  // namespace loopback_storage
}  // namespace talvenor
