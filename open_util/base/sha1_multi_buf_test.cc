#include <cxxabi.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "open_util/base/acmrandom.h"
#include "open_util/base/machine_info.h"
#include "open_util/base/scoped_log_capture.h"
#include "open_util/base/sha1.h"
#include "open_util/base/sha1_multi_buf_builds.h"

namespace talvenor {

// Test parameters print as the build's name.
void PrintTo(const Sha1MultiBufBuild& build, std::ostream* os) {
  *os << build.name;
}

namespace {

constexpr char kEmptyDigest[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

using Build = Sha1MultiBufBuild;
const auto& kBuilds = kSha1MultiBufBuilds;

std::string RandomBytes(int n, int32_t seed) {
  ACMRandom rnd(seed);
  std::string data(n, '\0');
  for (char& c : data) c = static_cast<char>(rnd.Next());
  return data;
}

// Feeds stream i of `sha1` with data[i] in one array call.
void FeedArrays(Sha1* sha1, const std::vector<std::string>& data) {
  std::vector<const void*> ptrs;
  std::vector<int64_t> lens;
  for (const std::string& d : data) {
    ptrs.push_back(d.data());
    lens.push_back(d.size());
  }
  sha1->Accumulate(ptrs.data(), lens.data());
}

// The class name of the object behind `sha1`, namespaces included.
std::string TypeName(const Sha1& sha1) {
  int status = 0;
  char* name =
      abi::__cxa_demangle(typeid(sha1).name(), nullptr, nullptr, &status);
  std::string result = status == 0 ? name : typeid(sha1).name();
  free(name);
  return result;
}

class Sha1MultiBufTest : public testing::TestWithParam<Build> {
 protected:
  void SetUp() override {
    if (!GetParam().supported()) {
      GTEST_SKIP() << "the processor cannot run the " << GetParam().name
                   << " build";
    }
    lanes_ = GetParam().lanes;
    sha1_ = GetParam().create(lanes_);
    ASSERT_NE(sha1_, nullptr);
  }

  // Feeds stream i with data[i] as one iovec in one call.
  void FeedIOVecs(const std::vector<std::string>& data) {
    std::vector<std::vector<iovec>> input(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
      input[i].push_back({const_cast<char*>(data[i].data()), data[i].size()});
    }
    sha1_->Accumulate(input);
  }

  // Fetches and compares each stream's digest with the plain SHA-1 of
  // whole[i].
  void ExpectDigests(const std::vector<std::string>& whole) {
    const std::vector<std::string> digests = sha1_->FetchChecksum();
    ASSERT_EQ(digests.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(Sha1::ToAscii(digests[i].data()),
                Sha1::ToAscii(Sha1::ComputeChecksum(whole[i]).data()))
          << "stream " << i << " of " << whole[i].size() << " bytes";
    }
  }

  // Streams of the given lengths, the first lanes_ of them, cycling.
  std::vector<std::string> Streams(const std::vector<int>& lengths,
                                   int32_t seed) {
    std::vector<std::string> data;
    for (int i = 0; i < lanes_; ++i) {
      data.push_back(RandomBytes(lengths[i % lengths.size()], seed + i));
    }
    return data;
  }

  int lanes_ = 0;
  Sha1::Ptr sha1_;
};

TEST_P(Sha1MultiBufTest, AnySplitEqualsSingleStream) {
  ACMRandom rnd(GetParam().lanes * 1000 + std::string(GetParam().name).size());
  const int kLengths[] = {0, 1, 55, 56, 63, 64, 65, 1000};
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    // Some trials give every stream the same length, so that lockstep runs
    // to the end; the others mix the listed lengths and random ones.
    const bool same_length = rnd.OneIn(4);
    const int common = rnd.Uniform(3000);
    std::vector<std::string> data;
    for (int i = 0; i < lanes_; ++i) {
      const int len = same_length    ? common
                      : rnd.OneIn(3) ? rnd.Uniform(3000)
                                     : kLengths[rnd.Uniform(7)];
      data.push_back(RandomBytes(len, rnd.Next()));
    }

    std::vector<size_t> pos(lanes_, 0);
    for (int call = 0;; ++call) {
      // Each stream's piece of this call: after a few calls, all the rest.
      std::vector<size_t> take(lanes_);
      bool left = false;
      for (int i = 0; i < lanes_; ++i) {
        const size_t rest = data[i].size() - pos[i];
        take[i] = call >= 6 || rnd.OneIn(4)
                      ? rest
                      : std::min<size_t>(rest, rnd.Uniform(700));
        left |= rest > 0;
      }
      if (!left) break;
      if (rnd.OneIn(2)) {
        std::vector<const void*> ptrs(lanes_);
        std::vector<int64_t> lens(lanes_);
        for (int i = 0; i < lanes_; ++i) {
          ptrs[i] = data[i].data() + pos[i];
          lens[i] = take[i];
        }
        sha1_->Accumulate(ptrs.data(), lens.data());
      } else {
        // Each piece cut into up to four iovecs, empty ones included.
        std::vector<std::vector<iovec>> input(lanes_);
        for (int i = 0; i < lanes_; ++i) {
          size_t start = pos[i];
          const size_t end = pos[i] + take[i];
          const int cuts = rnd.Uniform(3);
          for (int c = 0; c < cuts; ++c) {
            const size_t len = std::min<size_t>(end - start, rnd.Uniform(300));
            input[i].push_back(
                {const_cast<char*>(data[i].data()) + start, len});
            start += len;
          }
          if (start < end || rnd.OneIn(2)) {
            input[i].push_back(
                {const_cast<char*>(data[i].data()) + start, end - start});
          }
        }
        sha1_->Accumulate(input);
      }
      for (int i = 0; i < lanes_; ++i) pos[i] += take[i];
    }
    ExpectDigests(data);
  }
}

TEST_P(Sha1MultiBufTest, EdgeLengthsInOneCall) {
  // Every listed length in some lane, in both call forms.
  const std::vector<int> lengths = {0, 1, 55, 56, 63, 64, 65, 1000};
  for (size_t rotation = 0; rotation < lengths.size(); rotation += lanes_) {
    std::vector<int> rotated = lengths;
    std::rotate(rotated.begin(), rotated.begin() + rotation, rotated.end());
    const std::vector<std::string> data = Streams(rotated, 3);
    FeedArrays(sha1_.get(), data);
    ExpectDigests(data);
    FeedIOVecs(data);
    ExpectDigests(data);
  }
}

TEST_P(Sha1MultiBufTest, MixedLengthIOVecs) {
  // 100, 200, 300, ... bytes, one iovec each: the first pass compresses one
  // block per stream in lockstep and leaves stream 0's last 36 bytes and a
  // full block of every other stream in the buffers; the shortest stream
  // then ends lockstep and the rests go through the scalar code.
  std::vector<int> lengths;
  for (int i = 1; i <= lanes_; ++i) lengths.push_back(100 * i);
  const std::vector<std::string> data = Streams(lengths, 11);
  FeedIOVecs(data);
  ExpectDigests(data);
}

TEST_P(Sha1MultiBufTest, OneEmptyStreamSendsTheOthersToScalarCode) {
  std::vector<std::string> data = Streams({5000}, 21);
  data[1].clear();
  FeedArrays(sha1_.get(), data);
  ExpectDigests(data);
}

TEST_P(Sha1MultiBufTest, LanesRunningOutAtDifferentTimes) {
  // Lockstep stops when the shortest stream of a call ends; every other
  // lane, the upper ones of the widest build included, continues from its
  // own chaining values and position.
  struct Case {
    const char* name;
    int (*length)(int lane, int lanes);
  };
  const Case cases[] = {
      {"one much longer, in the last lane",
       [](int lane, int lanes) {
         return lane == lanes - 1 ? 10 * 24576 + 13 : 24576;
       }},
      {"one much longer, in the first lane",
       [](int lane, int) { return lane == 0 ? 10 * 24576 + 13 : 24576; }},
      {"one much shorter, in the last lane",
       [](int lane, int lanes) { return lane == lanes - 1 ? 100 : 24576; }},
      {"each lane longer than the one before",
       [](int lane, int) { return 3000 + 1000 * lane + lane; }},
      {"each lane shorter than the one before",
       [](int lane, int lanes) { return 3000 + 1000 * (lanes - lane) + lane; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> data;
    for (int i = 0; i < lanes_; ++i) {
      data.push_back(RandomBytes(c.length(i, lanes_), 71 + i));
    }
    FeedArrays(sha1_.get(), data);
    ExpectDigests(data);

    // The same as iovecs of 777 bytes, in two calls split at 5000 bytes.
    for (const auto& [from, to] :
         {std::pair<size_t, size_t>{0, 5000}, {5000, SIZE_MAX}}) {
      std::vector<std::vector<iovec>> input(lanes_);
      for (int i = 0; i < lanes_; ++i) {
        const size_t end = std::min(to, data[i].size());
        for (size_t at = from; at < end; at += 777) {
          input[i].push_back({const_cast<char*>(data[i].data()) + at,
                              std::min<size_t>(777, end - at)});
        }
      }
      sha1_->Accumulate(input);
    }
    ExpectDigests(data);
  }
}

TEST_P(Sha1MultiBufTest, BuffersFilledTogetherAreCompressedTogether) {
  // 10 bytes each, then 54 each: the buffers fill to exactly one block in
  // the second call and are compressed in lockstep; then 130 bytes each go
  // on from an empty buffer.
  const std::vector<std::string> whole = Streams({194}, 31);
  for (const auto& [from, len] :
       {std::pair<int, int>{0, 10}, {10, 54}, {64, 130}}) {
    std::vector<std::string> pieces;
    for (const std::string& w : whole) pieces.push_back(w.substr(from, len));
    FeedArrays(sha1_.get(), pieces);
  }
  ExpectDigests(whole);
}

TEST_P(Sha1MultiBufTest, FetchWithFullBlockWaiting) {
  // Stream 0 gets 10 bytes, the others 64 each: no lockstep is possible, so
  // the others' blocks wait in full buffers until the fetch.
  std::vector<std::string> data = Streams({64}, 41);
  data[0].resize(10);
  FeedArrays(sha1_.get(), data);
  ExpectDigests(data);

  // The same, with more data after the waiting blocks: the scalar code
  // hashes a waiting block before the new bytes.
  std::vector<std::string> more = Streams({300}, 43);
  more[0] = "";
  FeedArrays(sha1_.get(), data);
  FeedArrays(sha1_.get(), more);
  std::vector<std::string> whole;
  for (int i = 0; i < lanes_; ++i) whole.push_back(data[i] + more[i]);
  ExpectDigests(whole);
}

TEST_P(Sha1MultiBufTest, RestartAfterFetchAndReset) {
  const std::vector<std::string> data = Streams({1000, 64, 3}, 51);
  FeedIOVecs(data);
  ExpectDigests(data);
  // Nothing fed since the fetch: empty-message digests.
  for (const std::string& digest : sha1_->FetchChecksum()) {
    EXPECT_EQ(Sha1::ToAscii(digest.data()), kEmptyDigest);
  }
  // Reset drops what was fed; the object then hashes anew.
  FeedArrays(sha1_.get(), Streams({777}, 53));
  sha1_->Reset();
  FeedArrays(sha1_.get(), data);
  ExpectDigests(data);

  // The raw form writes the digests one after the other.
  FeedArrays(sha1_.get(), data);
  std::string raw(lanes_ * 20 + 1, '\x77');
  sha1_->FetchChecksum(&raw[0]);
  for (int i = 0; i < lanes_; ++i) {
    EXPECT_EQ(raw.substr(20 * i, 20), Sha1::ComputeChecksum(data[i])) << i;
  }
  EXPECT_EQ(raw.back(), '\x77');
}

TEST_P(Sha1MultiBufTest, ScalarCodeWithoutTheInstructions) {
  const std::vector<std::string> whole = Streams({2000, 1500}, 61);
  std::vector<std::string> first, second;
  for (const std::string& w : whole) {
    first.push_back(w.substr(0, 700));
    second.push_back(w.substr(700));
  }
  // The first part goes through lockstep; the rest, on a processor that
  // reports none of the features, through the scalar code, which must
  // continue from the lockstep's chaining values.
  FeedArrays(sha1_.get(), first);
  ScopedLogCapture log;
  {
    MachineInfo::ScopedCPUFlagOverride none({});
    FeedIOVecs(second);
  }
  EXPECT_EQ(log.Count(google::GLOG_WARNING, "SSE Flags not present."), 1);
  ExpectDigests(whole);
}

TEST_P(Sha1MultiBufTest, WrongStreamCountsEndTheProcess) {
  const std::vector<std::vector<iovec>> too_few(lanes_ - 1);
  EXPECT_DEATH(sha1_->Accumulate(too_few), "input.size\\(\\)");
  EXPECT_DEATH(GetParam().create(lanes_ == 4 ? 8 : 4), "num_streams");
  EXPECT_DEATH(GetParam().create(1), "num_streams");
}

INSTANTIATE_TEST_SUITE_P(Builds, Sha1MultiBufTest, testing::ValuesIn(kBuilds),
                         [](const testing::TestParamInfo<Build>& info) {
                           return std::string(info.param.name);
                         });

TEST(Sha1MultiBufConcurrencyTest, HashersOnSeveralThreads) {
  // Threads racing through the first use of every build (its constants are
  // set up once per process), then hashing side by side.
  constexpr int kBuildCount = std::size(kBuilds);
  constexpr int kThreads = 2 * kBuildCount;
  constexpr int kRounds = 50;
  std::vector<std::string> data;
  for (int i = 0; i < 16; ++i) data.push_back(RandomBytes(2000 + 131 * i, i));
  // A thread whose build the processor cannot run leaves 0.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Build& build = kBuilds[t % kBuildCount];
      if (!build.supported()) return;
      for (int r = 0; r < kRounds; ++r) {
        Sha1::Ptr sha1 = build.create(build.lanes);
        FeedArrays(sha1.get(), {data.begin(), data.begin() + build.lanes});
        const std::vector<std::string> digests = sha1->FetchChecksum();
        for (int i = 0; i < build.lanes; ++i) {
          mismatches[t] += digests[i] != Sha1::ComputeChecksum(data[i]);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(mismatches[t], 0) << kBuilds[t % kBuildCount].name;
  }
}

TEST(Sha1MultiBufSelectionTest, CreatePtrPicksTheBuild) {
  using Flags = std::initializer_list<MachineInfo::CPUFlag>;
  struct Case {
    Flags flags;
    uint32_t num_buffers;
    const char* type;
  };
  const Case cases[] = {
      {{}, 4, "talvenor::sha1_multi_buf_sse2::Sha1MultiBufSSE2"},
      {{MachineInfo::SSE2, MachineInfo::SSSE3},
       4,
       "talvenor::sha1_multi_buf_sse2::Sha1MultiBufSSE2"},
      {{MachineInfo::SSE2, MachineInfo::SSSE3, MachineInfo::AVX},
       4,
       "talvenor::sha1_multi_buf_avx::Sha1MultiBufAVX"},
      {{MachineInfo::SSE2, MachineInfo::SSSE3, MachineInfo::AVX,
        MachineInfo::AVX2},
       4,
       "talvenor::sha1_multi_buf_avx::Sha1MultiBufAVX"},
      {{MachineInfo::SSE2, MachineInfo::SSSE3, MachineInfo::AVX,
        MachineInfo::AVX2},
       8,
       "talvenor::sha1_multi_buf_avx2::Sha1MultiBufAVX2"},
  };
  for (const Case& c : cases) {
    MachineInfo::ScopedCPUFlagOverride forced(c.flags);
    Sha1::Ptr sha1 = Sha1::CreatePtr(c.num_buffers);
    ASSERT_NE(sha1, nullptr) << "case " << (&c - cases);
    EXPECT_EQ(TypeName(*sha1), c.type) << "case " << (&c - cases);
  }
}

TEST(Sha1MultiBufSelectionTest, SerialSSE2BuildOnAPlainProcessor) {
  // A processor without SSSE3 gets the SSE2 build, which warns at every
  // call and hashes each stream on its own.
  MachineInfo::ScopedCPUFlagOverride sse2_only({MachineInfo::SSE2});
  Sha1::Ptr sha1 = Sha1::CreatePtr(4);
  ASSERT_NE(sha1, nullptr);
  std::vector<std::string> data;
  for (int i = 0; i < 4; ++i) data.push_back(RandomBytes(300 * i + 7, i + 1));
  ScopedLogCapture log;
  FeedArrays(sha1.get(), data);
  FeedArrays(sha1.get(), data);
  EXPECT_EQ(log.Count(google::GLOG_WARNING, "SSE Flags not present."), 2);
  const std::vector<std::string> digests = sha1->FetchChecksum();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(digests[i], Sha1::ComputeChecksum(data[i] + data[i])) << i;
  }
}

}  // namespace
}  // namespace talvenor
