#include "open_util/base/block_copier.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "open_util/base/zero_copy_buffer.h"

namespace talvenor {
namespace {

constexpr int64_t kPack = BlockCopier::kPackBytes;
constexpr int64_t kIdle = int64_t{8} << 20;

// `size` bytes that differ from block to block.
std::string HostBlock(int64_t size, int64_t index) {
  std::string block(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) {
    block[i] = static_cast<char>((index * 131 + i * 7) % 251);
  }
  return block;
}

std::string Contents(const ZeroCopyBuffer& zb) {
  std::string out(static_cast<size_t>(zb.size()), '\0');
  zb.CopyToBuffer(&out[0]);
  return out;
}

// Blocks copied one after another and appended as the write pipeline does
// (joined): the bytes arrive whole and in order, each copy is its own, and
// the pipeline's buffer holds one piece per pack block, not per host block.
TEST(BlockCopierTest, SmallBlocksArePackedSideBySide) {
  struct Case {
    int64_t block_size;
    int64_t count;
  };
  const Case cases[] = {
      {1, 2 * kPack + 3},       // two whole pack blocks and a bit
      {16, kPack / 16 + 5},     // one more block begun
      {3000, 1000},             // blocks that go on in the next pack block
      {kPack - 1, 4},           // the largest packed size
      {kPack / 2 + 1, 5},       // every other block split in two
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block_size);
    BlockCopier copier(c.block_size, kIdle);
    EXPECT_EQ(copier.block_size(), c.block_size);
    ZeroCopyBuffer file;
    std::string expected;
    std::string host;
    for (int64_t i = 0; i < c.count; ++i) {
      // The host reuses one buffer: each copy must hold what it had then.
      host = HostBlock(c.block_size, i % 97);
      const ZeroCopyBuffer::Ptr copy = copier.Copy(host.data());
      ASSERT_EQ(copy->size(), c.block_size);
      ASSERT_LE(copy->num_contiguous_buffers(), 2);
      file.AppendJoined(*copy);
      expected += host;
    }
    EXPECT_TRUE(Contents(file) == expected);
    const int64_t total = c.block_size * c.count;
    EXPECT_EQ(file.num_contiguous_buffers(), (total + kPack - 1) / kPack);
    EXPECT_EQ(file.LargestContiguousBufferSize(), kPack);
  }
}

TEST(BlockCopierTest, LargeBlocksEachTakeABlockOfTheirOwn) {
  for (int64_t block_size : {kPack, kPack + 1, 3 * kPack}) {
    SCOPED_TRACE(block_size);
    BlockCopier copier(block_size, kIdle);
    std::string host = HostBlock(block_size, 1);
    const ZeroCopyBuffer::Ptr first = copier.Copy(host.data());
    host = HostBlock(block_size, 2);
    const ZeroCopyBuffer::Ptr second = copier.Copy(host.data());
    for (const auto& copy : {first, second}) {
      EXPECT_EQ(copy->num_contiguous_buffers(), 1);
      EXPECT_EQ(copy->LargestContiguousBufferSize(), block_size);
    }
    EXPECT_TRUE(Contents(*first) == HostBlock(block_size, 1));
    EXPECT_TRUE(Contents(*second) == HostBlock(block_size, 2));
  }
}

// A piece's end lets go of the partly filled pack block: the next piece
// starts a new one, and the copies made before keep theirs, also when the
// copier is gone.
TEST(BlockCopierTest, ReleasedPackBlockStaysWithItsCopies) {
  auto copier = std::make_unique<BlockCopier>(100, kIdle);
  const std::string a = HostBlock(100, 1);
  const std::string b = HostBlock(100, 2);
  const ZeroCopyBuffer::Ptr first = copier->Copy(a.data());
  copier->ReleasePackBlock();
  copier->ReleasePackBlock();  // nothing to let go of: no change
  const ZeroCopyBuffer::Ptr second = copier->Copy(b.data());
  ZeroCopyBuffer file;
  file.AppendJoined(*first);
  file.AppendJoined(*second);
  EXPECT_EQ(file.num_contiguous_buffers(), 2);
  copier.reset();
  EXPECT_TRUE(Contents(file) == a + b);
}

// A copier whose idle bytes cover a stream's copies held at once (a
// piece's blocks in flight) copies a later stream of the same shape into
// the memory of the first: no pool block is made for it. Packed and
// large blocks alike; the second stream's bytes are its own.
TEST(BlockCopierTest, ALaterStreamCopiesIntoTheMemoryOfAnEarlierOne) {
  for (int64_t block_size : {kPack / 4, kPack, 2 * kPack}) {
    SCOPED_TRACE(block_size);
    constexpr int kBlocks = 12;
    BlockCopier copier(block_size, kBlocks * std::max(block_size, kPack));
    int64_t made = 0;
    for (int stream = 0; stream < 3; ++stream) {
      std::vector<ZeroCopyBuffer::Ptr> held;
      std::string host;
      for (int i = 0; i < kBlocks; ++i) {
        host = HostBlock(block_size, stream * kBlocks + i);
        held.push_back(copier.Copy(host.data()));
      }
      for (int i = 0; i < kBlocks; ++i) {
        EXPECT_TRUE(Contents(*held[i]) ==
                    HostBlock(block_size, stream * kBlocks + i));
      }
      held.clear();
      copier.ReleasePackBlock();
      if (stream == 0) {
        made = copier.blocks_made();
        EXPECT_GT(made, 0);
      } else {
        EXPECT_EQ(copier.blocks_made(), made);
      }
    }
  }
}

// The copier fills its pack block on one thread while another reads the
// copies already made from the same block and lets go of them, as block
// writes do on the storage accessor's thread.
TEST(BlockCopierTest, StressCopiesReadOnAnotherThreadWhileThePackFills) {
  constexpr int64_t kBlockSize = 1000;
  constexpr int kBlocks = 20000;
  BlockCopier copier(kBlockSize, kIdle);
  std::vector<std::string> sources;
  for (int i = 0; i < 13; ++i) sources.push_back(HostBlock(kBlockSize, i));
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::pair<int, ZeroCopyBuffer::Ptr>> queue;
  bool done = false;
  int mismatched = 0;
  int checked = 0;
  std::thread reader([&] {
    for (;;) {
      std::pair<int, ZeroCopyBuffer::Ptr> item;
      {
        std::unique_lock<std::mutex> lock(mu);
        ready.wait(lock, [&] { return done || !queue.empty(); });
        if (queue.empty()) return;
        item = std::move(queue.front());
        queue.pop_front();
      }
      if (Contents(*item.second) != sources[item.first % 13]) ++mismatched;
      ++checked;
    }
  });
  for (int i = 0; i < kBlocks; ++i) {
    ZeroCopyBuffer::Ptr copy = copier.Copy(sources[i % 13].data());
    {
      std::lock_guard<std::mutex> lock(mu);
      queue.emplace_back(i, std::move(copy));
    }
    ready.notify_one();
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  ready.notify_one();
  reader.join();
  EXPECT_EQ(checked, kBlocks);
  EXPECT_EQ(mismatched, 0);
}

}  // namespace
}  // namespace talvenor
