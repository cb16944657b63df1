// Copies of the library in one process, through the host interface: a copy
// of the library file in another folder, a new file installed by rename
// over the loaded one (with the README's commands) and loaded again, and a
// host that uses protobuf, gflags and glog itself. A second copy loads and
// refuses its sessions, saying why; the host never ends, and the first copy
// goes on working. Each scenario runs a host program against a loopback
// storage service running in this process.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/sbt/backup_restore_fixture_for_test.h"
#include "plugins/sbt/readme_block_for_test.h"
#include "plugins/sbt/test_host_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using testing::ElementsAreArray;

// The host's line of a refused call: the refusal of a copy that found `what`
// registered by `holder`, as sbterror gives it (cut at 160 bytes, where it
// ends with a line feed, which the host shows as "\n").
std::string Refused(const std::string& call, const std::string& what,
                    const std::string& holder) {
  std::string text = "sbtinit2: this copy of the library cannot run: " + what +
                     " is registered already in this process";
  if (!holder.empty()) text += ", by " + holder;
  text += ".";
  if (text.size() > 160) text = text.substr(0, 159) + "\\n";
  return call + " -1 | 7501 " + text;
}

// What the C host prints for sbtinit of any copy, after the list's address.
const std::vector<std::string> kListed = {
    "description Talvenor Oracle MMS 1.0.0", "mms 0x1000000", "api 0x200",
    "ctx_size set", "table 11 filled 14 null"};

void CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  ASSERT_TRUE(in && out) << from << " -> " << to;
  out.close();
  ASSERT_EQ(chmod(to.c_str(), 0755), 0);
}

ino_t InodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class SbtLibraryCopiesTest : public SbtBackupRestoreTest {
 protected:
  // Runs `host` on `library` with `commands`; it must exit with 0.
  std::vector<std::string> RunOn(const std::string& host,
                                 const std::string& library,
                                 const std::vector<std::string>& commands) {
    const HostRun run = RunHostProgram(host, library, commands, {},
                                       dir_.Path("host_stderr.log"));
    ExpectHostExitedWithZero(run);
    return Lines(run.out);
  }

  // The README's installation of the library (its command block), with
  // `folder` for /opt/talvenor_sbt/lib; returns the installed path.
  std::string Install(const std::string& folder) {
    std::string commands = ReplaceAll(ReadmeBlock("install-library"),
                                      "/opt/talvenor_sbt/lib", folder);
    commands = ReplaceAll(commands, "build/plugins/sbt/libtalvenor_sbt.so",
                          TALVENOR_SBT_LIBRARY);
    // Ownership is not what the test is about.
    if (geteuid() != 0) commands = ReplaceAll(commands, "-o root -g root ", "");
    int status = -1;
    RunCommand(commands, &status);
    EXPECT_EQ(status, 0) << commands;
    return folder + "/libtalvenor_sbt.so";
  }
};

// The same file in another folder is a second copy: it loads, lists itself
// as any copy does and refuses its session, naming the first copy; the
// first goes on, before and after.
TEST_F(SbtLibraryCopiesTest, CopyInAnotherFolderRefusesItsSessions) {
  const std::string folder = dir_.Path("other");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string copy = folder + "/libtalvenor_sbt.so";
  CopyFile(TALVENOR_SBT_LIBRARY, copy);
  const std::string copy_trace = dir_.Path("copy.log");

  const std::vector<std::string> lines = RunOn(
      TALVENOR_SBT_TEST_HOST, TALVENOR_SBT_LIBRARY,
      Concat({{"alarm 120", "trace " + trace_, "init2 " + Parms()},
              BackupCommands("first", 512, 2, 1),
              {"end", "load " + copy, "init", "trace " + copy_trace,
               "init2 " + Parms(), "piece-backup second", "end",
               "load " + std::string(TALVENOR_SBT_LIBRARY), "trace " + trace_,
               "init2 " + Parms()},
              RestoreCommands("first", 512, 1), {"end"}}));

  const std::string refused =
      Refused("sbtinit2", "setting vips", TALVENOR_SBT_LIBRARY);
  const std::string refusal = refused.substr(sizeof("sbtinit2 -1 | ") - 1);
  std::vector<std::string> expected = {"sbtinit2 0 | none",
                                       "init2 output 9999"};
  expected = Concat({expected, BackedUp(2), {"sbtend 0 | none", "load copy 2"}});
  ASSERT_GT(lines.size(), expected.size() + kListed.size());
  EXPECT_THAT(lines[expected.size()],
              testing::StartsWith("sbtinit 0 bsercoer=-7 bsercerrno=0 "));
  expected.push_back(lines[expected.size()]);
  expected = Concat(
      {expected, kListed,
       {refused, "sbtbackup -1 | " + refusal, "sbtend 0 | " + refusal,
        "load copy 1", "sbtinit2 0 | none", "init2 output 9999"},
       Restored("first", 2), {"sbtend 0 | none"}});
  EXPECT_THAT(lines, ElementsAreArray(expected));
  EXPECT_FALSE(Exists(copy_trace)) << "the refusing copy writes no trace";
  EXPECT_FALSE(Exists(PiecePath("second")));
}

// The README's installation renames a new file over the loaded one. The
// loader hands a process that loads the installed path again the copy it
// has; the new file, reached by another spelling of that path, is a second
// copy and refuses its sessions. A new process gets the new file.
TEST_F(SbtLibraryCopiesTest, InstalledByRenameWhileLoaded) {
  const std::string folder = dir_.Path("lib");
  const std::string installed = Install(folder);
  const ino_t first_file = InodeOf(installed);
  ASSERT_NE(first_file, 0u);
  const std::string loaded = dir_.Path("loaded");
  const std::string reinstalled = dir_.Path("reinstalled");

  std::vector<std::string> lines;
  std::thread host([&] {
    lines = RunOn(
        TALVENOR_SBT_TEST_HOST, installed,
        Concat({{"alarm 120", "trace " + trace_, "init2 " + Parms()},
                BackupCommands("before", 512, 2, 1),
                {"end", "touch " + loaded, "wait-file " + reinstalled,
                 "load " + installed, "init2 " + Parms()},
                BackupCommands("after", 512, 2, 2),
                {"end", "load " + folder + "/./libtalvenor_sbt.so",
                 "init2 " + Parms(), "end"}}));
  });
  // The host's alarm ends it after 120 s; this wait ends when it does.
  for (int waited = 0; !Exists(loaded) && waited < 12000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (Exists(loaded)) {
    Install(folder);
    std::ofstream(reinstalled).close();
  }
  host.join();
  EXPECT_NE(InodeOf(installed), first_file) << "a new file, renamed over";

  const std::string refused = Refused("sbtinit2", "setting vips", installed);
  const std::vector<std::string> expected = Concat(
      {{"sbtinit2 0 | none", "init2 output 9999"},
       BackedUp(2),
       {"sbtend 0 | none", "load copy 1", "sbtinit2 0 | none",
        "init2 output 9999"},
       BackedUp(2),
       {"sbtend 0 | none", "load copy 2", refused,
        "sbtend 0 | " + refused.substr(sizeof("sbtinit2 -1 | ") - 1)}});
  EXPECT_THAT(lines, ElementsAreArray(expected));
  EXPECT_EQ(FileSize(PiecePath("after")), 2 * 512);

  const std::vector<std::string> later =
      RunOn(TALVENOR_SBT_TEST_HOST, installed,
            Concat({{"trace " + trace_, "init2 " + Parms()},
                    RestoreCommands("after", 512, 2), {"end"}}));
  EXPECT_THAT(later, ElementsAreArray(Concat(
                         {{"sbtinit2 0 | none", "init2 output 9999"},
                          Restored("after", 2), {"sbtend 0 | none"}})));
}

// A host that uses protobuf, gflags and glog itself: with names of its own
// the library works beside them; with one of the library's names (a flag,
// a schema file, a message type, an option number) the library loads,
// registers nothing and refuses its session, and the host keeps its names.
TEST_F(SbtLibraryCopiesTest, HostWithRegistriesOfItsOwn) {
  struct Case {
    std::string label;
    std::vector<std::string> options;
    std::vector<std::string> own_lines;  // the host's report on its names
    std::string what;                    // the refusal's name; "" works
    bool held_by_host;                   // the refusal names the host
  };
  const std::vector<Case> cases = {
      {"names of its own",
       {"--flag=host_setting", "--schema=host/records.proto:host.Record",
        "--option=google.protobuf.MethodOptions:50000"},
       {"host flag host_setting host-value",
        "host flag host_own_setting host-value",
        "host schema host/records.proto found",
        "host schema host/option_50000.proto found"},
       "",
       false},
      {"a setting of the library",
       {"--flag=sbt_num_rpc_retries"},
       {"host flag sbt_num_rpc_retries host-value",
        "host flag host_own_setting host-value"},
       "setting sbt_num_rpc_retries",
       true},
      {"a schema file of the library",
       {"--schema=plugins/sbt/sbt_config.proto:host.Config"},
       {"host flag host_own_setting host-value",
        "host schema plugins/sbt/sbt_config.proto found"},
       "message file plugins/sbt/sbt_config.proto",
       false},
      {"a message type of the library",
       {"--schema=host/error.proto:talvenor.plugins.ErrorProto"},
       {"host flag host_own_setting host-value",
        "host schema host/error.proto found"},
       "message type talvenor.plugins.ErrorProto",
       false},
      {"an option number of the library",
       {"--option=google.protobuf.MethodOptions:20000"},
       {"host flag host_own_setting host-value",
        "host schema host/option_20000.proto found"},
       "option 20000 of google.protobuf.MethodOptions",
       false},
  };
  int seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ++seed;
    const std::string piece = "piece" + std::to_string(seed);
    const HostRun run = RunProgram(
        Concat({{LIBRARY_USER_HOST},
                c.options,
                {"--probe-flag=sbt_max_pending_writes",
                 "--probe-schema=plugins/sbt/sbt_metadata.proto",
                 TALVENOR_SBT_LIBRARY, "alarm 120", "trace " + trace_,
                 "init2 " + Parms()},
                BackupCommands(piece, 512, 2, seed),
                {"end"}}),
        {"SBT_CONFIG=/nonexistent/sbt_config.cfg"},
        dir_.Path("host_stderr.log"));
    ExpectHostExitedWithZero(run);
    const std::vector<std::string> lines = Lines(run.out);

    std::vector<std::string> expected;
    if (c.what.empty()) {
      expected = Concat({{"sbtinit2 0 | none", "init2 output 9999"},
                         BackedUp(2),
                         {"sbtend 0 | none"},
                         c.own_lines,
                         {"probe flag sbt_max_pending_writes yes",
                          "probe schema plugins/sbt/sbt_metadata.proto yes"}});
      EXPECT_EQ(FileSize(PiecePath(piece)), 2 * 512);
    } else {
      const std::string refused = Refused(
          "sbtinit2", c.what, c.held_by_host ? LIBRARY_USER_HOST : "");
      const std::string refusal = refused.substr(sizeof("sbtinit2 -1 | ") - 1);
      // The block size is set quietly; the writes and the close fail too.
      expected = Concat({{refused, "sbtbackup -1 | " + refusal,
                          "wrote 0 of 2", "sbtwrite2 -1 | " + refusal,
                          "sbtclose2 -1 | " + refusal,
                          "sbtend 0 | " + refusal},
                         c.own_lines,
                         {"probe flag sbt_max_pending_writes no",
                          "probe schema plugins/sbt/sbt_metadata.proto no",
                          "host minloglevel 0"}});
      EXPECT_FALSE(Exists(PiecePath(piece)));
    }
    // The works case ends with the host's log level, which the library's
    // sessions set as they always do; the refused ones leave it alone.
    const size_t compared = std::min(lines.size(), expected.size());
    EXPECT_THAT(std::vector<std::string>(lines.begin(),
                                         lines.begin() + compared),
                ElementsAreArray(expected))
        << run.out;
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
