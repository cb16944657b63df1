// Many channels and many sessions in one process, as a database host runs
// them: eight channels at once against one storage service, and a thousand
// sessions one after another that must hand back every descriptor and keep
// resident memory flat, over gRPC and over ProtoRPC on SunRPC. The storage
// service runs as its own binary, so that this process holds only the
// library's descriptors and memory.

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "plugins/sbt/perf/sbt_perf_test.h"
#include "plugins/sbt/session_flags.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "testing/loopback_storage/loopback_service_process_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace test {
namespace {

using loopback_storage::LoopbackServiceProcess;

// Open descriptors of this process.
int DescriptorCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count - 3;  // ".", ".." and the directory's own descriptor
}

// Resident bytes of this process.
int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Threads of this process.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return atoi(line.c_str() + 8);
  }
  return -1;
}

class SbtPerfStressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (UseSunRpc()) service_.ServeSunRpc();
    ASSERT_TRUE(service_.Start()) << service_.error();
  }

  // Whether the service serves SunRPC too and the sessions go over it.
  virtual bool UseSunRpc() const { return false; }

  ChannelSettings Settings(int64_t block_size, int64_t block_count) const {
    ChannelSettings settings;
    settings.trace_file = dir_.Path("trace.txt");
    settings.sbt_parms = "vips=127.0.0.1,mount_path=" +
                         LoopbackServiceProcess::MountPath("perf");
    if (service_.sunrpc_port() >= 0) {
      settings.sbt_parms +=
          ",sbt_use_grpc=false,sbt_server_port=1,sbt_sunrpc_server_port=" +
          std::to_string(service_.sunrpc_port());
    } else {
      settings.sbt_parms +=
          ",sbt_server_port=" + std::to_string(service_.port());
    }
    settings.block_size = block_size;
    settings.block_count = block_count;
    return settings;
  }

  TempDirForTest dir_;
  LoopbackServiceProcess service_{dir_.Path("root"), {"perf"}};
};

TEST_F(SbtPerfStressTest, EightChannelsOfSmallPiecesAtOnceEachPass) {
  constexpr int kChannels = 8;
  constexpr int kRounds = 5;
  std::vector<int> failures(kChannels, 0);
  std::vector<std::string> first_failure(kChannels);
  std::vector<std::thread> threads;
  for (int c = 0; c < kChannels; ++c) {
    threads.emplace_back([&, c] {
      for (int round = 0; round < kRounds; ++round) {
        SbtPerfTest channel(
            "small_" + std::to_string(c) + "_" + std::to_string(round),
            Settings(8192 + 512 * c, 4 + c % 3), 1000 * c + round);
        if (channel.SbtTest() != 0 ||
            channel.result().verify != VerifyResult::kPassed) {
          if (failures[c]++ == 0) first_failure[c] = channel.result().failure;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int c = 0; c < kChannels; ++c) {
    EXPECT_EQ(failures[c], 0) << "channel " << c << ": " << first_failure[c];
  }
  EXPECT_EQ(LiveSessionCount(), 0);
}

// The parameter: the sessions go over SunRPC (else gRPC).
class SbtPerfSessionsTest : public SbtPerfStressTest,
                            public ::testing::WithParamInterface<bool> {
 protected:
  bool UseSunRpc() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Transports, SbtPerfSessionsTest,
                         ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "SunRpc" : "Grpc";
                         });

// Each session: sbtinit2, one small backup (with its lookup, restore,
// verify and removal), sbtend.
TEST_P(SbtPerfSessionsTest, AThousandSessionsGiveBackDescriptorsAndMemory) {
  constexpr int kWarmUp = 100;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Slower by a factor of several; the memory is not compared there.
  constexpr int kSessions = 300;
#else
  constexpr int kSessions = 1000;
#endif
  constexpr int64_t kMaxGrowthBytes = int64_t{16} << 20;
  auto run = [this](int i) {
    // One seed: every piece holds the same bytes, so the service's chunk
    // store does not grow with the sessions.
    SbtPerfTest channel("session_" + std::to_string(i), Settings(16384, 2), 7);
    const int code = channel.SbtTest();
    EXPECT_EQ(code, 0) << "session " << i << ": " << channel.result().failure;
    return code == 0;
  };
  for (int i = 0; i < kWarmUp; ++i) ASSERT_TRUE(run(i));
  const int descriptors = DescriptorCount();
  const int64_t resident = ResidentBytes();
  const int threads = ThreadCount();
  for (int i = kWarmUp; i < kSessions; ++i) ASSERT_TRUE(run(i));

  // A closed channel's socket may be let go a moment after its session.
  int descriptors_after = DescriptorCount();
  for (int wait = 0; wait < 200 && descriptors_after > descriptors; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    descriptors_after = DescriptorCount();
  }
  const int64_t resident_after = ResidentBytes();
  printf("after %d sessions: threads %d (after warm-up %d), descriptors %d "
         "(%d), resident %.1f MiB (%.1f MiB)\n",
         kSessions, ThreadCount(), threads, descriptors_after, descriptors,
         resident_after / 1048576.0, resident / 1048576.0);
  EXPECT_EQ(descriptors_after, descriptors);
  EXPECT_EQ(LiveSessionCount(), 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator holds freed memory back on purpose.
  GTEST_SKIP() << "resident memory is not comparable under a sanitizer";
#endif
  EXPECT_LT(resident_after - resident, kMaxGrowthBytes);
}

}  // namespace
}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
