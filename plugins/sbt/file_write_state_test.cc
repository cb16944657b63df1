#include "plugins/sbt/file_write_state.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "open_util/base/block_copier.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// A wait no correct test comes near: slots taken here always come back.
constexpr int64_t kLongWaitMsecs = int64_t{1} << 40;

std::string Bytes(const ZeroCopyBuffer& buffer) {
  std::string bytes(buffer.size(), '\0');
  buffer.CopyToBuffer(&bytes[0], 0, buffer.size());
  return bytes;
}

// Blocks are cut in file order from what was appended; the offset and the
// logical count move past each.
TEST(FileWriteStateTest, BlocksAreCutInFileOrder) {
  FileWriteState state(2);
  ZeroCopyBuffer first;
  first.Append(std::string("abcde"));
  ZeroCopyBuffer second;
  second.Append(std::string("fgh"));
  state.Append(first);
  state.Append(second);
  EXPECT_EQ(state.buffered_bytes(), 8);

  int64_t offset = -1;
  ZeroCopyBuffer::Ptr block = state.CutBlock(6, &offset);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(Bytes(*block), "abcdef");
  EXPECT_EQ(state.offset(), 6);
  EXPECT_EQ(state.buffered_bytes(), 2);
  block = state.CutBlock(2, &offset);
  EXPECT_EQ(offset, 6);
  EXPECT_EQ(Bytes(*block), "gh");
  EXPECT_EQ(state.offset(), 8);
  EXPECT_EQ(state.logical_transferred_bytes(), 8);
  EXPECT_EQ(state.buffered_bytes(), 0);
}

// Pieces that continue one another in one memory block, as small host
// blocks packed by the session's copier arrive, are buffered as one piece:
// the blocks cut from them hold a piece per memory block, not per append.
TEST(FileWriteStateTest, PiecesOfOneMemoryBlockAreHeldTogether) {
  FileWriteState state(2);
  BlockCopier copier(/*block_size=*/10, /*idle_bytes=*/0);
  std::string all;
  for (int i = 0; i < 1000; ++i) {
    const std::string host(10, static_cast<char>('a' + i % 26));
    state.Append(*copier.Copy(host.data()));
    all += host;
  }
  EXPECT_EQ(state.buffered_bytes(), 10000);
  int64_t offset = -1;
  const ZeroCopyBuffer::Ptr first = state.CutBlock(6000, &offset);
  const ZeroCopyBuffer::Ptr second = state.CutBlock(4000, &offset);
  EXPECT_EQ(first->num_contiguous_buffers(), 1);
  EXPECT_EQ(second->num_contiguous_buffers(), 1);
  EXPECT_EQ(Bytes(*first) + Bytes(*second), all);
}

// The first byte is known once declared, or once bytes were appended; a
// declared one refuses first bytes of another value (keeping nothing of
// them), and appended bytes leave no room for a declaration.
TEST(FileWriteStateTest, FirstByteIsDeclaredOrAppendedOnce) {
  ZeroCopyBuffer empty;
  ZeroCopyBuffer abc;
  abc.Append(std::string("abc"));
  ZeroCopyBuffer xyz;
  xyz.Append(std::string("xyz"));

  FileWriteState appended(1);
  EXPECT_EQ(appended.first_byte(), -1);
  EXPECT_TRUE(appended.Append(empty));
  EXPECT_EQ(appended.first_byte(), -1);
  EXPECT_TRUE(appended.Append(abc));
  EXPECT_TRUE(appended.Append(xyz));
  EXPECT_EQ(appended.first_byte(), 'a');
  EXPECT_FALSE(appended.DeclareFirstByte('a'));
  EXPECT_EQ(appended.buffered_bytes(), 6);

  FileWriteState declared(1);
  EXPECT_TRUE(declared.DeclareFirstByte('x'));
  EXPECT_EQ(declared.first_byte(), 'x');
  EXPECT_FALSE(declared.Append(abc));
  EXPECT_EQ(declared.buffered_bytes(), 0);
  EXPECT_EQ(declared.first_byte(), 'x');
  EXPECT_TRUE(declared.Append(xyz));
  EXPECT_TRUE(declared.Append(abc));
  EXPECT_EQ(declared.buffered_bytes(), 6);

  FileWriteState high(1);
  ZeroCopyBuffer ff;
  ff.Append(std::string("\xff"));
  EXPECT_TRUE(high.Append(ff));
  EXPECT_EQ(high.first_byte(), 0xff);
}

// Exactly as many writes as slots can start; the next one waits until one
// completes.
TEST(FileWriteStateTest, SlotsBoundTheWritesInFlight) {
  FileWriteState state(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(state.TakeSlot(kLongWaitMsecs));
  EXPECT_EQ(state.free_slots(), 0);
  std::atomic<bool> fourth_started{false};
  std::thread fourth([&] {
    EXPECT_TRUE(state.TakeSlot(kLongWaitMsecs));
    fourth_started = true;
  });
  while (state.slot_waiters() == 0) std::this_thread::yield();
  EXPECT_FALSE(fourth_started);
  state.ReturnSlot();  // one write completes
  fourth.join();
  EXPECT_TRUE(fourth_started);
  for (int i = 0; i < 3; ++i) state.ReturnSlot();
  EXPECT_EQ(state.free_slots(), 3);
}

// The first failure stays; later ones, and successes, leave it.
TEST(FileWriteStateTest, FirstFailureStays) {
  FileWriteState state(4);
  state.KeepFirstError(Error(ErrorProto::kIOError, "first"));
  state.KeepFirstError(Error(ErrorProto::kRetry, "second"));
  EXPECT_EQ(state.StickyError().type(), ErrorProto::kIOError);
  EXPECT_EQ(state.StickyError().error_msg(), "first");
}

// Completions on several threads while the session reads: every count
// arrives, and a flush finds every slot back.
TEST(FileWriteStateTest, ConcurrentCompletionsAndReaders) {
  FileWriteState state(8);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        EXPECT_TRUE(state.TakeSlot(kLongWaitMsecs));
        state.AddSent(3, /*plain=*/false);
        state.AddSent(1, /*plain=*/true);
        if (i == kPerThread - 1 && t == 0) {
          state.KeepFirstError(Error(ErrorProto::kIOError, "late"));
        }
        (void)state.StickyError();
        EXPECT_LE(state.non_chunked_transferred_bytes(),
                  state.physical_transferred_bytes());
        state.ReturnSlot();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(state.WaitForBlockWrites(kLongWaitMsecs));
  EXPECT_EQ(state.free_slots(), 8);
  EXPECT_EQ(state.physical_transferred_bytes(), 4 * kThreads * kPerThread);
  EXPECT_EQ(state.finished_block_writes(), kThreads * kPerThread);
  EXPECT_EQ(state.non_chunked_transferred_bytes(), kThreads * kPerThread);
  EXPECT_EQ(state.StickyError().error_msg(), "late");
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
