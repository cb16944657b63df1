// The README's "What to watch", and the command of "Upgrading" that reads
// the build of each session: each of these commands, taken from README.md
// as it stands there (the build writes them to README_COMMANDS_DIR), run as
// written against the trace of the case it is there to find, the trace's
// path (and the snapshot view and catalog view a command names) replaced
// by this test's. Sessions run the C host program against the loopback
// storage service of this process, with their trace in a log folder as the
// README deploys them; a host is killed as a database's process may be.
// Each watch command names its case, and finds nothing in the trace of
// sessions that went well.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/base/error.h"
#include "plugins/sbt/certificate_file_for_test.h"
#include "plugins/sbt/readme_block_for_test.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "plugins/sbt/test_host_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"
#include "testing/loopback_storage/test_certificates.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using loopback_storage::FaultRule;
using loopback_storage::LoopbackStorageServer;
using loopback_storage::ServerOptions;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// The path every command of the section reads.
constexpr char kReadmeTrace[] = "/var/log/talvenor/sbtio.log";

// What a command printed and how it exited.
struct CommandRun {
  std::vector<std::string> lines;
  int status = -1;
};

// The first line of `trace` ("<file>:<line> <level><date> <time> <pid>
// <message>") whose message starts with `start`, from process `pid` when
// that is not 0: its process id and the rest of its message; {0, ""} when
// there is none.
std::pair<pid_t, std::string> FindLine(const std::string& trace,
                                       const std::string& start,
                                       pid_t pid = 0) {
  for (const std::string& line : Lines(trace)) {
    std::istringstream fields(line);
    std::string site, date, time, message;
    long line_pid = 0;
    if (!(fields >> site >> date >> time >> line_pid)) continue;
    std::getline(fields, message);
    if (message.rfind(" " + start, 0) != 0) continue;
    if (pid != 0 && line_pid != pid) continue;
    return {static_cast<pid_t>(line_pid), message.substr(1 + start.size())};
  }
  return {0, ""};
}

// The process id of the first line of `trace` whose message starts with
// `start`; 0 when there is none.
pid_t PidOfLine(const std::string& trace, const std::string& start) {
  return FindLine(trace, start).first;
}

class ReadmeWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.views = {"data", "cat1"};
    options.sunrpc_port = 0;
    Error error;
    server_ = LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error.ToString();
    log_dir_ = dir_.Path("log");
    ASSERT_EQ(mkdir(log_dir_.c_str(), 0750), 0);
    trace_ = log_dir_ + "/sbtio.log";
  }

  // Runs the README's command `block` against this test's trace, with
  // each (placeholder, value) of `names` put in. Every command but the
  // one over the catalog views reads the README's trace path.
  CommandRun Watch(const std::string& block,
                   const std::vector<std::pair<std::string, std::string>>&
                       names = {}) {
    std::string command = ReadmeBlock(block);
    EXPECT_FALSE(command.empty()) << block;
    if (names.empty()) {
      EXPECT_THAT(command, HasSubstr(kReadmeTrace)) << block;
    }
    command = ReplaceAll(command, kReadmeTrace, trace_);
    for (const auto& [placeholder, value] : names) {
      EXPECT_THAT(command, HasSubstr(placeholder)) << block;
      command = ReplaceAll(command, placeholder, value);
    }
    const HostRun run = RunProgram({"/bin/bash", "-c", command}, {},
                                   dir_.Path("command_stderr.log"));
    EXPECT_EQ(run.errors, "") << block;
    CommandRun result;
    result.lines = Lines(run.out);
    result.status = WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
    return result;
  }

  // The parameter text of a session on the service's data view, its trace
  // in the log folder, with `extra` items.
  std::string Parms(const std::string& extra = "") const {
    std::string parms = "vips=127.0.0.1,mount_path=" +
                        server_->MountPath("data") + ",sbt_server_port=" +
                        std::to_string(server_->port()) +
                        ",log_dir=" + log_dir_;
    return extra.empty() ? parms : parms + "," + extra;
  }

  // The same in catalog mode with the coordinator job.
  std::string CatalogParms() const {
    return "vips=127.0.0.1,data_view=data,catalog_view=cat1,"
           "sbt_server_port=" +
           std::to_string(server_->port()) + ",log_dir=" + log_dir_;
  }

  // One host process: its trace file of its own (the backup tool's), the
  // session with `parms`, `commands`, sbtend; `env` added to its
  // environment. Returns what it printed.
  HostRun Host(const std::string& parms,
               const std::vector<std::string>& commands,
               const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = {"alarm 60",
                                    "trace " + dir_.Path("tool_trace.log"),
                                    "init2 " + parms};
    all.insert(all.end(), commands.begin(), commands.end());
    all.push_back("end");
    return RunTestHost(all, env, dir_.Path("host_stderr.log"));
  }

  // A host whose session is running `commands` when this returns (a line
  // past them has been printed); KillHost ends it.
  void StartHostThatStays(const std::string& parms,
                          const std::vector<std::string>& commands) {
    const std::string started = dir_.Path("started");
    unlink(started.c_str());
    std::vector<std::string> all = commands;
    all.push_back("touch " + started);
    all.push_back("wait-file " + dir_.Path("never"));
    staying_ = std::thread([this, parms, all] { stayed_ = Host(parms, all); });
    thread::WaitUntil([&] { return access(started.c_str(), F_OK) == 0; });
  }

  // Kills the host StartHostThatStays started, whose process id is `pid`,
  // as a database's process may be killed, and waits for it.
  void KillHost(pid_t pid) {
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    staying_.join();
    EXPECT_TRUE(WIFSIGNALED(stayed_.status) &&
                WTERMSIG(stayed_.status) == SIGKILL)
        << stayed_.out;
  }

  TempDirForTest dir_;
  std::unique_ptr<LoopbackStorageServer> server_;
  std::string log_dir_;
  std::string trace_;
  std::thread staying_;
  HostRun stayed_;
};

// A session that failed leaves its error lines, each naming the failure;
// one that went well leaves none.
TEST_F(ReadmeWatchTest, ErrorLinesTellTheFailure) {
  EXPECT_TRUE(ExitedWithZero(
      Host(Parms(), {"piece-backup p1", "piece-write 2 1", "close"})));
  CommandRun found = Watch("watch-errors");
  EXPECT_EQ(found.status, 1);
  EXPECT_THAT(found.lines, IsEmpty());

  Host(Parms() + ",mount_path=" + server_->MountPath("missing"),
       {"piece-backup p2"});
  found = Watch("watch-errors");
  EXPECT_EQ(found.status, 0);
  EXPECT_THAT(found.lines, testing::Contains(HasSubstr(
                               " sbtbackup: Non-existing view: missing")));
}

// The names that were no setting of a session reach the trace of its log
// folder, where the watch of settings looks, without their values, and
// the backup tool's own trace holds none of them; wherever the log folder
// is named: in the parameter text (a misspelt setting there, variables of
// the environment that look like a setting), in the parameter text of a
// session refused for another setting, or in the configuration file, which
// is read after the settings. A session that went well ran with the
// default (plain).
TEST_F(ReadmeWatchTest, NamesNotTakenReachTheLogFolderWhereverItIsNamed) {
  EXPECT_TRUE(ExitedWithZero(Host(Parms(), {})));
  EXPECT_THAT(Watch("watch-settings").lines, IsEmpty());

  const std::string config =
      dir_.WriteFile("sbt_config.cfg",
                     "catalog_view: \"cat1\"\ncatalog_vips: \"127.0.0.1\"\n"
                     "log_dir: \"" +
                         log_dir_ + "\"\n");
  const std::string ignored_gflag =
      " Ignoring gflag sbt_certificate_fle: not a setting of the SBT library";
  const struct {
    const char* what;
    std::string parms;
    std::vector<std::string> commands;
    std::vector<std::string> env;
    bool started;
    std::vector<std::string> lines;  // as the watch of settings finds them
  } kRows[] = {
      {"parameter text and environment",
       Parms("sbt_certificate_fle=/SECRET/parms.cert"),
       {"piece-backup p1", "piece-write 2 1", "close"},
       {"sbt_certificate_fle=/SECRET/env.cert", "VIPS=SECRET-ADDRESS"},
       true,
       {ignored_gflag,
        " Ignoring environment variable sbt_certificate_fle=<redacted>: not a "
        "setting of the SBT library",
        " Ignoring environment variable VIPS=<redacted>: not a setting of the "
        "SBT library"}},
      {"a session refused for another setting",
       "sbt_certificate_fle=/c,log_level=two," + Parms(),
       {},
       {},
       false,
       {ignored_gflag}},
      {"the configuration file",
       "vips=127.0.0.1,mount_path=" + server_->MountPath("data") +
           ",sbt_server_port=" + std::to_string(server_->port()) +
           ",enable_sbt_list=true,sbt_certificate_fle=/c",
       {},
       {"SBT_CONFIG=" + config},
       true,
       {ignored_gflag}},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    unlink(trace_.c_str());
    unlink(dir_.Path("tool_trace.log").c_str());
    const HostRun run = Host(row.parms, row.commands, row.env);
    if (row.started) EXPECT_TRUE(ExitedWithZero(run)) << run.out;
    const CommandRun found = Watch("watch-settings");
    EXPECT_EQ(found.status, 0);
    std::vector<testing::Matcher<std::string>> lines;
    for (const std::string& line : row.lines) lines.push_back(HasSubstr(line));
    EXPECT_THAT(found.lines, testing::UnorderedElementsAreArray(lines));
    const std::string traced = Contents(trace_);
    const std::string tool_traced = Contents(dir_.Path("tool_trace.log"));
    EXPECT_THAT(traced, Not(HasSubstr("SECRET")));
    EXPECT_THAT(tool_traced, Not(HasSubstr("SECRET")));
    EXPECT_THAT(tool_traced, Not(HasSubstr("not a setting")));
    if (row.started) EXPECT_THAT(traced, HasSubstr(" Using grpc.\n"));
  }
}

// A session refused for a setting, in its parameter text or its
// environment, traces the refusal in the log folder that its parameter text
// (wherever the item stands) or its environment names, where the watch
// of error lines looks, and the names that were no setting beside it;
// the backup tool's own trace holds neither.
TEST_F(ReadmeWatchTest, RefusedSettingsAreTracedInTheLogFolder) {
  const struct {
    const char* what;
    std::string parms;
    std::vector<std::string> env;
    const char* refusal;
  } kCases[] = {
      {"out of range after log_dir", Parms("sbt_num_rpc_retries=5000"), {},
       "sbtinit2: sbt_num_rpc_retries=5000 is out of range 0 to 1000"},
      {"misspelt value before log_dir",
       "sbt_use_grpc=flase," + Parms(), {},
       "sbtinit2: Invalid value flase for the gflag sbt_use_grpc"},
      {"word for a number",
       "sbt_certificate_fle=/c,log_level=two," + Parms(), {},
       "sbtinit2: Invalid value two for the gflag log_level"},
      {"in the environment",
       Parms(), {"log_level=two"},
       "sbtinit2: load gflags from env error: Parsing gflag log_level=two "
       "from env getting error: Invalid gflag value of type int32"},
      {"log folder in the environment",
       "sbt_num_rpc_retries=5000", {"log_dir=" + log_dir_},
       "sbtinit2: sbt_num_rpc_retries=5000 is out of range 0 to 1000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    unlink(trace_.c_str());
    unlink(dir_.Path("tool_trace.log").c_str());
    const HostRun run = Host(c.parms, {}, c.env);
    EXPECT_THAT(run.out, HasSubstr("sbtinit2 -1 | 7501 " +
                                   std::string(c.refusal).substr(0, 60)));
    const CommandRun found = Watch("watch-errors");
    EXPECT_EQ(found.status, 0);
    EXPECT_THAT(found.lines, ElementsAre(HasSubstr(c.refusal)));
    EXPECT_THAT(Contents(dir_.Path("tool_trace.log")),
                Not(HasSubstr(c.refusal)));
  }
}

// Sessions that connect plain, over either transport, from a certificate
// setting that is not taken or a certificate file without a cluster
// certificate, are found; one with TLS is not.
TEST_F(ReadmeWatchTest, PlainSessionsWhereTlsWasMeantAreFound) {
  ServerOptions options;
  options.views = {"data"};
  loopback_storage::TestCertificates certs;
  std::unique_ptr<LoopbackStorageServer> tls_server;
  std::string why;
  ASSERT_TRUE(loopback_storage::StartTlsService(
      "Talvenor Inc Server", options, &certs, &tls_server, &why))
      << why;
  const std::string with_cluster_cert = dir_.WriteFile(
      "tls.cert", CertificateFileText(certs.ca_cert, "Talvenor Inc Server"));
  const std::string without_cluster_cert = dir_.WriteFile(
      "plain.cert",
      "connection_config_vec { grpc_server_common_name: \"x\" }\n");

  EXPECT_TRUE(ExitedWithZero(
      Host("vips=127.0.0.1,mount_path=" + tls_server->MountPath("data") +
               ",sbt_secure_server_port=" +
               std::to_string(tls_server->port()) + ",sbt_certificate_file=" +
               with_cluster_cert + ",log_dir=" + log_dir_,
           {"piece-backup p1", "piece-write 2 1", "close"})));
  ASSERT_THAT(Contents(trace_), HasSubstr(" Using secure grpc.\n"));
  CommandRun found = Watch("watch-plain");
  EXPECT_EQ(found.status, 1);
  EXPECT_THAT(found.lines, IsEmpty());

  const struct {
    const char* what;
    std::string parms;
    std::vector<std::string> messages;
  } kCases[] = {
      {"misspelt certificate setting",
       Parms("sbt_certificate_fle=" + with_cluster_cert),
       {"Using grpc."}},
      {"no cluster certificate",
       Parms("sbt_certificate_file=" + without_cluster_cert),
       {"The certificate file " + without_cluster_cert +
            " holds no cluster certificate: TLS is not used.",
        "Using grpc."}},
      {"SunRPC without a certificate file",
       Parms("sbt_use_grpc=false,sbt_sunrpc_server_port=" +
             std::to_string(server_->sunrpc_port())),
       {"Using sunrpc."}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    unlink(trace_.c_str());
    EXPECT_TRUE(ExitedWithZero(
        Host(c.parms, {"piece-backup p2", "piece-write 2 1", "close",
                       "piece-remove p2"})));
    found = Watch("watch-plain");
    EXPECT_EQ(found.status, 0);
    ASSERT_EQ(found.lines.size(), c.messages.size());
    for (size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_THAT(found.lines[i], testing::EndsWith(" " + c.messages[i]));
    }
  }
}

// A host killed in the middle of a backup is listed by its process id, as
// it was while its session ran; hosts whose sessions ended are not.
TEST_F(ReadmeWatchTest, HostsKilledMidSessionAreListed) {
  EXPECT_TRUE(ExitedWithZero(
      Host(Parms(), {"piece-backup p1", "piece-write 2 1", "close"})));
  EXPECT_THAT(Watch("watch-unended").lines, IsEmpty());

  StartHostThatStays(Parms(), {"piece-backup p2", "piece-write 2 1"});
  const pid_t running = PidOfLine(Contents(trace_), "sbtbackup: file name:p2");
  EXPECT_THAT(Watch("watch-unended").lines,
              ElementsAre(std::to_string(running)));
  KillHost(running);
  EXPECT_THAT(Watch("watch-unended").lines,
              ElementsAre(std::to_string(running)));

  // A later session of another host, which ends, changes nothing.
  EXPECT_TRUE(ExitedWithZero(Host(Parms(), {"piece-info p1"})));
  EXPECT_THAT(Watch("watch-unended").lines,
              ElementsAre(std::to_string(running)));
}

// In catalog mode: a job whose end did not reach the coordinator and the
// job of a killed host are listed, a job that ended is not; the catalog
// record that names the killed session's snapshot view is found until a
// removal of its piece takes the record.
TEST_F(ReadmeWatchTest, JobsLeftOpenAndTheRecordsNamingTheirViews) {
  EXPECT_TRUE(ExitedWithZero(Host(
      CatalogParms(), {"piece-backup p1", "piece-write 2 1", "close"})));
  EXPECT_THAT(Watch("watch-jobs").lines, IsEmpty());

  FaultRule refuse_end;
  refuse_end.set_method("Proxy/EndExternallyTriggeredBackup");
  refuse_end.set_call(static_cast<int64_t>(
                          server_->CallsOf(refuse_end.method()).size()) +
                      1);
  refuse_end.set_coordinator_error(14);  // kRejected: not sent again
  server_->AddFault(refuse_end);
  EXPECT_TRUE(ExitedWithZero(Host(
      CatalogParms(), {"piece-backup p2", "piece-write 2 1", "close"})));
  const pid_t refused =
      PidOfLine(Contents(trace_), "sbtend: ending the backup with error:");
  ASSERT_GT(refused, 0);
  EXPECT_THAT(Watch("watch-jobs").lines, ElementsAre(std::to_string(refused)));

  StartHostThatStays(CatalogParms(),
                     {"piece-backup p3", "piece-write 2 1", "close",
                      "piece-backup p4", "piece-write 2 1"});
  const pid_t killed = PidOfLine(Contents(trace_), "sbtbackup: file name:p4");
  KillHost(killed);
  const std::set<std::string> open_jobs = {std::to_string(refused),
                                           std::to_string(killed)};
  const CommandRun found = Watch("watch-jobs");
  EXPECT_EQ(std::set<std::string>(found.lines.begin(), found.lines.end()),
            open_jobs);
  EXPECT_EQ(found.lines.size(), 2u);

  // The killed session's job is open on the coordinator; its snapshot
  // view is named by the record of the piece it closed.
  const std::string snapshot =
      FindLine(Contents(trace_), "Fetched snapshot view: ", killed).second;
  ASSERT_FALSE(snapshot.empty());
  int open_with_that_view = 0;
  for (const auto& job : server_->Jobs()) {
    open_with_that_view += !job.ended && job.snapshot_view_name == snapshot;
  }
  EXPECT_EQ(open_with_that_view, 1);
  const std::vector<std::pair<std::string, std::string>> names = {
      {"<snapshot view>", snapshot},
      {"<catalog view>", server_->LocalPath("cat1")}};
  CommandRun records = Watch("watch-snapshot-records", names);
  EXPECT_EQ(records.status, 0);
  EXPECT_THAT(records.lines, ElementsAre(server_->LocalPath("cat1/p3")));

  // The backup tool deletes the piece: a session that backs nothing up
  // removes its record, and the view is named by none.
  EXPECT_TRUE(ExitedWithZero(Host(CatalogParms(), {"piece-remove p3"})));
  records = Watch("watch-snapshot-records", names);
  EXPECT_EQ(records.status, 1);
  EXPECT_THAT(records.lines, IsEmpty());
}

// The command of "Upgrading" lists each session's process id and the
// commit its version line names, in the order the sessions started.
TEST_F(ReadmeWatchTest, UpgradeCommandNamesTheBuildOfEachSession) {
  EXPECT_TRUE(ExitedWithZero(Host(Parms(), {"piece-info p1"})));
  EXPECT_TRUE(ExitedWithZero(Host(Parms(), {"piece-info p1"})));
  const std::string trace = Contents(trace_);
  const std::string version = FindLine(trace, "Program version: ").second;
  const std::string commit = version.substr(0, version.find('\t'));
  EXPECT_THAT(commit, testing::MatchesRegex("[0-9a-f]{40}|unknown"));
  std::vector<std::string> sessions;
  for (const std::string& line : Lines(trace)) {
    std::istringstream fields(line);
    std::string site, date, time, pid, word;
    if (fields >> site >> date >> time >> pid >> word && word == "sbtend:") {
      sessions.push_back(pid + " " + commit);
    }
  }
  ASSERT_EQ(sessions.size(), 2u);
  const CommandRun found = Watch("upgrade-version");
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.lines, sessions);
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
