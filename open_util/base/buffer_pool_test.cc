#include "open_util/base/buffer_pool.h"

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "open_util/base/zero_copy_buffer.h"

namespace talvenor {
namespace {

TEST(BufferPoolTest, BlocksLetGoOfAreHandedOutAgain) {
  BufferPool pool(4096, 2);
  ContiguousBuffer::Ptr first = pool.Get();
  ASSERT_EQ(first->size(), 4096);
  void* const memory = first->data();
  memset(first->data(), 'x', 4096);
  first.reset();
  EXPECT_EQ(pool.idle_count(), 1);
  ContiguousBuffer::Ptr again = pool.Get();
  EXPECT_EQ(again->data(), memory);
  EXPECT_EQ(pool.idle_count(), 0);
}

TEST(BufferPoolTest, KeepsAtMostMaxIdleBlocks) {
  BufferPool pool(1024, 2);
  std::vector<ContiguousBuffer::Ptr> held;
  for (int i = 0; i < 5; ++i) held.push_back(pool.Get());
  held.clear();
  EXPECT_EQ(pool.idle_count(), 2);

  BufferPool keeps_none(1024, 0);
  keeps_none.Get().reset();
  EXPECT_EQ(keeps_none.idle_count(), 0);
}

// A pool that may keep as many idle blocks as its users held at once makes
// them once: a second round of the same use takes the same blocks and
// makes none, and only a round that holds more makes more.
TEST(BufferPoolTest, MakesBlocksOnlyBeyondWhatWasHeldBefore) {
  BufferPool pool(1024, 4);
  std::set<void*> first_round;
  {
    std::vector<ContiguousBuffer::Ptr> held;
    for (int i = 0; i < 4; ++i) held.push_back(pool.Get());
    for (const ContiguousBuffer::Ptr& block : held) {
      first_round.insert(block->data());
    }
  }
  EXPECT_EQ(pool.blocks_made(), 4);
  EXPECT_EQ(pool.idle_count(), 4);
  {
    std::vector<ContiguousBuffer::Ptr> held;
    for (int i = 0; i < 4; ++i) {
      held.push_back(pool.Get());
      EXPECT_EQ(first_round.count(held.back()->data()), 1u);
    }
    EXPECT_EQ(pool.blocks_made(), 4);
    held.push_back(pool.Get());
    EXPECT_EQ(pool.blocks_made(), 5);
    EXPECT_EQ(pool.held_count(), 5);
  }
  // The fifth is freed: the pool keeps four.
  EXPECT_EQ(pool.idle_count(), 4);
  EXPECT_EQ(pool.held_count(), 0);
}

// A block still shared by a buffer when the pool goes away is freed when
// the buffer lets go of it (ASan finds a leak or a double free).
TEST(BufferPoolTest, BlocksMayOutliveThePool) {
  ZeroCopyBuffer bytes;
  {
    BufferPool pool(64, 4);
    ContiguousBuffer::Ptr block = pool.Get();
    memset(block->data(), 'a', 64);
    bytes.Append(std::move(block));
    pool.Get().reset();  // one idle block, freed with the pool
  }
  EXPECT_EQ(bytes.size(), 64);
  std::string out(64, '\0');
  bytes.CopyToBuffer(&out[0]);
  EXPECT_EQ(out, std::string(64, 'a'));
}

// Threads take blocks and let go of them on other threads, as the write
// pipeline does; no block is handed to two holders at once.
TEST(BufferPoolTest, StressManyThreadsTakeAndGiveBack) {
  BufferPool pool(256, 8);
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool, &overlaps, t] {
      for (int i = 0; i < kRounds; ++i) {
        ContiguousBuffer::Ptr block = pool.Get();
        char* data = block->data_str();
        memset(data, t, 256);
        for (int k = 0; k < 256; k += 64) {
          if (data[k] != static_cast<char>(t)) overlaps.fetch_add(1);
        }
        // Let go of it on another thread now and then.
        if (i % 16 == 0) {
          std::thread([moved = std::move(block)]() mutable {
            moved.reset();
          }).join();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_LE(pool.idle_count(), 8);
}

}  // namespace
}  // namespace talvenor
