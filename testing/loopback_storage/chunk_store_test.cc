#include "testing/loopback_storage/chunk_store.h"

#include <string>

#include "gtest/gtest.h"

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
  store.Add("huge", std::string(11, 'h'));  // Larger than the store.
  EXPECT_EQ(store.Find("huge", 11), nullptr);
  EXPECT_EQ(store.num_chunks(), 2);
}

}  // namespace
}  // namespace loopback_storage
}  // namespace talvenor
