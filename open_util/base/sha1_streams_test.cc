#include "open_util/base/sha1_streams.h"

#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "open_util/base/machine_info.h"
#include "open_util/base/sha1.h"

namespace talvenor {
namespace {

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Streams cut into ranges of `piece` bytes (the last one shorter); an
// empty stream has no range.
std::vector<std::vector<iovec>> Cut(const std::vector<std::string>& data,
                                    size_t piece) {
  std::vector<std::vector<iovec>> streams(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    for (size_t at = 0; at < data[i].size(); at += piece) {
      streams[i].push_back(
          {const_cast<char*>(data[i].data()) + at,
           std::min(piece, data[i].size() - at)});
    }
  }
  return streams;
}

// Every digest is the plain SHA-1 of its stream, for any number of streams
// (full and partial batches), unequal and empty streams, any cut into
// ranges, with the processor's own builds, with the 8-lane build as the
// widest and without SIMD.
TEST(Sha1OfStreamsTest, EachDigestIsThePlainSha1) {
  const std::vector<size_t> lengths_table[] = {
      {},
      {0},
      {24576},
      {24576, 24576, 24576, 24576, 24576, 24576, 24576, 24576, 16384},
      {1, 55, 56, 63, 64, 65, 1000, 0, 8192, 24576, 3, 100000},
      {4096, 4096, 4096},
      // Mixed lengths over several batches, batched out of their order.
      {24576, 8192, 9000, 24576, 100, 17000, 24576, 12000, 8500, 24576, 0,
       20000, 15000, 24576, 11111, 9999, 24576, 13000, 64, 22000},
      // A full 16-lane batch and a partial one of 11, with one stream much
      // longer than the rest and lengths not multiples of the block size.
      {24576, 24576, 24571, 24576, 1,     24576, 24576, 24577,  24576,
       24576, 65,    24576, 24576, 24576, 24576, 24576, 24576,  24576,
       63,    24576, 24576, 24576, 24576, 24576, 24576, 393216, 24576},
  };
  // About 4 MiB in 171 chunks of 12 to 36 KiB, as the dedup writer hashes
  // a block.
  std::vector<size_t> block;
  std::mt19937 gen(7);
  for (int i = 0; i < 171; ++i) block.push_back(12288 + gen() % 24576);
  std::vector<std::vector<size_t>> all_lengths(std::begin(lengths_table),
                                               std::end(lengths_table));
  all_lengths.push_back(block);

  enum Processor { kDetected, kAvx2Widest, kNoSimd };
  uint32_t seed = 0;
  for (Processor processor : {kDetected, kAvx2Widest, kNoSimd}) {
    // Only features the processor has may be forced on.
    if (processor == kAvx2Widest &&
        !MachineInfo::HasCPUFlag(MachineInfo::AVX2)) {
      continue;
    }
    std::optional<MachineInfo::ScopedCPUFlagOverride> forced;
    if (processor == kAvx2Widest) {
      forced.emplace(std::initializer_list<MachineInfo::CPUFlag>{
          MachineInfo::SSE2, MachineInfo::SSSE3, MachineInfo::SSE41,
          MachineInfo::SSE42, MachineInfo::AVX, MachineInfo::AVX2});
    } else if (processor == kNoSimd) {
      forced.emplace(std::initializer_list<MachineInfo::CPUFlag>{});
    }
    for (const auto& lengths : all_lengths) {
      std::vector<std::string> data;
      for (size_t n : lengths) data.push_back(RandomBytes(n, ++seed));
      for (size_t piece : {size_t{4096}, size_t{1000}, size_t{1} << 20}) {
        SCOPED_TRACE(testing::Message()
                     << "processor " << processor << " streams " << data.size()
                     << " piece " << piece);
        const std::vector<std::string> digests =
            Sha1OfStreams(Cut(data, piece));
        ASSERT_EQ(digests.size(), data.size());
        for (size_t i = 0; i < data.size(); ++i) {
          EXPECT_EQ(digests[i], Sha1::ComputeChecksum(data[i])) << i;
        }
      }
    }
  }
}

// The batch size callers cut their work by: 16 with AVX-512 once more than
// 8 streams are there, 8 with AVX2 (never more than are available beyond
// NumIdealStreams's rounding), 1 without SIMD.
TEST(Sha1OfStreamsTest, StreamsSideBySideFollowTheWidestBuild) {
  const struct {
    std::initializer_list<MachineInfo::CPUFlag> flags;
    int32_t available;
    int32_t expected;
  } kCases[] = {
      {{}, 16, 1},
      {{MachineInfo::AVX, MachineInfo::AVX2}, 16, 8},
      {{MachineInfo::AVX, MachineInfo::AVX2}, 3, 4},
      {{MachineInfo::AVX, MachineInfo::AVX2, MachineInfo::AVX512F,
        MachineInfo::AVX512BW},
       16,
       16},
      {{MachineInfo::AVX, MachineInfo::AVX2, MachineInfo::AVX512F,
        MachineInfo::AVX512BW},
       9,
       16},
      {{MachineInfo::AVX, MachineInfo::AVX2, MachineInfo::AVX512F,
        MachineInfo::AVX512BW},
       8,
       8},
      // Both AVX-512 features are needed.
      {{MachineInfo::AVX, MachineInfo::AVX2, MachineInfo::AVX512F}, 16, 8},
  };
  for (const auto& c : kCases) {
    bool present = true;
    for (MachineInfo::CPUFlag flag : c.flags) {
      present &= MachineInfo::HasCPUFlag(flag);
    }
    // Only features the processor has may be forced on.
    if (!present) continue;
    MachineInfo::ScopedCPUFlagOverride forced(c.flags);
    EXPECT_EQ(Sha1StreamsSideBySide(c.available), c.expected)
        << c.flags.size() << " flags, " << c.available << " available";
  }
}

}  // namespace
}  // namespace talvenor
