// A backup through a normal restart of the storage service, under the
// exported entry points: the loopback_storage_service binary, stopped with
// SIGTERM while it holds the backup's writes, shuts down as a real service
// does (it cancels the calls in flight) and is started again on its root
// and port. The cancelled writes are sent again like any unanswered call,
// and the piece closes and restores byte-identical, over gRPC and over
// SunRPC. The re-send pause is shortened, and the session given re-sends
// enough to outlast the restart.

#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/sbt/host_session_for_test.h"
#include "plugins/sbt/sbt_lib.h"
#include "plugins/sbt/sbtinit_output_for_test.h"
#include "plugins/sbt/storage_options_for_test.h"
#include "plugins/sbt/storage_retry.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "plugins/sbt/view_files_for_test.h"
#include "testing/loopback_storage/loopback_service_process_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using loopback_storage::LoopbackServiceProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr size_t kBlockSize = 64 * 1024;

// The size of the largest file in the directory `path` (0 when none).
int64_t LargestFileBytes(const std::string& path) {
  int64_t largest = 0;
  for (const std::string& name : Entries(path)) {
    struct stat st;
    if (stat((path + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      largest = std::max<int64_t>(largest, st.st_size);
    }
  }
  return largest;
}

// Over gRPC (parameter false) and over ProtoRPC on SunRPC (true).
class SbtServiceStopTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    setenv("SBT_CONFIG", "/nonexistent/sbt_config.cfg", 1);
    const SbtinitOutputForTest output = RunSbtinit(&sbtinit);
    table_ = output.table;
    ctx_size_ = output.ctx_size;
    ASSERT_NE(table_, nullptr);
  }

  // The session's parameter text for `service`'s view "view1".
  std::string Parms(const LoopbackServiceProcess& service,
                    const std::string& extra) const {
    std::string ports = "sbt_server_port=" + std::to_string(service.port());
    if (GetParam()) {
      ports = "sbt_use_grpc=false,sbt_server_port=1,sbt_sunrpc_server_port=" +
              std::to_string(service.sunrpc_port());
    }
    return "vips=127.0.0.1,mount_path=" +
           LoopbackServiceProcess::MountPath("view1") + "," + ports + "," +
           extra;
  }

  TempDirForTest dir_;
  sbt_mms_fptr* table_ = nullptr;
  unsigned long ctx_size_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Transports, SbtServiceStopTest,
                         testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "SunRpc" : "Grpc";
                         });

// Every Write is carried out and its answer then held, so that a block's
// data on the service's disk shows a write the stop finds unanswered
// (without deduplication, and with writes of one block, each block is one
// Write that carries its data). The service is stopped once some has
// landed, and started again at once; the backup goes on with more blocks
// and closes. Re-sends 100 ms apart, 600 of them: a minute for the
// restart, which takes a fraction of that. The waits of the session's
// calls are bounded to two minutes.
TEST_P(SbtServiceStopTest, StoppedMidBackupAndStartedAgainTheBackupCompletes) {
  ScopedStorageTimings resend_delay(TimingsWithResendPause(100));
  ScopedStorageTimings call_wait(TimingsWithCallWaitCap(120 * 1000));
  LoopbackServiceProcess service(
      dir_.Path("root"), {"view1"},
      {"--no-dedup", "--fault-plan",
       dir_.WriteFile("plan.json",
                      R"({"rules": [{"method": "Write", "call": 1,
                                     "times": -1, "after_operation": true,
                                     "hold": true}]})")});
  if (GetParam()) service.ServeSunRpc();
  ASSERT_TRUE(service.Start()) << service.error();
  const std::string data = PseudoRandomBytes(8 * kBlockSize, 7);
  const std::string trace = dir_.Path("trace");
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.StartWith(Parms(service,
                                    "sbt_num_rpc_retries=600,"
                                    "sbt_max_write_size=65536"),
                              trace),
            "");
  ASSERT_EQ(session.Backup("p1", kBlockSize, 0), "");
  ASSERT_EQ(session.Write(data.substr(0, 3 * kBlockSize), kBlockSize), "");
  // A block has landed: its Write is held, unanswered.
  const std::string view = service.root() + "/view1";
  thread::WaitUntil([&] {
    return LargestFileBytes(view) >= static_cast<int64_t>(kBlockSize);
  });
  service.Kill(SIGTERM);
  ASSERT_TRUE(service.Start()) << service.error();
  EXPECT_EQ(session.Write(data.substr(3 * kBlockSize), kBlockSize), "");
  EXPECT_EQ(session.Close(), "");
  EXPECT_EQ(session.Restore("p1", kBlockSize), "");
  std::string restored;
  EXPECT_EQ(session.ReadAndClose(kBlockSize, &restored), "");
  EXPECT_TRUE(restored == data) << "restored " << restored.size() << " bytes";
  EXPECT_TRUE(session.End());
  EXPECT_THAT(ViewFiles(view), ElementsAre("p1"));
  // Over gRPC the writes the stop cancelled were sent again by the
  // library. A SunRPC connection the stop broke may instead carry its
  // re-sends itself, below the library's trace, when it sees the break
  // first.
  if (!GetParam()) {
    EXPECT_THAT(Contents(trace), HasSubstr("Retry non chunked writes"));
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
