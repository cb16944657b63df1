/*
 * Checks Adler32 against zlib's adler32_z on all-0xff and random inputs whose lengths sit around
 * the 128-byte block and the 31-block reduction run, on each forced processor path and under
 * arbitrary splits across the three Accumulate forms.
 */
#include "open_util/base/adler32.h"

#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "open_util/base/acmrandom.h"
#include "open_util/base/machine_info.h"

namespace talvenor {
namespace {

// Reference value: zlib's size_t-length form, started from zlib's initial checksum.
uint32_t ZlibAdler32(const std::string& data) {
  return adler32_z(adler32(0, nullptr, 0),
                   reinterpret_cast<const Bytef*>(data.data()), data.size());
}

// Keeps the low byte of each Next value; equal seeds give equal bytes, so every failure
// reproduces.
std::string RandomBytes(size_t n, int32_t seed) {
  ACMRandom rnd(seed);
  std::string data(n, '\0');
  for (char& c : data) c = static_cast<char>(rnd.Next());
  return data;
}

// Lengths around the block size (128) and the reduction interval (31 blocks).
const size_t kLengths[] = {0,    1,    127,  128,  129,  255,   256,
                           3967, 3968, 3969, 7936, 7937, 100000};

// The inputs the checksum is tested on: all 0xff (the largest sums) and
// random bytes.
std::vector<std::string> Inputs() {
  std::vector<std::string> inputs;
  for (size_t len : kLengths) {
    // Two inputs per length, 26 in all; 3968 and 7936 are exactly 31 and 62 blocks of 128.
    inputs.push_back(std::string(len, '\xff'));
    inputs.push_back(RandomBytes(len, static_cast<int32_t>(len) + 1));
  }
  return inputs;
}

// Null data with zero length, a negative count and an empty vector must all leave the checksum at
// 1.
TEST(Adler32Test, StartsAtOne) {
  Adler32 adler;
  EXPECT_EQ(adler.checksum(), 1u);
  adler.Accumulate(static_cast<const void*>(nullptr), 0);
  adler.Accumulate(static_cast<const iovec*>(nullptr), 0);
  adler.Accumulate(static_cast<const iovec*>(nullptr), -3);
  adler.Accumulate(std::vector<iovec>());
  EXPECT_EQ(adler.checksum(), 1u);

  adler.Accumulate("abc", 3);
  EXPECT_NE(adler.checksum(), 1u);
  adler.Reset();
  EXPECT_EQ(adler.checksum(), 1u);
}

TEST(Adler32Test, MatchesZlibOnEveryPath) {
  struct Path {
    const char* name;
    bool forced;
    std::initializer_list<MachineInfo::CPUFlag> flags;
  };
  // Scalar forces no flags, so every byte goes to zlib; ssse3 missing keeps SSE2 without SSSE3,
  // which must also avoid the vector routine.
  const Path paths[] = {
      {"detected", false, {}},
      {"scalar", true, {}},
      {"ssse3 missing", true, {MachineInfo::SSE2, MachineInfo::AVX2}},
      {"vector", true, {MachineInfo::SSE2, MachineInfo::SSSE3}},
  };
  const bool has_ssse3 = MachineInfo::HasCPUFlag(MachineInfo::SSSE3);
  const std::vector<std::string> inputs = Inputs();
  for (const Path& path : paths) {
    // Forcing the vector routine needs a processor that has it.
    if (std::string(path.name) == "vector" && !has_ssse3) continue;
    // Stays null on the detected path; otherwise the override lives through all inputs of that
    // path.
    std::unique_ptr<MachineInfo::ScopedCPUFlagOverride> forced;
    if (path.forced) {
      forced = std::make_unique<MachineInfo::ScopedCPUFlagOverride>(path.flags);
    }
    for (const std::string& data : inputs) {
      Adler32 adler;
      adler.Accumulate(data.data(), data.size());
      EXPECT_EQ(adler.checksum(), ZlibAdler32(data))
          << path.name << ", " << data.size() << " bytes";
    }
  }
}

TEST(Adler32Test, SplitsDoNotMatter) {
  ACMRandom rnd(11);
  for (const std::string& data : Inputs()) {
    const uint32_t expected = ZlibAdler32(data);
    for (int round = 0; round < 4; ++round) {
      // Random cut points, from single bytes to several blocks per range.
      std::vector<iovec> ranges;
      // Round 0 uses pieces of 0 to 3 bytes; rounds 1 to 3 go up to 130, 520 and 1170, so pieces
      // cross block boundaries.
      const int32_t max_piece = round == 0 ? 3 : 130 * round * round;
      for (size_t pos = 0; pos < data.size();) {
        // Uniform can return 0, so empty ranges occur; the last piece is clipped to the bytes
        // left.
        const size_t len =
            std::min<size_t>(rnd.Uniform(max_piece), data.size() - pos);
        ranges.push_back({const_cast<char*>(data.data() + pos), len});
        pos += len;
      }
      Adler32 by_vector;
      by_vector.Accumulate(ranges);
      EXPECT_EQ(by_vector.checksum(), expected) << data.size();

      Adler32 by_array;
      by_array.Accumulate(ranges.data(), static_cast<int64_t>(ranges.size()));
      EXPECT_EQ(by_array.checksum(), expected) << data.size();

      Adler32 by_call;
      for (const iovec& iov : ranges)
        by_call.Accumulate(iov.iov_base, iov.iov_len);
      EXPECT_EQ(by_call.checksum(), expected) << data.size();
    }
  }
}

}  // namespace
}  // namespace talvenor
