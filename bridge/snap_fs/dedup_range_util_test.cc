#include "bridge/snap_fs/dedup_range_util.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gflags/gflags.h"
#include "gtest/gtest.h"
#include "open_util/base/machine_info.h"
#include "open_util/base/sha1.h"
#include "open_util/base/sha1_streams.h"
#include "open_util/base/zero_copy_buffer.h"
#include "open_util/base/zero_copy_buffer_for_test.h"
#include "open_util/thread/compute_pool.h"
#include "open_util/thread/event_driver.h"
#include "open_util/thread/trigger.h"

namespace talvenor {
namespace bridge {
namespace snap_fs {
namespace {

using Regions = std::vector<std::pair<int64_t, int64_t>>;
using Params = DedupRangeUtil::Params;

constexpr int64_t kBlockSize = 4 << 20;

// Runs posted closures only when the test says so, on the test's thread.
class ManualRunner : public thread::ClosureRunner {
 public:
  void Add(Closure cb) override { queue_.push_back(std::move(cb)); }
  std::pair<int, bool> MaxConcurrency() const override { return {1, false}; }
  // Runs closures until none is queued; returns how many ran.
  int RunAll() {
    int ran = 0;
    while (!queue_.empty()) {
      Closure cb = std::move(queue_.front());
      queue_.pop_front();
      cb();
      ++ran;
    }
    return ran;
  }
  size_t pending() const { return queue_.size(); }

 private:
  std::deque<Closure> queue_;
};

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// The host path's form: the bytes copied into 4 KiB pages.
ZeroCopyBuffer::Ptr PagedBuffer(const std::string& data) {
  auto zcbuf = std::make_shared<ZeroCopyBuffer>();
  zcbuf->Append(data.data(), data.size());
  return zcbuf;
}

std::string Bytes(const ZeroCopyBuffer& zcbuf) {
  std::string out(zcbuf.size(), '\0');
  zcbuf.CopyToBuffer(&out[0]);
  return out;
}

// Checks what every result built without extensions must satisfy: the
// ranges follow one another from `source_offset` over all of `data` (minus
// a skipped tail), each with the digest of its bytes and a buffer entry
// holding exactly those bytes.
void ExpectCovers(const DedupRangeUtil& util, const std::string& data,
                  int64_t source_offset) {
  const DedupRange& ranges = *util.dedup_range();
  const auto& buffers = *util.zcbuf_vec();
  ASSERT_EQ(static_cast<size_t>(ranges.range_vec_size()), buffers.size());
  int64_t at = source_offset;
  std::string joined;
  for (int i = 0; i < ranges.range_vec_size(); ++i) {
    const RangeInfo& range = ranges.range_vec(i);
    SCOPED_TRACE(testing::Message() << "range " << i);
    ASSERT_EQ(range.offset(), at);
    EXPECT_FALSE(range.has_range_len());
    EXPECT_FALSE(range.has_chunk_offset());
    EXPECT_FALSE(range.has_data());
    EXPECT_FALSE(range.is_zero());
    ASSERT_GT(range.chunk_len(), 0);
    const std::string expected =
        data.substr(range.offset() - source_offset, range.chunk_len());
    ASSERT_TRUE(buffers[i]);
    EXPECT_EQ(buffers[i]->size(), range.chunk_len());
    EXPECT_EQ(range.sha1(), Sha1::ComputeChecksum(expected));
    joined += Bytes(*buffers[i]);
    at += range.chunk_len();
  }
  EXPECT_EQ(at + util.bytes_skipped(), source_offset + static_cast<int64_t>(data.size()));
  EXPECT_TRUE(joined == data.substr(0, joined.size()));
}

// Runs CreateDedupRange on a one-worker event driver, as the write path
// does, and waits for the callback.
class DedupRangeUtilTest : public ::testing::Test {
 protected:
  DedupRangeUtilTest()
      : ed_(std::make_shared<thread::EventDriver>(1, "dedup_test", 1)) {}

  DedupRangeUtil::Ptr Run(const ZeroCopyBuffer::PtrConst& zcbuf,
                          int64_t source_offset, const Params& params = {},
                          bool can_skip_tail = false) {
    auto util = std::make_shared<DedupRangeUtil>(
        zcbuf, nullptr, nullptr, source_offset, ed_, can_skip_tail, params);
    thread::Trigger done;
    std::atomic<int> calls{0};
    util->CreateDedupRange([&]() {
      calls.fetch_add(1);
      done.Invoke(1);
    });
    done.Wait(1);
    EXPECT_EQ(calls.load(), 1);
    return util;
  }

  // The same for buffers whose callback must run before CreateDedupRange
  // returns.
  static DedupRangeUtil::Ptr RunInline(const ZeroCopyBuffer::PtrConst& zcbuf,
                                       int64_t source_offset) {
    auto runner = std::make_shared<ManualRunner>();
    auto util = std::make_shared<DedupRangeUtil>(
        zcbuf, nullptr, nullptr, source_offset, runner, false, Params());
    int calls = 0;
    util->CreateDedupRange([&]() { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(runner->pending(), 0u);
    return util;
  }

  gflags::FlagSaver saver_;
  std::shared_ptr<thread::EventDriver> ed_;
};

TEST_F(DedupRangeUtilTest, FixedRegionsOfFourMiB) {
  const std::string data = RandomBytes(kBlockSize, 1);
  auto util = Run(PagedBuffer(data), 0);
  const DedupRange& ranges = *util->dedup_range();
  ASSERT_EQ(ranges.range_vec_size(), 171);
  for (int i = 0; i < 170; ++i) {
    EXPECT_EQ(ranges.range_vec(i).offset(), i * 24576);
    EXPECT_EQ(ranges.range_vec(i).chunk_len(), 24576);
  }
  EXPECT_EQ(ranges.range_vec(170).offset(), 4177920);
  EXPECT_EQ(ranges.range_vec(170).chunk_len(), 16384);
  for (const auto& range : ranges.range_vec()) {
    EXPECT_TRUE(range.is_dedup_chunk());
  }
  EXPECT_EQ(util->zcbuf_vec()->size(), 171u);
  ExpectCovers(*util, data, 0);
}

// A task hashes as many regions as the widest hasher runs side by side:
// one without SIMD, eight with AVX2, sixteen with AVX-512; the digests do
// not change.
TEST_F(DedupRangeUtilTest, BatchSizeFollowsTheWidestHasher) {
  const std::string data = RandomBytes(1 << 20, 2);
  auto zcbuf = PagedBuffer(data);
  for (bool simd : {true, false}) {
    std::optional<MachineInfo::ScopedCPUFlagOverride> no_simd;
    if (!simd) no_simd.emplace(std::initializer_list<MachineInfo::CPUFlag>{});
    const int64_t regions = (data.size() + 24575) / 24576;
    const int64_t batch = Sha1StreamsSideBySide(16);
    auto runner = std::make_shared<ManualRunner>();
    DedupRangeUtil util(zcbuf, nullptr, nullptr, 0, runner, false, Params());
    int calls = 0;
    util.CreateDedupRange([&]() { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(runner->RunAll(), (regions + batch - 1) / batch);
    EXPECT_EQ(calls, 1);
    ExpectCovers(util, data, 0);
  }
}

// Cutting and hashing spread over the shared pool (parallel marker tasks,
// several hashing chains, lanes side by side) gives exactly what one
// serial task chain gives: the same ranges, flags, digests and bytes.
TEST_F(DedupRangeUtilTest, PoolMatchesSerialForEveryBlockShape) {
  const struct {
    int64_t size;
    int64_t source_offset;
    int max_piece;  // 0: 4 KiB pages.
  } shapes[] = {
      {kBlockSize, 0, 0},          {kBlockSize, 4 << 20, 7000},
      {kBlockSize - 1, 12345, 0},  {kBlockSize + 4097, 0, 0},
      {24576 * 8, 0, 0},           {24576 * 9 + 5, 100, 300},
      {1 << 20, 0, 65536},         {8192, 0, 0},
      {100000, 4194304, 0},        {300001, 77, 1},
  };
  std::shared_ptr<thread::ClosureRunner> pool;
  ASSERT_TRUE(thread::ComputePool(&pool).Ok());
  uint32_t seed = 100;
  for (const auto& shape : shapes) {
    const std::string data = RandomBytes(shape.size, ++seed);
    const ZeroCopyBuffer::Ptr zcbuf =
        shape.max_piece == 0 ? PagedBuffer(data)
                             : ChoppedBuffer(data, shape.max_piece, seed);
    for (bool fixed : {true, false}) {
      SCOPED_TRACE(testing::Message() << "size " << shape.size << " piece "
                                      << shape.max_piece << " fixed " << fixed);
      FLAGS_use_fixed_dedup_chunking = fixed;
      auto runner = std::make_shared<ManualRunner>();
      DedupRangeUtil serial(zcbuf, nullptr, nullptr, shape.source_offset,
                            runner, false, Params());
      serial.CreateDedupRange([]() {});
      runner->RunAll();

      auto parallel = std::make_shared<DedupRangeUtil>(
          zcbuf, nullptr, nullptr, shape.source_offset, pool, false,
          Params());
      thread::Trigger done;
      parallel->CreateDedupRange([&]() { done.Invoke(1); });
      done.Wait(1);

      const DedupRange& want = *serial.dedup_range();
      const DedupRange& got = *parallel->dedup_range();
      ASSERT_GT(want.range_vec_size(), 0);
      ASSERT_EQ(got.range_vec_size(), want.range_vec_size());
      for (int i = 0; i < want.range_vec_size(); ++i) {
        EXPECT_EQ(got.range_vec(i).SerializeAsString(),
                  want.range_vec(i).SerializeAsString())
            << i << ": " << got.range_vec(i).ShortDebugString() << " vs "
            << want.range_vec(i).ShortDebugString();
        EXPECT_EQ(Bytes(*(*parallel->zcbuf_vec())[i]),
                  Bytes(*(*serial.zcbuf_vec())[i]));
      }
      ExpectCovers(*parallel, data, shape.source_offset);
    }
  }
}

TEST_F(DedupRangeUtilTest, FixedRegionsOfAShortLastBlock) {
  const std::string data = RandomBytes(100000, 3);
  auto util = Run(PagedBuffer(data), 4194304);
  const Regions expected = {{4194304, 24576},
                            {4218880, 24576},
                            {4243456, 24576},
                            {4268032, 24576},
                            {4292608, 1696}};
  Regions got;
  for (const auto& range : util->dedup_range()->range_vec()) {
    got.emplace_back(range.offset(), range.chunk_len());
    EXPECT_TRUE(range.is_dedup_chunk());
  }
  EXPECT_EQ(got, expected);
  ExpectCovers(*util, data, 4194304);
}

TEST_F(DedupRangeUtilTest, AllZeroBlockIsOneZeroRange) {
  auto zcbuf = std::make_shared<ZeroCopyBuffer>();
  const std::string zeros(kBlockSize, '\0');
  zcbuf->Append(zeros.data(), zeros.size());
  auto util = RunInline(zcbuf, 8388608);
  ASSERT_EQ(util->dedup_range()->range_vec_size(), 1);
  const RangeInfo& range = util->dedup_range()->range_vec(0);
  EXPECT_EQ(range.offset(), 8388608);
  EXPECT_EQ(range.chunk_len(), kBlockSize);
  EXPECT_TRUE(range.is_zero());
  EXPECT_FALSE(range.is_dedup_chunk());
  EXPECT_FALSE(range.has_sha1());
  EXPECT_TRUE(util->zcbuf_vec()->empty());
}

TEST_F(DedupRangeUtilTest, EmptyBlockCallsBackOnceWithNoRange) {
  auto util = RunInline(std::make_shared<ZeroCopyBuffer>(), 4096);
  EXPECT_EQ(util->dedup_range()->range_vec_size(), 0);
  EXPECT_TRUE(util->zcbuf_vec()->empty());
}

// Buffers shorter than the minimum are cut at 16 KiB file offsets and not
// deduplicated; a buffer of exactly the minimum is chunked.
TEST_F(DedupRangeUtilTest, ShortBuffers) {
  const struct {
    int64_t size;
    int64_t offset;
    Regions expected;
    bool dedup;
  } cases[] = {
      {5000, 20000, {{20000, 5000}}, false},
      {5000, 30000, {{30000, 2768}, {32768, 2232}}, false},
      {8191, 0, {{0, 8191}}, false},
      {8191, 16380, {{16380, 4}, {16384, 8187}}, false},
      {1, 7, {{7, 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << "@" << c.offset);
    const std::string data = RandomBytes(c.size, 4);
    auto util = RunInline(PagedBuffer(data), c.offset);
    Regions got;
    for (const auto& range : util->dedup_range()->range_vec()) {
      got.emplace_back(range.offset(), range.chunk_len());
      EXPECT_EQ(range.is_dedup_chunk(), c.dedup);
    }
    EXPECT_EQ(got, c.expected);
    ExpectCovers(*util, data, c.offset);
  }
  const std::string data = RandomBytes(8192, 5);
  auto util = Run(PagedBuffer(data), 0);
  ASSERT_EQ(util->dedup_range()->range_vec_size(), 1);
  EXPECT_TRUE(util->dedup_range()->range_vec(0).is_dedup_chunk());
  ExpectCovers(*util, data, 0);
}

TEST(DedupRangeUtilCutTest, RegionsFromMarkers) {
  const struct {
    std::vector<int64_t> markers;
    int64_t left;
    int64_t end;
    Regions regions;
    int64_t tail;
  } cases[] = {
      // Too-small chunks are ignored; a stretch without markers gets
      // maximum-size regions.
      {{3000, 12000, 41000}, 0, 50000, {{0, 12001}, {12001, 24576}}, 13423},
      {{}, 0, 30000, {{0, 24576}}, 5424},
      {{}, 0, 10000, {{0, 8192}}, 1808},
      {{9000}, 0, 10000, {{0, 9001}}, 999},
      {{8191}, 0, 8192, {{0, 8192}}, 0},
      {{}, 0, 3 * 24576, {{0, 24576}, {24576, 24576}, {49152, 24576}}, 0},
      // A marker in the right extension ends the use of markers.
      {{35000}, 0, 30000, {{0, 24576}}, 5424},
      // Markers in the left extension set the first chunk's start, unless
      // their window held fewer than 64 real bytes.
      {{30, 20000}, 100, 10100, {{100, 8192}}, 1808},
      {{20000, 40000}, 30000, 60000, {{20001, 20000}}, 19999},
  };
  for (const auto& c : cases) {
    Regions regions;
    int64_t tail = -1;
    DedupRangeUtil::CutRegionsAtMarkers(c.markers, c.left, c.end, Params(),
                                        &regions, &tail);
    EXPECT_EQ(regions, c.regions) << c.end;
    EXPECT_EQ(tail, c.tail) << c.end;
  }
}

// Content-defined regions on real data: every region but the tail between
// the minimum and the maximum, the tail not deduplicated when shorter than
// the minimum, coverage and digests exact.
TEST_F(DedupRangeUtilTest, ContentDefinedRegions) {
  FLAGS_use_fixed_dedup_chunking = false;
  for (int64_t size : {int64_t{kBlockSize}, int64_t{30000}, int64_t{8192}}) {
    SCOPED_TRACE(size);
    const std::string data = RandomBytes(size, 6 + size);
    auto util = Run(PagedBuffer(data), 1 << 30);
    const DedupRange& ranges = *util->dedup_range();
    ASSERT_GT(ranges.range_vec_size(), 0);
    for (int i = 0; i + 1 < ranges.range_vec_size(); ++i) {
      EXPECT_GE(ranges.range_vec(i).chunk_len(), 8192);
      EXPECT_LE(ranges.range_vec(i).chunk_len(), 24576);
      EXPECT_TRUE(ranges.range_vec(i).is_dedup_chunk());
    }
    const RangeInfo& last = ranges.range_vec(ranges.range_vec_size() - 1);
    EXPECT_LE(last.chunk_len(), 24576);
    EXPECT_EQ(last.is_dedup_chunk(), last.chunk_len() >= 8192);
    ExpectCovers(*util, data, 1 << 30);
    if (size == kBlockSize) {
      // Markers fall about every 16 KiB beyond the 8 KiB skipped.
      EXPECT_GT(ranges.range_vec_size(), 120);
      EXPECT_LT(ranges.range_vec_size(), 300);
    }
  }
}

TEST_F(DedupRangeUtilTest, ContentDefinedTailLeftToCaller) {
  FLAGS_use_fixed_dedup_chunking = false;
  const std::string data = RandomBytes(30000, 7);
  auto util = Run(PagedBuffer(data), 0, Params(), /*can_skip_tail=*/true);
  // No marker can end a chunk of 8 KiB to 24 KiB at a fixed place here, so
  // look only at the sum.
  int64_t covered = 0;
  for (const auto& range : util->dedup_range()->range_vec()) {
    covered += range.chunk_len();
  }
  EXPECT_GT(util->bytes_skipped(), 0);
  EXPECT_EQ(covered + util->bytes_skipped(), 30000);
  ExpectCovers(*util, data, 0);
}

// A one-byte insert changes only the chunks near it.
TEST_F(DedupRangeUtilTest, ContentDefinedRegionsSurviveAnInsert) {
  FLAGS_use_fixed_dedup_chunking = false;
  const std::string data = RandomBytes(kBlockSize, 8);
  std::string changed = data;
  changed.insert(2 << 20, 1, '\x5a');
  changed.resize(kBlockSize);
  auto before = Run(PagedBuffer(data), 0);
  auto after = Run(PagedBuffer(changed), 0);
  std::set<std::string> old_digests;
  for (const auto& range : before->dedup_range()->range_vec()) {
    old_digests.insert(range.sha1());
  }
  int new_chunks = 0;
  for (const auto& range : after->dedup_range()->range_vec()) {
    if (!old_digests.count(range.sha1())) ++new_chunks;
  }
  // The chunk holding the insert and perhaps a neighbour, plus the tail
  // (the block's end moved by a byte).
  EXPECT_GE(new_chunks, 1);
  EXPECT_LE(new_chunks, 5);
  ExpectCovers(*after, changed, 0);
}

// The hardware and the table-driven CRC give the same cut points.
TEST_F(DedupRangeUtilTest, ContentDefinedRegionsSameOnBothPaths) {
  FLAGS_use_fixed_dedup_chunking = false;
  const std::string data = RandomBytes(1 << 20, 9);
  auto zcbuf = PagedBuffer(data);
  auto cut = [&]() {
    auto runner = std::make_shared<ManualRunner>();
    DedupRangeUtil util(zcbuf, nullptr, nullptr, 0, runner, false, Params());
    int calls = 0;
    util.CreateDedupRange([&]() { ++calls; });
    runner->RunAll();
    EXPECT_EQ(calls, 1);
    Regions got;
    for (const auto& range : util.dedup_range()->range_vec()) {
      got.emplace_back(range.offset(), range.chunk_len());
    }
    return got;
  };
  const Regions detected = cut();
  Regions software;
  {
    MachineInfo::ScopedCPUFlagOverride no_simd({});
    software = cut();
  }
  EXPECT_GT(detected.size(), 30u);
  EXPECT_EQ(detected, software);
}

// Extension buffers: ranges cover only the buffer; a chunk reaching into an
// extension carries chunk_offset / range_len, and its digest and data cover
// the whole chunk.
TEST_F(DedupRangeUtilTest, ContentDefinedWithExtensions) {
  FLAGS_use_fixed_dedup_chunking = false;
  const std::string all = RandomBytes(300000, 10);
  const int64_t left = 100000, size = 150000;
  const int64_t source = 7000000;
  auto util = std::make_shared<DedupRangeUtil>(
      PagedBuffer(all.substr(left, size)), PagedBuffer(all.substr(0, left)),
      PagedBuffer(all.substr(left + size)), source, ed_, false, Params());
  thread::Trigger done;
  util->CreateDedupRange([&]() { done.Invoke(1); });
  done.Wait(1);
  // File offset source corresponds to byte `left` of `all`.
  const DedupRange& ranges = *util->dedup_range();
  ASSERT_EQ(static_cast<size_t>(ranges.range_vec_size()),
            util->zcbuf_vec()->size());
  int64_t at = source;
  for (int i = 0; i < ranges.range_vec_size(); ++i) {
    const RangeInfo& range = ranges.range_vec(i);
    ASSERT_EQ(range.offset(), at);
    const int64_t chunk_start =
        range.offset() - range.chunk_offset() - source + left;
    ASSERT_GE(chunk_start, 0);
    const std::string chunk = all.substr(chunk_start, range.chunk_len());
    EXPECT_EQ(range.sha1(), Sha1::ComputeChecksum(chunk));
    EXPECT_EQ(Bytes(*(*util->zcbuf_vec())[i]), chunk);
    if (range.has_range_len()) {
      EXPECT_NE(range.range_len(), range.chunk_len());
    }
    at += DedupRangeUtil::Length(range);
  }
  EXPECT_EQ(at, source + size);
  // With this data a cut point in the left extension starts the first chunk
  // before the buffer.
  EXPECT_GT(ranges.range_vec(0).chunk_offset(), 0);
  EXPECT_TRUE(ranges.range_vec(0).has_range_len());
}

TEST(DedupRangeUtilParamsTest, Validation) {
  EXPECT_TRUE(DedupRangeUtil::ValidateParams(Params()).Ok());
  const struct {
    int64_t min;
    int64_t max;
    bool ok;
  } cases[] = {
      {8192, 24576, true},
      {64, 64, true},
      {0, 24576, false},
      {8192, 0, false},
      {-8192, 24576, false},
      {8192, -1, false},
      {24577, 24576, false},   // minimum above maximum
      {63, 24576, false},      // minimum below the fingerprint window
      {1, 24576, false},
      {int64_t{1} << 30, (int64_t{1} << 31) - 1, false},  // sum overflows
      {8192, int64_t{1} << 32, false},                     // beyond 32 bits
      {(int64_t{1} << 30) - 1, int64_t{1} << 30, true},
  };
  for (const auto& c : cases) {
    Params params;
    params.min_dedup_chunk_size = 1;  // Must stay when refused.
    const plugins::Error error =
        DedupRangeUtil::ParamsFromServiceChunkSizes(c.min, c.max, &params);
    EXPECT_EQ(error.Ok(), c.ok) << c.min << "/" << c.max;
    if (c.ok) {
      EXPECT_EQ(params.min_dedup_chunk_size, c.min);
      EXPECT_EQ(params.max_dedup_chunk_size, c.max);
      EXPECT_EQ(params.avg_dedup_chunk_size, (c.min + c.max) / 2);
      EXPECT_EQ(params.non_dedup_chunk_size, 16384);
    } else {
      EXPECT_EQ(params.min_dedup_chunk_size, 1);
      EXPECT_EQ(error.proto().type(), plugins::ErrorProto::kInvalid);
      EXPECT_FALSE(error.ToString().empty());
    }
  }
  Params zero_avg;
  zero_avg.avg_dedup_chunk_size = 0;
  EXPECT_FALSE(DedupRangeUtil::ValidateParams(zero_avg).Ok());
  Params zero_spacing;
  zero_spacing.non_dedup_chunk_size = -16384;
  EXPECT_FALSE(DedupRangeUtil::ValidateParams(zero_spacing).Ok());
}

// A refused set handed over anyway cuts with the defaults: it neither
// crashes nor loops, on either path.
TEST_F(DedupRangeUtilTest, RefusedParamsStillComplete) {
  const std::string data = RandomBytes(100000, 11);
  auto zcbuf = PagedBuffer(data);
  const Params bad[] = {
      {0, 0, 0, 0}, {-1, -1, -1, -1}, {30000, 20000, 25000, 16384},
      {1, 24576, 12288, 16384}, {8192, 24576, 16384, 0}};
  for (bool fixed : {true, false}) {
    FLAGS_use_fixed_dedup_chunking = fixed;
    for (const Params& params : bad) {
      ASSERT_FALSE(DedupRangeUtil::ValidateParams(params).Ok());
      auto util = Run(zcbuf, 0, params);
      ExpectCovers(*util, data, 0);
    }
  }
}

TEST(DedupRangeUtilLifetimeTest, DestroyedBeforeTasksRunNeverCallsBack) {
  gflags::FlagSaver saver;
  const std::string data = RandomBytes(200000, 12);
  for (bool fixed : {true, false}) {
    FLAGS_use_fixed_dedup_chunking = fixed;
    auto runner = std::make_shared<ManualRunner>();
    int calls = 0;
    {
      DedupRangeUtil util(PagedBuffer(data), nullptr, nullptr, 0, runner,
                          false, Params());
      util.CreateDedupRange([&]() { ++calls; });
      EXPECT_GT(runner->pending(), 0u);
    }
    runner->RunAll();
    EXPECT_EQ(calls, 0);
  }
}

// Several writers share one driver with several workers; each releases its
// util from inside the callback, as the writer does.
TEST_F(DedupRangeUtilTest, ManyBlocksOnASharedDriver) {
  auto ed = std::make_shared<thread::EventDriver>(4, "dedup_stress", 4);
  const std::string data = RandomBytes(300000, 13);
  auto zcbuf = PagedBuffer(data);
  // The once-per-process log lines of the first hashing are written before
  // the threads race: glog's time-zone set-up goes through a C library lock
  // that ThreadSanitizer cannot see.
  Run(zcbuf, 0);
  constexpr int kBlocks = 40;
  thread::Trigger done;
  std::atomic<int> bad{0};
  for (int i = 0; i < kBlocks; ++i) {
    FLAGS_use_fixed_dedup_chunking = i % 2 == 0;
    auto util = std::make_shared<DedupRangeUtil>(zcbuf, nullptr, nullptr,
                                                 i * 300000, ed, false,
                                                 Params());
    auto holder = std::make_shared<DedupRangeUtil::Ptr>(util);
    const int64_t source = i * 300000;
    util->CreateDedupRange([&, holder, source]() {
      int64_t at = source;
      for (const auto& range : (*holder)->dedup_range()->range_vec()) {
        if (range.offset() != at) bad.fetch_add(1);
        at += range.chunk_len();
      }
      if (at != source + 300000) bad.fetch_add(1);
      holder->reset();
      done.Invoke(1);
    });
  }
  done.Wait(kBlocks);
  EXPECT_EQ(bad.load(), 0);
}

TEST(DedupRangeUtilClipTest, LengthAndIntersectAndAppend) {
  RangeInfo range;
  range.set_offset(1000);
  range.set_chunk_len(500);
  EXPECT_EQ(DedupRangeUtil::Length(range), 500);

  DedupRange out;
  // Touching is no overlap.
  EXPECT_EQ(DedupRangeUtil::IntersectAndAppend(range, 1500, 100, &out),
            std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(DedupRangeUtil::IntersectAndAppend(range, 900, 100, &out),
            std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(out.range_vec_size(), 0);
  // Wholly inside: an unchanged copy.
  EXPECT_EQ(DedupRangeUtil::IntersectAndAppend(range, 0, 5000, &out),
            std::make_pair(int64_t{0}, int64_t{500}));
  ASSERT_EQ(out.range_vec_size(), 1);
  EXPECT_FALSE(out.range_vec(0).has_range_len());
  // Clipped on both sides.
  EXPECT_EQ(DedupRangeUtil::IntersectAndAppend(range, 1100, 200, &out),
            std::make_pair(int64_t{100}, int64_t{200}));
  ASSERT_EQ(out.range_vec_size(), 2);
  EXPECT_EQ(out.range_vec(1).offset(), 1100);
  EXPECT_EQ(out.range_vec(1).chunk_offset(), 100);
  EXPECT_EQ(out.range_vec(1).range_len(), 200);
  EXPECT_EQ(out.range_vec(1).chunk_len(), 500);
  EXPECT_EQ(DedupRangeUtil::Length(out.range_vec(1)), 200);
}

TEST(DedupRangeUtilClipTest, Intersect) {
  // Three ranges of 100 bytes at 0, 100, 200: a deduplicated chunk with
  // data, a non-deduplicated piece with data, a non-deduplicated piece
  // without data.
  const std::string data = RandomBytes(200, 14);
  auto zcbuf = PagedBuffer(data);
  DedupRange list;
  for (int i = 0; i < 3; ++i) {
    RangeInfo* range = list.add_range_vec();
    range->set_offset(i * 100);
    range->set_chunk_len(100);
    range->set_sha1(std::string(20, 'a' + i));
    range->set_is_dedup_chunk(i == 0);
    range->set_has_data(i < 2);
  }
  {
    auto [ranges, buffer, pieces] =
        DedupRangeUtil::Intersect(list, zcbuf, 0, 300);
    ASSERT_TRUE(ranges);
    EXPECT_EQ(ranges->range_vec_size(), 3);
    EXPECT_EQ(buffer, zcbuf);
    EXPECT_TRUE(pieces->empty());
  }
  {
    auto [ranges, buffer, pieces] =
        DedupRangeUtil::Intersect(list, zcbuf, 300, 50);
    EXPECT_FALSE(ranges);
    EXPECT_FALSE(buffer);
    EXPECT_FALSE(pieces);
  }
  {
    // [50, 250): the chunk is clipped but keeps all its data, the piece
    // with data lies wholly inside, the piece without data is clipped to
    // [200, 250) and moves from the list to the pieces.
    auto [ranges, buffer, pieces] =
        DedupRangeUtil::Intersect(list, zcbuf, 50, 200);
    ASSERT_TRUE(ranges);
    ASSERT_EQ(ranges->range_vec_size(), 2);
    EXPECT_EQ(ranges->range_vec(0).offset(), 50);
    EXPECT_EQ(ranges->range_vec(0).chunk_offset(), 50);
    EXPECT_EQ(ranges->range_vec(1).offset(), 100);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(Bytes(*buffer), data);
    ASSERT_EQ(pieces->size(), 1u);
    EXPECT_EQ((*pieces)[0], std::make_pair(int64_t{200}, int64_t{50}));
  }
  {
    // [150, 300): the chunk's data is excluded, the piece with data is cut
    // to its second half with a fresh digest, the piece without data is
    // kept whole.
    auto [ranges, buffer, pieces] =
        DedupRangeUtil::Intersect(list, zcbuf, 150, 150);
    ASSERT_TRUE(ranges);
    ASSERT_EQ(ranges->range_vec_size(), 2);
    EXPECT_EQ(ranges->range_vec(0).offset(), 150);
    EXPECT_EQ(ranges->range_vec(0).range_len(), 50);
    EXPECT_EQ(ranges->range_vec(0).sha1(),
              Sha1::ComputeChecksum(data.substr(150, 50)));
    EXPECT_EQ(ranges->range_vec(1).offset(), 200);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(Bytes(*buffer), data.substr(150, 50));
    EXPECT_TRUE(pieces->empty());
  }
}

}  // namespace
}  // namespace snap_fs
}  // namespace bridge
}  // namespace talvenor
