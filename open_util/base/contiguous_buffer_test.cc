#include "open_util/base/contiguous_buffer.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "gtest/gtest.h"

namespace talvenor {
namespace {

TEST(ContiguousBufferTest, AllocatedBlock) {
  ContiguousBuffer cbuf(100);
  ASSERT_NE(cbuf.data(), nullptr);
  EXPECT_EQ(cbuf.data_str(), cbuf.data());
  EXPECT_EQ(cbuf.size(), 100);
  memset(cbuf.data(), 'x', 100);  // The whole block is writable.

  for (int64_t size : {0, -7}) {
    cbuf.Reset(size);
    EXPECT_EQ(cbuf.data(), nullptr) << size;
    EXPECT_EQ(cbuf.size(), 0) << size;
  }
}

TEST(ContiguousBufferTest, AdoptedMemoryIsReleasedOnce) {
  int released = 0;
  void* seen = nullptr;
  auto release = [&](void* data) {
    ++released;
    seen = data;
    free(data);
  };
  void* mem = malloc(10);
  {
    ContiguousBuffer cbuf;
    cbuf.Reset(mem, 10, release);
    EXPECT_EQ(cbuf.data(), mem);
    EXPECT_EQ(cbuf.size(), 10);
    // Taking other memory gives back the first.
    cbuf.Reset(malloc(20), 20, release);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(seen, mem);
    EXPECT_EQ(cbuf.size(), 20);
  }
  EXPECT_EQ(released, 2);

  // The default release is free(); leak checking sees it.
  ContiguousBuffer freed;
  freed.Reset(malloc(5), 5);
  freed.Reset(nullptr, 0);
  EXPECT_EQ(freed.size(), 0);
}

TEST(ContiguousBufferTest, StringStorageTakenOver) {
  std::string str(1000, 'a');
  const char* storage = str.data();
  ContiguousBuffer cbuf;
  cbuf.Reset(std::move(str));
  EXPECT_EQ(cbuf.data_str(), storage);  // No byte copied.
  EXPECT_EQ(cbuf.size(), 1000);

  // A short string lives inside the block itself.
  cbuf.Reset(std::string("xyz"));
  ASSERT_EQ(cbuf.size(), 3);
  EXPECT_EQ(std::string(cbuf.data_str(), 3), "xyz");

  cbuf.Reset(std::string());
  EXPECT_EQ(cbuf.size(), 0);

  // From a string back to memory of its own.
  cbuf.Reset(std::string(50, 'b'));
  cbuf.Reset(8);
  EXPECT_EQ(cbuf.size(), 8);
}

TEST(ContiguousBufferDeathTest, BadMemory) {
  ContiguousBuffer cbuf;
  EXPECT_DEATH(cbuf.Reset(nullptr, 5), "size == 0 \\|\\| data");
  char byte;
  EXPECT_DEATH(cbuf.Reset(&byte, -1, [](void*) {}), "size >= 0");
}

}  // namespace
}  // namespace talvenor
