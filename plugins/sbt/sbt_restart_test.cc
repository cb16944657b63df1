// The storage service going away and coming back on the same files, under
// the host interface: the C host program (plugins_sbt_test_host) runs a
// session while the test kills the loopback_storage_service binary
// (SIGKILL, writes in flight) or stops the in-process service between
// calls, and starts it again on the same root and port. The host pauses
// where the test needs it with its `touch` and `wait-file` commands, and the
// service binary holds the calls a kill is to cut off; the test goes on
// when the host's markers or trace lines show that it got there, however
// long that takes. The host runs in its own process, with the library's own
// 5000 ms pause before each re-send.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "boost/algorithm/string/predicate.hpp"
#include "boost/filesystem.hpp"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/sbt/certificate_file_for_test.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "plugins/sbt/test_host_for_test.h"
#include "plugins/sbt/view_files_for_test.h"
#include "testing/loopback_storage/loopback_service_process_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"
#include "testing/loopback_storage/storage_root.h"
#include "testing/loopback_storage/test_certificates.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using loopback_storage::LoopbackServiceProcess;
using loopback_storage::LoopbackStorageServer;
using loopback_storage::ServerOptions;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr int kBlockSize = 4 << 20;
constexpr char kServerName[] = "Talvenor Inc Server";

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void Touch(const std::string& path) { std::ofstream(path) << ""; }

class SbtRestartTest : public ::testing::Test {
 protected:
  // The parameter text of a session on `view` at `port`, plus `extra`.
  // With a SunRPC port (>= 0) the session goes over SunRPC to it, and the
  // gRPC port points nowhere.
  static std::string Parms(int port, const std::string& extra,
                           int sunrpc_port = -1) {
    std::string ports = "sbt_server_port=" + std::to_string(port);
    if (sunrpc_port >= 0) {
      ports = "sbt_use_grpc=false,sbt_server_port=1,sbt_sunrpc_server_port=" +
              std::to_string(sunrpc_port);
    }
    return "vips=127.0.0.1,mount_path=" +
           LoopbackServiceProcess::MountPath("view1") + "," + ports + "," +
           extra;
  }

  // Starts the host with `commands` (after an alarm that ends a host left
  // waiting by a failed test, and the trace file) on a thread of its own;
  // Join returns its lines.
  void StartHost(const std::vector<std::string>& commands) {
    std::vector<std::string> all = {"alarm 240",
                                    "trace " + dir_.Path("trace")};
    all.insert(all.end(), commands.begin(), commands.end());
    host_done_ = false;
    host_ = std::thread([this, all] {
      run_ = RunTestHost(all);
      host_done_ = true;
    });
  }
  std::vector<std::string> Join() {
    host_.join();
    EXPECT_TRUE(ExitedWithZero(run_)) << run_.out;
    return Lines(run_.out);
  }

  // Waits until the host has made the file `path` (true) or has ended
  // without it (false).
  bool WaitForMarker(const std::string& path) {
    while (!Exists(path) && !host_done_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Exists(path);
  }

  // Waits until the host's trace holds a match of `regex` (true) or the
  // host has ended without one (false).
  bool WaitForTrace(const std::string& regex) {
    const std::regex pattern(regex);
    while (!std::regex_search(Contents(dir_.Path("trace")), pattern)) {
      if (host_done_) {
        return std::regex_search(Contents(dir_.Path("trace")), pattern);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::vector<std::string> BackupThroughAKill(
      LoopbackServiceProcess* service, int retries,
      const std::string& back_after, const std::vector<std::string>& after);

  // A marker file's path in the test's directory.
  std::string Marker(const std::string& name) const { return dir_.Path(name); }

  TempDirForTest dir_;
  std::thread host_;
  std::atomic<bool> host_done_{false};
  HostRun run_;
};

// The backup through a kill: the binary, holding every Write, serves a
// session (sbt_num_rpc_retries=`retries`) that writes 3 blocks of 4 MiB and
// pauses with those writes on their way or held: none can be done. The
// binary is killed and started again on its root and port once the host's
// trace matches `back_after` (the writes met the kill), and the session
// goes on with 5 more blocks, the close and `after`. Returns the host's
// lines; `*service` stays up for the test's checks.
std::vector<std::string> SbtRestartTest::BackupThroughAKill(
    LoopbackServiceProcess* service, int retries,
    const std::string& back_after, const std::vector<std::string>& after) {
  EXPECT_TRUE(service->Start()) << service->error();
  if (!service->running()) return {};
  std::vector<std::string> commands = {
      "init2 " + Parms(service->port(),
                       "sbt_num_rpc_retries=" + std::to_string(retries),
                       service->sunrpc_port()),
      "piece-block-size " + std::to_string(kBlockSize),
      "piece-backup p1",
      "piece-write 3 1",
      "touch " + Marker("paused"),
      "wait-file " + Marker("go"),
      "piece-write 5 1 3",
      "close"};
  commands.insert(commands.end(), after.begin(), after.end());
  StartHost(commands);
  const bool paused = WaitForMarker(Marker("paused"));
  service->Kill(SIGKILL);
  const bool met_the_kill = paused && WaitForTrace(back_after);
  const bool restarted = service->Start();
  Touch(Marker("go"));
  std::vector<std::string> lines = Join();
  EXPECT_TRUE(paused);
  EXPECT_TRUE(met_the_kill) << back_after << " not traced";
  EXPECT_TRUE(restarted) << service->error();
  return lines;
}

// The fault plan of BackupThroughAKill's first start: every Write is held
// until the kill.
std::vector<std::string> HeldWrites(const TempDirForTest& dir) {
  return {"--fault-plan",
          dir.WriteFile("plan.json",
                        R"({"rules": [{"method": "Write", "call": 1,
                                       "times": -1, "hold": true}]})")};
}

// The kill over each storage transport: gRPC, and ProtoRPC on SunRPC.
class SbtKillTest : public SbtRestartTest,
                    public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Transports, SbtKillTest,
                         ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "SunRpc" : "Grpc";
                         });

TEST_P(SbtKillTest, KilledMidBackupAndBackInASecondTheBackupCompletes) {
  LoopbackServiceProcess service(dir_.Path("root"), {"view1"},
                                 HeldWrites(dir_));
  if (GetParam()) service.ServeSunRpc();
  // Back as soon as the cut-off writes failed: before their re-send, 5 s
  // later.
  const std::vector<std::string> lines = BackupThroughAKill(
      &service, 3, "Retry send (dedup range sha1s|missing ranges)",
      {"piece-restore p1", "piece-read 1", "close", "end"});
  EXPECT_THAT(lines, ElementsAre("sbtinit2 0 | none", "init2 output 9999",
                                 "sbtbackup 0 | none", "wrote 3 of 3",
                                 "wrote 5 of 5", "sbtclose2 0 | none",
                                 "sbtrestore 0 | none", "read 8 mismatched 0",
                                 "sbtread2 -1 | 7504 sbtread2: end of file p1",
                                 "sbtclose2 0 | 7504 sbtread2: end of file p1",
                                 "sbtend 0 | none"))
      << run_.out;
  EXPECT_THAT(ViewFiles(service.root() + "/view1"), ElementsAre("p1"));
  // The writes the kill cut off were sent again.
  EXPECT_THAT(Contents(dir_.Path("trace")),
              ::testing::ContainsRegex(
                  "Retry send (dedup range sha1s|missing ranges)"));
}

TEST_P(SbtKillTest, BackOnlyAfterTheResendWindowTheBackupFailsAndLeavesNoPiece) {
  LoopbackServiceProcess service(dir_.Path("root"), {"view1"},
                                 HeldWrites(dir_));
  if (GetParam()) service.ServeSunRpc();
  // The writes in flight fail at the kill; their one re-send goes 5 s
  // later, to a service still down: back only once that failed too.
  const std::vector<std::string> lines = BackupThroughAKill(
      &service, 1, "Error in sending (dedup range sha1s|missing ranges)",
      {"end"});
  ASSERT_GE(lines.size(), 6u) << run_.out;
  EXPECT_EQ(lines[3], "wrote 3 of 3");
  // The failure shows at a write or at the close, and the close fails.
  EXPECT_THAT(lines, ::testing::Contains(StartsWith(
                         "sbtclose2 -1 | 7501 sbtclose2: Error in closing "
                         "file p1, error: ")))
      << run_.out;
  EXPECT_EQ(lines.back(), "sbtend 0 | none");
  // No piece under its name; a leftover under a temporary name is never
  // listed as a piece.
  EXPECT_FALSE(Exists(service.root() + "/view1/p1"));
  std::vector<std::string> info_commands = {
      "init2 " + Parms(service.port(), "sbt_num_rpc_retries=3",
                       service.sunrpc_port()),
      "piece-info p1"};
  for (const std::string& name : Entries(service.root() + "/view1")) {
    info_commands.back() += " " + name;
  }
  info_commands.push_back("end");
  StartHost(info_commands);
  const std::vector<std::string> info = Join();
  for (const std::string& line : info) {
    EXPECT_THAT(line, Not(StartsWith("  item 2 "))) << run_.out;
  }
  EXPECT_THAT(info, ::testing::Contains("sbtinfo2 0 | none")) << run_.out;
}

// The service dies after it made the piece's file and before its answer
// left: the create, sent again to the service started on the same files,
// is known as the first one's repeat, not refused as an existing piece.
TEST_F(SbtRestartTest, CreateResentAcrossAKillIsNotAnExistingPiece) {
  LoopbackServiceProcess service(
      dir_.Path("root"), {"view1"},
      {"--fault-plan",
       dir_.WriteFile("plan.json",
                      R"({"rules": [{"method": "CreateFile", "call": 1,
                                     "after_operation": true,
                                     "hold": true}]})")});
  ASSERT_TRUE(service.Start()) << service.error();
  StartHost({"init2 " + Parms(service.port(), "sbt_num_rpc_retries=3"),
             "piece-block-size 65536", "piece-backup p1", "piece-write 4 7",
             "close", "piece-restore p1", "piece-read 7", "close", "end"});
  // The file is made and then its create verifier kept, in the service's
  // state directory (a record under its final name once it is written):
  // the create is done. Its answer is held until the kill.
  const std::string view = service.root() + "/view1";
  auto verifier_kept = [&service] {
    for (const std::string& name :
         Entries(service.root() + "/" +
                 loopback_storage::StorageRoot::kStateDirName)) {
      if (!boost::algorithm::ends_with(name, ".new")) return true;
    }
    return false;
  };
  while (!verifier_kept() && !host_done_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool created = !Entries(view).empty() && verifier_kept();
  service.Kill(SIGKILL);
  const bool restarted = service.Start();
  const std::vector<std::string> lines = Join();
  ASSERT_TRUE(created);
  ASSERT_TRUE(restarted) << service.error();
  EXPECT_THAT(lines, ElementsAre("sbtinit2 0 | none", "init2 output 9999",
                                 "sbtbackup 0 | none", "wrote 4 of 4",
                                 "sbtclose2 0 | none", "sbtrestore 0 | none",
                                 "read 4 mismatched 0",
                                 "sbtread2 -1 | 7504 sbtread2: end of file p1",
                                 "sbtclose2 0 | 7504 sbtread2: end of file p1",
                                 "sbtend 0 | none"))
      << run_.out;
  EXPECT_THAT(ViewFiles(view), ElementsAre("p1"));
}

// One host run; between its calls the in-process service is stopped (no
// call in flight) and started again on its files and port. Over plain gRPC,
// over TLS and over ProtoRPC on SunRPC.
enum class Transport { kPlain, kTls, kSunRpc };

class SbtRestartBetweenCallsTest
    : public SbtRestartTest,
      public ::testing::WithParamInterface<Transport> {};

INSTANTIATE_TEST_SUITE_P(
    Transports, SbtRestartBetweenCallsTest,
    ::testing::Values(Transport::kPlain, Transport::kTls, Transport::kSunRpc),
    [](const ::testing::TestParamInfo<Transport>& info) {
      switch (info.param) {
        case Transport::kPlain:
          return "Plain";
        case Transport::kTls:
          return "Tls";
        case Transport::kSunRpc:
          return "SunRpc";
      }
      return "";
    });

TEST_P(SbtRestartBetweenCallsTest, EveryCallSucceeds) {
  const bool tls = GetParam() == Transport::kTls;
  const bool sunrpc = GetParam() == Transport::kSunRpc;
  const std::string root = dir_.Path("root");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ServerOptions options;
  options.root_dir = root;
  options.views = {"view1"};
  if (sunrpc) options.sunrpc_port = 0;
  std::string transport = "sbt_num_rpc_retries=3";
  if (tls) {
    loopback_storage::TestCertificates certs;
    std::string why;
    ASSERT_TRUE(loopback_storage::TestCertificates::Make(kServerName, &certs,
                                                         &why))
        << why;
    options.tls.cert_chain = certs.server_cert;
    options.tls.private_key = certs.server_key;
    transport += ",sbt_certificate_file=" +
                 dir_.WriteFile("sbt.cert", CertificateFileText(certs.ca_cert,
                                                                kServerName));
  }
  Error error;
  std::unique_ptr<LoopbackStorageServer> server =
      LoopbackStorageServer::Start(options, &error);
  ASSERT_NE(server, nullptr) << error.ToString();
  options.port = server->port();
  if (sunrpc) options.sunrpc_port = server->sunrpc_port();
  // A secure session names the TLS port as its secure port.
  std::string parms =
      Parms(server->port(), transport, sunrpc ? server->sunrpc_port() : -1);
  if (tls) {
    parms += ",sbt_secure_server_port=" + std::to_string(server->port());
  }

  // Each "stop N" pauses the host until the test has restarted the service.
  auto stop = [this](int n) {
    const std::string id = std::to_string(n);
    return std::vector<std::string>{"touch " + Marker("at" + id),
                                    "wait-file " + Marker("on" + id)};
  };
  constexpr int kBlock = 65536;
  std::vector<std::vector<std::string>> parts = {
      {"init2 " + parms, "piece-block-size " + std::to_string(kBlock), "piece-backup p1",
       "piece-write 8 5", "close"},
      stop(1),  // after the close
      {"piece-info p1"},
      stop(2),  // after sbtinfo2
      {"piece-restore p1", "piece-read 5 3"},
      stop(3),  // between reads
      {"piece-read 5 100 3", "close"},
      stop(4),  // before sbtremove2
      {"piece-remove p1", "end"}};
  std::vector<std::string> commands;
  for (const auto& part : parts) {
    commands.insert(commands.end(), part.begin(), part.end());
  }
  StartHost(commands);
  bool all_restarted = true;
  for (int n = 1; n <= 4; ++n) {
    const std::string id = std::to_string(n);
    if (!WaitForMarker(Marker("at" + id))) break;
    server.reset();
    server = LoopbackStorageServer::Start(options, &error);
    all_restarted &= server != nullptr;
    Touch(Marker("on" + id));
  }
  const std::vector<std::string> lines = Join();
  ASSERT_TRUE(all_restarted) << error.ToString();
  EXPECT_THAT(
      lines,
      ElementsAre("sbtinit2 0 | none", "init2 output 9999",
                  "sbtbackup 0 | none", "wrote 8 of 8", "sbtclose2 0 | none",
                  "sbtinfo2 0 | none", "  item 1 p1", "  item 2 1",
                  "  item 6 2", "  item 7 2", "  item 10 1",
                  "  item 5 TalvenorVolume", "  item 9999 null",
                  "sbtrestore 0 | none", "read 3 mismatched 0",
                  "read 5 mismatched 0",
                  "sbtread2 -1 | 7504 sbtread2: end of file p1",
                  "sbtclose2 0 | 7504 sbtread2: end of file p1",
                  "sbtremove2 0 | none",
                  "sbtend 0 | none"))
      << run_.out;
  EXPECT_FALSE(Exists(root + "/view1/p1"));
  if (tls) {
    EXPECT_THAT(Contents(dir_.Path("trace")), HasSubstr("Using secure grpc."));
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
