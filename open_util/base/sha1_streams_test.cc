#include "open_util/base/sha1_streams.h"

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
// ranges, with and without the SIMD builds.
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
  };
  uint32_t seed = 0;
  for (bool simd : {true, false}) {
    std::optional<MachineInfo::ScopedCPUFlagOverride> no_simd;
    if (!simd) no_simd.emplace(std::initializer_list<MachineInfo::CPUFlag>{});
    for (const auto& lengths : lengths_table) {
      std::vector<std::string> data;
      for (size_t n : lengths) data.push_back(RandomBytes(n, ++seed));
      for (size_t piece : {size_t{4096}, size_t{1000}, size_t{1} << 20}) {
        SCOPED_TRACE(testing::Message() << "simd " << simd << " streams "
                                        << data.size() << " piece " << piece);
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

}  // namespace
}  // namespace talvenor
