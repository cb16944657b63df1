/*
 * Pins ACMRandom to fixed output sequences and to the plain modular product, then checks the
 * ranges of Uniform, OneIn and RndFloat and that host-name seeds vary.
 */
#include "open_util/base/acmrandom.h"

#include <unistd.h>

#include <set>

#include "gtest/gtest.h"

namespace talvenor {
namespace {

TEST(ACMRandomTest, GoldenSequences) {
  struct Case {
    int32_t seed;
    int32_t first[3];
  };
  // Seed -1 must follow seed 1; seeds 0 and 2147483647 are the special cases, the latter repeating
  // itself on every call.
  const Case cases[] = {
      {1, {16807, 282475249, 1622650073}},
      {-1, {16807, 282475249, 1622650073}},  // Same residue as 1.
      {0, {2147449272, 1569743022, 834367359}},
      {2147483647, {2147483647, 2147483647, 2147483647}},
  };
  for (const Case& c : cases) {
    ACMRandom rnd(c.seed);
    for (int32_t expected : c.first) EXPECT_EQ(rnd.Next(), expected) << c.seed;
  }
  // DeterministicSeed returns 0, so its first value must match the seed-0 case above.
  ACMRandom det(ACMRandom::DeterministicSeed());
  EXPECT_EQ(det.Next(), 2147449272);
}

TEST(ACMRandomTest, MatchesModularProduct) {
  // Away from the two fixed points, Next is s * 16807 mod (2^31 - 1).
  ACMRandom rnd(12345);
  // uint64_t keeps s * 16807 exact: s stays below 2^31, so the product stays below 2^46.
  uint64_t s = 12345;
  for (int i = 0; i < 100000; ++i) {
    s = s * 16807 % 2147483647;
    ASSERT_EQ(static_cast<uint64_t>(rnd.Next()), s) << i;
  }
}

TEST(ACMRandomTest, Next64) {
  ACMRandom rnd(1);
  EXPECT_EQ(rnd.Next64(), 36090892629925LL);
}

TEST(ACMRandomTest, UniformBounds) {
  ACMRandom rnd(7);
  // Collects the Uniform(5) draws; after 1000 of them the set must hold all six values 0 to 5.
  std::set<int32_t> seen;
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(rnd.Uniform(0), 0);
    EXPECT_EQ(rnd.Uniform(3, 3), 3);
    EXPECT_TRUE(rnd.OneIn(1));
    const int32_t v = rnd.Uniform(5);
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 5);
    seen.insert(v);
    const int32_t w = rnd.Uniform(-3, 2);
    ASSERT_GE(w, -3);
    ASSERT_LE(w, 2);
    const float f = rnd.RndFloat();
    ASSERT_GT(f, 0.0f);
    ASSERT_LE(f, 1.0f);
  }
  EXPECT_EQ(seen.size(), 6u) << "both ends are reachable";
  EXPECT_GT(rnd.Uniform(2147483647), 0);
}

TEST(ACMRandomTest, HostnamePidTimeSeedVaries) {
  // Time is part of the seed: successive seeds a moment apart differ.
  std::set<int32_t> seeds;
  for (int i = 0; i < 5; ++i) {
    seeds.insert(ACMRandom::HostnamePidTimeSeed());
    // Sleeping between calls lets the time part change; only more than one distinct seed out of
    // five is required.
    usleep(2);
  }
  EXPECT_GT(seeds.size(), 1u);
}

}  // namespace
}  // namespace talvenor
