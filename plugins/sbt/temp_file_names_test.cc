// The temporary names under which backup pieces are written, and the
// names of their claims.

#include "plugins/sbt/temp_file_names.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/base/walltime.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// The stamp of a temporary name of a piece name of 11 characters.
int64_t Stamp(const std::string& temp) {
  return std::stoll(temp.substr(12, 16));
}

TEST(TempFileNamesTest, TempFileNamesRoundTrip) {
  // The stamp is the time, unless an earlier name of the process had it.
  const int64_t earlier = Stamp(GetTempFileName("bkp_piece_0"));
  const int64_t before = WallTime::NowUsecs();
  const std::string temp = GetTempFileName("bkp_piece_1");
  const int64_t after = WallTime::NowUsecs();
  ASSERT_THAT(temp, testing::MatchesRegex("bkp_piece_1\\. *[0-9]+\\.tmp"));
  ASSERT_EQ(temp.size(), 11u + 21u);
  const int64_t stamp = Stamp(temp);
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, std::max(after, earlier + 1));

  for (const std::string& name :
       std::vector<std::string>{"a", "x/y/piece.bkp", std::string(300, 'n')}) {
    EXPECT_EQ(GetFileName(GetTempFileName(name)), name);
  }
  EXPECT_EQ(GetFileName(""), "");
  EXPECT_EQ(GetFileName(std::string(21, 'z')), "");
  EXPECT_EQ(GetFileName("a" + std::string(21, 'z')), "a");
}

// Sessions in threads of one host open their pieces at once, often in one
// microsecond: each open still gets a name of its own.
TEST(TempFileNamesTest, TempFileNamesOfManyThreadsNeverRepeat) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&names, t] {
      for (int i = 0; i < kPerThread; ++i) {
        names[t].push_back(GetTempFileName("piece"));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<std::string> all;
  for (const auto& some : names) all.insert(all.end(), some.begin(), some.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), size_t{kThreads} * kPerThread);
}

// The claim of a name has the temporary form, gives the name back, and is
// no name a temporary file ever gets.
TEST(TempFileNamesTest, ClaimFileNames) {
  for (const std::string& name :
       std::vector<std::string>{"p1", "dir/sub/p1", "p1.0000000000000000.tmp"}) {
    const std::string claim = GetClaimFileName(name);
    EXPECT_TRUE(IsTempFileName(claim)) << claim;
    EXPECT_EQ(GetFileName(claim), name);
    EXPECT_NE(GetTempFileName(name), claim);
  }
  EXPECT_EQ(GetClaimFileName("p1"), "p1.0000000000000000.tmp");
}

TEST(TempFileNamesTest, TempFileNamesAreRecognised) {
  struct Case {
    std::string path;
    bool temp;
  };
  const Case cases[] = {
      {GetTempFileName("p1"), true},
      {GetTempFileName("dir/sub/p1"), true},
      {"p1.1765500000000000.tmp", true},
      {"p1.             123.tmp", true},
      {"p1", false},
      {"p1.tmp", false},
      // Nothing in front of the suffix, or the suffix in a directory.
      {".1765500000000000.tmp", false},
      {"dir/.1765500000000000.tmp", false},
      {"p1.1765500000000000.tmp/p2", false},
      // Not a right-aligned number of 16 characters.
      {"p1.                .tmp", false},
      {"p1.12345 678901234.tmp", false},
      {"p1.123456789012345x.tmp", false},
      {"p1.17655000000000000.tmp", false},
      {"p1_1765500000000000.tmp", false},
      {"p1.1765500000000000.tmq", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTempFileName(c.path), c.temp) << "\"" << c.path << "\"";
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
