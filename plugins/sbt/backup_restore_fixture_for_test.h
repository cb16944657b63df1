// Test helper of the host-interface backup and restore tests: a fixture
// that runs sessions of the C host program (plugins_sbt_test_host), which
// loads the shared library as a database host does, against the loopback
// storage service running in the test process, and the lines a successful
// backup and restore print. The including target defines
// TALVENOR_SBT_TEST_HOST and TALVENOR_SBT_LIBRARY. Header-only; used by
// tests, never by the library.

#ifndef PLUGINS_SBT_BACKUP_RESTORE_FIXTURE_FOR_TEST_H_
#define PLUGINS_SBT_BACKUP_RESTORE_FIXTURE_FOR_TEST_H_

#include <sys/stat.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "plugins/base/error.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "plugins/sbt/test_host_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"

namespace talvenor {
namespace plugins {
namespace sbt {

inline bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

inline int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Expects a host's run to have exited with 0; in sanitizer builds that
// includes the leak check at its exit. One failure of the sanitizer itself
// is let through: now and then the tracer thread that LeakSanitizer runs at
// exit crashes while it walks the threads of a process that loaded the
// library with dlopen ("Tracer caught signal 11", then "LeakSanitizer has
// encountered a fatal error"); no leak check ran, which says nothing about
// the library. A leak report fails the test.
inline void ExpectHostExitedWithZero(const HostRun& run) {
  const bool sanitizer_failed =
      run.errors.find("LeakSanitizer has encountered a fatal error") !=
          std::string::npos &&
      run.errors.find("detected memory leaks") == std::string::npos;
  EXPECT_TRUE(ExitedWithZero(run) || sanitizer_failed) << run.out;
}

// Runs the host program with `commands` (SBT_CONFIG pointing nowhere, so no
// configuration file of the machine is read); returns what it printed. Its
// standard error goes to `stderr_path` and is copied to this process's. The
// host must exit with 0 (ExpectHostExitedWithZero).
inline std::string RunHost(const std::vector<std::string>& commands,
                           const std::string& stderr_path) {
  const HostRun run = RunTestHost(commands, {}, stderr_path);
  ExpectHostExitedWithZero(run);
  return run.out;
}

class SbtBackupRestoreTest : public testing::Test {
 protected:
  void SetUp() override {
    loopback_storage::ServerOptions options;
    options.views = {"view1"};
    Error error;
    server_ = loopback_storage::LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error.ToString();
    trace_ = dir_.Path("sbtio.log");
  }

  // The parameter text of a session on view1 of the service, plus `extra`
  // items.
  std::string Parms(const std::string& extra = "") const {
    std::string parms = "vips=127.0.0.1,mount_path=" +
                        server_->MountPath("view1") +
                        ",sbt_server_port=" + std::to_string(server_->port());
    if (!extra.empty()) parms += "," + extra;
    return parms;
  }

  // Runs one session: sbtinit2 with the trace file and Parms(extra), the
  // commands, sbtend. Returns the lines the commands printed (without the
  // session's own first and last lines, which must be successes).
  std::vector<std::string> Session(const std::vector<std::string>& commands,
                                   const std::string& extra = "") {
    std::vector<std::string> all = {"trace " + trace_, "init2 " + Parms(extra)};
    all.insert(all.end(), commands.begin(), commands.end());
    all.push_back("end");
    std::vector<std::string> lines =
        Lines(RunHost(all, dir_.Path("host_stderr.log")));
    EXPECT_GE(lines.size(), 3u);
    if (lines.size() < 3) return lines;
    EXPECT_EQ(lines[0], "sbtinit2 0 | none");
    EXPECT_EQ(lines[1], "init2 output 9999");
    EXPECT_EQ(lines.back(), "sbtend 0 | none");
    return std::vector<std::string>(lines.begin() + 2, lines.end() - 1);
  }

  // Replaces the service by one whose files stay when it stops, so that it
  // can be started again on them (RestartServer).
  void StartServerOnOwnRoot() {
    const std::string root = dir_.Path("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    server_.reset();
    loopback_storage::ServerOptions options;
    options.root_dir = root;
    options.views = {"view1"};
    Error error;
    server_ = loopback_storage::LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error.ToString();
  }

  // Replaces the service by one that answers SunRPC as well as gRPC.
  void StartServerWithSunRpc() {
    server_.reset();
    loopback_storage::ServerOptions options;
    options.views = {"view1"};
    options.sunrpc_port = 0;
    Error error;
    server_ = loopback_storage::LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error.ToString();
  }

  // Starts the service again on the same files and port.
  void RestartServer() {
    loopback_storage::ServerOptions options;
    options.root_dir = server_->root_dir();
    options.port = server_->port();
    server_.reset();
    Error error;
    server_ = loopback_storage::LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error.ToString();
  }

  // The service's local path of piece `name` in view1.
  std::string PiecePath(const std::string& name) const {
    return server_->LocalPath("view1/" + name);
  }

  // Commands that back up `count` blocks of content `seed` as `name`.
  static std::vector<std::string> BackupCommands(const std::string& name,
                                                 size_t block_size,
                                                 int count, int seed) {
    return {"piece-block-size " + std::to_string(block_size),
            "piece-backup " + name,
            "piece-write " + std::to_string(count) + " " +
                std::to_string(seed),
            "close"};
  }

  // Commands that restore `name` and compare it with content `seed`.
  static std::vector<std::string> RestoreCommands(const std::string& name,
                                                  size_t block_size,
                                                  int seed) {
    return {"piece-block-size " + std::to_string(block_size),
            "piece-restore " + name, "piece-read " + std::to_string(seed),
            "close"};
  }

  static std::vector<std::string> Concat(
      std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  }

  TempDirForTest dir_;
  std::string trace_;
  std::unique_ptr<loopback_storage::LoopbackStorageServer> server_;
};

// What a successful backup of `count` blocks prints.
inline std::vector<std::string> BackedUp(int count) {
  return {"sbtbackup 0 | none",
          "wrote " + std::to_string(count) + " of " + std::to_string(count),
          "sbtclose2 0 | none"};
}

// What a successful restore of `count` blocks of `name` prints.
inline std::vector<std::string> Restored(const std::string& name, int count) {
  return {"sbtrestore 0 | none",
          "read " + std::to_string(count) + " mismatched 0",
          "sbtread2 -1 | 7504 sbtread2: end of file " + name,
          // sbtclose2 leaves the session's stored error as it is.
          "sbtclose2 0 | 7504 sbtread2: end of file " + name};
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_BACKUP_RESTORE_FIXTURE_FOR_TEST_H_
