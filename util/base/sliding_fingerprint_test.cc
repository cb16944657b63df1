#include "util/base/sliding_fingerprint.h"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "open_util/base/machine_info.h"

namespace talvenor {
namespace {

// Plain CRC-32C, bit by bit (reflected polynomial 0x82F63B78), from 0 and
// without inversion: the reference the tables and the instruction must meet.
uint32_t BitwiseCrc32c(const uint8_t* data, size_t len) {
  uint32_t crc = 0;
  for (size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
  }
  return crc;
}

// The fingerprint right after byte i of `data` was slid into a fresh object
// fed from byte 0.
uint32_t WindowCrc(const std::vector<uint8_t>& data, size_t i) {
  const size_t begin = i + 1 > 64 ? i + 1 - 64 : 0;
  return BitwiseCrc32c(data.data() + begin, i + 1 - begin);
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// Runs each test body once on the detected processor (hardware CRC when it
// has SSE4.2) and once with the processor reported as having no SIMD
// feature, which forces the table-driven path.
class SlidingFingerprintTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam()) override_.emplace(std::initializer_list<MachineInfo::CPUFlag>{});
  }
  void TearDown() override { override_.reset(); }

  std::optional<MachineInfo::ScopedCPUFlagOverride> override_;
};

INSTANTIATE_TEST_SUITE_P(Paths, SlidingFingerprintTest,
                         ::testing::Values(true, false),
                         [](const auto& info) {
                           return info.param ? "Detected" : "Software";
                         });

TEST_P(SlidingFingerprintTest, KnownValues) {
  {
    SlidingFingerprint fp;
    EXPECT_EQ(fp.fingerprint(), 0u);
    fp.Slide(0x01);
    EXPECT_EQ(fp.fingerprint(), 0xF26B8303u);
  }
  {
    SlidingFingerprint fp;
    for (char c : std::string("abc")) fp.Slide(static_cast<uint8_t>(c));
    EXPECT_EQ(fp.fingerprint(), 0x562F9CCDu);
  }
  {
    SlidingFingerprint fp;
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 64; ++i) {
      fp.Slide(static_cast<uint8_t>(i));
      bytes.push_back(static_cast<uint8_t>(i));
    }
    EXPECT_EQ(fp.fingerprint(), 0xF8A5DD8Cu);
    // One more byte x: the CRC of 0x01 ... 0x3F followed by x.
    fp.Slide(0xA7);
    bytes.push_back(0xA7);
    EXPECT_EQ(fp.fingerprint(), BitwiseCrc32c(bytes.data() + 1, 64));
  }
  EXPECT_EQ(SlidingFingerprint::WindowSize(), 64);
}

TEST_P(SlidingFingerprintTest, SixtyFourZerosClearAnyWindow) {
  SlidingFingerprint fp;
  for (uint8_t b : RandomBytes(100, 7)) fp.Slide(b);
  EXPECT_NE(fp.fingerprint(), 0u);
  for (int i = 0; i < 64; ++i) fp.Slide(0);
  EXPECT_EQ(fp.fingerprint(), 0u);
}

// At every position the rolling value equals a direct CRC-32C of the last
// 64 bytes (fewer at the start).
TEST_P(SlidingFingerprintTest, SlideEqualsDirectCrcAtEveryPosition) {
  const std::vector<uint8_t> data = RandomBytes(3000, 11);
  SlidingFingerprint fp;
  for (size_t i = 0; i < data.size(); ++i) {
    fp.Slide(data[i]);
    ASSERT_EQ(fp.fingerprint(), WindowCrc(data, i)) << "at " << i;
  }
}

TEST_P(SlidingFingerprintTest, EmptySpanChangesNothing) {
  SlidingFingerprint fp;
  fp.Slide(0x55);
  const uint32_t before = fp.fingerprint();
  const uint8_t byte = 0x12;
  EXPECT_EQ(fp.GetNextMarker(&byte, 10, 10, 0, 2), -1);
  EXPECT_EQ(fp.GetNextMarker(&byte, 10, 11, 0, 2), -1);
  EXPECT_EQ(fp.fingerprint(), before);
  // The window is unchanged too: the next byte steps as without the calls.
  fp.Slide(0x77);
  const uint8_t expected[] = {0x55, 0x77};
  EXPECT_EQ(fp.fingerprint(), BitwiseCrc32c(expected, 2));
}

// Every offset GetNextMarker reports matches the marker test of a direct
// CRC, no matching offset is skipped, and the state after a reported marker
// is the state right after that byte; a match before task_offset is not
// reported but its byte still enters the window.
TEST_P(SlidingFingerprintTest, MarkersMatchDirectCrc) {
  const std::vector<uint8_t> data = RandomBytes(200000, 13);
  std::vector<uint32_t> direct(data.size());
  for (size_t i = 0; i < data.size(); ++i) direct[i] = WindowCrc(data, i);
  for (int64_t mod_num : {int64_t{64}, int64_t{256}, int64_t{16384}}) {
    const uint64_t mask = static_cast<uint64_t>(mod_num - 1);
    for (int64_t task_offset : {int64_t{0}, int64_t{1000}}) {
      std::vector<int64_t> expected;
      for (size_t i = 0; i < data.size(); ++i) {
        if ((direct[i] & mask) == 17 &&
            static_cast<int64_t>(i) >= task_offset) {
          expected.push_back(i);
        }
      }
      ASSERT_FALSE(expected.empty());
      SlidingFingerprint fp;
      std::vector<int64_t> found;
      int64_t pos = 0;
      const int64_t end = data.size();
      while (pos < end) {
        const int64_t m =
            fp.GetNextMarker(data.data() + pos, end, pos, task_offset, mod_num);
        if (m < 0) break;
        ASSERT_EQ(fp.fingerprint(), direct[m]);
        ASSERT_EQ(fp.fingerprint() & mask, 17u);
        found.push_back(m);
        pos = m + 1;
      }
      EXPECT_EQ(found, expected) << "mod_num " << mod_num;
      EXPECT_EQ(fp.fingerprint(), WindowCrc(data, data.size() - 1));
    }
  }
}

// Feeding a scan in pieces of any size gives the markers of one contiguous
// scan.
TEST_P(SlidingFingerprintTest, MarkersDoNotDependOnPieces) {
  const std::vector<uint8_t> data = RandomBytes(100000, 17);
  const int64_t mod_num = 128;
  const int64_t end = data.size();
  auto scan = [&](const std::vector<int64_t>& cuts) {
    SlidingFingerprint fp;
    std::vector<int64_t> found;
    int64_t pos = 0;
    size_t c = 0;
    while (pos < end) {
      while (c < cuts.size() && cuts[c] <= pos) ++c;
      const int64_t piece_end =
          c < cuts.size() ? std::min(cuts[c], end) : end;
      const int64_t m =
          fp.GetNextMarker(data.data() + pos, piece_end, pos, 0, mod_num);
      if (m < 0) {
        pos = piece_end;
      } else {
        found.push_back(m);
        pos = m + 1;
      }
    }
    return found;
  };
  const std::vector<int64_t> whole = scan({});
  ASSERT_GT(whole.size(), 100u);
  std::mt19937 gen(5);
  for (int round = 0; round < 20; ++round) {
    std::vector<int64_t> cuts;
    int64_t at = 0;
    // Pieces from 1 byte (shorter than the window) to a few pages.
    while (at < end) {
      at += 1 + gen() % (round % 2 ? 50 : 9000);
      cuts.push_back(at);
    }
    ASSERT_EQ(scan(cuts), whole) << "round " << round;
  }
}

// Lanes slid side by side each carry the value a lone scan of their own
// bytes has, whichever lane stops the call and however short the calls;
// leaving bytes of zero stand for the start of a window.
TEST_P(SlidingFingerprintTest, LanesEachEqualDirectCrc) {
  constexpr int kLanes = SlidingFingerprint::kLanes;
  constexpr int64_t kSize = 20000;
  const int64_t mod_num = 256;
  const uint64_t mask = mod_num - 1;
  std::vector<std::vector<uint8_t>> data;
  std::vector<std::vector<uint32_t>> direct(kLanes);
  for (int l = 0; l < kLanes; ++l) {
    // The last lane repeats the first one's bytes, as an idle lane does.
    data.push_back(l + 1 < kLanes || kLanes == 1 ? RandomBytes(kSize, 31 + l)
                                                 : data[0]);
    for (int64_t i = 0; i < kSize; ++i) {
      direct[l].push_back(WindowCrc(data[l], i));
    }
  }
  const uint8_t zeros[64] = {};
  std::mt19937 gen(3);
  int64_t pos = 0;
  uint32_t fps[kLanes] = {};
  int hits = 0;
  while (pos < kSize) {
    int64_t n = std::min<int64_t>(kSize - pos, 1 + gen() % 700);
    const uint8_t* in[kLanes];
    const uint8_t* out[kLanes];
    if (pos < 64) n = std::min<int64_t>(n, 64 - pos);
    for (int l = 0; l < kLanes; ++l) {
      in[l] = data[l].data() + pos;
      out[l] = pos < 64 ? zeros : data[l].data() + pos - 64;
    }
    const int64_t hit = SlidingFingerprint::ScanLanes(in, out, fps, n, mod_num);
    const int64_t last = pos + (hit < 0 ? n : hit + 1) - 1;
    bool any = false;
    for (int l = 0; l < kLanes; ++l) {
      ASSERT_EQ(fps[l], direct[l][last]) << "lane " << l << " at " << last;
      any |= (fps[l] & mask) == 17;
    }
    // A call stops exactly at the first byte where some lane matches.
    EXPECT_EQ(hit >= 0, any) << "at " << last;
    for (int64_t i = pos; i < last; ++i) {
      for (int l = 0; l < kLanes; ++l) {
        ASSERT_NE(direct[l][i] & mask, 17u) << "passed over " << i;
      }
    }
    hits += hit >= 0;
    pos = last + 1;
  }
  EXPECT_GT(hits, 50);
}

TEST_P(SlidingFingerprintTest, SmallModulusNeverMatches) {
  const std::vector<uint8_t> data = RandomBytes(50000, 19);
  for (int64_t mod_num : {1, 2, 16}) {
    SlidingFingerprint fp;
    EXPECT_EQ(
        fp.GetNextMarker(data.data(), data.size(), 0, 0, mod_num), -1);
  }
}

// The detected path and the table-driven one give the same markers and
// values on the same data.
TEST(SlidingFingerprintPathsTest, HardwareAndSoftwareAgree) {
  if (!MachineInfo::HasCPUFlag(MachineInfo::SSE42)) {
    GTEST_SKIP() << "no SSE4.2 on this processor";
  }
  const std::vector<uint8_t> data = RandomBytes(1 << 20, 23);
  auto scan = [&]() {
    std::vector<std::pair<int64_t, uint32_t>> found;
    SlidingFingerprint fp;
    int64_t pos = 0;
    const int64_t end = data.size();
    while (pos < end) {
      const int64_t piece_end = std::min<int64_t>(end, pos + 4096);
      const int64_t m =
          fp.GetNextMarker(data.data() + pos, piece_end, pos, 0, 4096);
      if (m < 0) {
        pos = piece_end;
      } else {
        found.emplace_back(m, fp.fingerprint());
        pos = m + 1;
      }
    }
    found.emplace_back(-1, fp.fingerprint());
    return found;
  };
  const auto hardware = scan();
  std::vector<std::pair<int64_t, uint32_t>> software;
  {
    MachineInfo::ScopedCPUFlagOverride no_simd({});
    software = scan();
  }
  EXPECT_GT(hardware.size(), 100u);
  EXPECT_EQ(hardware, software);
}

}  // namespace
}  // namespace talvenor
