/*
 * Checks that a new handle starts with empty write and read state and an open time between two
 * wall-clock readings. Also checks that its write-slot count comes from the flag at creation, with
 * counts below 1 raised to 1.
 */
#include "plugins/sbt/bridge_file_handle.h"

#include <memory>

#include "gflags/gflags.h"
#include "gtest/gtest.h"
#include "open_util/base/walltime.h"
#include "plugins/sbt/flags.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

class BridgeFileHandleTest : public testing::Test {
 protected:
  // Restores every flag a test sets, so that FLAGS_sbt_max_pending_writes = 3 below does not carry
  // into other tests.
  gflags::FlagSaver flag_saver_;
};

TEST_F(BridgeFileHandleTest, NewHandle) {
  const int64_t before = WallTime::NowUsecs();
  const auto handle =
      std::make_shared<const BridgeFileHandle>("dir/piece", nullptr, true);
  const int64_t after = WallTime::NowUsecs();
  EXPECT_EQ(handle->file_path, "dir/piece");
  EXPECT_EQ(handle->lookup_result, nullptr);
  EXPECT_TRUE(handle->is_temp_file);
  EXPECT_EQ(handle->write_mode, WriteMode::kDedupAllowed);
  EXPECT_GE(handle->open_time_usecs, before);
  EXPECT_LE(handle->open_time_usecs, after);

  const FileWriteState& written = handle->write_state();
  EXPECT_EQ(written.offset(), 0);
  EXPECT_EQ(written.buffered_bytes(), 0);
  // A fresh handle's sticky error already has both its type and message fields set, and its type
  // is kNoError.
  const Error sticky = written.StickyError();
  EXPECT_EQ(sticky.type(), ErrorProto::kNoError);
  EXPECT_TRUE(sticky.has_type());
  EXPECT_TRUE(sticky.has_error_msg());
  EXPECT_TRUE(sticky.Ok());
  EXPECT_EQ(written.logical_transferred_bytes(), 0);
  EXPECT_EQ(written.physical_transferred_bytes(), 0);
  EXPECT_EQ(written.non_chunked_transferred_bytes(), 0);
  // With no flag changed, the three-argument constructor takes the flag's value, which this test
  // expects to be 40.
  EXPECT_EQ(written.max_pending_writes(), 40);
  EXPECT_EQ(written.free_slots(), 40);

  const FileReadState& read = handle->read_state();
  EXPECT_EQ(read.file_size(), 0u);
  EXPECT_EQ(read.offset(), 0);
  EXPECT_EQ(read.buffered_bytes(), 0);
  EXPECT_EQ(read.transferred_bytes(), 0);
  EXPECT_EQ(read.window(), nullptr);
}

TEST_F(BridgeFileHandleTest, SlotsComeFromTheFlagAtCreation) {
  FLAGS_sbt_max_pending_writes = 3;
  const auto handle =
      std::make_shared<const BridgeFileHandle>("p", nullptr, false);
  // Changed after creation to show that the handle keeps the 3 it read, not the flag's new value.
  FLAGS_sbt_max_pending_writes = 7;
  EXPECT_EQ(handle->write_state().max_pending_writes(), 3);
  EXPECT_EQ(handle->write_state().free_slots(), 3);
}

TEST_F(BridgeFileHandleTest, NonPositiveSlotCountsGiveOneSlot) {
  // -2147483647 - 1 is the lowest int32 written without an out-of-range literal. Each of the three
  // counts must come out as one slot.
  for (const int32_t slots : {0, -1, -2147483647 - 1}) {
    const BridgeFileHandle handle("p", nullptr, false, slots);
    EXPECT_EQ(handle.write_state().max_pending_writes(), 1);
    EXPECT_EQ(handle.write_state().free_slots(), 1);
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
