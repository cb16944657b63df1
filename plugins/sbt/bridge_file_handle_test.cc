#include "plugins/sbt/bridge_file_handle.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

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
  gflags::FlagSaver flag_saver_;
};

TEST_F(BridgeFileHandleTest, NewHandle) {
  const int64_t before = WallTime::NowUsecs();
  const auto handle =
      std::make_shared<const BridgeFileHandle>("dir/piece", nullptr, true);
  const int64_t after = WallTime::NowUsecs();
  EXPECT_EQ(handle->file_path, "dir/piece");
  EXPECT_EQ(handle->lookup_result, nullptr);
  EXPECT_EQ(handle->offset, 0);
  ASSERT_NE(handle->zcbuf, nullptr);
  EXPECT_EQ(handle->zcbuf->size(), 0);
  EXPECT_EQ(handle->error.type(), ErrorProto::kNoError);
  EXPECT_TRUE(handle->error.has_type());
  EXPECT_TRUE(handle->error.has_error_msg());
  EXPECT_TRUE(handle->StickyError().Ok());
  EXPECT_TRUE(handle->is_temp_file);
  EXPECT_EQ(handle->file_size, 0u);
  EXPECT_EQ(handle->logical_transferred_bytes, 0);
  EXPECT_EQ(handle->physical_transferred_bytes.load(), 0);
  EXPECT_EQ(handle->non_chunked_transferred_bytes.load(), 0);
  EXPECT_GE(handle->open_time_usecs, before);
  EXPECT_LE(handle->open_time_usecs, after);
  EXPECT_EQ(handle->max_pending_writes, 40);
  EXPECT_EQ(handle->trigger->num_invocations(), 40);
}

TEST_F(BridgeFileHandleTest, SlotsComeFromTheFlagAtCreation) {
  FLAGS_sbt_max_pending_writes = 3;
  const auto handle =
      std::make_shared<const BridgeFileHandle>("p", nullptr, false);
  FLAGS_sbt_max_pending_writes = 7;
  EXPECT_EQ(handle->max_pending_writes, 3);
  // Exactly three writes can start; the fourth has to wait for a slot.
  for (int i = 0; i < 3; ++i) handle->trigger->Wait(1);
  EXPECT_EQ(handle->trigger->num_invocations(), 0);
  std::atomic<bool> fourth_started{false};
  std::thread fourth([&] {
    handle->trigger->Wait(1);
    fourth_started = true;
  });
  while (handle->trigger->num_waiters() == 0) std::this_thread::yield();
  EXPECT_FALSE(fourth_started);
  handle->trigger->Invoke(1);  // one write completes
  fourth.join();
  EXPECT_TRUE(fourth_started);
  handle->trigger->Invoke(3);
}

TEST_F(BridgeFileHandleTest, NonPositiveSlotCountsGiveOneSlot) {
  for (const int32_t slots : {0, -1, -2147483647 - 1}) {
    const BridgeFileHandle handle("p", nullptr, false, slots);
    EXPECT_EQ(handle.max_pending_writes, 1);
    EXPECT_EQ(handle.trigger->num_invocations(), 1);
  }
}

TEST_F(BridgeFileHandleTest, FirstStoredErrorStaysWhenRepliesCheckIt) {
  const auto handle =
      std::make_shared<const BridgeFileHandle>("p", nullptr, false, 4);
  // What a block reply does: complete with the sticky error when one is
  // set, else store its own.
  const auto complete = [&](const Error& own) {
    const Error sticky = handle->StickyError();
    const Error outcome = sticky.Ok() ? own : sticky;
    if (!outcome.Ok()) handle->SetStickyError(outcome);
    return outcome;
  };
  EXPECT_TRUE(complete(Error()).Ok());
  EXPECT_EQ(complete(Error(ErrorProto::kIOError, "first")).error_msg(),
            "first");
  EXPECT_EQ(complete(Error(ErrorProto::kRetry, "second")).error_msg(),
            "first");
  EXPECT_EQ(handle->StickyError().type(), ErrorProto::kIOError);
  EXPECT_EQ(handle->StickyError().error_msg(), "first");
}

TEST_F(BridgeFileHandleTest, ConcurrentCompletionsAndReaders) {
  const auto handle =
      std::make_shared<const BridgeFileHandle>("p", nullptr, false, 8);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        handle->trigger->Wait(1);
        handle->physical_transferred_bytes.fetch_add(3);
        handle->non_chunked_transferred_bytes.fetch_add(1);
        if (i == kPerThread - 1 && t == 0) {
          handle->SetStickyError(Error(ErrorProto::kIOError, "late"));
        }
        (void)handle->StickyError();
        handle->trigger->Invoke(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  handle->trigger->Wait(handle->max_pending_writes);
  handle->trigger->Invoke(handle->max_pending_writes);
  EXPECT_EQ(handle->physical_transferred_bytes.load(),
            3 * kThreads * kPerThread);
  EXPECT_EQ(handle->non_chunked_transferred_bytes.load(),
            kThreads * kPerThread);
  EXPECT_EQ(handle->StickyError().error_msg(), "late");
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
