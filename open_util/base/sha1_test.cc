/*
 * Tests the single-stream SHA-1 hasher, how its creation and lane advice follow the processor
 * features, and the hex conversions. Digests from ComputeChecksum are checked against fixed hex
 * vectors, and a CreatePtr(1) hasher fed through pointer arrays or iovec lists, cut at any points,
 * must give the same digest as one call on the whole input. FetchChecksum both returns the digest
 * and starts the stream over, while Reset drops what was fed. ScopedCPUFlagOverride sets the
 * features CreatePtr and NumIdealStreams see while it lives. ToRaw must reject malformed text
 * without writing its output.
 */
#include "open_util/base/sha1.h"

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "open_util/base/acmrandom.h"
#include "open_util/base/machine_info.h"

namespace talvenor {
namespace {

using Flags = std::initializer_list<MachineInfo::CPUFlag>;

constexpr char kEmptyDigest[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
constexpr char kAbcDigest[] = "a9993e364706816aba3e25717850c26c9cd0d89d";

// The same seed always gives the same bytes, so a failing case can be rerun as it was.
std::string RandomBytes(int n, int32_t seed) {
  ACMRandom rnd(seed);
  std::string data(n, '\0');
  for (char& c : data) c = static_cast<char>(rnd.Next());
  return data;
}

// The size check reports a digest of the wrong length as its own failure, apart from the hex
// mismatch.
std::string Hex(const std::string& raw) {
  EXPECT_EQ(raw.size(), 20u);
  return Sha1::ToAscii(raw.data());
}

TEST(Sha1Test, StandardVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", kEmptyDigest},
      {"abc", kAbcDigest},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmn"
       "opjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) {
    // The string form and the pointer-and-length form must both give each vector's digest; the
    // input's size tells the failing case apart.
    EXPECT_EQ(Hex(Sha1::ComputeChecksum(c.input)), c.digest) << c.input.size();
    EXPECT_EQ(Hex(Sha1::ComputeChecksum(c.input.data(), c.input.size())),
              c.digest);
  }
}

TEST(Sha1Test, PiecesEqualWhole) {
  const std::string data = RandomBytes(10000, 17);
  const std::string whole = Sha1::ComputeChecksum(data);
  Sha1::Ptr sha1 = Sha1::CreatePtr(1);
  ASSERT_NE(sha1, nullptr);

  // Many small array calls, one byte up to a block and a bit at a time.
  for (size_t pos = 0, step = 1; pos < data.size(); step = step % 70 + 1) {
    const void* piece = data.data() + pos;
    // The step runs 1, 2, ..., 70 and then back to 1 (70 % 70 + 1), so pieces end at many
    // different offsets within 64-byte blocks; the last piece is clipped to what is left.
    const int64_t len = std::min(step, data.size() - pos);
    // Accumulate takes one pointer and one length per lane, so a single-lane hasher gets one of
    // each.
    sha1->Accumulate(&piece, &len);
    pos += len;
  }
  EXPECT_EQ(sha1->FetchChecksum()[0], whole);

  // iovec lists cut at random points, including empty ranges, over several
  // calls.
  ACMRandom rnd(5);
  // Starting again from 0 hashes the whole data a second time, which relies on the fetch above
  // having restarted the stream.
  size_t pos = 0;
  while (pos < data.size()) {
    // One list only, because a single-lane hasher takes exactly one.
    std::vector<std::vector<iovec>> input(1);
    for (int i = 0; i < 4 && pos < data.size(); ++i) {
      const size_t len = std::min<size_t>(rnd.Uniform(300), data.size() - pos);
      input[0].push_back({const_cast<char*>(data.data() + pos), len});
      pos += len;
    }
    sha1->Accumulate(input);
  }
  char digest[20];
  // The char-array form writes the 20 raw bytes instead of returning strings.
  sha1->FetchChecksum(digest);
  EXPECT_EQ(std::string(digest, 20), whole);
}

TEST(Sha1Test, FetchAndResetRestart) {
  Sha1::Ptr sha1 = Sha1::CreatePtr(1);
  const void* a = "a";
  const void* bc = "bc";
  const int64_t one = 1, two = 2;
  sha1->Accumulate(&a, &one);
  // Two calls continue the same stream, so "a" then "bc" must hash as "abc".
  sha1->Accumulate(&bc, &two);
  std::vector<std::string> digests = sha1->FetchChecksum();
  ASSERT_EQ(digests.size(), 1u);
  EXPECT_EQ(Hex(digests[0]), kAbcDigest);
  // The fetch restarted the stream.
  EXPECT_EQ(Hex(sha1->FetchChecksum()[0]), kEmptyDigest);

  // Reset drops what was fed since the last fetch.
  const void* junk = "junk";
  const int64_t four = 4;
  sha1->Accumulate(&junk, &four);
  sha1->Reset();
  const void* abc = "abc";
  const int64_t three = 3;
  sha1->Accumulate(&abc, &three);
  EXPECT_EQ(Hex(sha1->FetchChecksum()[0]), kAbcDigest);
}

TEST(Sha1Test, ConcurrentHashers) {
  // Threads racing through the first use of the process-wide OpenSSL wrapper
  // and machine information, then hashing side by side.
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::string> data;
  for (int t = 0; t < kThreads; ++t) {
    data.push_back(RandomBytes(1000 + 97 * t, t + 1));
  }
  std::vector<std::string> results(kThreads);
  std::vector<int32_t> ideal(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string digest;
      for (int r = 0; r < kRounds; ++r) {
        const std::string d = Sha1::ComputeChecksum(data[t]);
        // A digest that changes between rounds leaves results[t] empty, which then fails the
        // comparison below.
        if (r > 0 && d != digest) return;  // Leaves an empty result.
        digest = d;
      }
      results[t] = digest;
      // The advice taken inside the race must match the advice taken later, alone.
      ideal[t] = Sha1::NumIdealStreams(8);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The expected digests come after the threads, so that those were the
  // first users of the shared state.
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(ideal[t], Sha1::NumIdealStreams(8));
    // The reference comes from a fresh hasher, not from ComputeChecksum, so the threads' results
    // are checked along a second path.
    Sha1::Ptr sha1 = Sha1::CreatePtr(1);
    const void* p = data[t].data();
    const int64_t len = data[t].size();
    sha1->Accumulate(&p, &len);
    EXPECT_EQ(results[t], sha1->FetchChecksum()[0]) << t;
  }
}

TEST(Sha1DeathTest, SingleStreamTakesOneList) {
  Sha1::Ptr sha1 = Sha1::CreatePtr(1);
  const std::vector<std::vector<iovec>> two_lists(2);
  // The expected message is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(sha1->Accumulate(two_lists), "input.size\\(\\) == 1ULL");
}

// In these cases 1 and 4 lanes are created even with no features, 8 lanes need both AVX and AVX2,
// and 0, 2 and 16 lanes are refused.
TEST(Sha1Test, CreatePtrFollowsProcessorFeatures) {
  struct Case {
    Flags flags;
    uint32_t num_buffers;
    bool created;
  };
  const Case cases[] = {
      {{}, 1, true},
      {{MachineInfo::SSE2, MachineInfo::SSSE3, MachineInfo::AVX,
        MachineInfo::AVX2},
       1,
       true},
      {{}, 4, true},
      {{MachineInfo::AVX}, 4, true},
      {{MachineInfo::AVX, MachineInfo::AVX2}, 8, true},
      {{MachineInfo::SSE2, MachineInfo::SSSE3, MachineInfo::AVX}, 8, false},
      {{MachineInfo::AVX2}, 0, false},
      {{MachineInfo::AVX2}, 2, false},
      {{MachineInfo::AVX2}, 16, false},
      // The 16-lane build is never created here, whatever the processor.
      {{MachineInfo::AVX, MachineInfo::AVX2, MachineInfo::AVX512F,
        MachineInfo::AVX512BW},
       16,
       false},
      {{MachineInfo::AVX, MachineInfo::AVX2, MachineInfo::AVX512F,
        MachineInfo::AVX512BW},
       8,
       true},
  };
  for (const Case& c : cases) {
    MachineInfo::ScopedCPUFlagOverride forced(c.flags);
    // &c - cases is the case's index in the table.
    EXPECT_EQ(Sha1::CreatePtr(c.num_buffers) != nullptr, c.created)
        << c.num_buffers << " streams, case " << (&c - cases);
  }
}

// The advice rounds the available streams up to a width the features allow. With AVX2, 5 gives 8
// and 2 gives 4; with SSSE3 only, 3 gives 4 but 2 stays 1; AVX2 without AVX gives 8 for 8 but 1
// for 4; 0 and negative counts give 1.
TEST(Sha1Test, NumIdealStreams) {
  const Flags all = {MachineInfo::SSE2, MachineInfo::SSSE3, MachineInfo::AVX,
                     MachineInfo::AVX2};
  const Flags avx = {MachineInfo::SSE2, MachineInfo::SSSE3, MachineInfo::AVX};
  const Flags ssse3 = {MachineInfo::SSE2, MachineInfo::SSSE3};
  const Flags sse2 = {MachineInfo::SSE2};
  const Flags avx2_only = {MachineInfo::AVX2};
  const Flags avx512 = {MachineInfo::SSE2,    MachineInfo::SSSE3,
                        MachineInfo::AVX,     MachineInfo::AVX2,
                        MachineInfo::AVX512F, MachineInfo::AVX512BW};
  struct Case {
    Flags flags;
    int32_t available;
    int32_t ideal;
  };
  // With AVX-512 too the advice stays at most 8: wider batches are
  // Sha1OfStreams' own choice.
  const Case cases[] = {
      {all, 8, 8},       {all, 5, 8},       {all, 4, 4},    {all, 2, 4},
      {all, 1, 1},       {avx, 8, 4},       {avx, 2, 4},    {avx, 1, 1},
      {ssse3, 8, 4},     {ssse3, 3, 4},     {ssse3, 2, 1},  {sse2, 8, 1},
      {avx2_only, 8, 8}, {avx2_only, 4, 1}, {all, 0, 1},    {all, -5, 1},
      {avx512, 16, 8},   {avx512, 1000, 8}, {avx512, 5, 8}, {avx512, 4, 4},
  };
  for (const Case& c : cases) {
    MachineInfo::ScopedCPUFlagOverride forced(c.flags);
    EXPECT_EQ(Sha1::NumIdealStreams(c.available), c.ideal)
        << "case " << (&c - cases);
  }
}

TEST(Sha1Test, HexRoundTrip) {
  const std::string raw = Sha1::ComputeChecksum("abc", 3);
  EXPECT_EQ(Sha1::ToAscii(raw.data()), kAbcDigest);
  EXPECT_EQ(Sha1::ToRaw(std::string(kAbcDigest)), raw);

  std::string upper = kAbcDigest;
  // Upper-case hex is accepted, while ToAscii writes lower case.
  for (char& c : upper) c = toupper(c);
  EXPECT_EQ(Sha1::ToRaw(upper), raw);
  EXPECT_EQ(Sha1::ToAscii(Sha1::ToRaw(upper).data()), kAbcDigest);

  // Every byte value survives.
  std::string all_values(20, '\0');
  // Scattered byte values, with the last one set to the highest byte.
  for (int i = 0; i < 20; ++i) all_values[i] = static_cast<char>(i * 13 + 7);
  all_values[19] = '\xff';
  const std::string ascii = Sha1::ToAscii(all_values.data());
  EXPECT_EQ(ascii.size(), 40u);
  char back[20];
  ASSERT_TRUE(Sha1::ToRaw(ascii.c_str(), back));
  EXPECT_EQ(std::string(back, 20), all_values);
  // Characters past the 40th are not read.
  EXPECT_EQ(Sha1::ToRaw(ascii + "zz"), all_values);
}

TEST(Sha1Test, MalformedHexFails) {
  const std::string good = kAbcDigest;
  // Empty, one character short, a non-hex first or last character, a space, and a NUL inside.
  const std::string bad[] = {
      "",
      good.substr(0, 39),
      "g" + good.substr(1),
      good.substr(0, 39) + "x",
      good.substr(0, 20) + " " + good.substr(21),
      good.substr(0, 10) + std::string(1, '\0') + good.substr(11),
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    char out[20];
    // The pattern shows any write made by a failing call.
    memset(out, 0x5a, sizeof(out));
    EXPECT_FALSE(Sha1::ToRaw(text, out));
    EXPECT_EQ(std::string(out, 20), std::string(20, 0x5a)) << "touched";
    // The string form signals failure with an empty result.
    EXPECT_EQ(Sha1::ToRaw(text), "");
    // The pointer form on a heap copy of exactly the text and its
    // terminator: a short text must not be read past its end.
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    memcpy(copy.get(), text.c_str(), text.size() + 1);
    EXPECT_FALSE(Sha1::ToRaw(copy.get(), out));
  }
  char out[20];
  // A null text is rejected rather than read.
  EXPECT_FALSE(Sha1::ToRaw(static_cast<const char*>(nullptr), out));
}

}  // namespace
}  // namespace talvenor
