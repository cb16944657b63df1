/*
 * Drives FaultInjector directly, without a server. It checks call numbering and rule ranges per
 * method, refusal of rules naming unknown methods, and the key list against the storage service
 * descriptor. It also covers holds ended by ReleaseHeld and by Stop, the bounded call record, and
 * the trimming of bulk fields that keeps records small. Each test builds its own FaultInjector, so
 * counts, rules and holds never carry between tests.
 */
#include "testing/loopback_storage/fault_injector.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/ddw_portal/stub/rpc_service.pb.h"
#include "bridge/ddw_portal/stub/rpc_service_args.pb.h"
#include "google/protobuf/util/json_util.h"
#include "gtest/gtest.h"

namespace talvenor {
namespace loopback_storage {
namespace {

TEST(FaultInjectorTest, CountsPerMethodAndMatchesRanges) {
  FaultPlan plan;
  // JsonStringToMessage accepts both proto field names and their lowerCamel JSON names, so
  // "storage_error" and "readLengthDelta" parse alike. The third rule has no times, so it covers
  // Write call 3 only.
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
  ASSERT_TRUE(faults.SetPlan(plan).Ok());
  std::vector<int> write_errors;
  // Write 1 has no rule; calls 2 and 3 fall in the first rule's range; call 4 is past every range.
  for (int i = 1; i <= 4; ++i) {
    FaultRule rule;
    EXPECT_EQ(faults.BeginCall("Write", &rule), i);
    // The first rule that covers a call wins.
    write_errors.push_back(rule.storage_error());
    // Even on call 3, which the grpc_status rule also covers, the earlier storage_error rule
    // shadows it.
    EXPECT_EQ(rule.grpc_status(), 0);
  }
  EXPECT_EQ(write_errors, (std::vector<int>{0, 5, 5, 0}));
  std::vector<int64_t> read_deltas;
  for (int i = 1; i <= 5; ++i) {
    FaultRule rule;
    faults.BeginCall("Read", &rule);
    read_deltas.push_back(rule.read_length_delta());
  }
  // times -1 leaves the Read range open, so every call from 3 on gets the delta.
  EXPECT_EQ(read_deltas, (std::vector<int64_t>{0, 0, -1, -1, -1}));
  faults.ClearRules();
  FaultRule rule;
  faults.BeginCall("Read", &rule);
  // ByteSizeLong 0 means no field is set: with the rules cleared the counter still advances but no
  // rule comes back.
  EXPECT_EQ(rule.ByteSizeLong(), 0u);
}

// A rule applies only to calls of the method it names, so one that names
// no method of the service would silently inject nothing: it is refused,
// with the names the service knows, and the rules in force stay.
TEST(FaultInjectorTest, RefusesARuleThatNamesNoMethod) {
  FaultInjector faults;
  FaultRule write;
  write.set_method("Write");
  write.set_call(1);
  write.set_storage_error(5);
  ASSERT_TRUE(faults.AddRule(write).Ok());
  // Keys match exactly: a change of case, a trailing space, an empty part or a method under the
  // wrong prefix are all refused.
  for (const char* method :
       {"Lookup", "", "write", "Proxy/LocateMaster", "Coordinator/Write",
        "Proxy/", "/Write", "Write "}) {
    SCOPED_TRACE(method);
    FaultRule rule;
    rule.set_method(method);
    rule.set_storage_error(2);
    const plugins::Error refused = faults.AddRule(rule);
    EXPECT_EQ(refused.type(), plugins::ErrorProto::kInvalid);
    EXPECT_EQ(refused.error_msg(),
              std::string("fault rule names no method of the service: \"") +
                  method +
                  "\" (known: LookupFileHandle, GetFileSize, SetFileSize, "
                  "Read, Write, ReadDir, CloneDirectory, CreateFile, "
                  "CreateDirectory, RemoveFile, Rename, "
                  "Proxy/StartExternallyTriggeredBackup, "
                  "Proxy/EndExternallyTriggeredBackup, "
                  "Proxy/ExternallyTriggeredKeepAlive, "
                  "Coordinator/LocateMaster, "
                  "Coordinator/StartExternallyTriggeredBackup, "
                  "Coordinator/EndExternallyTriggeredBackup, "
                  "Coordinator/ExternallyTriggeredKeepAlive)");
    FaultPlan plan;
    *plan.add_rules() = rule;
    // find returns 0 when the message starts with the prefix; the plan's only rule is reported as
    // rule 1.
    EXPECT_EQ(faults.SetPlan(plan).error_msg().find(
                  "fault rule 1 names no method of the service: "),
              0u);
  }
  // The Write rule is still the only one.
  FaultRule applied;
  // Neither a refused AddRule nor a refused SetPlan removed the first rule.
  faults.BeginCall("Write", &applied);
  EXPECT_EQ(applied.storage_error(), 5);
  // BeginCall does not check keys: an unknown method is counted, but no rule can cover it.
  faults.BeginCall("Lookup", &applied);
  EXPECT_EQ(applied.ByteSizeLong(), 0u);
}

// The storage keys are the storage service's methods, every one of them.
TEST(FaultInjectorTest, MethodKeysHoldEveryStorageMethod) {
  const google::protobuf::ServiceDescriptor* service =
      bridge::ddw_portal::stub::RpcService::descriptor();
  std::vector<std::string> storage;
  for (int i = 0; i < service->method_count(); ++i) {
    storage.push_back(service->method(i)->name());
  }
  const std::vector<std::string>& keys = FaultMethodKeys();
  // Compares only the first storage.size() keys, so the storage keys must come first and in the
  // descriptor's order; the prefixed keys follow them.
  EXPECT_EQ(
      std::vector<std::string>(keys.begin(), keys.begin() + storage.size()),
      storage);
  FaultPlan plan;
  for (const std::string& key : keys) plan.add_rules()->set_method(key);
  // Every key, prefixed ones included, passes the check.
  EXPECT_TRUE(CheckFaultPlan(plan).Ok());
}

TEST(FaultInjectorTest, HoldUntilReleasedOrStopped) {
  FaultInjector faults;
  FaultRule hold;
  hold.set_hold(true);
  bool outcomes[3] = {false, false, false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // nullptr makes an empty CancelledTest, so only ReleaseHeld or Stop can end these holds.
    threads.emplace_back([&, i] { outcomes[i] = faults.Wait(hold, nullptr); });
  }
  // Both must be held before the release: a thread entering the hold after ReleaseHeld would
  // snapshot the new generation and stay held, and join would block.
  ASSERT_TRUE(faults.WaitForHeld(2, std::chrono::seconds(30)));
  faults.ReleaseHeld();
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(outcomes[0]);
  EXPECT_TRUE(outcomes[1]);
  // Each call decremented held_ on its way out.
  EXPECT_EQ(faults.num_held(), 0);

  std::thread held([&] { outcomes[2] = faults.Wait(hold, nullptr); });
  ASSERT_TRUE(faults.WaitForHeld(1, std::chrono::seconds(30)));
  // Stop ends the hold without a release, so this Wait returns false.
  faults.Stop();
  held.join();
  EXPECT_FALSE(outcomes[2]);
  // After Stop nothing waits.
  FaultRule delay;
  delay.set_delay_msecs(60000);
  // A 60-second delay returns false at once because stopped_ keeps the delay loop from running.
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
  // A nonzero grpc_code makes ToString print the status in place of the reply.
  EXPECT_NE(faults.CallsOf("Read")[0].ToString().find("status 14 down"),
            std::string::npos);
  // Lowering the limit trims at once, from the front.
  faults.set_max_records(1);
  ASSERT_EQ(faults.Calls().size(), 1u);
  EXPECT_EQ(faults.Calls()[0].method, "Read");  // The oldest went first.
  faults.ClearCalls();
  EXPECT_TRUE(faults.Calls().empty());
  // An empty record counts 0 bytes.
  EXPECT_EQ(faults.RecordedBytes(), 0);
}

// A record keeps the requests and replies a test asserts on, but never
// their payload, digests or range lists: what it holds stays small however
// much the call carried.
TEST(FaultInjectorTest, RecordKeepsNoBulkData) {
  using bridge::ddw_portal::stub::LookupFileHandleArg;
  using bridge::ddw_portal::stub::ReadResult;
  using bridge::ddw_portal::stub::WriteArg;
  using bridge::ddw_portal::stub::WriteResult;
  constexpr int64_t kMiB = 1 << 20;
  // A MiB of payload is 1024 times this bound, so a kept message under it cannot hold the payload.
  constexpr size_t kSmall = 1024;  // Bytes a kept message may use at most.

  ReadResult read;
  read.set_eof(true);
  read.set_data(std::string(kMiB, 'r'));
  read.mutable_error()->set_error_detail("partial");
  CallRecord read_record;
  read_record.SetResponse(read);
  const auto* kept_read = read_record.response_as<ReadResult>();
  ASSERT_NE(kept_read, nullptr);
  // The data is dropped, but its size is in response_data_bytes.
  EXPECT_FALSE(kept_read->has_data());
  EXPECT_TRUE(kept_read->eof());
  EXPECT_EQ(kept_read->error().error_detail(), "partial");
  EXPECT_EQ(read_record.response_data_bytes, kMiB);
  EXPECT_LT(kept_read->SpaceUsedLong(), kSmall);

  WriteArg dedup;
  dedup.set_file_handle("handle");
  dedup.set_data(std::string(kMiB, 'w'));
  // Each of these ranges carries a 20-byte sha1, and has_data is set for 0 and 50; the range at
  // 200 sets only its offset. Expected: 4 ranges, 3 digests, 2 with data, and out of order since
  // 50 <= 100.
  for (int64_t offset : {0, 100, 50}) {  // The last one out of order.
    auto* range = dedup.mutable_dedup_range()->add_range_vec();
    range->set_offset(offset);
    range->set_sha1(std::string(20, 'd'));
    range->set_has_data(offset != 100);
  }
  dedup.mutable_dedup_range()->add_range_vec()->set_offset(200);  // Zero.
  CallRecord write_record;
  write_record.SetRequest(dedup);
  const auto* kept_write = write_record.request_as<WriteArg>();
  ASSERT_NE(kept_write, nullptr);
  EXPECT_EQ(kept_write->file_handle(), "handle");
  // The dedup write set no offset, so the copy has none either.
  EXPECT_FALSE(kept_write->has_offset());
  EXPECT_FALSE(kept_write->has_data());
  EXPECT_TRUE(kept_write->has_dedup_range());
  // The dedup_range marker is kept, its range list is not.
  EXPECT_EQ(kept_write->dedup_range().range_vec_size(), 0);
  EXPECT_LT(kept_write->SpaceUsedLong(), kSmall);
  EXPECT_EQ(write_record.request_data_bytes, kMiB);
  EXPECT_EQ(write_record.ranges, 4);
  EXPECT_EQ(write_record.digests, 3);
  EXPECT_EQ(write_record.ranges_with_data, 2);
  EXPECT_FALSE(write_record.ranges_ascending);
  EXPECT_NE(write_record.ToString().find(
                "ranges 4 (3 with digest, 2 with data, out of order)"),
            std::string::npos)
      << write_record.ToString();

  WriteArg plain;
  plain.set_file_handle("handle");
  plain.set_offset(7 * kMiB);
  plain.set_data(std::string(kMiB, 'p'));
  CallRecord plain_record;
  plain_record.SetRequest(plain);
  const auto* kept_plain = plain_record.request_as<WriteArg>();
  ASSERT_NE(kept_plain, nullptr);
  EXPECT_EQ(kept_plain->offset(), 7 * kMiB);
  // Without a dedup_range the range counts stay at their defaults, 0 and ascending.
  EXPECT_FALSE(kept_plain->has_dedup_range());
  EXPECT_EQ(plain_record.ranges, 0);
  EXPECT_TRUE(plain_record.ranges_ascending);

  WriteResult missing;
  for (int i = 0; i < 1000; ++i) {
    missing.add_missing_range_offset_vec(i * kMiB);
    missing.add_missing_range_length_vec(kMiB);
  }
  // SetResponse on the same record leaves the request side's range counts as they were.
  write_record.SetResponse(missing);
  ASSERT_NE(write_record.response_as<WriteResult>(), nullptr);
  EXPECT_EQ(
      write_record.response_as<WriteResult>()->missing_range_offset_vec_size(),
      0);
  // The 1000 offsets are counted; neither list is kept.
  EXPECT_EQ(write_record.missing_ranges, 1000);
  EXPECT_LT(write_record.response->SpaceUsedLong(), kSmall);

  // Other messages are kept whole.
  LookupFileHandleArg lookup;
  lookup.set_path_in_view("a/b");
  lookup.set_nfs_mount_path("host:/view");
  CallRecord lookup_record;
  lookup_record.SetRequest(lookup);
  ASSERT_NE(lookup_record.request_as<LookupFileHandleArg>(), nullptr);
  // Byte-equal serialization shows the LookupFileHandleArg was copied whole.
  EXPECT_EQ(lookup_record.request->SerializeAsString(),
            lookup.SerializeAsString());

  // The record's own count: what each record keeps, and their sum, small
  // beside the megabytes the calls carried.
  for (const CallRecord* record :
       {&read_record, &write_record, &plain_record, &lookup_record}) {
    // Each of these records keeps at least one message, so it counts more than its struct, yet
    // stays under 3 KiB.
    EXPECT_GT(record->SpaceUsed(), static_cast<int64_t>(sizeof(CallRecord)));
    EXPECT_LT(record->SpaceUsed(), 3 * static_cast<int64_t>(kSmall));
  }
  FaultInjector faults;
  faults.Record(read_record);
  faults.Record(write_record);
  // RecordedBytes sums SpaceUsed over what Record stored.
  EXPECT_EQ(faults.RecordedBytes(),
            read_record.SpaceUsed() + write_record.SpaceUsed());

  // A record that kept a message's bulk field, even cleared, counts its
  // buffer.
  CallRecord whole;
  // A copy of `read` still holds the MiB of data; clear_data empties the string but its buffer
  // stays allocated, and SpaceUsedLong counts that buffer.
  auto cleared = std::make_shared<ReadResult>(read);
  cleared->clear_data();
  whole.response = cleared;
  EXPECT_GT(whole.SpaceUsed(), kMiB);
}

}  // namespace
}  // namespace loopback_storage
}  // namespace talvenor
