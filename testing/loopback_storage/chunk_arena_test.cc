#include "testing/loopback_storage/chunk_arena.h"

#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/loopback_storage/in_pieces_for_test.h"

namespace talvenor {
namespace loopback_storage {
namespace {

std::string Text(const ChunkArena::Copied& copied, int64_t length) {
  return copied.buffer == nullptr ? "<none>"
                                  : copied.buffer->Copy(copied.offset, length);
}

// Where a copy's first byte lies.
const void* Address(const ChunkArena::Copied& copied) {
  std::vector<iovec> pieces;
  copied.buffer->AppendPieces(copied.offset, 1, &pieces);
  return pieces.front().iov_base;
}

TEST(ChunkArenaTest, CopiesBytesAcrossPiecesIntoSegments) {
  ChunkArena arena(/*segment_bytes=*/16, /*max_free_segments=*/1);
  SharedBytes::Ptr source =
      InPieces("aaaaaabbbbbbccccccdddddddddddddddddddd", 4);
  const ChunkArena::Copied a = arena.Copy(*source, 0, 6);
  const ChunkArena::Copied b = arena.Copy(*source, 6, 6);
  const ChunkArena::Copied c = arena.Copy(*source, 12, 6);  // No room left.
  source.reset();  // The copies do not depend on it.
  EXPECT_EQ(Text(a, 6), "aaaaaa");
  EXPECT_EQ(Text(b, 6), "bbbbbb");
  EXPECT_EQ(Text(c, 6), "cccccc");
  EXPECT_EQ(a.buffer, b.buffer);
  EXPECT_EQ(b.offset, 6);
  EXPECT_NE(c.buffer, a.buffer);
  EXPECT_EQ(c.offset, 0);
  EXPECT_EQ(arena.num_mapped_segments(), 2);

  // Nothing to copy, or more than a segment: no copy.
  SharedBytes::Ptr more = InPieces(std::string(20, 'd'), 7);
  EXPECT_EQ(arena.Copy(*more, 0, 0).buffer, nullptr);
  EXPECT_EQ(arena.Copy(*more, 0, 17).buffer, nullptr);
  EXPECT_EQ(Text(arena.Copy(*more, 3, 16), 16), std::string(16, 'd'));
}

// A segment whose copies are all gone is kept for reuse, up to the limit;
// the others go back to the system.
TEST(ChunkArenaTest, ReusesEmptiedSegmentsUpToTheLimit) {
  ChunkArena arena(/*segment_bytes=*/8, /*max_free_segments=*/1);
  SharedBytes::Ptr source = InPieces("0123456789abcdefghijklmnopqrstuv", 32);
  ChunkArena::Copied first = arena.Copy(*source, 0, 8);
  ChunkArena::Copied second = arena.Copy(*source, 8, 8);
  const ChunkArena::Copied third = arena.Copy(*source, 16, 8);
  const void* first_memory = Address(first);
  EXPECT_EQ(arena.num_mapped_segments(), 3);
  first = ChunkArena::Copied();
  second = ChunkArena::Copied();
  EXPECT_EQ(arena.num_free_segments(), 1);
  EXPECT_EQ(arena.num_mapped_segments(), 2);  // The free one and the third.
  const ChunkArena::Copied fourth = arena.Copy(*source, 24, 8);
  EXPECT_EQ(Address(fourth), first_memory);  // Taken again.
  EXPECT_EQ(arena.num_free_segments(), 0);
  EXPECT_EQ(arena.num_mapped_segments(), 2);
  EXPECT_EQ(Text(third, 8), "ghijklmn");
  EXPECT_EQ(Text(fourth, 8), "opqrstuv");
}

TEST(ChunkArenaTest, SegmentsStartOnHugePageBoundaries) {
  ChunkArena arena;
  SharedBytes::Ptr source = SharedBytes::Of(std::string(4096, 'x'));
  const ChunkArena::Copied copied = arena.Copy(*source, 0, 4096);
  ASSERT_NE(copied.buffer, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(Address(copied)) % (2 << 20), 0u);
}

TEST(ChunkArenaTest, CopiesOutliveTheArena) {
  ChunkArena::Copied copied;
  {
    ChunkArena arena(/*segment_bytes=*/64, /*max_free_segments=*/2);
    copied = arena.Copy(*SharedBytes::Of("kept"), 0, 4);
  }
  EXPECT_EQ(Text(copied, 4), "kept");
}

// Threads copying at once, dropping their copies as they go: every copy
// holds its own bytes, and no more segments stay mapped than are in use
// plus those kept for reuse.
TEST(ChunkArenaTest, ConcurrentCopiesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kCopiesPerThread = 2000;
  constexpr int64_t kSegmentBytes = 4096;
  ChunkArena arena(kSegmentBytes, /*max_free_segments=*/2);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::pair<ChunkArena::Copied, std::string>> kept;
      for (int i = 0; i < kCopiesPerThread; ++i) {
        const int64_t length = 1 + (t * 131 + i * 17) % 1500;
        std::string text(length, static_cast<char>('A' + (t + i) % 50));
        const SharedBytes::Ptr source = InPieces(text, 700);
        kept.emplace_back(arena.Copy(*source, 0, length), std::move(text));
        if (kept.size() > 8) kept.erase(kept.begin());
        for (const auto& [copied, expected] : kept) {
          if (Text(copied, expected.size()) != expected) ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // Only the segment being filled is in use now.
  EXPECT_LE(arena.num_mapped_segments(), 1 + 2);
}

}  // namespace
}  // namespace loopback_storage
}  // namespace talvenor
