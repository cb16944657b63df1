#include "open_util/base/zero_copy_buffer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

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
#include "glog/logging.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "open_util/base/acmrandom.h"
#include "open_util/base/buffer_pool.h"
#include "open_util/base/scoped_log_capture.h"
#include "open_util/base/sha1.h"
#include "open_util/base/string_util.h"
#include "open_util/base/zero_copy_buffer_test.pb.h"
#include "snappy.h"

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
using google::protobuf::util::MessageDifferencer;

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
                         ::testing::ValuesIn(ModelSeeds()),
                         [](const auto& info) {
                           // A name holds letters, digits and '_' only.
                           return "Seed" + std::to_string(
                                               static_cast<uint32_t>(info.param));
                         });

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

TEST(ZeroCopyBufferTest, AppendJoinedGrowsTheLastBucketOverTheNextPiece) {
  const std::string bytes = Pattern(4096);
  int released = 0;
  ZeroCopyBuffer block;
  block.Append(CountedBlock(4096, &released));
  block.Replace(0, bytes.data(), 4096);
  ZeroCopyBuffer other;
  other.Append("xy", 2);
  ZeroCopyBuffer empty;

  struct Case {
    std::string name;
    // Pieces of `block` appended one after another: (offset, length).
    std::vector<std::pair<int64_t, int64_t>> pieces;
    // The resulting buckets' lengths.
    std::vector<int64_t> buckets;
  };
  const Case cases[] = {
      {"back to back", {{0, 1}, {1, 1}, {2, 100}, {102, 3994}}, {4096}},
      {"a gap", {{0, 10}, {11, 10}}, {10, 10}},
      {"overlapping", {{0, 10}, {5, 10}}, {10, 10}},
      {"going back", {{10, 10}, {0, 10}}, {10, 10}},
      {"the same piece twice", {{0, 10}, {0, 10}}, {10, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZeroCopyBuffer zb;
    zb.AppendJoined(empty);
    std::string expected;
    for (const auto& piece : c.pieces) {
      ZeroCopyBuffer cut;
      block.MakeClone(&cut, piece.first, piece.second);
      zb.AppendJoined(cut);
      expected += bytes.substr(piece.first, piece.second);
    }
    zb.AppendJoined(empty);
    EXPECT_EQ(Contents(zb), expected);
    std::vector<int64_t> lengths;
    for (const BucketView& view : Views(zb)) lengths.push_back(view.len);
    EXPECT_EQ(lengths, c.buckets);
    EXPECT_TRUE(Consistent(zb));
  }

  // A piece of several buckets: its first joins, the others follow as
  // buckets of their own; another block never joins.
  ZeroCopyBuffer zb;
  zb.Append(block, 0, 10);
  ZeroCopyBuffer pieces;
  pieces.Append(block, 10, 20);
  pieces.Append(other);
  pieces.Append(block, 30, 5);
  zb.AppendJoined(pieces);
  zb.AppendJoined(other);
  EXPECT_EQ(Contents(zb), bytes.substr(0, 30) + "xy" + bytes.substr(30, 5) +
                              "xy");
  std::vector<int64_t> lengths;
  for (const BucketView& view : Views(zb)) lengths.push_back(view.len);
  EXPECT_EQ(lengths, (std::vector<int64_t>{30, 2, 5, 2}));
  EXPECT_TRUE(Consistent(zb));

  // The joined bucket holds its block like any other.
  block.Clear();
  pieces.Clear();
  EXPECT_EQ(released, 0);
  zb.Clear();
  EXPECT_EQ(released, 1);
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

// ---------------------------------------------------------------------------
// Reading by cursor.

// A buffer holding `data` in buckets of the given lengths, each on a block of
// its own (a string block, so no room to grow into).
ZeroCopyBuffer::Ptr InBuckets(const std::string& data,
                              const std::vector<int64_t>& lengths) {
  auto zb = std::make_shared<ZeroCopyBuffer>();
  int64_t pos = 0;
  for (int64_t len : lengths) {
    zb->Append(data.substr(pos, len));
    pos += len;
  }
  if (pos < static_cast<int64_t>(data.size())) zb->Append(data.substr(pos));
  return zb;
}

// `data` in buckets of random lengths from 1 to `max_len`.
ZeroCopyBuffer::Ptr Fragmented(const std::string& data, ACMRandom* rnd,
                               int32_t max_len) {
  std::vector<int64_t> lengths;
  for (int64_t pos = 0; pos < static_cast<int64_t>(data.size());) {
    lengths.push_back(rnd->Uniform(1, max_len));
    pos += lengths.back();
  }
  return InBuckets(data, lengths);
}

std::string RegionString(const ZeroCopyBuffer::Region& region) {
  return std::string(region.first, region.second);
}

TEST(ZeroCopyBufferTest, AccessorOverBuckets) {
  // Buckets "abc" "def" "ghij" "k".
  const ZeroCopyBuffer::Ptr zb = InBuckets("abcdefghijk", {3, 3, 4, 1});
  ZeroCopyBuffer::Accessor::Ptr ac = zb->MakeAccessor();
  std::string scratch = "untouched";

  // Every position, reached from every other: the region is the rest of
  // the bucket holding it; a bucket boundary belongs to the next bucket.
  const char* const kRegions[] = {"abc",  "bc",  "c",  "def", "ef", "f",
                                  "ghij", "hij", "ij", "j",   "k",  ""};
  for (int from = 0; from <= 11; ++from) {
    for (int to = 0; to <= 11; ++to) {
      ac->Seek(from);
      ac->Seek(to);
      EXPECT_EQ(ac->Tell(), to);
      EXPECT_EQ(RegionString(ac->Peek()), kRegions[to]) << from << "->" << to;
      EXPECT_EQ(ac->Size(), 11 - to);
    }
  }
  ac->Seek(11);
  EXPECT_EQ(ac->Peek().first, nullptr);

  // FetchData: in place within a region, gathered across regions.
  struct FetchCase {
    int64_t offset;
    int64_t count;
    const char* expected;
    bool gathered;
  };
  const FetchCase fetches[] = {
      {1, 2, "bc", false},   {1, 4, "bcde", true}, {0, 11, "abcdefghijk", true},
      {6, 4, "ghij", false}, {9, 2, "jk", true},   {10, 1, "k", false},
  };
  for (const FetchCase& c : fetches) {
    ac->Seek(c.offset);
    scratch = "untouched";
    const char* data = ac->FetchData(c.count, &scratch);
    EXPECT_EQ(std::string(data, c.count), c.expected);
    EXPECT_EQ(data == scratch.data(), c.gathered) << c.expected;
    if (!c.gathered) {
      EXPECT_EQ(scratch, "untouched");
    }
    EXPECT_EQ(ac->Tell(), c.offset);
    EXPECT_EQ(ac->FetchString(c.count), c.expected);
  }
  ac->Seek(4);
  EXPECT_EQ(ac->FetchData(0, &scratch), nullptr);
  EXPECT_EQ(ac->FetchString(-1), "efghijk");

  // Compare is a prefix test; IsLess compares unsigned bytes and is true
  // when the buffer runs out first.
  struct CompareCase {
    int64_t offset;
    std::string data;
    bool equal;
    bool less;
  };
  const CompareCase compares[] = {
      {0, "abcd", true, false},
      {0, "abcdefghijk", true, false},
      {0, "abcdefghijkl", false, true},
      {0, "abd", false, true},
      {0, "abb", false, false},
      {2, "cdefgh", true, false},
      {2, "", true, false},
      {11, "", true, false},
      {11, "x", false, true},
      {0, "ab\xff", false, true},
  };
  for (const CompareCase& c : compares) {
    ac->Seek(c.offset);
    EXPECT_EQ(ac->Compare(c.data), c.equal) << c.offset << " " << c.data;
    EXPECT_EQ(ac->IsLess(c.data), c.less) << c.offset << " " << c.data;
    // The same as pieces, cut at every place.
    for (size_t cut = 0; cut <= c.data.size(); ++cut) {
      const std::string head = c.data.substr(0, cut);
      const std::string tail = c.data.substr(cut);
      const std::vector<iovec> pieces = {
          {const_cast<char*>(head.data()), head.size()},
          {const_cast<char*>(tail.data()), tail.size()}};
      EXPECT_EQ(ac->Compare(pieces), c.equal) << cut;
      EXPECT_EQ(ac->IsLess(pieces.data(), 2), c.less) << cut;
    }
    EXPECT_EQ(ac->Tell(), c.offset);
  }
  EXPECT_TRUE(ac->Compare(std::vector<iovec>()));
  EXPECT_FALSE(ac->IsLess(std::vector<iovec>()));

  // Find gives the distance from the cursor.
  struct FindCase {
    int64_t offset;
    std::string data;
    int64_t distance;
  };
  const FindCase finds[] = {
      {0, "cd", 2},  {0, "cdefghij", 2},
      {1, "a", -1},  {3, "k", 7},
      {0, "", 0},    {11, "", -1},
      {0, "kk", -1}, {5, "fghijk", 0},
      {0, "jk", 9},  {0, "abcdefghijkl", -1},
  };
  for (const FindCase& c : finds) {
    ac->Seek(c.offset);
    EXPECT_EQ(ac->Find(c.data), c.distance) << c.offset << " " << c.data;
  }

  // PeekNext walks the regions whole and ends at the end.
  ac->Seek(1);
  EXPECT_EQ(RegionString(ac->PeekNext()), "def");
  EXPECT_EQ(ac->Tell(), 3);
  EXPECT_EQ(RegionString(ac->PeekNext()), "ghij");
  EXPECT_EQ(RegionString(ac->PeekNext()), "k");
  EXPECT_EQ(ac->PeekNext().second, 0);
  EXPECT_EQ(ac->Tell(), 11);
  EXPECT_EQ(ac->PeekNext().first, nullptr);

  // A clone moves on its own.
  ac->Seek(4);
  ZeroCopyBuffer::Accessor::Ptr clone = ac->MakeClone();
  clone->Seek(8);
  EXPECT_EQ(ac->FetchString(2), "ef");
  EXPECT_EQ(clone->FetchString(2), "ij");
}

TEST(ZeroCopyBufferTest, AccessorOnEmptyBuffer) {
  ZeroCopyBuffer zb;
  ZeroCopyBuffer::Accessor::Ptr ac = zb.MakeAccessor();
  EXPECT_EQ(ac->Peek().first, nullptr);
  EXPECT_EQ(ac->Peek().second, 0);
  EXPECT_EQ(ac->PeekNext().second, 0);
  EXPECT_EQ(ac->FetchString(-1), "");
  EXPECT_TRUE(ac->Compare("", 0));
  EXPECT_FALSE(ac->IsLess("", 0));
  EXPECT_TRUE(ac->IsLess("a", 1));
  EXPECT_EQ(ac->Find("", 0), -1);
  ac->Seek(0);
  EXPECT_EQ(ac->Tell(), 0);
}

// Random cursor moves and reads over random fragmentations, checked
// against the same bytes in a string.
TEST(ZeroCopyBufferTest, AccessorMatchesStringModel) {
  for (int32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    ACMRandom rnd(seed);
    // A small alphabet, so that searches and comparisons find matches.
    std::string model(rnd.Uniform(0, 2000), 0);
    for (char& c : model) c = static_cast<char>('a' + rnd.Uniform(3));
    const ZeroCopyBuffer::Ptr zb =
        Fragmented(model, &rnd, rnd.OneIn(2) ? 4 : 64);
    const int64_t size = model.size();
    ZeroCopyBuffer::Accessor::Ptr ac = zb->MakeAccessor();
    std::string scratch;
    for (int step = 0; step < 2000; ++step) {
      // Mostly short moves, which take the cheap paths.
      const int64_t pos = ac->Tell();
      int64_t target =
          rnd.OneIn(3) ? rnd.Uniform(0, size) : pos + rnd.Uniform(-8, 8);
      target = std::max<int64_t>(0, std::min(target, size));
      ac->Seek(target);
      ASSERT_EQ(ac->Tell(), target);
      const std::string rest = model.substr(target);
      const std::string region = RegionString(ac->Peek());
      ASSERT_EQ(region.empty(), rest.empty());
      ASSERT_EQ(rest.compare(0, region.size(), region), 0);

      const int64_t count = rnd.Uniform(0, std::min<int64_t>(rest.size(), 40));
      const char* data = ac->FetchData(count, &scratch);
      ASSERT_EQ(std::string(data ? data : "", count), rest.substr(0, count));
      const bool to_end = rnd.OneIn(8);
      ASSERT_EQ(ac->FetchString(to_end ? -1 : count),
                to_end ? rest : rest.substr(0, count));

      // A probe taken from the buffer (often a match) or made up.
      std::string probe = model.substr(rnd.Uniform(0, size), rnd.Uniform(0, 6));
      if (rnd.OneIn(3)) {
        probe.assign(rnd.Uniform(0, 6), 'a');
        for (char& c : probe) c = static_cast<char>('a' + rnd.Uniform(3));
      }
      // std::string compares bytes as unsigned, and a shorter rest first.
      const int order = rest.compare(0, probe.size(), probe);
      ASSERT_EQ(ac->Compare(probe), order == 0) << probe;
      ASSERT_EQ(ac->IsLess(probe), order < 0) << probe;
      const size_t found = rest.find(probe);
      const int64_t expected =
          rest.empty()
              ? -1
              : (found == std::string::npos ? -1 : static_cast<int64_t>(found));
      ASSERT_EQ(ac->Find(probe), expected) << probe;

      if (rnd.OneIn(10)) {
        const std::string next = RegionString(ac->PeekNext());
        ASSERT_EQ(model.compare(ac->Tell(), next.size(), next), 0);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Descriptors.

// A file in the test's temporary directory, removed at the end of the scope.
class TempFile {
 public:
  TempFile() : path_(::testing::TempDir() + "zero_copy_buffer_XXXXXX") {
    fd_ = mkstemp(&path_[0]);
    CHECK_GE(fd_, 0);
  }
  ~TempFile() {
    close(fd_);
    unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  std::string Read() const {
    struct stat st;
    CHECK_EQ(fstat(fd_, &st), 0);
    std::string data(st.st_size, 0);
    CHECK_EQ(pread(fd_, &data[0], data.size(), 0),
             static_cast<ssize_t>(data.size()));
    return data;
  }

  void Write(const std::string& data) const {
    CHECK_EQ(pwrite(fd_, data.data(), data.size(), 0),
             static_cast<ssize_t>(data.size()));
  }

 private:
  std::string path_;
  int fd_;
};

std::string RandomBytes(int64_t len, ACMRandom* rnd) {
  std::string data(len, 0);
  for (char& c : data) c = static_cast<char>(rnd->Uniform(255));
  return data;
}

TEST(ZeroCopyBufferTest, WriteToDescriptorOverManyBuckets) {
  ACMRandom rnd(11);
  // About 3000 buckets: three or more system calls of at most 1024 regions.
  const std::string data = RandomBytes(9000, &rnd);
  const ZeroCopyBuffer::Ptr zb = Fragmented(data, &rnd, 5);
  ASSERT_GT(zb->num_contiguous_buffers(), 2048);
  TempFile file;

  EXPECT_EQ(zb->WriteToDescriptor(file.fd(), -1),
            std::make_pair(true, zb->size()));
  EXPECT_EQ(file.Read(), data);
  EXPECT_EQ(lseek(file.fd(), 0, SEEK_CUR), zb->size());

  // At an offset the descriptor's position stays.
  EXPECT_EQ(zb->WriteToDescriptor(file.fd(), 100),
            std::make_pair(true, zb->size()));
  EXPECT_EQ(file.Read(), data.substr(0, 100) + data);
  EXPECT_EQ(lseek(file.fd(), 0, SEEK_CUR), zb->size());

  EXPECT_EQ(ZeroCopyBuffer().WriteToDescriptor(file.fd(), -1),
            std::make_pair(true, int64_t{0}));

  // A failure reports what was written before it.
  const int read_only = open(file.path().c_str(), O_RDONLY);
  ASSERT_GE(read_only, 0);
  errno = 0;
  EXPECT_EQ(zb->WriteToDescriptor(read_only, -1),
            std::make_pair(false, int64_t{0}));
  EXPECT_EQ(errno, EBADF);
  close(read_only);
}

// A non-blocking socket with a tiny send buffer takes a part of the
// buffer, often ending inside a region; the caller erases what was written
// and goes on.
TEST(ZeroCopyBufferTest, WriteToDescriptorPartialWritesAndEagain) {
  ACMRandom rnd(12);
  const std::string data = RandomBytes(1 << 20, &rnd);
  ZeroCopyBuffer::Ptr pending = Fragmented(data, &rnd, 3000);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const int sndbuf = 4096;
  ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)),
            0);
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);

  // Nobody reads yet: the first call must stop at a full socket.
  std::pair<bool, int64_t> result = pending->WriteToDescriptor(fds[0], -1);
  ASSERT_FALSE(result.first);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GT(result.second, 0);
  EXPECT_LT(result.second, pending->size());
  pending->Erase(0, result.second);

  std::string received;
  std::thread reader([&] {
    char chunk[65536];
    ssize_t n;
    while ((n = read(fds[1], chunk, sizeof(chunk))) > 0) {
      received.append(chunk, n);
    }
  });
  while (pending->size() > 0) {
    result = pending->WriteToDescriptor(fds[0], -1);
    ASSERT_LE(result.second, pending->size());
    if (!result.first) {
      ASSERT_EQ(errno, EAGAIN);
      pollfd pfd = {fds[0], POLLOUT, 0};
      poll(&pfd, 1, -1);
    }
    pending->Erase(0, result.second);
  }
  close(fds[0]);
  reader.join();
  close(fds[1]);
  EXPECT_TRUE(received == data);
}

// The socket form gathers the regions the same way, and a peer that has
// gone shows as EPIPE: the process lives even with SIGPIPE at its default
// disposition (checked in a child process, which such a signal would end).
TEST(ZeroCopyBufferTest, WriteToSocket) {
  ACMRandom rnd(14);
  const std::string data = RandomBytes(9000, &rnd);
  const ZeroCopyBuffer::Ptr zb = Fragmented(data, &rnd, 5);
  ASSERT_GT(zb->num_contiguous_buffers(), 2048);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_EQ(zb->WriteToSocket(fds[0]), std::make_pair(true, zb->size()));
  std::string received(data.size(), '\0');
  ASSERT_EQ(recv(fds[1], &received[0], received.size(), MSG_WAITALL),
            static_cast<ssize_t>(data.size()));
  EXPECT_TRUE(received == data);
  close(fds[1]);

  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_DFL);
        errno = 0;
        const auto result = zb->WriteToSocket(fds[0]);
        _exit(!result.first && result.second == 0 && errno == EPIPE ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  close(fds[0]);
}

TEST(ZeroCopyBufferTest, ReadFromDescriptor) {
  ACMRandom rnd(13);
  const std::string data = RandomBytes(5000, &rnd);
  TempFile file;
  file.Write(data);

  // More than the file holds: what there is, and success.
  ZeroCopyBuffer zb;
  zb.Append(std::string("xyz"));
  EXPECT_TRUE(zb.ReadFromDescriptor(file.fd(), 10000, 0));
  EXPECT_EQ(Contents(zb), "xyz" + data);
  EXPECT_TRUE(Consistent(zb));

  // From the descriptor's position, which moves; from an offset, which
  // leaves it.
  ZeroCopyBuffer by_position;
  ASSERT_EQ(lseek(file.fd(), 1000, SEEK_SET), 1000);
  EXPECT_TRUE(by_position.ReadFromDescriptor(file.fd(), 3000, -1));
  EXPECT_TRUE(by_position.ReadFromDescriptor(file.fd(), 3000, -1));
  EXPECT_EQ(Contents(by_position), data.substr(1000));
  EXPECT_TRUE(by_position.ReadFromDescriptor(file.fd(), 10, 4990));
  EXPECT_EQ(Contents(by_position), data.substr(1000) + data.substr(4990));
  EXPECT_EQ(lseek(file.fd(), 0, SEEK_CUR), 5000);
  EXPECT_TRUE(by_position.ReadFromDescriptor(file.fd(), 0, 0));
  EXPECT_EQ(by_position.size(), 4010);

  // The free tail of the last block is filled first, without a new bucket.
  ZeroCopyBuffer room;
  auto block = std::make_shared<ContiguousBuffer>(1010);
  memcpy(block->data(), "0123456789", 10);
  room.Insert(0, std::move(block), 0, 10);
  EXPECT_TRUE(room.ReadFromDescriptor(file.fd(), 1000, 0));
  EXPECT_EQ(room.num_contiguous_buffers(), 1);
  EXPECT_TRUE(room.ReadFromDescriptor(file.fd(), 1500, 1000));
  const std::vector<BucketView> views = Views(room);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].len, 1010);
  EXPECT_EQ(views[1].len, 1500);
  EXPECT_EQ(Contents(room), "0123456789" + data.substr(0, 2500));
}

TEST(ZeroCopyBufferTest, ReadFromDescriptorInSeveralPasses) {
  gflags::FlagSaver saver;
  // 1024 pages of 64 bytes per system call: 200000 bytes take four.
  gflags::SetCommandLineOption("zero_copy_buffer_page_size", "64");
  ACMRandom rnd(14);
  const std::string data = RandomBytes(200000, &rnd);
  TempFile file;
  file.Write(data);
  ZeroCopyBuffer zb;
  EXPECT_TRUE(zb.ReadFromDescriptor(file.fd(), 300000, 0));
  EXPECT_TRUE(Contents(zb) == data);
  EXPECT_TRUE(Consistent(zb));
}

// Read with a pool: the bytes land in the pool's blocks, and once the
// buffer lets go of them a later read lands in the same blocks again; a
// pool that cannot give a block fails the read with ENOMEM and leaves the
// buffer as it was.
TEST(ZeroCopyBufferTest, ReadFromDescriptorIntoPoolBlocks) {
  ACMRandom rnd(16);
  const std::string data = RandomBytes(10000, &rnd);
  TempFile file;
  file.Write(data);
  BufferPool pool(4096, 8);
  std::vector<const char*> first_blocks;
  {
    ZeroCopyBuffer zb;
    ASSERT_TRUE(zb.ReadFromDescriptor(file.fd(), 10000, 0, &pool));
    EXPECT_EQ(Contents(zb), data);
    EXPECT_TRUE(Consistent(zb));
    EXPECT_EQ(pool.blocks_made(), 3);
    for (const BucketView& view : Views(zb)) {
      EXPECT_EQ(view.block->size(), 4096);
      first_blocks.push_back(view.block->data_str());
    }
  }
  EXPECT_EQ(pool.idle_count(), 3);
  ZeroCopyBuffer again;
  ASSERT_TRUE(again.ReadFromDescriptor(file.fd(), 6000, 4000, &pool));
  EXPECT_EQ(Contents(again), data.substr(4000));
  EXPECT_EQ(pool.blocks_made(), 3);
  for (const BucketView& view : Views(again)) {
    EXPECT_NE(std::find(first_blocks.begin(), first_blocks.end(),
                        view.block->data_str()),
              first_blocks.end());
  }

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Blocks larger than any machine's memory: malloc refuses them (a
  // sanitizer's allocator would end the process instead).
  BufferPool refusing(int64_t{1} << 50, 1);
  ZeroCopyBuffer zb;
  zb.Append(std::string("abc"));  // a block without room
  errno = 0;
  EXPECT_FALSE(zb.ReadFromDescriptor(file.fd(), 100, 0, &refusing));
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(Contents(zb), "abc");
#endif
}

TEST(ZeroCopyBufferTest, ReadFromDescriptorFailureKeepsBuffer) {
  TempFile file;
  file.Write("data");
  const int write_only = open(file.path().c_str(), O_WRONLY);
  ASSERT_GE(write_only, 0);
  ZeroCopyBuffer zb;
  zb.Append("abc", 3);
  errno = 0;
  EXPECT_FALSE(zb.ReadFromDescriptor(write_only, 100, -1));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(Contents(zb), "abc");
  EXPECT_TRUE(Consistent(zb));
  close(write_only);

  // An empty non-blocking socket fails with EAGAIN; a closed peer is the
  // end of the data, a success with nothing read.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  EXPECT_FALSE(zb.ReadFromDescriptor(fds[0], 100, -1));
  EXPECT_EQ(errno, EAGAIN);
  close(fds[1]);
  EXPECT_TRUE(zb.ReadFromDescriptor(fds[0], 100, -1));
  EXPECT_EQ(Contents(zb), "abc");
  close(fds[0]);
}

// ---------------------------------------------------------------------------
// Checksums and compression.

std::string EvpDigest(const std::string& data, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  CHECK(EVP_Digest(data.data(), data.size(), digest, &len, md, nullptr));
  return std::string(reinterpret_cast<char*>(digest), len);
}

TEST(ZeroCopyBufferTest, ChecksumsDoNotDependOnFragmentation) {
  ACMRandom rnd(15);
  for (int64_t len : {0, 1, 63, 64, 65, 5000, 100000}) {
    SCOPED_TRACE(len);
    const std::string data = RandomBytes(len, &rnd);
    const std::string sha1 = Sha1::ComputeChecksum(data);
    const std::string sha256 = EvpDigest(data, EVP_sha256());
    const std::string md5 = EvpDigest(data, EVP_md5());
    const uint32_t adler =
        adler32(adler32(0, nullptr, 0),
                reinterpret_cast<const Bytef*>(data.data()), data.size());
    for (const ZeroCopyBuffer::Ptr& zb :
         {InBuckets(data, {}), Fragmented(data, &rnd, 50)}) {
      EXPECT_EQ(zb->Sha1Checksum(), sha1);
      EXPECT_EQ(zb->Sha256Checksum(), sha256);
      EXPECT_EQ(zb->MD5Checksum(), md5);
      EXPECT_EQ(zb->Adler32Checksum(), adler);
      char mem[32];
      zb->Sha1Checksum(mem);
      EXPECT_EQ(std::string(mem, 20), sha1);
      zb->Sha256Checksum(mem);
      EXPECT_EQ(std::string(mem, 32), sha256);
      zb->MD5Checksum(mem);
      EXPECT_EQ(std::string(mem, 16), md5);
    }
  }
  EXPECT_EQ(Sha1::ToAscii(ZeroCopyBuffer().Sha1Checksum().data()),
            "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// Text-like data: runs that compress well, with random stretches.
std::string Compressible(int64_t len, ACMRandom* rnd) {
  std::string data;
  while (static_cast<int64_t>(data.size()) < len) {
    data += rnd->OneIn(3) ? RandomBytes(rnd->Uniform(1, 40), rnd)
                          : Pattern(rnd->Uniform(1, 200));
  }
  data.resize(len);
  return data;
}

const ZeroCopyBuffer::CompressType kCompressTypes[] = {ZeroCopyBuffer::kSnappy,
                                                       ZeroCopyBuffer::kGZip};

TEST(ZeroCopyBufferTest, CompressionRoundTrips) {
  gflags::FlagSaver saver;
  ACMRandom rnd(16);
  for (const char* page_size : {"4096", "64"}) {
    gflags::SetCommandLineOption("zero_copy_buffer_page_size", page_size);
    for (ZeroCopyBuffer::CompressType type : kCompressTypes) {
      for (int64_t len : {0, 1, 3, 4, 1000, 300000}) {
        SCOPED_TRACE(
            StringPrintf("page %s type %d len %ld", page_size, type, len));
        const std::string data = Compressible(len, &rnd);
        const ZeroCopyBuffer::Ptr source = Fragmented(data, &rnd, 5000);
        const ZeroCopyBuffer::Ptr compressed =
            source->Compress(type, Z_DEFAULT_COMPRESSION);
        ASSERT_TRUE(compressed);
        EXPECT_TRUE(Consistent(*compressed));
        EXPECT_TRUE(Contents(*source) == data);
        const std::string packed = Contents(*compressed);
        if (len == 0) {
          EXPECT_EQ(compressed->size(), 0);
        } else if (type == ZeroCopyBuffer::kSnappy) {
          // The libraries' own formats.
          std::string unpacked;
          ASSERT_TRUE(
              snappy::Uncompress(packed.data(), packed.size(), &unpacked));
          EXPECT_TRUE(unpacked == data);
        } else {
          std::string unpacked(len, 0);
          uLongf unpacked_len = len;
          ASSERT_EQ(
              uncompress(reinterpret_cast<Bytef*>(&unpacked[0]), &unpacked_len,
                         reinterpret_cast<const Bytef*>(packed.data()),
                         packed.size()),
              Z_OK);
          EXPECT_TRUE(unpacked == data);
        }
        // Back again, from the result as it is and fragmented.
        for (const ZeroCopyBuffer::Ptr& input :
             {compressed, Fragmented(packed, &rnd, 100)}) {
          const ZeroCopyBuffer::Ptr plain = input->UnCompress(type);
          ASSERT_TRUE(plain);
          EXPECT_TRUE(Consistent(*plain));
          EXPECT_TRUE(Contents(*plain) == data);
        }
      }
    }
  }
}

TEST(ZeroCopyBufferTest, CorruptCompressedInputFails) {
  ACMRandom rnd(17);
  const std::string data = Compressible(20000, &rnd);
  for (ZeroCopyBuffer::CompressType type : kCompressTypes) {
    SCOPED_TRACE(type);
    const std::string good =
        Contents(*InBuckets(data, {})->Compress(type, Z_BEST_SPEED));
    std::string flipped = good;
    flipped[good.size() / 2] ^= 0x55;
    std::vector<std::string> bad = {
        good.substr(0, good.size() - 1),
        good.substr(0, good.size() / 2),
        good + "trailing",
        "plainly not compressed at all",
        std::string(1, '\0') + "x",
    };
    // zlib's trailer checks every byte.
    if (type == ZeroCopyBuffer::kGZip) bad.push_back(flipped);
    for (const std::string& input : bad) {
      EXPECT_EQ(Fragmented(input, &rnd, 64)->UnCompress(type), nullptr)
          << CEscape(input.substr(0, 20));
    }
  }

  // Declared lengths that no snappy input of this size can hold are refused
  // before anything of that size is asked for.
  for (const std::string& input :
       {std::string("\xff\xff\xff\xff\x0f", 5) + "abc",
        std::string("\x80\x80\x80\x40", 4) + Pattern(1000)}) {
    ScopedLogCapture log;
    EXPECT_EQ(InBuckets(input, {})->UnCompress(ZeroCopyBuffer::kSnappy),
              nullptr);
    EXPECT_EQ(log.Count(google::GLOG_ERROR,
                        StringPrintf("Unable to uncompress snappy data of %zu "
                                     "bytes: invalid uncompressed length",
                                     input.size())),
              1);
  }
}

// Snappy records the uncompressed length in 32 bits. 4 GiB of contents,
// made of one shared 1 MiB block, are refused before snappy sees them.
TEST(ZeroCopyBufferTest, SnappyRefusesFourGibibytes) {
  ZeroCopyBuffer big;
  big.Append(std::string(1 << 20, 'a'));
  while (big.size() < (int64_t{1} << 32)) big.Append(big);
  ASSERT_EQ(big.size(), int64_t{1} << 32);
  ScopedLogCapture log;
  EXPECT_EQ(big.Compress(ZeroCopyBuffer::kSnappy, 0), nullptr);
  EXPECT_EQ(log.Count(google::GLOG_ERROR,
                      "Unable to compress 4294967296 bytes with snappy: more "
                      "than its 32-bit length allows"),
            1);
}

// ---------------------------------------------------------------------------
// Protobuf streams.

using test::ZeroCopyBufferTestMessage;

ZeroCopyBufferTestMessage SampleMessage(int64_t payload_len) {
  ZeroCopyBufferTestMessage msg;
  msg.set_id(-42);
  msg.set_name("sample");
  msg.set_payload(Pattern(payload_len));
  for (uint32_t i = 0; i < 100; ++i) msg.add_values(i * 7919);
  for (int i = 0; i < 3; ++i) {
    ZeroCopyBufferTestMessage* child = msg.add_children();
    child->set_id(i);
    child->set_payload(Pattern(payload_len / 3, 'A'));
  }
  return msg;
}

// Serializes `msg` at the end of `zb` through a serializer.
void SerializeInto(const google::protobuf::Message& msg, ZeroCopyBuffer* zb) {
  ZeroCopyBuffer::ProtoSerializer::Ptr serializer = zb->MakeProtoSerializer();
  ASSERT_TRUE(msg.SerializeToZeroCopyStream(serializer.get()));
  EXPECT_EQ(serializer->ByteCount(), static_cast<int64_t>(msg.ByteSizeLong()));
}

TEST(ZeroCopyBufferTest, ProtoBinaryRoundTrip) {
  gflags::FlagSaver saver;
  ACMRandom rnd(21);
  for (const char* page_size : {"4096", "64"}) {
    SCOPED_TRACE(page_size);
    gflags::SetCommandLineOption("zero_copy_buffer_page_size", page_size);
    const ZeroCopyBufferTestMessage first = SampleMessage(10000);
    const ZeroCopyBufferTestMessage second = SampleMessage(7);
    const int64_t first_len = first.ByteSizeLong();

    // Two messages one after the other behind a prefix.
    ZeroCopyBuffer zb;
    zb.Append("prefix", 6);
    SerializeInto(first, &zb);
    SerializeInto(second, &zb);
    EXPECT_TRUE(Consistent(zb));
    EXPECT_TRUE(Contents(zb) == "prefix" + first.SerializeAsString() +
                                    second.SerializeAsString());

    // Parsed from where each lies, in this buffer and in a more fragmented
    // copy.
    for (const ZeroCopyBuffer::Ptr& input :
         {zb.MakeClone(), Fragmented(Contents(zb), &rnd, 7)}) {
      ZeroCopyBufferTestMessage parsed;
      ASSERT_TRUE(parsed.ParseFromZeroCopyStream(
          input->MakeProtoParser(6, first_len).get()));
      EXPECT_TRUE(MessageDifferencer::Equals(parsed, first));
      ASSERT_TRUE(parsed.ParseFromZeroCopyStream(
          input->MakeProtoParser(6 + first_len, -1).get()));
      EXPECT_TRUE(MessageDifferencer::Equals(parsed, second));
    }
  }
}

TEST(ZeroCopyBufferTest, ProtoTextRoundTrip) {
  gflags::FlagSaver saver;
  gflags::SetCommandLineOption("zero_copy_buffer_page_size", "64");
  const ZeroCopyBufferTestMessage msg = SampleMessage(500);
  ZeroCopyBuffer zb;
  ASSERT_TRUE(
      google::protobuf::TextFormat::Print(msg, zb.MakeProtoSerializer().get()));
  EXPECT_GT(zb.num_contiguous_buffers(), 10);
  ZeroCopyBufferTestMessage parsed;
  ASSERT_TRUE(
      google::protobuf::TextFormat::Parse(zb.MakeProtoParser().get(), &parsed));
  EXPECT_TRUE(MessageDifferencer::Equals(parsed, msg));
}

TEST(ZeroCopyBufferTest, ProtoSerializerGrowsByPages) {
  ZeroCopyBuffer zb;
  ZeroCopyBuffer::ProtoSerializer::Ptr serializer = zb.MakeProtoSerializer();
  void* data;
  int size;
  ASSERT_TRUE(serializer->Next(&data, &size));
  EXPECT_EQ(size, 4096);
  EXPECT_EQ(zb.size(), 4096);
  serializer->BackUp(4086);
  EXPECT_EQ(zb.size(), 10);
  EXPECT_EQ(serializer->ByteCount(), 10);

  // The rest of the same page comes next.
  void* more;
  ASSERT_TRUE(serializer->Next(&more, &size));
  EXPECT_EQ(more, static_cast<char*>(data) + 10);
  EXPECT_EQ(size, 4086);
  serializer->BackUp(size);

  // A shared last block is never written: a new page instead.
  ZeroCopyBuffer::Ptr clone = zb.MakeClone();
  ASSERT_TRUE(serializer->Next(&more, &size));
  EXPECT_EQ(size, 4096);
  EXPECT_EQ(zb.num_contiguous_buffers(), 2);
  EXPECT_EQ(serializer->ByteCount(), 10 + 4096);
}

TEST(ZeroCopyBufferTest, ProtoParserRanges) {
  ACMRandom rnd(22);
  const std::string data = Pattern(100);
  const ZeroCopyBuffer::Ptr zb = Fragmented(data, &rnd, 9);
  struct Case {
    int64_t offset;
    int64_t length;
    int64_t expected;  // Bytes handed out.
  };
  // A negative length, or one beyond the buffer, means up to the end.
  const Case cases[] = {{0, -1, 100}, {10, -1, 90}, {10, 5, 5}, {10, -5, 90},
                        {95, 20, 5},  {100, -1, 0}, {0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(StringPrintf("%ld, %ld", c.offset, c.length));
    ZeroCopyBuffer::ProtoParser::Ptr parser =
        zb->MakeProtoParser(c.offset, c.length);
    std::string out;
    const void* chunk;
    int size;
    while (parser->Next(&chunk, &size)) {
      ASSERT_GT(size, 0);
      out.append(static_cast<const char*>(chunk), size);
    }
    EXPECT_EQ(out, data.substr(c.offset, c.expected));
    EXPECT_EQ(parser->ByteCount(), c.expected);
  }
  ZeroCopyBuffer empty;
  const void* chunk;
  int size;
  EXPECT_FALSE(empty.MakeProtoParser()->Next(&chunk, &size));
  EXPECT_EQ(empty.MakeProtoParser()->ByteCount(), 0);
}

TEST(ZeroCopyBufferTest, ProtoParserBackUpAndSkip) {
  const ZeroCopyBuffer::Ptr zb = InBuckets(Pattern(100), {30, 30, 40});
  ZeroCopyBuffer::ProtoParser::Ptr parser = zb->MakeProtoParser(0, -1);
  const void* chunk;
  int size;
  ASSERT_TRUE(parser->Next(&chunk, &size));
  ASSERT_EQ(size, 30);
  // The bytes given back come out again.
  parser->BackUp(3);
  EXPECT_EQ(parser->ByteCount(), 27);
  const void* again;
  ASSERT_TRUE(parser->Next(&again, &size));
  EXPECT_EQ(again, static_cast<const char*>(chunk) + 27);
  EXPECT_EQ(size, 3);

  EXPECT_TRUE(parser->Skip(40));
  EXPECT_EQ(parser->ByteCount(), 70);
  EXPECT_FALSE(parser->Skip(-1));
  EXPECT_EQ(parser->ByteCount(), 70);
  // Up to exactly the end succeeds; further fails at the end.
  EXPECT_TRUE(parser->Skip(30));
  EXPECT_EQ(parser->ByteCount(), 100);
  EXPECT_FALSE(parser->Next(&chunk, &size));
  EXPECT_TRUE(parser->Skip(0));
  EXPECT_FALSE(parser->Skip(1));

  ZeroCopyBuffer::ProtoParser::Ptr ranged = zb->MakeProtoParser(10, 20);
  EXPECT_FALSE(ranged->Skip(21));
  EXPECT_EQ(ranged->ByteCount(), 20);
  EXPECT_FALSE(ranged->Next(&chunk, &size));
}

// ---------------------------------------------------------------------------
// XDR streams.

std::string BigEndian32(uint32_t value) {
  const char bytes[4] = {
      static_cast<char>(value >> 24), static_cast<char>(value >> 16),
      static_cast<char>(value >> 8), static_cast<char>(value)};
  return std::string(bytes, 4);
}

const auto kXdrZeroCopyBuffer = &ZeroCopyBuffer::XDRZeroCopyBuffer;

TEST(ZeroCopyBufferTest, XdrOpaqueIsSharedBothWays) {
  for (int64_t len : {0, 1, 3, 4, 5, 8, 4097}) {
    SCOPED_TRACE(len);
    const std::string data = Pattern(len);
    const ZeroCopyBuffer::Ptr payload = InBuckets(data, {});
    const int64_t padding = (4 - len % 4) % 4;

    ZeroCopyBuffer wire;
    wire.Append("head", 4);
    std::shared_ptr<XDR> encoder = wire.MakeSerializerXDR();
    ASSERT_TRUE(kXdrZeroCopyBuffer(encoder.get(), payload.get()));
    EXPECT_EQ(Contents(wire),
              "head" + BigEndian32(len) + data + std::string(padding, '\0'));
    EXPECT_EQ(xdr_getpos(encoder.get()), static_cast<u_int>(4 + len + padding));
    // The payload's block itself is in the stream, after the page that
    // holds "head" and the length, not a copy.
    if (len > 0) {
      EXPECT_EQ(Views(wire)[1].block, Views(*payload)[0].block);
    }

    std::shared_ptr<XDR> decoder = wire.MakeParserXDR();
    ASSERT_TRUE(xdr_setpos(decoder.get(), 4));
    ZeroCopyBuffer received;
    received.Append("old contents", 12);
    ASSERT_TRUE(kXdrZeroCopyBuffer(decoder.get(), &received));
    EXPECT_EQ(Contents(received), data);
    EXPECT_EQ(xdr_getpos(decoder.get()), static_cast<u_int>(8 + len + padding));
    if (len > 0) {
      EXPECT_EQ(Views(received)[0].block, Views(*payload)[0].block);
    }
  }
  // Freeing has nothing to do; the library calls the routine through its
  // generic routine type.
  ZeroCopyBuffer zb;
  zb.Append("abc", 3);
  xdr_free(reinterpret_cast<xdrproc_t>(kXdrZeroCopyBuffer),
           reinterpret_cast<char*>(&zb));
  EXPECT_EQ(Contents(zb), "abc");
}

TEST(ZeroCopyBufferTest, XdrTruncatedOpaqueLeavesTargetUntouched) {
  ACMRandom rnd(23);
  const std::string encoded =
      BigEndian32(5) + "hello" + std::string(3, '\0') + "next";
  for (size_t cut = 0; cut < 12; ++cut) {
    SCOPED_TRACE(cut);
    const ZeroCopyBuffer::Ptr wire =
        Fragmented(encoded.substr(0, cut), &rnd, 3);
    ZeroCopyBuffer received;
    received.Append("keep", 4);
    EXPECT_FALSE(kXdrZeroCopyBuffer(wire->MakeParserXDR().get(), &received));
    EXPECT_EQ(Contents(received), "keep");
  }
  // A declared length beyond the data.
  const ZeroCopyBuffer::Ptr huge =
      InBuckets(BigEndian32(0xfffffff0) + "abcd", {});
  ZeroCopyBuffer received;
  EXPECT_FALSE(kXdrZeroCopyBuffer(huge->MakeParserXDR().get(), &received));
  EXPECT_EQ(received.size(), 0);

  const ZeroCopyBuffer::Ptr whole = Fragmented(encoded, &rnd, 3);
  std::shared_ptr<XDR> decoder = whole->MakeParserXDR();
  EXPECT_TRUE(kXdrZeroCopyBuffer(decoder.get(), &received));
  EXPECT_EQ(Contents(received), "hello");
  EXPECT_EQ(xdr_getpos(decoder.get()), 12u);
}

// The buffer a stream reads or writes cannot also be the opaque's buffer:
// the routine fails before it reads or writes anything.
TEST(ZeroCopyBufferTest, XdrOpaqueOfTheStreamsOwnBufferFails) {
  const std::string encoded =
      "head" + BigEndian32(5) + "hello" + std::string(3, '\0') + BigEndian32(7);
  ACMRandom rnd(25);
  const ZeroCopyBuffer::Ptr wire = Fragmented(encoded, &rnd, 3);
  std::shared_ptr<XDR> decoder = wire->MakeParserXDR();
  ASSERT_TRUE(xdr_setpos(decoder.get(), 4));
  EXPECT_FALSE(kXdrZeroCopyBuffer(decoder.get(), wire.get()));
  EXPECT_EQ(Contents(*wire), encoded);
  // The stream is where it was and goes on reading.
  EXPECT_EQ(xdr_getpos(decoder.get()), 4u);
  ZeroCopyBuffer received;
  ASSERT_TRUE(kXdrZeroCopyBuffer(decoder.get(), &received));
  EXPECT_EQ(Contents(received), "hello");
  u_int trailer = 0;
  ASSERT_TRUE(xdr_u_int(decoder.get(), &trailer));
  EXPECT_EQ(trailer, 7u);

  ZeroCopyBuffer out;
  out.Append("abc", 3);
  std::shared_ptr<XDR> encoder = out.MakeSerializerXDR();
  EXPECT_FALSE(kXdrZeroCopyBuffer(encoder.get(), &out));
  EXPECT_EQ(Contents(out), "abc");
}

TEST(ZeroCopyBufferTest, XdrRoutineRefusesForeignStreams) {
  char mem[64];
  XDR xdrs;
  xdrmem_create(&xdrs, mem, sizeof(mem), XDR_ENCODE);
  ZeroCopyBuffer zb;
  zb.Append("abc", 3);
  EXPECT_FALSE(kXdrZeroCopyBuffer(&xdrs, &zb));
  xdr_destroy(&xdrs);
  xdrmem_create(&xdrs, mem, sizeof(mem), XDR_DECODE);
  EXPECT_FALSE(kXdrZeroCopyBuffer(&xdrs, &zb));
  xdr_destroy(&xdrs);
  EXPECT_EQ(Contents(zb), "abc");
}

// Values of several XDR types, encoded or decoded with the library's
// routines on any stream.
struct XdrValues {
  int i = 0;
  u_int u = 0;
  long l = 0;
  int64_t h = 0;
  bool_t flag = FALSE;
  char text[32] = {};
  char bytes[32] = {};
  u_int bytes_len = 0;

  bool Code(XDR* xdrs) {
    char* text_ptr = text;
    char* bytes_ptr = bytes;
    return xdr_int(xdrs, &i) && xdr_u_int(xdrs, &u) && xdr_long(xdrs, &l) &&
           xdr_int64_t(xdrs, &h) && xdr_bool(xdrs, &flag) &&
           xdr_string(xdrs, &text_ptr, sizeof(text) - 1) &&
           xdr_bytes(xdrs, &bytes_ptr, &bytes_len, sizeof(bytes));
  }
};

TEST(ZeroCopyBufferTest, XdrStreamsMatchMemoryStreams) {
  ACMRandom rnd(24);
  XdrValues in;
  in.i = -5;
  in.u = 0xfffffff0;
  in.l = -1;
  in.h = -1234567890123LL;
  in.flag = TRUE;
  strcpy(in.text, "hello, xdr");
  memcpy(in.bytes, "\x00\x01\x02\xff\xfe\x7f\x80", 7);
  in.bytes_len = 7;

  char mem[256];
  XDR mem_xdr;
  xdrmem_create(&mem_xdr, mem, sizeof(mem), XDR_ENCODE);
  ASSERT_TRUE(in.Code(&mem_xdr));
  const std::string expected(mem, xdr_getpos(&mem_xdr));
  xdr_destroy(&mem_xdr);

  ZeroCopyBuffer wire;
  std::shared_ptr<XDR> encoder = wire.MakeSerializerXDR();
  ASSERT_TRUE(in.Code(encoder.get()));
  EXPECT_EQ(Contents(wire), expected);

  // Decoded from regions cut anywhere (words split across blocks).
  for (int32_t max_len : {1, 3, 5, 1000}) {
    SCOPED_TRACE(max_len);
    const ZeroCopyBuffer::Ptr input = Fragmented(expected, &rnd, max_len);
    XdrValues out;
    ASSERT_TRUE(out.Code(input->MakeParserXDR().get()));
    EXPECT_EQ(out.i, in.i);
    EXPECT_EQ(out.u, in.u);
    EXPECT_EQ(out.l, in.l);
    EXPECT_EQ(out.h, in.h);
    EXPECT_EQ(out.flag, in.flag);
    EXPECT_STREQ(out.text, in.text);
    EXPECT_EQ(std::string(out.bytes, out.bytes_len),
              std::string(in.bytes, in.bytes_len));
    // One byte short anywhere fails the decode.
    const ZeroCopyBuffer::Ptr shorter = input->MakeClone(0, input->size() - 1);
    EXPECT_FALSE(XdrValues().Code(shorter->MakeParserXDR().get()));
  }

  // A word needs four bytes.
  int value;
  const ZeroCopyBuffer::Ptr three = InBuckets("abc", {});
  EXPECT_FALSE(xdr_int(three->MakeParserXDR().get(), &value));
}

// A call header through libtirpc's own routine, on both stream kinds, with
// and without the in-place (inline) paths.
TEST(ZeroCopyBufferTest, XdrCallHeaderRoundTrip) {
  ACMRandom rnd(25);
  char cred_body[20];
  memcpy(cred_body, "0123456789abcdefghij", sizeof(cred_body));
  rpc_msg call;
  memset(&call, 0, sizeof(call));
  call.rm_xid = 0x89abcdef;
  call.rm_direction = CALL;
  call.rm_call.cb_rpcvers = 2;
  call.rm_call.cb_prog = 0x23456789;
  call.rm_call.cb_vers = 1;
  call.rm_call.cb_proc = 1;
  call.rm_call.cb_cred = {AUTH_UNIX, cred_body, sizeof(cred_body)};
  call.rm_call.cb_verf = {AUTH_NONE, nullptr, 0};

  char mem[256];
  XDR mem_xdr;
  xdrmem_create(&mem_xdr, mem, sizeof(mem), XDR_ENCODE);
  ASSERT_TRUE(xdr_callmsg(&mem_xdr, &call));
  const std::string expected(mem, xdr_getpos(&mem_xdr));
  xdr_destroy(&mem_xdr);

  // "abcd" leaves an aligned free tail (the header goes in place), "ab" an
  // unaligned one, and an empty buffer none.
  for (const char* head : {"abcd", "ab", ""}) {
    SCOPED_TRACE(head);
    ZeroCopyBuffer wire;
    wire.Append(head, strlen(head));
    std::shared_ptr<XDR> encoder = wire.MakeSerializerXDR();
    ASSERT_TRUE(xdr_callmsg(encoder.get(), &call));
    EXPECT_EQ(Contents(wire), head + expected);
    EXPECT_EQ(xdr_getpos(encoder.get()), static_cast<u_int>(expected.size()));
  }

  for (const ZeroCopyBuffer::Ptr& input :
       {InBuckets(expected, {}), Fragmented(expected, &rnd, 6)}) {
    char cred[MAX_AUTH_BYTES];
    char verf[MAX_AUTH_BYTES];
    rpc_msg got;
    memset(&got, 0, sizeof(got));
    got.rm_call.cb_cred.oa_base = cred;
    got.rm_call.cb_verf.oa_base = verf;
    std::shared_ptr<XDR> decoder = input->MakeParserXDR();
    ASSERT_TRUE(xdr_callmsg(decoder.get(), &got));
    EXPECT_EQ(got.rm_xid, call.rm_xid);
    EXPECT_EQ(got.rm_direction, CALL);
    EXPECT_EQ(got.rm_call.cb_rpcvers, 2u);
    EXPECT_EQ(got.rm_call.cb_prog, call.rm_call.cb_prog);
    EXPECT_EQ(got.rm_call.cb_vers, 1u);
    EXPECT_EQ(got.rm_call.cb_proc, 1u);
    EXPECT_EQ(got.rm_call.cb_cred.oa_flavor, AUTH_UNIX);
    EXPECT_EQ(std::string(cred, got.rm_call.cb_cred.oa_length),
              std::string(cred_body, sizeof(cred_body)));
    EXPECT_EQ(got.rm_call.cb_verf.oa_length, 0u);
    EXPECT_EQ(xdr_getpos(decoder.get()), static_cast<u_int>(expected.size()));
  }
}

TEST(ZeroCopyBufferTest, XdrPositionsAndInline) {
  ZeroCopyBuffer wire;
  wire.Append("abcd", 4);
  std::shared_ptr<XDR> encoder = wire.MakeSerializerXDR();
  int values[] = {1, 2, 3};
  for (int& v : values) ASSERT_TRUE(xdr_int(encoder.get(), &v));
  EXPECT_EQ(xdr_getpos(encoder.get()), 12u);
  // Moving back truncates; nothing beyond the end or before the start.
  EXPECT_TRUE(xdr_setpos(encoder.get(), 4));
  EXPECT_EQ(wire.size(), 8);
  EXPECT_FALSE(xdr_setpos(encoder.get(), 5));
  EXPECT_FALSE(xdr_setpos(encoder.get(), 0xfffffffc));
  EXPECT_EQ(wire.size(), 8);

  // In place: the free tail of the page, 4-byte aligned.
  int32_t* room = XDR_INLINE(encoder.get(), 8);
  ASSERT_NE(room, nullptr);
  IXDR_PUT_INT32(room, 7);
  IXDR_PUT_INT32(room, -8);
  EXPECT_EQ(wire.num_contiguous_buffers(), 1);
  const std::string expected =
      "abcd" + BigEndian32(1) + BigEndian32(7) + BigEndian32(-8);
  EXPECT_EQ(Contents(wire), expected);

  // No aligned room: none, and nothing is added.
  ZeroCopyBuffer odd;
  odd.Append("abc", 3);
  EXPECT_EQ(XDR_INLINE(odd.MakeSerializerXDR().get(), 4), nullptr);
  EXPECT_EQ(odd.size(), 3);

  std::shared_ptr<XDR> decoder = wire.MakeParserXDR();
  EXPECT_TRUE(xdr_setpos(decoder.get(), 8));
  const int32_t* in_place = XDR_INLINE(decoder.get(), 8);
  ASSERT_NE(in_place, nullptr);
  EXPECT_EQ(IXDR_GET_INT32(in_place), 7);
  EXPECT_EQ(IXDR_GET_INT32(in_place), -8);
  EXPECT_EQ(xdr_getpos(decoder.get()), 16u);
  EXPECT_FALSE(xdr_setpos(decoder.get(), 17));
  EXPECT_TRUE(xdr_setpos(decoder.get(), 12));
  EXPECT_EQ(XDR_INLINE(decoder.get(), 8), nullptr);  // Beyond the end.

  // Across regions: none, and the cursor stays.
  const ZeroCopyBuffer::Ptr split = InBuckets(expected, {6});
  std::shared_ptr<XDR> split_decoder = split->MakeParserXDR();
  EXPECT_EQ(XDR_INLINE(split_decoder.get(), 8), nullptr);
  EXPECT_EQ(xdr_getpos(split_decoder.get()), 0u);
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
      {"seek beyond end",
       [](ZeroCopyBuffer* zb) { zb->MakeAccessor()->Seek(11); },
       "new_offset <= zcbuf_->size_"},
      {"seek before start",
       [](ZeroCopyBuffer* zb) { zb->MakeAccessor()->Seek(-1); }, "offset >= 0"},
      {"fetch beyond end",
       [](ZeroCopyBuffer* zb) {
         ZeroCopyBuffer::Accessor::Ptr ac = zb->MakeAccessor();
         ac->Seek(5);
         std::string scratch;
         ac->FetchData(6, &scratch);
       },
       "zcbuf_offset_ \\+ count <= zcbuf_->size_"},
      {"proto parser beyond end",
       [](ZeroCopyBuffer* zb) { zb->MakeProtoParser(11, -1); },
       "new_offset <= zcbuf_->size_"},
      {"put while decoding",
       [](ZeroCopyBuffer* zb) {
         long value = 1;
         XDR_PUTLONG(zb->MakeParserXDR().get(), &value);
       },
       "Unexpected function call during parsing"},
      {"get while encoding",
       [](ZeroCopyBuffer* zb) {
         long value;
         XDR_GETLONG(zb->MakeSerializerXDR().get(), &value);
       },
       "Unexpected function call during serialization"},
      {"append joined to itself",
       [](ZeroCopyBuffer* zb) { zb->AppendJoined(*zb); }, "&zcbuf != this"},
      {"unknown compression type",
       [](ZeroCopyBuffer* zb) {
         zb->Compress(static_cast<ZeroCopyBuffer::CompressType>(7), 0);
       },
       "Unknown compression type: 7"},
  };
  for (const Case& c : cases) {
    ZeroCopyBuffer zb;
    zb.Append("0123456789", 10);
    EXPECT_DEATH(c.op(&zb), c.message) << c.name;
  }
}

}  // namespace
}  // namespace talvenor
