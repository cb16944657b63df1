// Many channels and many sessions in one process, as a database host runs
// them: eight channels at once against one storage service, and a thousand
// sessions one after another that must hand back every descriptor and keep
// the heap memory in use flat, over gRPC and over ProtoRPC on SunRPC. The
// storage service runs as its own binary, so that this process holds only
// the library's descriptors and memory.

#include <dirent.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "open_util/thread/wait_until_for_test.h"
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

// Bytes of heap memory this process has allocated and not freed, as the
// allocator counts them. Unlike the resident size, memory freed but kept by
// the allocator (per-thread arenas, which a busy machine spreads over more
// threads) and thread stacks do not count.
int64_t HeapBytesInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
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
  // The last warm-up session's socket may still be open here (see below):
  // the count after the run may then be below this one, never above.
  const int descriptors = DescriptorCount();
  const int64_t heap = HeapBytesInUse();
  const int threads = ThreadCount();
  for (int i = kWarmUp; i < kSessions; ++i) ASSERT_TRUE(run(i));

  // A closed channel's socket is let go by gRPC's or the SunRPC client's
  // own threads, a moment after its session; however long that takes on a
  // busy machine, the count comes back down (a leak hangs here until the
  // test's time-out, with the counts printed below).
  printf("after %d sessions: descriptors %d (after warm-up %d)\n", kSessions,
         DescriptorCount(), descriptors);
  fflush(stdout);
  thread::WaitUntil([&] { return DescriptorCount() <= descriptors; });
  const int64_t heap_after = HeapBytesInUse();
  printf("after %d sessions: threads %d (after warm-up %d), heap in use "
         "%.1f MiB (%.1f MiB)\n",
         kSessions, ThreadCount(), threads, heap_after / 1048576.0,
         heap / 1048576.0);
  EXPECT_EQ(LiveSessionCount(), 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps its own figures.
  GTEST_SKIP() << "the allocator's figures are a sanitizer's there";
#endif
  EXPECT_LT(heap_after - heap, kMaxGrowthBytes);
}

}  // namespace
}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
