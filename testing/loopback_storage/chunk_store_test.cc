#include "testing/loopback_storage/chunk_store.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/loopback_storage/loopback_storage_service.h"

namespace talvenor {
namespace loopback_storage {
namespace {

TEST(ChunkStoreTest, FindsByDigestAndLength) {
  ChunkStore store(1000);
  store.Add("digest-a", "aaaa");
  ASSERT_NE(store.Find("digest-a", 4), nullptr);
  EXPECT_EQ(*store.Find("digest-a", 4), "aaaa");
  EXPECT_EQ(store.Find("digest-a", 5), nullptr);
  EXPECT_EQ(store.Find("digest-b", 4), nullptr);
  store.Add("digest-a", "aaaa");  // Again: kept once.
  EXPECT_EQ(store.num_chunks(), 1);
  EXPECT_EQ(store.num_bytes(), 4);
}

TEST(ChunkStoreTest, DropsLeastRecentlyUsedBeyondCapacity) {
  ChunkStore store(10);
  store.Add("a", "aaaa");
  store.Add("b", "bbbb");
  ASSERT_NE(store.Find("a", 4), nullptr);  // "b" is now the oldest.
  store.Add("c", "cccc");
  EXPECT_NE(store.Find("a", 4), nullptr);
  EXPECT_EQ(store.Find("b", 4), nullptr);
  EXPECT_NE(store.Find("c", 4), nullptr);
  EXPECT_EQ(store.num_bytes(), 8);
  EXPECT_EQ(store.num_evicted_chunks(), 1);
  EXPECT_EQ(store.num_evicted_bytes(), 4);
  store.Add("huge", std::string(11, 'h'));  // Larger than the store.
  EXPECT_EQ(store.Find("huge", 11), nullptr);
  EXPECT_EQ(store.num_chunks(), 2);
  EXPECT_EQ(store.num_evicted_chunks(), 1);  // Nothing made room for it.
  store.Add("d", "ddddddd");  // Makes room by dropping both.
  EXPECT_EQ(store.num_chunks(), 1);
  EXPECT_EQ(store.num_evicted_chunks(), 3);
  EXPECT_EQ(store.num_evicted_bytes(), 12);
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
      {"unlimited groups", 16 * kGiB, {"max", "9223372036854771712"},
       4 * kGiB},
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
