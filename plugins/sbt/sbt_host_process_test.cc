// What the host process sees around its sessions, through the host
// interface: a child it forks exits cleanly without touching the library,
// starts working sessions of its own over SunRPC, and is refused a session
// at once after gRPC started; gRPC's own log lines stay off its standard
// error; descriptors the process may not open, and threads its user's
// limit refuses it (gRPC's among them), fail the call that needed them, and
// the host goes on. Each scenario runs the C host program against a
// loopback storage service running in this process.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/base/forked_child_for_test.h"
#include "plugins/base/error.h"
#include "plugins/sbt/backup_restore_fixture_for_test.h"
#include "plugins/sbt/certificate_file_for_test.h"
#include "plugins/sbt/test_host_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"
#include "testing/loopback_storage/test_certificates.h"
#include "util/net/grpclib/grpc_process.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using loopback_storage::LoopbackStorageServer;
using loopback_storage::ServerOptions;
using testing::HasSubstr;
using testing::Not;

// gRPC's state does not survive fork(). A child forked after its parent's
// session talked to the service is refused a session at once instead of
// waiting for ever in its first call; the parent's session goes on. The
// child ends itself with SIGALRM after ten seconds, so a wait shows as
// "child killed by signal 14" instead of hanging the test.
TEST_F(SbtBackupRestoreTest, SessionInAForkedChildIsRefusedAtOnce) {
  const std::string parms =
      Parms("sbt_grpc_client_timeout_msecs=3000,sbt_num_rpc_retries=0");
  std::vector<std::string> commands = {"alarm 120", "trace " + trace_,
                                       "init2 " + parms};
  const std::vector<std::string> before = BackupCommands("before", 512, 2, 1);
  const std::vector<std::string> in_child = {
      "fork", "alarm 10", "fresh", "init2 " + parms, "piece-backup child",
      "end", "join"};
  const std::vector<std::string> after = BackupCommands("after", 512, 3, 2);
  for (const auto* part : {&before, &in_child, &after}) {
    commands.insert(commands.end(), part->begin(), part->end());
  }
  commands.push_back("end");
  const std::vector<std::string> lines =
      Lines(RunHost(commands, dir_.Path("host_stderr.log")));

  std::vector<std::string> expected = {"sbtinit2 0 | none",
                                       "init2 output 9999"};
  for (const std::string& line : BackedUp(2)) expected.push_back(line);
  ASSERT_GE(lines.size(), expected.size() + 4);
  EXPECT_EQ(std::vector<std::string>(lines.begin(),
                                     lines.begin() + expected.size()),
            expected);
  const size_t child = expected.size();
  EXPECT_THAT(lines[child],
              testing::MatchesRegex(
                  "child: sbtinit2 -1 \\| 7501 sbtinit2: this process was "
                  "forked from process [0-9]+ after that started gRPC, which a "
                  "forked process cannot use; start sessions in a new "
                  "program\\."));
  EXPECT_EQ(lines[child + 1], "child: sbtbackup -1 | 7501 sbtbackup: "
                              "sbtinit2 failed, the session cannot be used.")
      << "the refused session stays refused";
  EXPECT_THAT(lines, testing::Contains("child exited 0"));
  std::vector<std::string> last = BackedUp(3);
  last.push_back("sbtend 0 | none");
  ASSERT_GE(lines.size(), last.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - last.size(), lines.end()),
            last);
  EXPECT_EQ(FileSize(PiecePath("after")), 3 * 512);
  EXPECT_FALSE(Exists(PiecePath("child")));
}

// Host sessions against a service that answers SunRPC as well as gRPC.
class BothTransportsHostTest : public SbtBackupRestoreTest {
 protected:
  void SetUp() override {
    SbtBackupRestoreTest::SetUp();
    StartServerWithSunRpc();
  }

  // Parms(extra) with the items that send a session over SunRPC.
  std::string SunRpcParms(const std::string& extra = "") const {
    const std::string sunrpc = "sbt_use_grpc=false,sbt_sunrpc_server_port=" +
                               std::to_string(server_->sunrpc_port());
    return Parms(extra.empty() ? sunrpc : extra + "," + sunrpc);
  }

  // One session refused at a limit, and a later one after the limit is
  // lifted.
  struct LimitRun {
    std::string parms;
    // The host command that sets the limit.
    std::string limit;
    // The refused call's command; "init2" sets the limit just before
    // sbtinit2, any other after it.
    std::string refused;
    // What ends the refused session and lifts the limit, in the order the
    // case wants.
    std::vector<std::string> lift;
  };

  // Runs `before` (commands whose output is `before_lines`), then `run`,
  // then a new session that backs up and restores `name` (data seeded with
  // `seed`). Expects the refused call to print a line `failed` matches and
  // the later session to work.
  void ExpectRefusedThenLifted(const std::vector<std::string>& before,
                               const std::vector<std::string>& before_lines,
                               const LimitRun& run,
                               const testing::Matcher<std::string>& failed,
                               const std::string& name, int seed) {
    const bool at_init2 = run.refused == "init2";
    std::vector<std::string> commands =
        Concat({{"alarm 120", "trace " + trace_}, before});
    commands = at_init2 ? Concat({commands, {run.limit, "init2 " + run.parms}})
                        : Concat({commands, {"init2 " + run.parms, run.limit,
                                             run.refused}});
    commands = Concat({commands, run.lift, {"fresh", "init2 " + run.parms},
                       BackupCommands(name, 512, 2, seed),
                       RestoreCommands(name, 512, seed), {"end"}});
    const std::vector<std::string> opened =
        at_init2 ? std::vector<std::string>()
                 : std::vector<std::string>{"sbtinit2 0 | none",
                                            "init2 output 9999"};
    const std::vector<std::string> lines =
        Lines(RunHost(commands, dir_.Path("host_stderr.log")));
    const size_t refused = before_lines.size() + opened.size();
    ASSERT_GT(lines.size(), refused);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + refused),
              Concat({before_lines, opened}));
    EXPECT_THAT(lines[refused], failed);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + refused + 1,
                                       lines.end()),
              Concat({{"sbtend 0 | none", "sbtinit2 0 | none",
                       "init2 output 9999"},
                      BackedUp(2),
                      Restored(name, 2),
                      {"sbtend 0 | none"}}));
  }
};

// A host that forks around its sessions: the parameter false sends them
// over gRPC, true over SunRPC.
class ForkingHostTest : public BothTransportsHostTest,
                        public testing::WithParamInterface<bool> {
 protected:
  std::string TransportParms() const {
    return GetParam() ? SunRpcParms() : Parms();
  }
};

std::string TransportName(const testing::TestParamInfo<bool>& info) {
  return info.param ? "SunRpc" : "Grpc";
}

INSTANTIATE_TEST_SUITE_P(Transports, ForkingHostTest, testing::Bool(),
                         TransportName);

// A host backs up a deduplicated piece (which starts the process's pool
// of hashing workers) and forks; the child never calls the library and
// returns from main. Its exit stops nothing of its parent's (whose workers
// do not exist in the child), whether the parent's session had ended or
// was still open: it exits with 0. The parent's session goes on.
TEST_P(ForkingHostTest, ChildThatNeverUsesTheLibraryExitsCleanly) {
  const std::vector<std::string> child = {"fork", "alarm 60", "exit", "join"};
  const std::vector<std::string> start = {"alarm 120", "trace " + trace_,
                                          "init2 " + TransportParms()};
  std::vector<std::string> before = BackedUp(2);
  before.insert(before.begin(), {"sbtinit2 0 | none", "init2 output 9999"});
  std::vector<std::string> after = BackedUp(3);
  after.push_back("sbtend 0 | none");
  const struct {
    const char* label;
    std::vector<std::string> commands;
    std::vector<std::string> lines;
  } kCases[] = {
      {"session ended before the fork",
       Concat({start, BackupCommands("ended", 512, 2, 1), {"end"}, child}),
       Concat({before, {"sbtend 0 | none", "child exited 0"}})},
      {"session open across the fork",
       Concat({start, BackupCommands("open", 512, 2, 1), child,
               BackupCommands("after", 512, 3, 2), {"end"}}),
       Concat({before, {"child exited 0"}, after})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Lines(RunHost(c.commands, dir_.Path("host_stderr.log"))),
              c.lines);
  }
}

// Over SunRPC a child may start sessions of its own. A child forked while
// its parent's session is open backs up a deduplicated piece, restores it,
// ends its session and returns from main: every call works as in its
// parent, and the parent's session goes on.
TEST_F(BothTransportsHostTest, ChildsDeduplicatedSessionOverSunRpcWorks) {
  if (kChildCannotStartThreads != nullptr) {
    GTEST_SKIP() << kChildCannotStartThreads;
  }
  constexpr int kMiB = 1 << 20;
  const std::string parms = SunRpcParms();
  const std::vector<std::string> lines = Lines(RunHost(
      Concat({{"alarm 120", "trace " + trace_, "init2 " + parms},
              BackupCommands("before", 512, 2, 1),
              {"fork", "alarm 60", "fresh", "init2 " + parms},
              BackupCommands("child", kMiB, 5, 2),
              RestoreCommands("child", kMiB, 2),
              {"end", "exit", "join"},
              BackupCommands("after", 512, 4, 3),
              {"end"}}),
      dir_.Path("host_stderr.log")));

  std::vector<std::string> in_child =
      Concat({{"sbtinit2 0 | none", "init2 output 9999"}, BackedUp(5),
              Restored("child", 5), {"sbtend 0 | none"}});
  for (std::string& line : in_child) line = "child: " + line;
  EXPECT_EQ(lines, Concat({{"sbtinit2 0 | none", "init2 output 9999"},
                           BackedUp(2),
                           in_child,
                           {"child exited 0"},
                           BackedUp(4),
                           {"sbtend 0 | none"}}));
  EXPECT_EQ(FileSize(PiecePath("child")), 5 * kMiB);
  EXPECT_EQ(FileSize(PiecePath("after")), 4 * 512);
}

// A host whose first gRPC session was refused before gRPC started (no room
// for gRPC's descriptors, or for its threads) lifts the limit and forks.
// gRPC never started, so the child's sessions are not refused for a fork
// after gRPC's start: one over SunRPC backs up and restores a piece.
TEST_F(BothTransportsHostTest, ForkAfterARefusedGrpcStartIsNoForkAfterGrpc) {
  if (kChildCannotStartThreads != nullptr) {
    GTEST_SKIP() << kChildCannotStartThreads;
  }
  // The host may become a user that must be able to write the trace file.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir_.WriteFile("sbtio.log", "").c_str(), 0666), 0);
  const std::string refused =
      "sbtinit2 -1 | 7501 sbt_init2: creating data view accessor error: "
      "[kUnknownError]: ";
  const struct {
    const char* label;
    // Limits the host so that gRPC's start is refused, and lifts it.
    std::string limit;
    std::string lift;
    std::string failed;
  } kCases[] = {
      // The trace file and the event driver take four; gRPC's start needs
      // more than the two left.
      {"no room for gRPC's descriptors", "limit-files 6", "limit-files",
       refused + "unable to start gRPC: Too many open files"},
      {"no room for gRPC's threads", "limit-threads 4", "limit-threads",
       refused +
           "unable to start a thread for gRPC: Resource temporarily "
           "unavailable"},
  };
  int run = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string name = "child" + std::to_string(++run);
    std::vector<std::string> in_child =
        Concat({{"sbtinit2 0 | none", "init2 output 9999"}, BackedUp(2),
                Restored(name, 2), {"sbtend 0 | none"}});
    for (std::string& line : in_child) line = "child: " + line;
    EXPECT_EQ(Lines(RunHost(
                  Concat({{"alarm 120", "trace " + trace_, c.limit,
                           "init2 " + Parms(), c.lift, "end", "fork",
                           "alarm 60", "fresh", "init2 " + SunRpcParms()},
                          BackupCommands(name, 512, 2, run),
                          RestoreCommands(name, 512, run),
                          {"end", "join"}}),
                  dir_.Path("host_stderr.log"))),
              Concat({{c.failed, "sbtend 0 | none"}, in_child,
                      {"child exited 0"}}));
  }
}

// A TLS handshake that fails (the service's certificate is not signed by
// the authority the certificate file names) makes gRPC log an error line.
// It goes to the library's log, which the host's sbtinit limits to FATAL
// lines: the host's standard error stays clean.
TEST_F(SbtBackupRestoreTest, GrpcLinesStayOffTheHostsStandardError) {
  loopback_storage::TestCertificates served;
  loopback_storage::TestCertificates other;
  std::string why;
  ASSERT_TRUE(loopback_storage::TestCertificates::Make("Talvenor Inc Server",
                                                       &served, &why))
      << why;
  ASSERT_TRUE(loopback_storage::TestCertificates::Make("Talvenor Inc Server",
                                                       &other, &why))
      << why;
  ServerOptions options;
  options.views = {"view1"};
  options.tls.cert_chain = served.server_cert;
  options.tls.private_key = served.server_key;
  Error error;
  const auto tls_server = LoopbackStorageServer::Start(options, &error);
  ASSERT_NE(tls_server, nullptr) << error.ToString();
  const std::string certificate = dir_.WriteFile(
      "sbt.cert", CertificateFileText(other.ca_cert, "Talvenor Inc Server"));

  const std::string parms =
      "vips=127.0.0.1,mount_path=" + tls_server->MountPath("view1") +
      ",sbt_secure_server_port=" + std::to_string(tls_server->port()) +
      ",sbt_certificate_file=" + certificate + ",sbt_num_rpc_retries=0";
  const std::string stderr_path = dir_.Path("host_stderr.log");
  const std::vector<std::string> lines =
      Lines(RunHost({"trace " + trace_, "init2 " + parms, "piece-backup p1",
                     "end"},
                    stderr_path));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "sbtinit2 0 | none");
  EXPECT_THAT(lines[2], testing::StartsWith("sbtbackup -1 | 7501 "));
  EXPECT_THAT(Contents(trace_), HasSubstr("Using secure grpc."));
  const std::string errors = Contents(stderr_path);
  EXPECT_THAT(errors, Not(HasSubstr("Handshake failed")));
  EXPECT_THAT(errors, Not(HasSubstr("certificate verify failed")));
}

// A host out of descriptors (its RLIMIT_NOFILE reached, which holds for
// root too) gets 7501 with the cause from the call that needed one: the
// event driver of sbtinit2's accessor (its epoll instance, its wake-up
// pipe), the descriptors gRPC takes as it starts (gRPC itself would end the
// process), the coordinator job's connector at the first catalog-mode
// sbtbackup, a storage connection's socket. The host goes on, and once the
// limit is lifted a new session, or the next sbtbackup, backs up and
// restores a piece.
TEST_F(BothTransportsHostTest, RefusedDescriptorsFailTheCallNotTheHost) {
  ASSERT_TRUE(server_->CreateView("cat").Ok());
  const std::string catalog_job =
      "vips=127.0.0.1,sbt_server_port=" + std::to_string(server_->port()) +
      ",data_view=view1,catalog_view=cat,sbt_num_quorvel_job_retries=0";
  const std::string one_send =
      "sbt_num_rpc_retries=0,sbt_grpc_client_timeout_msecs=5000";
  const char kInit2Refused[] =
      "sbtinit2 -1 \\| 7501 sbt_init2: creating data view accessor error: "
      "\\[kUnknownError\\]: unable to (create an epoll instance|create the "
      "wake-up pipe): Too many open files";
  const struct {
    const char* label;
    std::string parms;
    // The descriptors the host may open beyond those it holds, from before
    // `refused` on.
    int files;
    std::string refused;  // the refused call's command ("init2": sbtinit2)
    std::string failed;   // the line it prints, a regular expression
  } kCases[] = {
      {"sbtinit2 over gRPC, no descriptor for the event driver", Parms(), 1,
       "init2", kInit2Refused},
      {"sbtinit2 over SunRPC, no descriptor for the event driver",
       SunRpcParms(), 1, "init2", kInit2Refused},
      // The trace file and the event driver take four; gRPC's start needs
      // more than the two left.
      {"sbtinit2 over gRPC, no room for gRPC's start", Parms(), 6,
       "init2",
       "sbtinit2 -1 \\| 7501 sbt_init2: creating data view accessor error: "
       "\\[kUnknownError\\]: unable to start gRPC: Too many open files"},
      {"sbtbackup over gRPC, no socket for the connection", Parms(one_send), 0,
       "piece-backup p",
       "sbtbackup -1 \\| 7501 sbtbackup: Error in LookupFileHandle: "
       "\\[kRetry\\]: \\[14\\]:Too many open files \\(server "
       "127\\.0\\.0\\.1:[0-9]+\\)\\\\n"},
      {"sbtbackup over SunRPC, no socket for the connection",
       SunRpcParms(one_send), 0, "piece-backup p",
       "sbtbackup -1 \\| 7501 sbtbackup: Error in LookupFileHandle: "
       "\\[kRetry\\]: \\[kTransportError\\]: unable to create a socket: Too "
       "many open files \\(server 127\\.0\\.0\\.1:[0-9]+\\)"},
      {"catalog-mode sbtbackup, no descriptor for the connector",
       catalog_job + "," + one_send, 0, "piece-backup p",
       "sbtbackup -1 \\| 7501 sbtbackup error: \\[kUnknownError\\]: unable "
       "to create an epoll instance: Too many open files"},
      {"catalog-mode sbtbackup, no wake-up pipe for the connector",
       catalog_job + "," + one_send, 1, "piece-backup p",
       "sbtbackup -1 \\| 7501 sbtbackup error: \\[kUnknownError\\]: unable "
       "to create the wake-up pipe: Too many open files"},
  };
  int run = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    ++run;
    // Lifted; the failed session ends, and a new one works.
    ExpectRefusedThenLifted(
        {}, {},
        {c.parms, "limit-files " + std::to_string(c.files), c.refused,
         {"limit-files", "end"}},
        testing::MatchesRegex(c.failed), "piece" + std::to_string(run), run);
  }
}

// A host at its thread limit (its user's soft RLIMIT_NPROC, "ulimit -u",
// which the host program reaches as a user of its own) gets 7501 with the
// cause from the call that needed a thread, and from the calls after it,
// instead of waiting for ever: gRPC counts each of its threads as started
// and its shut-down waits for all of them, so gRPC is started once, after
// checking the room for its threads, and never shut down. Every call
// returns, sbtend too while the limit holds; the host goes on (the alarm
// ends one that waits, which fails the run), and once the limit is lifted a
// new session backs up and restores a piece.
TEST_F(BothTransportsHostTest, ThreadLimitFailsTheCallNotTheHost) {
  // The host becomes a user that must be able to write the trace file.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir_.WriteFile("sbtio.log", "").c_str(), 0666), 0);
  ASSERT_TRUE(server_->CreateView("cat").Ok());
  // gRPC's start needs more threads than any first session below has
  // (its event engine has at least two).
  ASSERT_GE(util::net::grpclib::GrpcStartThreads(), 8);
  const std::string sunrpc_catalog_job =
      "vips=127.0.0.1,sbt_server_port=" + std::to_string(server_->port()) +
      ",data_view=view1,catalog_view=cat,sbt_num_quorvel_job_retries=0,"
      "sbt_use_grpc=false,sbt_sunrpc_server_port=" +
      std::to_string(server_->sunrpc_port());
  const char kGrpcRefused[] =
      "unable to start a thread for gRPC: Resource temporarily unavailable";
  const std::string init2_refused = std::string(
      "sbtinit2 -1 | 7501 sbt_init2: creating data view accessor "
      "error: [kUnknownError]: ");
  struct Case {
    std::string label;
    std::string parms;
    // Threads the host may start beyond those it has, from just before
    // `refused` on.
    int threads;
    // A session that backs up a piece and ends comes first.
    bool earlier_session;
    std::string refused;  // the refused call's command ("init2": sbtinit2)
    std::string failed;   // the line it prints
  };
  std::vector<Case> cases;
  // The first session's sbtinit2 starts its event driver's worker, then
  // gRPC, which is refused whatever room is left.
  for (const int threads : {1, 2, 4, 5, 8}) {
    cases.push_back({"first session over gRPC, room " + std::to_string(threads),
                     Parms(), threads, false, "init2",
                     init2_refused + kGrpcRefused});
  }
  // gRPC runs on from the earlier session: the channel is refused for want
  // of room for every thread gRPC's executors may add.
  cases.push_back({"later session over gRPC", Parms(), 1, true, "init2",
                   init2_refused + kGrpcRefused});
  // Over SunRPC only the coordinator's connector, at the first catalog-mode
  // sbtbackup, starts gRPC, after its event driver's worker.
  for (const int threads : {1, 4}) {
    cases.push_back(
        {"catalog mode over SunRPC, the coordinator over gRPC, room " +
             std::to_string(threads),
         sunrpc_catalog_job, threads, false, "piece-backup p",
         std::string("sbtbackup -1 | 7501 sbtbackup error: [kUnknownError]: ") +
             kGrpcRefused});
  }
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ++run;
    const std::string earlier = "earlier" + std::to_string(run);
    // The failed session ends while the limit holds; once it is lifted, a
    // new one works.
    ExpectRefusedThenLifted(
        c.earlier_session
            ? Concat({{"init2 " + c.parms},
                      BackupCommands(earlier, 512, 2, run),
                      {"end", "fresh"}})
            : std::vector<std::string>(),
        c.earlier_session ? Concat({{"sbtinit2 0 | none", "init2 output 9999"},
                                    BackedUp(2),
                                    {"sbtend 0 | none"}})
                          : std::vector<std::string>(),
        {c.parms, "limit-threads " + std::to_string(c.threads), c.refused,
         {"end", "limit-threads"}},
        testing::Eq(c.failed), "piece" + std::to_string(run), run);
  }
}

// Four sessions at once over gRPC, with room for 6 threads more: a
// session's channel opens only with room for every thread gRPC's executors
// may add besides the library's own, so the sessions are refused at
// sbtinit2 (7501, the cause named) instead of leaving an executor handing
// work to a thread the system refused. Once the limit is lifted, the later
// sessions of the process back up and restore their pieces. A session that
// waits for an answer that never comes fails at its deadline instead.
// Several bursts, each followed by one without a limit; the alarm ends a
// host that hangs within the test's time, so that what it printed shows.
TEST_F(BothTransportsHostTest, SessionsAfterABurstAtAThreadLimitWork) {
  // The host becomes a user that must be able to write the trace file.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir_.WriteFile("sbtio.log", "").c_str(), 0666), 0);
  constexpr int kBursts = 4;
  constexpr int kSessions = 4;
  const std::string parms =
      Parms("sbt_grpc_client_timeout_msecs=10000,sbt_num_rpc_retries=0");
  const std::string burst =
      " " + std::to_string(kSessions) + " 6 8 " + parms;
  std::vector<std::string> commands = Concat(
      {{"alarm 240", "trace " + trace_, "init2 " + parms},
       BackupCommands("first", 512, 2, 1),
       {"end", "piece-block-size 1048576"}});
  for (int i = 0; i < kBursts; ++i) {
    commands.push_back("burst" + burst);
    commands.push_back("limit-threads");
    commands.push_back("burst " + std::to_string(kSessions) + " - 8 " +
                       parms);
  }
  const std::string out = RunHost(commands, dir_.Path("host_stderr.log"));
  const std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 6u + 2 * kBursts * kSessions) << out;
  int refused = 0;
  for (int i = 0; i < kBursts; ++i) {
    for (int j = 0; j < kSessions; ++j) {
      const std::string limited =
          "burst" + std::to_string(2 * i + 1) + "-" + std::to_string(j);
      const std::string& line = lines[6 + 2 * i * kSessions + j];
      if (line != limited + ": ok") {
        ++refused;
        EXPECT_THAT(line, testing::MatchesRegex(
                              limited +
                              ": sbt[a-z0-9]+ -1 \\| 7501 .*(Resource "
                              "temporarily unavailable|Deadline Exceeded).*"));
      }
      const std::string later =
          "burst" + std::to_string(2 * i + 2) + "-" + std::to_string(j);
      EXPECT_EQ(lines[6 + (2 * i + 1) * kSessions + j], later + ": ok");
    }
  }
  // The limit refused some session a thread: what the test is about.
  EXPECT_GT(refused, 0);
}

// One transport and one place of the memory-limit scan, each its own test
// so that each stays well inside the test timeout on a loaded machine.
struct MemoryLimitScan {
  bool sunrpc;
  // In the middle of a session, or from before sbtinit2.
  bool mid_session;
};

class MemoryLimitHostTest
    : public BothTransportsHostTest,
      public testing::WithParamInterface<MemoryLimitScan> {};

INSTANTIATE_TEST_SUITE_P(
    Scans, MemoryLimitHostTest,
    testing::Values(MemoryLimitScan{false, true}, MemoryLimitScan{false, false},
                    MemoryLimitScan{true, true}, MemoryLimitScan{true, false}),
    [](const testing::TestParamInfo<MemoryLimitScan>& info) {
      return std::string(info.param.sunrpc ? "SunRpc" : "Grpc") +
             (info.param.mid_session ? "MidSession" : "BeforeSbtinit2");
    });

// A host at its address-space limit (its soft RLIMIT_AS, "ulimit -v", a
// little above what it maps) gets 7501 with the cause from the calls that
// needed memory, whichever thread of the library found it missing: a copy
// of a block, a worker's thread-local data, an event whose work needed
// memory (a deduplicated block's ranges, a reply's text), over either
// transport, in the middle of a session (with 1 MiB blocks, deduplicated)
// and from before sbtinit2. The host is never ended, and once the limit is
// lifted a new session backs up and restores a piece. The limits are
// scanned in small steps over the ranges where the calls begin to get
// their memory, so that every one of those places is met on this machine.
TEST_P(MemoryLimitHostTest, MemoryLimitFailsTheCallNotTheHost) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory takes address space far "
                  "beyond any limit a host would set";
#endif
  constexpr int kMiB = 1 << 20;
  const std::string one_send =
      "sbt_num_rpc_retries=0,sbt_grpc_client_timeout_msecs=5000";
  const bool mid = GetParam().mid_session;
  const std::string transport_parms =
      GetParam().sunrpc ? SunRpcParms(one_send) : Parms(one_send);
  // Headrooms in KiB: from, to, step.
  const int from_kib = mid ? 2048 : 7680;
  const int to_kib = mid ? 14336 : 13824;
  const int step_kib = mid ? 256 : 128;
  int run = 0;
  for (int kib = from_kib; kib <= to_kib; kib += step_kib) {
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    const std::string id = std::to_string(++run);
    const std::string limit = "limit-memory " + std::to_string(kib * 1024);
    // Under the limit: the data path of a session whose process has
    // written a deduplicated piece before (its pool of hashing workers
    // exists), or the session's start. The host's own block is made
    // before the limit takes the memory.
    const std::vector<std::string> limited =
        mid ? Concat({{"init2 " + transport_parms,
                       "piece-block-size " + std::to_string(kMiB)},
                      BackupCommands("warm" + id, kMiB, 5, 3),
                      {"piece-backup limited" + id, limit,
                       "piece-write 16 1", "close", "limit-memory",
                       "end"}})
            : std::vector<std::string>{limit,
                                       "init2 " + transport_parms,
                                       "piece-block-size 1048576",
                                       "piece-backup limited" + id,
                                       "limit-memory",
                                       "piece-write 4 1",
                                       "close",
                                       "end"};
    const std::vector<std::string> later =
        Concat({{"fresh", "init2 " + transport_parms},
                BackupCommands("later" + id, kMiB, 4, 2),
                RestoreCommands("later" + id, kMiB, 2),
                {"end"}});
    const std::vector<std::string> lines =
        Lines(RunHost(Concat({{"alarm 120", "trace " + trace_}, limited,
                              later}),
                      dir_.Path("host_stderr.log")));
    const std::vector<std::string> worked =
        Concat({{"sbtinit2 0 | none", "init2 output 9999"}, BackedUp(4),
                Restored("later" + id, 4), {"sbtend 0 | none"}});
    ASSERT_GE(lines.size(), worked.size());
    // Each limited call worked or failed with 7501.
    for (size_t i = 0; i + worked.size() < lines.size(); ++i) {
      EXPECT_THAT(lines[i],
                  testing::AnyOf(
                      testing::MatchesRegex("sbt[a-z0-9]+ 0 \\| none"),
                      testing::MatchesRegex(".* -1 \\| 7501 .*"),
                      testing::StartsWith("init2 output"),
                      testing::StartsWith("wrote ")));
    }
    EXPECT_EQ(std::vector<std::string>(lines.end() - worked.size(),
                                       lines.end()),
              worked);
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
