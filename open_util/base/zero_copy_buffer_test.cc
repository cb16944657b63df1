#include "open_util/base/zero_copy_buffer.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gflags/gflags.h"
#include "gtest/gtest.h"
#include "open_util/base/acmrandom.h"
#include "open_util/base/string_util.h"

namespace talvenor {

// Reads the buckets, which the public interface only shows as iovecs.
class ZeroCopyBufferTestPeer {
 public:
  static const ZeroCopyBuffer::BucketList& buckets(const ZeroCopyBuffer& zb) {
    return zb.bucket_list_;
  }
};

namespace {

using Bucket = ZeroCopyBuffer::Bucket;

// Offset of a bucket's region inside its block.
int64_t BlockOffset(const Bucket& bucket) {
  return bucket.cbuf_region.first - bucket.cbuf->data_str();
}

// What a test needs to know of a bucket, without holding a reference to its
// block (which would make the block shared).
struct BucketView {
  const ContiguousBuffer* block;
  int64_t offset;  // Of the region inside the block.
  int64_t len;
  const char* start;
};

std::vector<BucketView> Views(const ZeroCopyBuffer& zb) {
  std::vector<BucketView> views;
  for (const Bucket& b : ZeroCopyBufferTestPeer::buckets(zb)) {
    views.push_back({b.cbuf.get(), BlockOffset(b), b.cbuf_region.second,
                     b.cbuf_region.first});
  }
  return views;
}

std::string Contents(const ZeroCopyBuffer& zb) {
  std::string out;
  for (const iovec& iov : zb.GetIOVecArray()) {
    out.append(static_cast<const char*>(iov.iov_base), iov.iov_len);
  }
  return out;
}

// Checks what every operation must keep: regions inside their blocks and
// never empty, the size and bucket count matching the buckets.
::testing::AssertionResult Consistent(const ZeroCopyBuffer& zb) {
  int64_t count = 0;
  int64_t size = 0;
  for (const Bucket& b : ZeroCopyBufferTestPeer::buckets(zb)) {
    if (!b.cbuf) return ::testing::AssertionFailure() << "bucket without block";
    if (b.cbuf_region.second < 1) {
      return ::testing::AssertionFailure()
             << "bucket " << count << " has length " << b.cbuf_region.second;
    }
    const int64_t offset = BlockOffset(b);
    if (offset < 0 || offset + b.cbuf_region.second > b.cbuf->size()) {
      return ::testing::AssertionFailure()
             << "bucket " << count << " region [" << offset << ", +"
             << b.cbuf_region.second << ") outside block of " << b.cbuf->size();
    }
    ++count;
    size += b.cbuf_region.second;
  }
  if (count != zb.num_contiguous_buffers() || size != zb.size()) {
    return ::testing::AssertionFailure()
           << "counted " << count << " buckets, " << size << " bytes; buffer"
           << " says " << zb.num_contiguous_buffers() << ", " << zb.size();
  }
  return ::testing::AssertionSuccess();
}

// The process-wide zero page, seen through a one-byte zero buffer.
std::string ZeroPageBytes() {
  ZeroCopyBuffer one(1);
  const BucketView b = Views(one)[0];
  return std::string(b.block->data_str(), b.block->size());
}

bool AllZero(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == 0; });
}

std::string Pattern(int64_t len, char first = 'a') {
  std::string s(len, 0);
  for (int64_t i = 0; i < len; ++i) s[i] = static_cast<char>(first + i % 23);
  return s;
}

// A block of `size` bytes whose release is counted.
ContiguousBuffer::Ptr CountedBlock(int64_t size, int* released) {
  auto cbuf = std::make_shared<ContiguousBuffer>();
  cbuf->Reset(malloc(size), size, [released](void* data) {
    ++*released;
    free(data);
  });
  return cbuf;
}

// ---------------------------------------------------------------------------
// Randomized model test: every mutating operation, on a few buffers that
// share blocks with each other, checked after each step against strings.

class ModelRun {
 public:
  explicit ModelRun(int32_t seed) : rnd_(seed) {
    for (Slot& slot : slots_) slot.zb = std::make_shared<ZeroCopyBuffer>();
  }

  ~ModelRun() {
    for (Slot& slot : slots_) slot.zb.reset();
    // Every block with a counted release has been released exactly once.
    EXPECT_EQ(blocks_released_, blocks_made_);
  }

  // Runs `steps` random operations; stops at the first inconsistency.
  void Run(int steps) {
    const std::string zero_page = ZeroPageBytes();
    ASSERT_TRUE(AllZero(zero_page));
    for (int step = 0; step < steps; ++step) {
      const std::string what = Step();
      SCOPED_TRACE(StringPrintf("step %d: %s", step, what.c_str()));
      for (size_t i = 0; i < slots_.size(); ++i) {
        SCOPED_TRACE(StringPrintf("buffer %zu", i));
        const ZeroCopyBuffer& zb = *slots_[i].zb;
        const std::string& model = slots_[i].model;
        ASSERT_TRUE(Consistent(zb));
        ASSERT_EQ(zb.size(), static_cast<int64_t>(model.size()));
        ASSERT_TRUE(Contents(zb) == model) << "contents differ";
        ASSERT_EQ(zb.IsZeroFilled(), AllZero(model));
      }
      ASSERT_TRUE(ZeroPageBytes() == zero_page) << "zero page written";
    }
  }

 private:
  struct Slot {
    ZeroCopyBuffer::Ptr zb;
    std::string model;
  };

  int64_t Uniform(int64_t lo, int64_t hi) {
    return lo + rnd_.Uniform(static_cast<int32_t>(hi - lo));
  }

  // Mostly short lengths, sometimes several pages.
  int64_t Length() { return rnd_.OneIn(8) ? Uniform(0, 9000) : Uniform(0, 40); }

  std::string Bytes(int64_t len) {
    std::string s(len, 0);
    // Zero bytes now and then, so that whole zero runs happen.
    const bool zeros = rnd_.OneIn(10);
    for (char& c : s) c = zeros ? 0 : static_cast<char>(rnd_.Uniform(255));
    return s;
  }

  Slot& AnySlot() { return slots_[rnd_.Uniform(slots_.size() - 1)]; }

  // A fresh block holding `data`, made in one of the three ways a block can
  // own memory.
  ContiguousBuffer::Ptr MakeBlock(const std::string& data) {
    auto cbuf = std::make_shared<ContiguousBuffer>();
    switch (rnd_.Uniform(2)) {
      case 0:
        cbuf->Reset(static_cast<int64_t>(data.size()));
        break;
      case 1:
        cbuf->Reset(data);
        return cbuf;
      default:
        cbuf = CountedBlock(data.size(), &blocks_released_);
        ++blocks_made_;
    }
    if (!data.empty()) memcpy(cbuf->data(), data.data(), data.size());
    return cbuf;
  }

  // Picks a range [offset, offset + len) of a buffer of `size` bytes; the
  // length may come out negative, meaning "to the end", when `allow_negative`.
  void Range(int64_t size, bool allow_negative, int64_t* offset, int64_t* len) {
    *offset = Uniform(0, size);
    // Mostly short ranges, so that buffers keep many buckets.
    *len = rnd_.OneIn(4) ? Uniform(0, size - *offset)
                         : std::min(size - *offset, Length());
    if (allow_negative && rnd_.OneIn(4)) *len = -1 - rnd_.Uniform(5);
  }

  static int64_t Resolve(int64_t size, int64_t offset, int64_t len) {
    return len < 0 ? size - offset : len;
  }

  enum Op {
    kInsertBytes,
    kAppendBytes,
    kPrependBytes,
    kInsertBlock,
    kAddBlock,
    kAppendString,
    kAddRange,
    kErase,
    kReplace,
    kCloneInto,
    kCloneNew,
    kSwap,
    kStretch,
    kClear,
    kZeroFilled,
    kCopyOut,
    kPageSize,
  };

  // Growth, cutting and sharing often; starting over now and then.
  Op PickOp() {
    static const int kWeights[] = {10, 10, 8, 6, 5, 3, 10, 8, 6,
                                   3,  3,  3, 6, 1, 2, 4,  2};
    static_assert(sizeof(kWeights) / sizeof(kWeights[0]) == kPageSize + 1,
                  "one weight per operation");
    int total = 0;
    for (int w : kWeights) total += w;
    int pick = rnd_.Uniform(total - 1);
    int op = 0;
    while (pick >= kWeights[op]) pick -= kWeights[op++];
    return static_cast<Op>(op);
  }

  // Performs one random operation on buffers and models; returns what it did.
  std::string Step() {
    Slot& slot = AnySlot();
    ZeroCopyBuffer& zb = *slot.zb;
    std::string& model = slot.model;
    const int64_t size = zb.size();

    // Keep buffers small enough that checking every step stays cheap.
    if (size > 24000) {
      const int64_t offset = Uniform(0, size - 16000);
      zb.Erase(offset, 16000);
      model.erase(offset, 16000);
      return StringPrintf("trim Erase(%ld, 16000)", offset);
    }

    switch (PickOp()) {
      case kInsertBytes: {
        const int64_t offset = Uniform(0, size);
        const std::string data = Bytes(Length());
        zb.Insert(offset, data.data(), data.size());
        model.insert(offset, data);
        return StringPrintf("Insert(%ld, bytes %zu)", offset, data.size());
      }
      case kAppendBytes: {
        const std::string data = Bytes(Length());
        zb.Append(data.data(), data.size());
        model += data;
        return StringPrintf("Append(bytes %zu)", data.size());
      }
      case kPrependBytes: {
        const std::string data = Bytes(Length());
        if (rnd_.OneIn(2)) {
          zb.Prepend(data.data(), data.size());
        } else {
          zb.Prepend(data);
        }
        model.insert(0, data);
        return StringPrintf("Prepend(bytes %zu)", data.size());
      }
      case kInsertBlock: {
        // A block placed anywhere, as a whole or in part.
        const std::string data = Bytes(Length());
        const int64_t offset = Uniform(0, size);
        int64_t cbuf_offset, cbuf_len;
        Range(data.size(), true, &cbuf_offset, &cbuf_len);
        zb.Insert(offset, MakeBlock(data), cbuf_offset, cbuf_len);
        model.insert(offset, data, cbuf_offset,
                     Resolve(data.size(), cbuf_offset, cbuf_len));
        return StringPrintf("Insert(%ld, block %zu [%ld, %ld])", offset,
                            data.size(), cbuf_offset, cbuf_len);
      }
      case kAddBlock: {
        const std::string data = Bytes(Length());
        if (rnd_.OneIn(2)) {
          zb.Append(MakeBlock(data));
          model += data;
          return StringPrintf("Append(block %zu)", data.size());
        }
        zb.Prepend(MakeBlock(data));
        model.insert(0, data);
        return StringPrintf("Prepend(block %zu)", data.size());
      }
      case kAppendString: {
        const std::string data = Bytes(Length());
        zb.Append(std::string(data));
        model += data;
        return StringPrintf("Append(string %zu)", data.size());
      }
      case kAddRange: {
        // A range of any buffer, this one included, shared at either end.
        Slot& src = AnySlot();
        int64_t offset, len;
        Range(src.zb->size(), true, &offset, &len);
        const std::string part =
            src.model.substr(offset, Resolve(src.model.size(), offset, len));
        const bool front = rnd_.OneIn(2);
        if (front) {
          zb.Prepend(*src.zb, offset, len);
          model.insert(0, part);
        } else {
          zb.Append(*src.zb, offset, len);
          model += part;
        }
        return StringPrintf("%s(range %ld, %ld)", front ? "Prepend" : "Append",
                            offset, len);
      }
      case kErase: {
        int64_t offset, len;
        Range(size, false, &offset, &len);
        zb.Erase(offset, len);
        model.erase(offset, len);
        return StringPrintf("Erase(%ld, %ld)", offset, len);
      }
      case kReplace: {
        int64_t offset, len;
        Range(size, false, &offset, &len);
        const std::string data = Bytes(len);
        zb.Replace(offset, data.data(), len);
        model.replace(offset, len, data);
        return StringPrintf("Replace(%ld, %ld)", offset, len);
      }
      case kCloneInto: {
        // Clone into any buffer, this one included.
        Slot& dest = AnySlot();
        int64_t offset, len;
        Range(size, true, &offset, &len);
        const std::string part =
            model.substr(offset, Resolve(size, offset, len));
        zb.MakeClone(dest.zb.get(), offset, len);
        dest.model = part;
        return StringPrintf("MakeClone(into, %ld, %ld)", offset, len);
      }
      case kCloneNew: {
        Slot& dest = AnySlot();
        int64_t offset, len;
        Range(size, true, &offset, &len);
        const std::string part =
            model.substr(offset, Resolve(size, offset, len));
        dest.zb = zb.MakeClone(offset, len);
        dest.model = part;
        return StringPrintf("MakeClone(%ld, %ld)", offset, len);
      }
      case kSwap: {
        Slot& other = AnySlot();
        zb.Swap(other.zb.get());
        model.swap(other.model);
        return "Swap";
      }
      case kStretch: {
        // Grow into the free room, fill it, give back a random part of it,
        // as the stream writers and descriptor reads do.
        const bool at_start = rnd_.OneIn(2);
        const ZeroCopyBuffer::MutableRegion room = zb.Stretch(at_start);
        if (room.second == 0) return "Stretch: no room";
        const std::string data = Bytes(room.second);
        memcpy(room.first, data.data(), room.second);
        const int64_t keep = Uniform(0, room.second);
        if (at_start) {
          model.insert(0, data);
          zb.Erase(0, room.second - keep);
          model.erase(0, room.second - keep);
        } else {
          model += data;
          zb.Erase(zb.size() - (room.second - keep), room.second - keep);
          model.erase(model.size() - (room.second - keep));
        }
        return StringPrintf("Stretch(%d) %ld, kept %ld", at_start, room.second,
                            keep);
      }
      case kClear:
        zb.Clear();
        model.clear();
        return "Clear";
      case kZeroFilled: {
        const int64_t len = Uniform(-2, 10000);
        slot.zb = std::make_shared<ZeroCopyBuffer>(len);
        model.assign(std::max<int64_t>(len, 0), 0);
        return StringPrintf("ZeroCopyBuffer(%ld)", len);
      }
      case kCopyOut: {
        int64_t offset, len;
        Range(size, true, &offset, &len);
        const int64_t n = Resolve(size, offset, len);
        std::string out(n, 0);
        zb.CopyToBuffer(&out[0], offset, len);
        EXPECT_TRUE(out == model.substr(offset, n)) << "CopyToBuffer differs";
        int64_t largest = 0;
        for (const BucketView& b : Views(zb)) {
          largest = std::max(largest, b.block->size());
        }
        EXPECT_EQ(zb.LargestContiguousBufferSize(), largest);
        return StringPrintf("CopyToBuffer(%ld, %ld)", offset, len);
      }
      case kPageSize: {
        // The page size is read anew at every allocation.
        static const char* const kSizes[] = {"64", "100", "4096"};
        const char* page_size = kSizes[rnd_.Uniform(2)];
        gflags::SetCommandLineOption("zero_copy_buffer_page_size", page_size);
        return StringPrintf("page size %s", page_size);
      }
    }
    return "nothing";
  }

  ACMRandom rnd_;
  std::array<Slot, 3> slots_;
  int blocks_made_ = 0;
  int blocks_released_ = 0;
};

// One run per seed; ZERO_COPY_BUFFER_MODEL_SEED and
// ZERO_COPY_BUFFER_MODEL_STEPS replay or extend one run.
std::vector<int32_t> ModelSeeds() {
  if (const char* seed = getenv("ZERO_COPY_BUFFER_MODEL_SEED")) {
    return {static_cast<int32_t>(atoi(seed))};
  }
  std::vector<int32_t> seeds;
  for (int32_t seed = 1; seed <= 16; ++seed) seeds.push_back(seed);
  return seeds;
}

class ZeroCopyBufferModelTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(ZeroCopyBufferModelTest, RandomOperations) {
  gflags::FlagSaver saver;
  const char* steps = getenv("ZERO_COPY_BUFFER_MODEL_STEPS");
  ModelRun run(GetParam());
  run.Run(steps ? atoi(steps) : 2500);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZeroCopyBufferModelTest,
                         ::testing::ValuesIn(ModelSeeds()));

// ---------------------------------------------------------------------------
// Cases the model cannot see: where bytes are placed, what is shared.

TEST(ZeroCopyBufferTest, ZeroFilledConstruction) {
  struct Case {
    int64_t size;
    std::vector<int64_t> bucket_lengths;
  };
  const Case cases[] = {
      {-3, {}}, {0, {}}, {1, {1}}, {4096, {4096}}, {10000, {4096, 4096, 1808}}};
  for (const Case& c : cases) {
    ZeroCopyBuffer zb(c.size);
    SCOPED_TRACE(c.size);
    EXPECT_TRUE(Consistent(zb));
    EXPECT_EQ(zb.size(), std::max<int64_t>(c.size, 0));
    EXPECT_TRUE(zb.IsZeroFilled());
    std::vector<int64_t> lengths;
    for (const BucketView& b : Views(zb)) {
      lengths.push_back(b.len);
      // Every bucket lies on the one zero page.
      EXPECT_EQ(b.block, Views(zb)[0].block);
    }
    EXPECT_EQ(lengths, c.bucket_lengths);
  }
}

TEST(ZeroCopyBufferTest, NewPagePlacement) {
  ZeroCopyBuffer zb;
  zb.Append("0123456789", 10);
  std::vector<BucketView> b = Views(zb);
  ASSERT_EQ(b.size(), 1u);
  // Near the middle of the page, on an 8-byte boundary.
  const int64_t first = b[0].offset;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b[0].start) % 8, 0u);
  EXPECT_LE(first, 2043);
  EXPECT_GE(first, 2036);
  if (reinterpret_cast<uintptr_t>(b[0].block->data()) % 8 == 0) {
    EXPECT_EQ(first, 2040);
  }

  // Both directions grow in place in the same page.
  zb.Append("abcdefghij", 10);
  zb.Prepend("ABCDEFGHIJ", 10);
  b = Views(zb);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].offset, first - 10);
  EXPECT_EQ(Contents(zb), "ABCDEFGHIJ0123456789abcdefghij");

  // A full page: appended bytes go to the start of a new page, prepended
  // ones to the end of another, inserted ones to the middle of a third.
  ZeroCopyBuffer full;
  const std::string page = Pattern(4096);
  full.Append(page.data(), page.size());
  ASSERT_EQ(full.num_contiguous_buffers(), 1);
  full.Append("tail", 4);
  full.Prepend("head", 4);
  full.Insert(2004, "middle", 6);  // 2000 bytes into the full page.
  b = Views(full);
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[0].offset, 4092);       // "head"
  EXPECT_EQ(b[1].block, b[3].block);  // The full page, split.
  EXPECT_EQ(b[1].len, 2000);
  EXPECT_EQ(b[2].len, 6);  // "middle", centred.
  EXPECT_GE(b[2].offset, 2045 - 7);
  EXPECT_LE(b[2].offset, 2045);
  EXPECT_EQ(b[4].offset, 0);  // "tail"
  EXPECT_EQ(Contents(full), "head" + page.substr(0, 2000) + "middle" +
                                page.substr(2000) + "tail");
}

TEST(ZeroCopyBufferTest, PrependBeforeSharedBlock) {
  ZeroCopyBuffer zb;
  zb.Append("old", 3);
  ZeroCopyBuffer::Ptr clone = zb.MakeClone();  // The old block is shared.
  const std::string src = Pattern(10000);
  zb.Prepend(src.data(), src.size());
  const std::vector<BucketView> b = Views(zb);
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].offset, 2288);
  EXPECT_EQ(b[0].len, 1808);
  for (int i : {1, 2}) {
    EXPECT_EQ(b[i].offset, 0);
    EXPECT_EQ(b[i].len, 4096);
  }
  EXPECT_EQ(Contents(zb), src + "old");
  EXPECT_EQ(Contents(*clone), "old");
}

TEST(ZeroCopyBufferTest, NeighbourRoomReused) {
  // Two half-used blocks of 100 bytes: [0, 50) of the first, [50, 100) of
  // the second, so there are 50 bytes of room at the boundary on each side.
  const std::string left = Pattern(100, 'a');
  const std::string right = Pattern(100, 'A');
  ZeroCopyBuffer zb;
  auto block = std::make_shared<ContiguousBuffer>(100);
  memcpy(block->data(), left.data(), 100);
  zb.Insert(0, std::move(block), 0, 50);
  block = std::make_shared<ContiguousBuffer>(100);
  memcpy(block->data(), right.data(), 100);
  zb.Insert(50, std::move(block), 50, 50);

  const std::string data = Pattern(70, '0');
  zb.Insert(50, data.data(), data.size());
  std::vector<BucketView> b = Views(zb);
  ASSERT_EQ(b.size(), 2u);     // No new page.
  EXPECT_EQ(b[0].len, 100);    // The first 50 bytes.
  EXPECT_EQ(b[1].offset, 30);  // The last 20 bytes.
  EXPECT_EQ(Contents(zb), left.substr(0, 50) + data + right.substr(50));

  // Strictly inside a bucket nothing of its block is reused.
  ZeroCopyBuffer inside;
  block = std::make_shared<ContiguousBuffer>(100);
  memcpy(block->data(), left.data(), 100);
  inside.Insert(0, std::move(block), 25, 50);
  inside.Insert(10, "x", 1);
  b = Views(inside);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[1].block->size(), FLAGS_zero_copy_buffer_page_size);
  EXPECT_EQ(Contents(inside), left.substr(25, 10) + "x" + left.substr(35, 40));
}

TEST(ZeroCopyBufferTest, CloneSharesAndNeverGrowsInPlace) {
  ZeroCopyBuffer zb;
  zb.Append("0123456789", 10);
  ZeroCopyBuffer::Ptr clone = zb.MakeClone();
  EXPECT_EQ(Views(*clone)[0].block, Views(zb)[0].block);
  EXPECT_EQ(zb.Stretch(false).second, 0);
  EXPECT_EQ(clone->Stretch(true).second, 0);

  zb.Append("abc", 3);
  clone->Append("xyz", 3);
  clone->Prepend("<", 1);
  EXPECT_EQ(zb.num_contiguous_buffers(), 2);
  EXPECT_EQ(clone->num_contiguous_buffers(), 3);
  EXPECT_EQ(Contents(zb), "0123456789abc");
  EXPECT_EQ(Contents(*clone), "<0123456789xyz");

  zb.Replace(0, "ZZ", 2);
  clone->Replace(9, "QQ", 2);
  EXPECT_EQ(Contents(zb), "ZZ23456789abc");
  EXPECT_EQ(Contents(*clone), "<01234567QQxyz");
}

TEST(ZeroCopyBufferTest, ReplaceCopiesOnlySharedBlocks) {
  ZeroCopyBuffer zb;
  zb.Append("0123456789", 10);
  const BucketView before = Views(zb)[0];
  zb.Replace(2, "ab", 2);
  EXPECT_EQ(Views(zb)[0].start, before.start);

  // Shared: the whole block is copied, room included, and stays usable.
  ZeroCopyBuffer::Ptr clone = zb.MakeClone(1, 5);
  const std::string old_block(before.block->data_str(), before.block->size());
  clone->Replace(0, "XY", 2);
  const BucketView copied = Views(*clone)[0];
  ASSERT_NE(copied.block, before.block);
  EXPECT_EQ(copied.block->size(), before.block->size());
  EXPECT_EQ(copied.offset, before.offset + 1);
  std::string expected_block = old_block;
  expected_block.replace(copied.offset, 2, "XY");
  EXPECT_TRUE(std::string(copied.block->data_str(), copied.block->size()) ==
              expected_block);
  EXPECT_EQ(Contents(*clone), "XYb45");
  EXPECT_EQ(Contents(zb), "01ab456789");
  EXPECT_GT(clone->Stretch(false).second, 0);
}

TEST(ZeroCopyBufferTest, ZeroPageNeverWritten) {
  ZeroCopyBuffer zb(10000);
  // The zero page is shared for ever: no room to grow into at either end.
  EXPECT_EQ(zb.Stretch(true).second, 0);
  EXPECT_EQ(zb.Stretch(false).second, 0);
  zb.Append("z", 1);
  zb.Prepend("z", 1);
  EXPECT_EQ(zb.num_contiguous_buffers(), 5);

  zb.Replace(4091, "0123456789ab", 12);  // Across two zero-page buckets.
  EXPECT_FALSE(zb.IsZeroFilled());
  EXPECT_TRUE(Consistent(zb));
  std::string expected(10000, 0);
  expected.replace(4090, 12, "0123456789ab");
  EXPECT_TRUE(Contents(zb) == "z" + expected + "z");

  EXPECT_TRUE(AllZero(ZeroPageBytes()));
  EXPECT_TRUE(ZeroCopyBuffer(5000).IsZeroFilled());
}

TEST(ZeroCopyBufferTest, IsZeroFilledLooksAtEveryByte) {
  std::string data(9000, 0);
  ZeroCopyBuffer zb;
  zb.Append(std::string(data));
  EXPECT_TRUE(zb.IsZeroFilled());
  data[8999] = 1;
  ZeroCopyBuffer last;
  last.Append(std::string(data));
  EXPECT_FALSE(last.IsZeroFilled());
  EXPECT_TRUE(ZeroCopyBuffer().IsZeroFilled());
}

TEST(ZeroCopyBufferTest, StretchOffersAllFreeRoom) {
  ZeroCopyBuffer empty;
  EXPECT_EQ(empty.Stretch(true), ZeroCopyBuffer::MutableRegion(nullptr, 0));

  ZeroCopyBuffer zb;
  zb.Append("0123456789", 10);
  const BucketView b = Views(zb)[0];
  const int64_t head = b.offset;
  const ZeroCopyBuffer::MutableRegion front = zb.Stretch(true);
  EXPECT_EQ(front.first, b.block->data_str());
  EXPECT_EQ(front.second, head);
  const ZeroCopyBuffer::MutableRegion back = zb.Stretch(false);
  EXPECT_EQ(back.first, b.block->data_str() + head + 10);
  EXPECT_EQ(back.second, 4096 - head - 10);
  EXPECT_EQ(zb.size(), 4096);
  EXPECT_EQ(zb.Stretch(false).second, 0);  // No room left.
}

TEST(ZeroCopyBufferTest, EraseShapes) {
  const std::string page = Pattern(4096);
  ZeroCopyBuffer zb;
  zb.Append(page.data(), page.size());
  zb.Erase(100, 50);  // Strictly inside: two buckets on one block.
  std::vector<BucketView> b = Views(zb);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].block, b[1].block);
  zb.Erase(0, 100);  // Exactly the first bucket.
  EXPECT_EQ(zb.num_contiguous_buffers(), 1);
  zb.Erase(zb.size(), 0);
  EXPECT_EQ(Contents(zb), page.substr(150));
}

TEST(ZeroCopyBufferTest, RangesShareBlocks) {
  int released = 0;
  ZeroCopyBuffer src;
  src.Append(CountedBlock(4096, &released));
  ZeroCopyBuffer zb;
  zb.Append(src, 100, 10);
  EXPECT_EQ(zb.LargestContiguousBufferSize(), 4096);
  EXPECT_EQ(ZeroCopyBuffer().LargestContiguousBufferSize(), 0);

  zb.Append(src, 4000, -1);  // A negative length runs to the end.
  EXPECT_EQ(zb.size(), 106);
  EXPECT_EQ(Views(zb)[1].start,
            static_cast<char*>(src.GetIOVecArray()[0].iov_base) + 4000);
  src.Clear();
  EXPECT_EQ(released, 0);  // Still held by zb.
  zb.Clear();
  EXPECT_EQ(released, 1);

  // A block of length 0 is dropped at once.
  zb.Insert(0, CountedBlock(16, &released), 16, -1);
  EXPECT_EQ(zb.size(), 0);
  EXPECT_EQ(released, 2);
}

TEST(ZeroCopyBufferTest, StringsAndBlocksAreNotCopied) {
  std::string str(5000, 's');
  const char* storage = str.data();
  ZeroCopyBuffer zb;
  zb.Append(std::move(str));
  zb.Append(std::string());
  ASSERT_EQ(zb.num_contiguous_buffers(), 1);
  EXPECT_EQ(zb.GetIOVecArray()[0].iov_base, storage);
  EXPECT_EQ(zb.GetIOVecArray()[0].iov_len, 5000u);
}

TEST(ZeroCopyBufferTest, CloneIntoItselfAndSwap) {
  ZeroCopyBuffer zb;
  zb.Append("0123456789", 10);
  zb.MakeClone(&zb, 2, 5);
  EXPECT_EQ(Contents(zb), "23456");
  ZeroCopyBuffer other(3);
  zb.Swap(&other);
  EXPECT_EQ(Contents(zb), std::string(3, 0));
  EXPECT_EQ(Contents(other), "23456");
  EXPECT_TRUE(Consistent(zb));
  EXPECT_TRUE(Consistent(other));
}

TEST(ZeroCopyBufferTest, SharedBlocksAcrossThreads) {
  // Threads edit their own clones of one buffer at once; the blocks they
  // share are only read, so the source and every clone keep their bytes.
  const std::string page = Pattern(3 * 4096 + 100);
  ZeroCopyBuffer source;
  source.Append(page.data(), page.size());
  source.Append(ZeroCopyBuffer(5000));
  const std::string expected = Contents(source);

  std::vector<std::thread> threads;
  std::vector<char> ok(4, false);  // Not vector<bool>: one byte each.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&source, &expected, &ok, t] {
      ACMRandom rnd(t + 1);
      bool same = true;
      for (int i = 0; i < 300 && same; ++i) {
        ZeroCopyBuffer::Ptr clone = source.MakeClone();
        std::string model = expected;
        const int64_t offset = rnd.Uniform(static_cast<int32_t>(model.size()));
        const std::string data(rnd.Uniform(1, 50), static_cast<char>('A' + t));
        const int64_t n = std::min<int64_t>(data.size(), model.size() - offset);
        clone->Replace(offset, data.data(), n);
        model.replace(offset, n, data.substr(0, n));
        clone->Append(data.data(), data.size());
        clone->Prepend(data);
        model = data + model + data;
        clone->Erase(0, data.size());
        model.erase(0, data.size());
        same = Contents(*clone) == model;
      }
      ok[t] = same;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(ok[t]) << t;
  EXPECT_TRUE(Contents(source) == expected);
  EXPECT_TRUE(AllZero(ZeroPageBytes()));
}

TEST(ZeroCopyBufferTest, PageSizeValidator) {
  gflags::FlagSaver saver;
  struct Case {
    const char* value;
    bool accepted;
  };
  const Case cases[] = {
      {"-1", false},   {"0", false},         {"63", false},        {"64", true},
      {"65536", true}, {"1073741824", true}, {"1073741825", false}};
  for (const Case& c : cases) {
    const std::string result =
        gflags::SetCommandLineOption("zero_copy_buffer_page_size", c.value);
    EXPECT_EQ(!result.empty(), c.accepted) << c.value;
  }
  EXPECT_EQ(FLAGS_zero_copy_buffer_page_size, 1073741824);

  gflags::SetCommandLineOption("zero_copy_buffer_page_size", "64");
  ZeroCopyBuffer zb;
  const std::string data = Pattern(200);
  zb.Append(data.data(), data.size());
  EXPECT_EQ(zb.num_contiguous_buffers(), 4);
  EXPECT_EQ(zb.LargestContiguousBufferSize(), 64);
  EXPECT_EQ(Contents(zb), data);
}

TEST(ZeroCopyBufferDeathTest, MisuseIsFatal) {
  struct Case {
    const char* name;
    std::function<void(ZeroCopyBuffer*)> op;
    const char* message;
  };
  const Case cases[] = {
      {"second holder",
       [](ZeroCopyBuffer* zb) {
         auto cbuf = std::make_shared<ContiguousBuffer>(8);
         ContiguousBuffer::Ptr kept = cbuf;
         zb->Append(std::move(cbuf));
       },
       "cbuf.use_count\\(\\) == 1"},
      {"null block",
       [](ZeroCopyBuffer* zb) { zb->Append(ContiguousBuffer::Ptr()); },
       "cbuf.use_count\\(\\) == 1"},
      {"block region beyond block",
       [](ZeroCopyBuffer* zb) {
         zb->Insert(0, std::make_shared<ContiguousBuffer>(8), 4, 5);
       },
       "cbuf_offset \\+ cbuf_len <= bucket.cbuf->size\\(\\)"},
      {"block offset negative",
       [](ZeroCopyBuffer* zb) {
         zb->Insert(0, std::make_shared<ContiguousBuffer>(8), -4, -1);
       },
       "cbuf_offset >= 0"},
      {"insert beyond end", [](ZeroCopyBuffer* zb) { zb->Insert(11, "x", 1); },
       "zcbuf_offset <= size_"},
      {"insert negative offset",
       [](ZeroCopyBuffer* zb) { zb->Insert(-1, "x", 1); }, "offset >= 0"},
      {"insert negative length",
       [](ZeroCopyBuffer* zb) { zb->Insert(0, "x", -1); }, "len >= 0"},
      {"erase beyond end", [](ZeroCopyBuffer* zb) { zb->Erase(5, 6); },
       "zcbuf_offset \\+ len <= size_"},
      {"erase negative length", [](ZeroCopyBuffer* zb) { zb->Erase(5, -1); },
       "expected_size == size_"},
      {"replace beyond end",
       [](ZeroCopyBuffer* zb) { zb->Replace(8, "xyz", 3); },
       "zcbuf_offset \\+ data_len <= size_"},
      {"append range beyond source",
       [](ZeroCopyBuffer* zb) {
         ZeroCopyBuffer other;
         other.Append(*zb, 5, 6);
       },
       "zcbuf_offset \\+ len <= zcbuf.size\\(\\)"},
      {"append range from beyond source",
       [](ZeroCopyBuffer* zb) {
         ZeroCopyBuffer other;
         other.Append(*zb, 11, -1);
       },
       "len >= 0"},
      {"clone beyond end", [](ZeroCopyBuffer* zb) { zb->MakeClone(3, 8); },
       "zcbuf_offset \\+ len <= size_"},
      {"copy out beyond end",
       [](ZeroCopyBuffer* zb) {
         char out[20];
         zb->CopyToBuffer(out, 1, 10);
       },
       "zcbuf_offset \\+ len <= size_"},
  };
  for (const Case& c : cases) {
    ZeroCopyBuffer zb;
    zb.Append("0123456789", 10);
    EXPECT_DEATH(c.op(&zb), c.message) << c.name;
  }
}

}  // namespace
}  // namespace talvenor
