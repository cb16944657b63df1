#include "testing/loopback_storage/chunk_store.h"

#include <unistd.h>

#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/loopback_storage/in_pieces_for_test.h"
#include "testing/loopback_storage/loopback_storage_service.h"

namespace talvenor {
namespace loopback_storage {
namespace {

// A chunk that is the whole of its own buffer.
ChunkBytes Own(const std::string& text) {
  return ChunkBytes{SharedBytes::Of(text), 0,
                    static_cast<int64_t>(text.size())};
}

std::string Text(const ChunkBytes& chunk) {
  return chunk.buffer == nullptr ? "<none>" : chunk.Copy();
}

TEST(ChunkStoreTest, FindsByDigestAndLength) {
  ChunkStore store(1000);
  EXPECT_EQ(store.num_shards(), 1);
  store.Add("digest-a", Own("aaaa"));
  EXPECT_EQ(Text(store.Find("digest-a", 4)), "aaaa");
  EXPECT_EQ(store.Find("digest-a", 5).buffer, nullptr);
  EXPECT_EQ(store.Find("digest-b", 4).buffer, nullptr);
  store.Add("digest-a", Own("aaaa"));  // Again: kept once.
  EXPECT_EQ(store.num_chunks(), 1);
  EXPECT_EQ(store.num_bytes(), 4);
}

TEST(ChunkStoreTest, DropsLeastRecentlyUsedBeyondCapacity) {
  ChunkStore store(10);
  store.Add("a", Own("aaaa"));
  store.Add("b", Own("bbbb"));
  ASSERT_NE(store.Find("a", 4).buffer, nullptr);  // "b" is now the oldest.
  store.Add("c", Own("cccc"));
  EXPECT_NE(store.Find("a", 4).buffer, nullptr);
  EXPECT_EQ(store.Find("b", 4).buffer, nullptr);
  EXPECT_NE(store.Find("c", 4).buffer, nullptr);
  EXPECT_EQ(store.num_bytes(), 8);
  EXPECT_EQ(store.num_evicted_chunks(), 1);
  EXPECT_EQ(store.num_evicted_bytes(), 4);
  store.Add("huge", Own(std::string(11, 'h')));  // Larger than the store.
  EXPECT_EQ(store.Find("huge", 11).buffer, nullptr);
  EXPECT_EQ(store.num_chunks(), 2);
  EXPECT_EQ(store.num_evicted_chunks(), 1);  // Nothing made room for it.
  store.Add("d", Own("ddddddd"));            // Makes room by dropping both.
  EXPECT_EQ(store.num_chunks(), 1);
  EXPECT_EQ(store.num_evicted_chunks(), 3);
  EXPECT_EQ(store.num_evicted_bytes(), 12);
}

// New chunks are copied into the store's segments and the buffer they came
// in is let go; a chunk found again after most of its segment went gets
// memory of its own, once, so that it alone does not keep the whole
// segment alive. A chunk larger than a segment stays in its buffer.
TEST(ChunkStoreTest, CopiesNewChunksAndLetsTheirBufferGo) {
  ChunkStore store(/*capacity_bytes=*/12, /*segment_bytes=*/12);
  // Pieces of 5 bytes: "b" lies in two.
  SharedBytes::Ptr buffer = InPieces("aaaabbbbcccc", 5);
  const std::weak_ptr<const SharedBytes> watch = buffer;
  store.Add("a", ChunkBytes{buffer, 0, 4});
  store.Add("b", ChunkBytes{buffer, 4, 4});
  store.Add("c", ChunkBytes{buffer, 8, 4});
  EXPECT_EQ(buffer.use_count(), 1);  // Copies, no shares.
  buffer.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(store.num_bytes(), 12);
  // The three share one segment.
  ChunkBytes b = store.Find("b", 4);
  EXPECT_EQ(Text(b), "bbbb");
  EXPECT_EQ(store.Find("a", 4).buffer, b.buffer);
  EXPECT_EQ(store.Find("c", 4).buffer, b.buffer);
  ASSERT_NE(store.Find("b", 4).buffer, nullptr);  // "a" is now the oldest.
  const std::weak_ptr<const SharedBytes> segment = b.buffer;
  b = ChunkBytes();

  // A chunk in a second segment makes room: "a" and "c", the least
  // recently used, go; "b" alone holds the first segment, a third of it.
  store.Add("d", Own("dddddddd"));
  EXPECT_EQ(store.num_evicted_chunks(), 2);
  EXPECT_EQ(Text(store.Find("d", 8)), "dddddddd");
  EXPECT_NE(store.Find("d", 8).buffer, segment.lock());
  EXPECT_FALSE(segment.expired());
  const ChunkBytes found = store.Find("b", 4);
  EXPECT_EQ(Text(found), "bbbb");
  EXPECT_TRUE(segment.expired());  // The copy let go of the segment.
  // Found again: the same memory of its own, no second copy.
  EXPECT_EQ(store.Find("b", 4).buffer, found.buffer);
  EXPECT_EQ(store.num_bytes(), 12);

  ChunkStore large(/*capacity_bytes=*/100, /*segment_bytes=*/12);
  const ChunkBytes big = Own(std::string(20, 'x'));
  large.Add("big", big);
  EXPECT_EQ(large.Find("big", 20).buffer, big.buffer);
}

TEST(ChunkStoreTest, LargeStoresSpreadChunksOverShards) {
  EXPECT_EQ(ChunkStore(ChunkStore::kMinShardBytes - 1).num_shards(), 1);
  EXPECT_EQ(ChunkStore(ChunkStore::kMinShardBytes * 3).num_shards(), 3);
  EXPECT_EQ(ChunkStore(ChunkStore::kMinShardBytes * 100).num_shards(),
            ChunkStore::kMaxShards);
}

// Many threads adding and finding chunks of shared buffers at once, in a
// store of several shards that must drop chunks: every chunk found holds
// its own bytes, and the store never holds more than its capacity.
TEST(ChunkStoreTest, ConcurrentAddsAndFindsKeepChunksWhole) {
  constexpr int kThreads = 8;
  constexpr int kBuffersPerThread = 20;
  constexpr int kChunksPerBuffer = 16;
  constexpr int64_t kChunkBytes = 64 << 10;
  const int64_t capacity = 2 * ChunkStore::kMinShardBytes;
  ChunkStore store(capacity);
  ASSERT_EQ(store.num_shards(), 2);
  // 8 * 20 * 16 chunks of 64 KiB: 160 MiB, more than the capacity.
  auto fill = [](int thread, int chunk) {
    return static_cast<char>('A' + (thread * 7 + chunk) % 50);
  };
  auto key = [](int thread, int chunk) {
    return std::to_string(thread) + "/" + std::to_string(chunk);
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int b = 0; b < kBuffersPerThread; ++b) {
        std::string bytes;
        for (int c = 0; c < kChunksPerBuffer; ++c) {
          bytes.append(kChunkBytes, fill(t, b * kChunksPerBuffer + c));
        }
        // Pieces of 48 KiB, as received: most chunks straddle two.
        const SharedBytes::Ptr buffer = InPieces(std::move(bytes), 48 << 10);
        for (int c = 0; c < kChunksPerBuffer; ++c) {
          store.Add(key(t, b * kChunksPerBuffer + c),
                    ChunkBytes{buffer, c * kChunkBytes, kChunkBytes});
        }
        // Look for chunks of this and of other threads, recent and old.
        for (int other = 0; other < kThreads; ++other) {
          const int chunk =
              (b * kChunksPerBuffer + other * 3) % ((b + 1) * kChunksPerBuffer);
          const ChunkBytes found = store.Find(key(other, chunk), kChunkBytes);
          if (found.buffer == nullptr) continue;
          if (Text(found) != std::string(kChunkBytes, fill(other, chunk))) {
            ++wrong;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(store.num_bytes(), capacity);
  EXPECT_GT(store.num_evicted_chunks(), 0);
  EXPECT_EQ(store.num_bytes(), store.num_chunks() * kChunkBytes);
}

// The default capacity follows the machine: a quarter of its memory, or of
// a lower control group limit; services get it unless told otherwise.
TEST(ChunkStoreTest, DefaultCapacityFollowsTheMachine) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  const struct {
    const char* name;
    int64_t physical;
    std::vector<std::string> limits;
    int64_t capacity;
  } rows[] = {
      {"physical memory only", 16 * kGiB, {}, 4 * kGiB},
      {"unlimited groups", 16 * kGiB, {"max", "9223372036854771712"}, 4 * kGiB},
      {"lower group limit", 16 * kGiB, {"", "2147483648"}, kGiB / 2},
      {"higher group limit", 2 * kGiB, {"8589934592"}, kGiB / 2},
      {"unreadable limits", 8 * kGiB, {"", "12x", "-1", "0"}, 2 * kGiB},
      {"group limit only", 0, {"4294967296"}, kGiB},
      {"nothing known", 0, {"max"}, kGiB},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ChunkStore::CapacityFor(row.physical, row.limits), row.capacity)
        << row.name;
  }
  const int64_t physical =
      int64_t{sysconf(_SC_PHYS_PAGES)} * sysconf(_SC_PAGE_SIZE);
  EXPECT_GT(ChunkStore::DefaultCapacityBytes(), 0);
  EXPECT_LE(ChunkStore::DefaultCapacityBytes(), physical / 4);
  EXPECT_EQ(StorageOptions().chunk_store_capacity_bytes,
            ChunkStore::DefaultCapacityBytes());
}

}  // namespace
}  // namespace loopback_storage
}  // namespace talvenor
