// Session tests through the host interface: most run the C host program
// (plugins_sbt_test_host), which loads the shared library as a database
// host does, each scenario in a fresh process; the thread tests load the
// library into this process and call it through the same function table.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gflags/gflags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/sbt/sbt_api_types.h"
#include "plugins/sbt/sbtinit_output_for_test.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "plugins/sbt/test_host_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using testing::HasSubstr;
using testing::Not;

// Runs the host program (see RunTestHost) and expects it to exit with 0;
// returns what it printed.
std::string RunHost(const std::vector<std::string>& commands,
                    std::vector<std::string> env = {}) {
  const HostRun run = RunTestHost(commands, std::move(env));
  EXPECT_TRUE(ExitedWithZero(run)) << run.out;
  return run.out;
}

// A data view on an address that needs no name resolution: the session
// starts (its accessor connects only at its first storage call).
constexpr char kDataViewParms[] = "vips=192.0.2.1,mount_path=host:/view";
// Options that the session start refuses after it applied its flags.
constexpr char kRefusedParms[] =
    "vips=192.0.2.1,mount_path=host:/view,data_view=dv";
constexpr char kRefusal[] =
    "sbt_init2: only one of mount_path and data_view can be configured.";

TEST(SbtLibTest, SbtinitListsTheLibraryOncePerProcess) {
  const std::vector<std::string> lines = Lines(RunHost({"init", "init"}));
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_THAT(lines[0], testing::MatchesRegex(
                            "sbtinit 0 bsercoer=-7 bsercerrno=0 list=.*"));
  // The second call hands out the same list.
  EXPECT_EQ(lines[6], lines[0]);
  const std::vector<std::string> items(lines.begin() + 1, lines.begin() + 6);
  EXPECT_THAT(items, testing::ElementsAre("description Talvenor Oracle MMS 1.0.0",
                                          "mms 0x1000000", "api 0x200",
                                          "ctx_size set",
                                          "table 11 filled 14 null"));
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 7, lines.end()), items);
}

TEST(SbtLibTest, Sbt1CallsRefuseEvenBeforeSbtinit) {
  EXPECT_EQ(RunHost({"sbt1"}),
            "sbtopen -1\nsbtread -1\nsbtwrite -1\nsbtclose -1\nsbtremove -1\n"
            "sbtinfo null\n");
}

TEST(SbtLibTest, NullContextIsRefusedWithoutStoringAnything) {
  EXPECT_EQ(RunHost({"null-ctx"}),
            "sbtinit2 -1\nsbtbackup -1\nsbtwrite2 -1\nsbtclose2 -1\n"
            "sbtrestore -1\nsbtread2 -1\nsbtinfo2 -1\nsbtremove2 -1\n"
            "sbtcommand 0\nsbterror -1\nsbtend -1\n");
}

// Every session call on a buffer that holds no context: never built, after
// sbtend, after a refused sbtinit2, and twice.
TEST(SbtLibTest, CallOrder) {
  const std::vector<std::string> kCalls = {
      "backup piece", "write", "close", "restore piece", "read",
      "info piece",   "remove piece"};
  const std::vector<std::string> kNames = {
      "sbtbackup", "sbtwrite2", "sbtclose2", "sbtrestore", "sbtread2",
      "sbtinfo2",  "sbtremove2"};
  struct Phase {
    std::vector<std::string> setup;
    std::string text;  // after "<call>: "
  };
  const Phase kPhases[] = {
      {{}, "sbtinit2 was never called."},
      {{"init2 " + std::string(kRefusedParms), "end"},
       "the session has already ended."},
      {{"init2 " + std::string(kRefusedParms)},
       "sbtinit2 failed, the session cannot be used."},
  };
  for (const Phase& phase : kPhases) {
    std::vector<std::string> commands = phase.setup;
    for (const std::string& call : kCalls) {
      commands.push_back(call);
      commands.push_back(call);  // twice
    }
    commands.push_back("command");
    commands.push_back("error");
    commands.push_back("end");
    std::vector<std::string> lines = Lines(RunHost(commands));
    // Skip the set-up's lines and the final end.
    lines.erase(lines.begin(), lines.begin() + phase.setup.size());
    ASSERT_FALSE(lines.empty());
    lines.pop_back();
    ASSERT_EQ(lines.size(), 2 * kCalls.size() + 2) << phase.text;
    for (size_t i = 0; i < kCalls.size(); ++i) {
      const std::string expected =
          kNames[i] + " -1 | 7501 " + kNames[i] + ": " + phase.text;
      EXPECT_EQ(lines[2 * i], expected);
      EXPECT_EQ(lines[2 * i + 1], expected);
    }
    // sbtcommand succeeds and leaves the stored error alone.
    const std::string last = "7501 sbtremove2: " + phase.text;
    EXPECT_EQ(lines[lines.size() - 2], "sbtcommand 0 | " + last);
    EXPECT_EQ(lines.back(), "sbterror | " + last);
  }
}

// A session that started: the calls that need an open file refuse, the
// bodies refuse what they can tell is wrong without the storage service
// (the address of this session leads nowhere), and it ends once.
TEST(SbtLibTest, ReadySessionThroughTheHost) {
  EXPECT_EQ(
      RunHost({"init2 " + std::string(kDataViewParms), "error", "write",
               "close", "read", "piece-block-size 0", "piece-backup piece",
               "piece-restore piece", "command", "piece-info", "piece-remove",
               "init2", "end", "error", "end"}),
      "sbtinit2 0 | none\n"
      "init2 output 9999\n"
      "sbterror | none\n"
      "sbtwrite2 -1 | 7501 sbtwrite2: sbtbackup was never called.\n"
      "sbtclose2 -1 | 7501 sbtclose2: no file is open.\n"
      "sbtread2 -1 | 7501 sbtread2: no file is open.\n"
      "sbtbackup -1 | 7501 sbtbackup: invalid block size 0: a block holds 1 "
      "to 1073741824 bytes.\n"
      "sbtrestore -1 | 7501 sbtrestore: invalid block size 0: a block holds "
      "1 to 1073741824 bytes.\n"
      "sbtcommand 0 | 7501 sbtrestore: invalid block size 0: a block holds "
      "1 to 1073741824 bytes.\n"
      "sbtinfo2 0 | none\n"
      "  item 9999 null\n"
      "sbtremove2 0 | none\n"
      "sbtinit2 -1 | 7501 sbtinit2: called more than once\n"
      "sbtend 0 | none\n"
      "sbterror | none\n"
      "sbtend -1 | 7501 sbtend: the session has already ended.\n");
}

TEST(SbtLibTest, EndAndInit2OutOfOrder) {
  EXPECT_EQ(RunHost({"end", "end", "error"}),
            "sbtend 0 | none\nsbtend 0 | none\nsbterror | none\n");
  const std::string refused =
      std::string("sbtinit2 -1 | 7501 ") + kRefusal + "\n";
  EXPECT_EQ(
      RunHost({"init2 " + std::string(kRefusedParms), "init2", "end", "end",
               "error", "init2", "fresh", "init2 " + std::string(kRefusedParms),
               "end"}),
      refused + "sbtinit2 -1 | 7501 sbtinit2: called more than once\n" +
          "sbtend 0 | none\n" +
          "sbtend -1 | 7501 sbtend: the session has already ended.\n" +
          "sbterror | 7501 sbtend: the session has already ended.\n" +
          "sbtinit2 -1 | 7501 sbtinit2: called more than once\n" + refused +
          "sbtend 0 | none\n");
}

TEST(SbtLibTest, BadSbtinit2Inputs) {
  struct Case {
    std::vector<std::string> commands;
    std::string text;
    std::vector<std::string> env = {};
  };
  const std::string kConfigError = "sbt_init2: reading config file error: ";
  TempDirForTest dir;
  const std::string empty_config = dir.WriteFile("empty.cfg", "log_level: 1\n");
  const std::string catalog_config = dir.WriteFile(
      "catalog.cfg", "catalog_view: \"cv\"\ncatalog_vips: \"bad\thost\"\n");
  const Case kCases[] = {
      {{"init2-null-list"}, "sbtinit2: the input list is null."},
      {{"init2-raw 4"}, "sbtinit2: SBT Allocated bufferes is not supported."},
      {{"init2-raw 5"}, "sbtinit2: Shared buffers not supported."},
      {{"init2-raw 6"}, "sbtinit2: sbt_parms are null."},
      {{"init2-raw 7"}, "sbtinit2: the trace file path is null."},
      {{"init2-misaligned"},
       "sbtinit2: the context buffer is not aligned to 8 bytes."},
      // A trace folder that does not exist, named by the host's trace item
      // or by log_dir.
      {{"trace " + dir.Path("no/such/dir/t.log"), "init2"},
       "sbtinit2: unable to open the trace file " +
           dir.Path("no/such/dir/t.log") + ": No such file or directory."},
      {{"init2 " + std::string(kDataViewParms) +
        ",log_dir=" + dir.Path("no/such/dir")},
       "sbtinit2: Unable to open trace file " + dir.Path("no/such/dir") +
           "/sbtio.log: No such file or directory"},
      {{"init2"},
       kConfigError +
           "[kNotFound]: Config file /nonexistent/sbt_config.cfg does not "
           "exist"},
      {{"init2"},
       kConfigError + "[kInvalid]: No catalog view/vips are found in "
                      "sbt_config.cfg.",
       {"SBT_CONFIG=" + empty_config}},
      {{"init2"},
       kConfigError + "[kInvalid]: Unable to resolve IP for bad\\thost",
       {"SBT_CONFIG=" + catalog_config}},
      // The catalog accessor's own refusals.
      {{"init2 vips=bad\thost,catalog_view=cv"},
       "sbt_init2: creating catalog view accessor error: [kInvalid]: Unable "
       "to resolve IP for bad\\thost"},
      {{"init2 vips=192.0.2.1,catalog_view=.."},
       "sbt_init2: creating catalog view accessor error: [kInvalid]: "},
      // An IPv6 address without the setting, which a colon-separated list
      // would cut into other addresses ("::1" into 0.0.0.1).
      {{"init2 vips=::1,mount_path=h:/v"},
       "sbt_init2: creating data view accessor error: [kInvalid]: The vips "
       "\"::1\" hold an IPv6 address, which needs sbt_use_ipv6=true (and "
       "\"|\" between addresses)."},
      {{"init2 vips=::1,catalog_view=cv"},
       "sbt_init2: creating catalog view accessor error: [kInvalid]: The "
       "vips \"::1\" hold an IPv6 address, which needs sbt_use_ipv6=true "
       "(and \"|\" between addresses)."},
      // The accessor's own refusal of a mount path.
      {{"init2 vips=192.0.2.1,mount_path=host:/view/../other"},
       "sbt_init2: creating data view accessor error: [kInvalid]: "},
      {{"init2 enable_sbt_list=true,catalog_view=cv"},
       "sbt_init2: only one of enable_sbt_list and catalog_view can be "
       "configured."},
      {{"init2 enable_sbt_list=true,mount_path=h:/v"},
       "sbt_init2: vips is not set while enable_sbt_list is set."},
      {{"init2 enable_sbt_list=true,vips=192.0.2.1"},
       "sbt_init2: mount_path is not set while enable_sbt_list is set."},
      {{"init2 is_zdlra_copy_job=true"},
       "sbt_init2: the catalog_view is not set for zdlra copy job."},
      {{"init2 data_view=dv"}, "sbt_init2: vips is not set."},
      {{"init2 vips=192.0.2.1,mount_path=h:/v,data_view=dv"},
       "sbt_init2: only one of mount_path and data_view can be configured."},
      {{"init2 vips=192.0.2.1"},
       "sbt_init2: none of mount_path, data_view or catalog_view is set."},
      {{"init2 vips=192.0.2.1,catalog_view=a/b"},
       "sbt_init2: subdir is not allowed in the catalog_view parameter a/b"},
      {{"init2"},
       "sbtinit2: load gflags from env error: The gflag-name is set to vips "
       "while gflag-value is not set",
       {"gflag-name=vips"}},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> commands = c.commands;
    commands.push_back("end");
    const std::vector<std::string> lines = Lines(RunHost(commands, c.env));
    ASSERT_EQ(lines.size(), 2u) << c.text;
    if (c.text.back() == ' ') {
      EXPECT_THAT(lines[0], testing::StartsWith("sbtinit2 -1 | 7501 " + c.text));
    } else {
      EXPECT_EQ(lines[0], "sbtinit2 -1 | 7501 " + c.text);
    }
    EXPECT_EQ(lines[1], "sbtend 0 | none");
  }
}

// A trace path that names no regular file, given as the host's trace item
// or met as "<log_dir>/sbtio.log", is refused at once: opening a FIFO for
// writing would wait for a reader. The host ends itself with SIGALRM after
// ten seconds, so a wait cannot hang the test.
TEST(SbtLibTest, TraceThatIsNoRegularFileIsRefusedAtOnce) {
  TempDirForTest dir;
  const std::string fifo = dir.Path("trace.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string fifo_log_dir = dir.Path("fifo_logs");
  ASSERT_EQ(mkdir(fifo_log_dir.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((fifo_log_dir + "/sbtio.log").c_str(), 0600), 0);
  const std::string dir_log_dir = dir.Path("dir_logs");
  ASSERT_EQ(mkdir((dir_log_dir).c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir_log_dir + "/sbtio.log").c_str(), 0700), 0);
  const std::string good_log_dir = dir.Path("good_logs");
  ASSERT_EQ(mkdir(good_log_dir.c_str(), 0700), 0);

  struct Case {
    std::string trace;    // the trace item, when not empty
    std::string log_dir;  // set in the environment, when not empty
    std::string refusal;  // empty: the session starts
  };
  const Case kCases[] = {
      {fifo, "",
       "sbtinit2: unable to open the trace file " + fifo +
           ": not a regular file."},
      {dir.Path(""), "",
       "sbtinit2: unable to open the trace file " + dir.Path("") +
           ": Is a directory."},
      {"", fifo_log_dir,
       "sbtinit2: Unable to open trace file " + fifo_log_dir +
           "/sbtio.log: not a regular file"},
      {"", dir_log_dir,
       "sbtinit2: Unable to open trace file " + dir_log_dir +
           "/sbtio.log: Is a directory"},
      {dir.Path("trace.log"), "", ""},
      {"", good_log_dir, ""},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> commands = {"alarm 10"};
    if (!c.trace.empty()) commands.push_back("trace " + c.trace);
    commands.push_back("init2 " + std::string(kDataViewParms));
    commands.push_back("end");
    std::vector<std::string> env;
    if (!c.log_dir.empty()) env.push_back("log_dir=" + c.log_dir);
    const std::vector<std::string> lines = Lines(RunHost(commands, env));
    const std::string label = c.trace + c.log_dir;
    if (c.refusal.empty()) {
      ASSERT_EQ(lines.size(), 3u) << label;
      EXPECT_EQ(lines[0], "sbtinit2 0 | none") << label;
    } else {
      ASSERT_EQ(lines.size(), 2u) << label;
      EXPECT_EQ(lines[0], "sbtinit2 -1 | 7501 " + c.refusal) << label;
    }
    EXPECT_EQ(lines.back(), "sbtend 0 | none") << label;
  }
  EXPECT_NE(Contents(dir.Path("trace.log")).find("sbtend: pid"),
            std::string::npos);
  EXPECT_NE(Contents(good_log_dir + "/sbtio.log").find("sbtend: pid"),
            std::string::npos);
}

TEST(SbtLibTest, MessagesAreCutAt160AndTracedWhole) {
  TempDirForTest dir;
  // "sbtinit2: unable to open the trace file " is 40 characters and the
  // reason after the path, ": No such file or directory.", 28, so a path of
  // 92 makes a message of exactly 160 and one of 93 a message of 161.
  const std::string base = dir.Path("missing/");
  const std::string path160 = base + std::string(92 - base.size(), 'p');
  const std::string path161 = path160 + "q";
  EXPECT_EQ(RunHost({"trace " + path160, "init2", "end"}),
            "sbtinit2 -1 | 7501 sbtinit2: unable to open the trace file " +
                path160 + ": No such file or directory.\nsbtend 0 | none\n");
  EXPECT_EQ(RunHost({"trace " + path161, "init2", "end"}),
            "sbtinit2 -1 | 7501 sbtinit2: unable to open the trace file " +
                path161 + ": No such file or director\\n\nsbtend 0 | none\n");

  // The cut never splits a UTF-8 character: "\xc3\xa9" would straddle it.
  const std::string path118 = base + std::string(118 - base.size(), 'p');
  const std::string path_utf8 = path118 + "\xc3\xa9xyz";
  EXPECT_EQ(RunHost({"trace " + path_utf8, "init2", "end"}),
            "sbtinit2 -1 | 7501 sbtinit2: unable to open the trace file " +
                path118 + "\\n\nsbtend 0 | none\n");

  // A refusal of a setting late in a long parameter text: the refusal comes
  // first, so that the cut for the host takes only the end of the
  // parameter text; the trace holds it whole.
  const std::string trace = dir.Path("trace.log");
  const std::string long_parms = "vips=" + std::string(150, 'v') +
                                 ",mount_path=127.0.0.1:/data,"
                                 "sbt_server_port=36501,";
  const struct {
    std::string setting;
    std::string refusal;
  } kRefusals[] = {
      {"sbt_num_rpc_retries=5000",
       "sbt_num_rpc_retries=5000 is out of range 0 to 1000"},
      {"sbt_num_rpc_retries=many",
       "Invalid value many for the gflag sbt_num_rpc_retries"},
  };
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.setting);
    const std::string parms = long_parms + c.setting;
    const std::string message =
        "sbtinit2: " + c.refusal + "; parameters: " + parms;
    const std::vector<std::string> lines =
        Lines(RunHost({"trace " + trace, "init2 " + parms, "end"}));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "sbtinit2 -1 | 7501 " + message.substr(0, 159) + "\\n");
    const std::string traced = Contents(trace);
    EXPECT_THAT(traced, HasSubstr(" E"));
    EXPECT_THAT(traced, HasSubstr(" " + message + "\n"));
    EXPECT_THAT(traced, HasSubstr("plugins/sbt/sbt_lib_impl.cc:"));
  }
}

TEST(SbtLibTest, ParameterTextSecretsReachNeitherTraceNorHost) {
  TempDirForTest dir;
  const std::string trace = dir.Path("trace.log");
  // Parsed, then refused later: the parameter text is traced.
  std::string out = RunHost(
      {"trace " + trace,
       "init2 " + std::string(kDataViewParms) + ",sbt_self_cert=TOPSECRET",
       "end"});
  EXPECT_THAT(out, Not(HasSubstr("TOPSECRET")));
  // Not parsed: the parameter text is in the stored error.
  out += RunHost({"trace " + trace,
                  "init2 sbt_num_rpc_retries=many,gflag-name=sbt_cluster_cert,"
                  "gflag-value=TOPSECRET",
                  "end"});
  out += RunHost({"trace " + trace,
                  "init2 sbt_cluster_cert=TOPSECRET,sbt_num_rpc_retries=many",
                  "end"});
  EXPECT_THAT(out, HasSubstr("parameters: sbt_num_rpc_retries=many,gflag-name="
                             "sbt_cluster_cert,gflag-value=<redacted>\n"));
  // A blank or space-only item between the pair's two items: the parser
  // pairs them, and so does the redaction.
  out += RunHost({"trace " + trace,
                  "init2 " + std::string(kDataViewParms) +
                      ",gflag-name=cert_priv_key_encryption_key,,"
                      "gflag-value=TOPSECRET",
                  "end"});
  out += RunHost({"trace " + trace,
                  "init2 gflag_name=cert-priv-key-encryption-key, ,"
                  "GFLAG_VALUE=TOPSECRET,sbt_num_rpc_retries=many",
                  "end"});
  EXPECT_THAT(out, HasSubstr("parameters: gflag_name=cert-priv-key-encryption-"
                             "key, ,GFLAG_VALUE=<redacted>\n"));
  // A secret's name in another case: gflags does not apply it, but its
  // value is hidden all the same.
  out += RunHost({"trace " + trace,
                  "init2 " + std::string(kDataViewParms) +
                      ",CERT_PRIV_KEY_ENCRYPTION_KEY=TOPSECRET",
                  "end"});
  out += RunHost({"trace " + trace,
                  "init2 Sbt-Self-Cert=TOPSECRET,sbt_num_rpc_retries=many",
                  "end"});
  EXPECT_THAT(out, HasSubstr("parameters: Sbt-Self-Cert=<redacted>\n"));
  EXPECT_THAT(out, Not(HasSubstr("TOPSECRET")));
  const std::string traced = Contents(trace);
  EXPECT_THAT(traced, HasSubstr("sbtinit2: sbt_parms: " +
                                std::string(kDataViewParms) +
                                ",sbt_self_cert=<redacted>\n"));
  EXPECT_THAT(traced, HasSubstr("sbtinit2: sbt_parms: " +
                                std::string(kDataViewParms) +
                                ",gflag-name=cert_priv_key_encryption_key,,"
                                "gflag-value=<redacted>\n"));
  EXPECT_THAT(traced,
              HasSubstr("sbtinit2: sbt_parms: " + std::string(kDataViewParms) +
                        ",CERT_PRIV_KEY_ENCRYPTION_KEY=<redacted>\n"));
  EXPECT_THAT(traced, Not(HasSubstr("TOPSECRET")));
}

// The certificate file holds the client's key, encrypted under a
// key-encryption key that is the library's own by default: its text is as
// good as the key. A file that does not parse is refused with the place,
// the field and the kind of fault; neither the trace nor sbterror's text
// holds any of the key, wherever it stands in the file.
TEST(SbtLibTest, CertificateFileTextReachesNeitherTraceNorHost) {
  TempDirForTest dir;
  const std::string trace = dir.Path("trace.log");
  const std::string key = "TOPSECRETc2VjcmV0IGtleSB0ZXh0IGZvciB0aGUgdGVzdA";
  const std::string entry =
      "connection_config_vec {\n  cluster_cert: \"c\"\n"
      "  self_cert: \"s\"\n  self_cert_priv_key_encrypted: ";
  const struct {
    const char* what;
    std::string text;
    std::string cause;
  } kCases[] = {
      {"key without quotes", entry + key + "\n}\n",
       "4:33: expected a quoted string in "
       "connection_config_vec.self_cert_priv_key_encrypted"},
      {"key in a string broken across lines", entry + "\"" + key + "\n\"\n}\n",
       "4:81: unterminated string in "
       "connection_config_vec.self_cert_priv_key_encrypted"},
      {"key line outside the quotes", entry + "\"\\027\"\n" + key + "\n}\n",
       "6:1: unknown field name in connection_config_vec"},
      {"key in a field of another kind",
       "connection_config_vec { cluster_id: " + key + " }",
       "1:37: expected an integer in connection_config_vec.cluster_id"},
  };
  std::string out;
  for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
    SCOPED_TRACE(kCases[i].what);
    const std::string file =
        dir.WriteFile("c" + std::to_string(i) + ".cert", kCases[i].text);
    const std::vector<std::string> lines =
        Lines(RunHost({"trace " + trace,
                       "init2 " + std::string(kDataViewParms) +
                           ",sbt_certificate_file=" + file,
                       "end"}));
    ASSERT_EQ(lines.size(), 2u);
    // The file's refusal behind the call's name: its place and fault fit.
    const std::string& cause = kCases[i].cause;
    EXPECT_THAT(
        lines[0],
        testing::StartsWith("sbtinit2 -1 | 7501 sbt_init2: Unable to parse sbt "
                            "certificate file " +
                            file + ": " + cause.substr(0, cause.find(" in "))));
    EXPECT_THAT(Contents(trace),
                HasSubstr("Unable to parse sbt certificate file " + file +
                          ": " + kCases[i].cause + "\n"));
    out += lines[0] + "\n";
  }
  EXPECT_THAT(out, Not(HasSubstr("TOPSECRET")));
  EXPECT_THAT(Contents(trace), Not(HasSubstr("TOPSECRET")));
}

// A certificate or configuration file that does not parse, at a path as
// long as the README's ("/opt/talvenor_sbt/config/sbt.cert", and the
// configuration file's default "/opt/talvenor_sbt/config/sbt_config.cfg"):
// the host reads the file's refusal behind the call's name, with the line,
// column, fault and field, and a misspelt field's name; a field whose path
// does not fit is named by its own name. The trace holds the whole text.
TEST(SbtLibTest, FileRefusalsNamePlaceFaultAndFieldToTheHost) {
  TempDirForTest dir;
  // A file of `text` whose path is `length` characters long.
  int files = 0;
  const auto file_at = [&](size_t length, const std::string& text) {
    const std::string name = std::to_string(++files) + "_";
    EXPECT_LT(dir.Path(name).size(), length);
    return dir.WriteFile(
        name + std::string(length - dir.Path(name).size(), 'c'), text);
  };
  constexpr size_t kCertPath = sizeof("/opt/talvenor_sbt/config/sbt.cert") - 1;
  constexpr size_t kConfigPath =
      sizeof("/opt/talvenor_sbt/config/sbt_config.cfg") - 1;
  const std::string entry = "connection_config_vec {\n  ";
  const struct {
    const char* what;
    std::string file;
    bool config;  // a configuration file, else a certificate file
    std::string cause;
  } kCases[] = {
      {"a number for a text", file_at(kCertPath, entry + "tenant_id: 7\n}\n"),
       false,
       "2:14: expected a quoted string in connection_config_vec.tenant_id"},
      {"a misspelt field",
       file_at(kCertPath, entry + "cluster_crt: \"c\"\n}\n"), false,
       "2:14: unknown field name \"cluster_crt\" in connection_config_vec"},
      {"a long field path",
       file_at(kCertPath,
               entry + "self_cert_priv_key_encrypted: TOPSECRET\n}\n"),
       false, "2:33: expected a quoted string in self_cert_priv_key_encrypted"},
      {"a misspelt field of a cluster",
       file_at(kConfigPath, "talvenor_cluster {\n  catalog_vip: \"x\"\n}\n"),
       true, "2:14: unknown field name \"catalog_vip\" in talvenor_cluster"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string trace = dir.Path("trace.log");
    const std::string refusal =
        c.config ? "Failed to parse proto from file " + c.file + ": "
                 : "Unable to parse sbt certificate file " + c.file + ": ";
    const std::vector<std::string> lines = Lines(
        RunHost({"trace " + trace,
                 c.config ? "init2"
                          : "init2 " + std::string(kDataViewParms) +
                                ",sbt_certificate_file=" + c.file,
                 "end"},
                c.config ? std::vector<std::string>{"SBT_CONFIG=" + c.file}
                         : std::vector<std::string>{}));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "sbtinit2 -1 | 7501 sbt_init2: " + refusal + c.cause + "\\n");
    EXPECT_THAT(Contents(trace),
                HasSubstr(c.config ? "sbt_init2: reading config file error: "
                                     "[kInvalid]: " +
                                         refusal
                                   : "sbt_init2: creating data view accessor "
                                     "error: [kInvalid]: " +
                                         refusal));
  }
  EXPECT_THAT(Contents(dir.Path("trace.log")), Not(HasSubstr("TOPSECRET")));
}

// A value of a name that is no setting may be a mistyped secret: neither
// the trace nor sbterror's text holds it, whether the session starts or
// the parameter text is refused, in any order of a pair's items. The
// trace names what was ignored.
TEST(SbtLibTest, ValuesOfNamesThatAreNoSettingReachNeitherTraceNorHost) {
  TempDirForTest dir;
  const std::string trace = dir.Path("trace.log");
  const std::string data_view(kDataViewParms);
  const struct {
    std::string parms;
    std::string shown;    // as the trace's sbt_parms line shows it
    std::string refusal;  // the refusal that follows it; empty: started
  } kCases[] = {
      {data_view + ",cert_priv_key_encryption_kee=TOPSECRET",
       data_view + ",cert_priv_key_encryption_kee=<redacted>", ""},
      {"Cert_Priv_Key_Encryption_Key_=TOPSECRET," + data_view,
       "Cert_Priv_Key_Encryption_Key_=<redacted>," + data_view, ""},
      {data_view + ",gflag_name=no_such_setting,gflag_value=TOPSECRET",
       data_view + ",gflag_name=no_such_setting,gflag_value=<redacted>", ""},
      {"gflag-value=TOPSECRET,gflag-name=cert_priv_key_encryption_key",
       "gflag-value=<redacted>,gflag-name=cert_priv_key_encryption_key",
       "The gflag-value is missing for the gflag "
       "cert_priv_key_encryption_key"},
      {data_view + ",TOPSECRET", data_view + ",<redacted>",
       "The format of the parm at position 3 is invalid"},
  };
  std::string out;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.parms);
    const std::vector<std::string> lines =
        Lines(RunHost({"trace " + trace, "init2 " + c.parms, "end"}));
    ASSERT_EQ(lines.size(), c.refusal.empty() ? 3u : 2u);
    const std::string traced = Contents(trace);
    if (c.refusal.empty()) {
      EXPECT_EQ(lines[0], "sbtinit2 0 | none");
      EXPECT_THAT(traced, HasSubstr(" sbtinit2: sbt_parms: " + c.shown + "\n"));
    } else {
      const std::string text =
          "sbtinit2: " + c.refusal + "; parameters: " + c.shown;
      EXPECT_THAT(lines[0],
                  testing::StartsWith("sbtinit2 -1 | 7501 " +
                                      text.substr(0, 100)));
      EXPECT_THAT(traced, HasSubstr(" " + text + "\n"));
    }
    for (const std::string& line : lines) out += line + "\n";
  }
  EXPECT_THAT(out, Not(HasSubstr("TOPSECRET")));
  const std::string traced = Contents(trace);
  EXPECT_THAT(traced, Not(HasSubstr("TOPSECRET")));
  EXPECT_THAT(traced, HasSubstr(" Ignoring gflag cert_priv_key_encryption_kee: "
                                "not a setting of the SBT library\n"));
}

// A parameter text whose items came in brackets, as a host may pass its
// own "SBT_PARMS=(...)" along, is refused as malformed before any setting
// is applied: not as the log folder that the last item's ")" spoils. A
// bracket inside an item's value, as in RMAN's "ENV=(name=value, ...)",
// is no matter of the parameter text's form: such names are skipped as
// before.
TEST(SbtLibTest, BracketedParameterTextIsRefusedAsMalformed) {
  TempDirForTest dir;
  const std::string trace = dir.Path("trace.log");
  const std::string log_dir = dir.Path("logs");
  ASSERT_EQ(mkdir(log_dir.c_str(), 0750), 0);
  const std::string bracketed =
      "(" + std::string(kDataViewParms) + ", log_dir=" + log_dir + ")";
  std::vector<std::string> lines =
      Lines(RunHost({"trace " + trace, "init2 " + bracketed, "end"}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              testing::StartsWith("sbtinit2 -1 | 7501 sbtinit2: The parameter "
                                  "text is enclosed in brackets: give its "
                                  "items without them"));
  EXPECT_THAT(Contents(trace),
              HasSubstr(" sbtinit2: The parameter text is enclosed in "
                        "brackets: give its items without them, as name=value "
                        "separated by commas; parameters: (vips=<redacted>,"));
  EXPECT_THAT(Contents(trace), Not(HasSubstr("Unable to open trace file")));

  lines = Lines(RunHost({"trace " + trace,
                         "init2 ENV=(SBT_PARMS=x, other=y)," +
                             std::string(kDataViewParms),
                         "end"}));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "sbtinit2 0 | none");
  EXPECT_THAT(Contents(trace),
              HasSubstr(" Ignoring gflag ENV: not a setting of the SBT "
                        "library\n"));
}

// Texts from outside that a refusal quotes (addresses and host names, view
// names, the parameter text) reach the host's sbterror with their control
// characters escaped as the host's texts have them: "\t", "\n", "\x01";
// the trace line escapes them as it escapes all outside text: "\x09",
// "\x0a", "\x01". (The host program shows a newline of the stored text as
// "\n" too; the tab and \x01 tell raw from escaped.)
TEST(SbtLibTest, ControlCharactersOfRefusalsAreEscaped) {
  TempDirForTest dir;
  const std::string zdlra_config = dir.WriteFile(
      "zdlra.cfg", "catalog_view: \"other\"\ncatalog_vips: \"192.0.2.9\"\n");
  const struct {
    std::string parms;
    std::string text;    // The refusal, as the host shows it.
    std::string traced;  // The refusal, as the trace shows it.
    std::vector<std::string> env = {};
  } kCases[] = {
      {"vips=bad\thost\x01x\nz,mount_path=h:/v",
       "sbt_init2: creating data view accessor error: [kInvalid]: Unable to "
       "resolve IP for bad\\thost\\x01x\\nz",
       "sbt_init2: creating data view accessor error: [kInvalid]: Unable to "
       "resolve IP for bad\\x09host\\x01x\\x0az"},
      {"vips=192.0.2.1\t\x01,catalog_view=cv,is_zdlra_copy_job=true",
       "sbt_init2: reading config file error: [kInvalid]: Unable to find an "
       "entry in sbt_config.cfg matches (cv, 192.0.2.1\\t\\x01).",
       "sbt_init2: reading config file error: [kInvalid]: Unable to find an "
       "entry in sbt_config.cfg matches (cv, 192.0.2.1\\x09\\x01).",
       {"SBT_CONFIG=" + zdlra_config}},
      {"vips=192.0.2.1,catalog_view=c\t\x01\n/v",
       "sbt_init2: subdir is not allowed in the catalog_view parameter "
       "c\\t\\x01\\n/v",
       "sbt_init2: subdir is not allowed in the catalog_view parameter "
       "c\\x09\\x01\\x0a/v"},
      {"vips=a\x01" "b,log_level=1\t2",
       "sbtinit2: Invalid value 1\\t2 for the gflag log_level; parameters: "
       "vips=a\\x01" "b,log_level=1\\t2",
       "sbtinit2: Invalid value 1\\x092 for the gflag log_level; parameters: "
       "vips=a\\x01" "b,log_level=1\\x092"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::string trace = dir.Path("trace.log");
    unlink(trace.c_str());
    const std::vector<std::string> lines =
        Lines(RunHost({"trace " + trace, "init2 " + c.parms, "end"}, c.env));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "sbtinit2 -1 | 7501 " + c.text);
    const std::string traced = Contents(trace);
    EXPECT_THAT(traced, HasSubstr(" " + c.traced + "\n"));
    for (const char raw : {'\t', '\x01'}) {
      EXPECT_EQ(lines[0].find(raw), std::string::npos);
      // The version line's tabs are the library's own.
      for (const std::string& line : Lines(traced)) {
        if (line.find(" Program version: ") != std::string::npos) continue;
        EXPECT_EQ(line.find(raw), std::string::npos) << line;
      }
    }
  }
}

// A forked child works on a copy of its parent's session: every call is
// refused, and its sbtend touches nothing, so the parent's session goes on.
TEST(SbtLibTest, ForkedChildIsRefusedAndItsEndTouchesNothing) {
  TempDirForTest dir;
  const std::string trace = dir.Path("trace.log");
  const std::string out = RunHost(
      {"trace " + trace, "init2 " + std::string(kDataViewParms), "fork",
       "backup piece", "write", "close", "restore piece", "read",
       "info piece", "remove piece", "init2", "end", "end-fork", "error",
       "join", "error", "end", "end"});
  std::string expected = "sbtinit2 0 | none\ninit2 output 9999\n";
  for (const char* call : {"sbtbackup", "sbtwrite2", "sbtclose2",
                           "sbtrestore", "sbtread2", "sbtinfo2",
                           "sbtremove2", "sbtinit2"}) {
    expected += std::string("child: ") + call + " -1 | 7501 " + call +
                ": parent process id changed.\n";
  }
  const std::string kept = "7501 sbtinit2: parent process id changed.\n";
  expected += "child: sbtend 0 | " + kept + "child: sbtend 0 | " + kept +
              "child: sbterror | " + kept + "child exited 0\n";
  // The parent's context is its own: no failure stored, and it ends
  // normally, once, with its accessor.
  expected += std::string("sbterror | none\n") + "sbtend 0 | none\n" +
              "sbtend -1 | 7501 sbtend: the session has already ended.\n";
  EXPECT_EQ(out, expected);
  // Each sbtend writes its entry line, with the session's process id,
  // before it tests anything: the child's two ends too.
  int by_child = 0;
  for (const std::string& line : Lines(Contents(trace))) {
    int writer = 0;
    int session = 0;
    const size_t at = line.find(" sbtend: pid ");
    if (at == std::string::npos) continue;
    ASSERT_EQ(sscanf(line.c_str() + line.rfind(' ', at - 1), " %d sbtend: pid %d",
                     &writer, &session),
              2)
        << line;
    if (writer != session && session != 0) ++by_child;
  }
  EXPECT_EQ(by_child, 2);
}

// ---------------------------------------------------------------------------
// The library loaded into this process.

int OpenDescriptorCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

std::string FlagValue(const char* name) {
  std::string value;
  EXPECT_TRUE(gflags::GetCommandLineOption(name, &value)) << name;
  return value;
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

class SbtLibInProcessTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("SBT_CONFIG", "/nonexistent/sbt_config.cfg", 1);
    void* library = dlopen(TALVENOR_SBT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto init = reinterpret_cast<sbt_init_fn>(dlsym(library, "sbtinit"));
    ASSERT_NE(init, nullptr);
    const SbtinitOutputForTest output = RunSbtinit(init);
    table_ = output.table;
    ctx_size_ = output.ctx_size;
    ASSERT_NE(table_, nullptr);
  }

  // One session: its buffer, trace file and parameter text.
  struct Session {
    std::vector<uint64_t> buffer;
    std::string trace;
    std::string parms;
    void* ctx() { return buffer.data(); }
  };

  Session MakeSession(const std::string& trace, const std::string& parms) {
    Session s;
    s.buffer.assign(ctx_size_ / 8 + 1, 0);
    s.trace = trace;
    s.parms = parms;
    return s;
  }

  // sbtinit2 with the session's trace file and parameter text.
  int Init2(Session* s) {
    sbtinit2_input list[] = {
        {SBT_INIT2IN_TRACE_FILE, &s->trace[0]},
        {SBT_INIT2IN_PARMS, &s->parms[0]},
        {SBT_LIST_END, nullptr}};
    sbtinit2_output* out = nullptr;
    return table_->sbt_mms_fptr_sbtinit2(s->ctx(), 0, list, &out);
  }

  // A backup that reaches the call's body and is refused there without a
  // call to the storage service (whose address leads nowhere here): its
  // block size is 0.
  int Backup(Session* s) {
    char name[] = "piece";
    sbtobject end = {SBT_OBJECT_END, nullptr};
    return table_->sbt_mms_fptr_sbtbackup(s->ctx(), 0, name, &end, 0, 0, 0, 0);
  }

  int End(Session* s) { return table_->sbt_mms_fptr_sbtend(s->ctx(), 0); }

  // The descriptors open now, after one session has run: the transport
  // keeps a few process-wide descriptors of its own from its first use on.
  int DescriptorsAfterWarmUp(const std::string& trace) {
    Session s = MakeSession(trace, kDataViewParms);
    EXPECT_EQ(Init2(&s), 0);
    EXPECT_EQ(End(&s), 0);
    return OpenDescriptorCount();
  }

  static sbt_mms_fptr* table_;
  static unsigned long ctx_size_;
};

sbt_mms_fptr* SbtLibInProcessTest::table_ = nullptr;
unsigned long SbtLibInProcessTest::ctx_size_ = 0;

// Two sessions in two threads, ended in either order: the one still live
// keeps its flags and its trace; the last end restores every flag and
// closes both trace files.
TEST_F(SbtLibInProcessTest, TwoSessionsInTwoThreadsKeepEachOthersSettings) {
  TempDirForTest dir;
  const int descriptors_before = DescriptorsAfterWarmUp(dir.Path("w.log"));
  for (bool first_ends_first : {true, false}) {
    SCOPED_TRACE(first_ends_first ? "first ends first" : "second ends first");
    Session a = MakeSession(dir.Path("a.log"),
                            std::string(kDataViewParms) +
                                ",sbt_max_pending_reads=7");
    Session b = MakeSession(dir.Path("b.log"),
                            std::string(kDataViewParms) +
                                ",sbt_max_pending_writes=9");
    // Each session lives in its own thread; the steps are ordered by
    // running one thread's step at a time.
    auto in_thread = [](const std::function<void()>& step) {
      std::thread(step).join();
    };
    in_thread([&] { EXPECT_EQ(Init2(&a), 0); });
    const int fd_a = std::stoi(FlagValue("sbt_trace_file_fd"));
    in_thread([&] { EXPECT_EQ(Init2(&b), 0); });
    const int fd_b = std::stoi(FlagValue("sbt_trace_file_fd"));
    ASSERT_NE(fd_a, fd_b);
    EXPECT_EQ(FlagValue("sbt_max_pending_reads"), "7");
    EXPECT_EQ(FlagValue("sbt_max_pending_writes"), "9");

    Session* first_end = first_ends_first ? &a : &b;
    Session* live = first_ends_first ? &b : &a;
    in_thread([&] { EXPECT_EQ(End(first_end), 0); });
    // Nothing of the live session's was reset or closed.
    EXPECT_EQ(FlagValue("sbt_max_pending_reads"), "7");
    EXPECT_EQ(FlagValue("sbt_max_pending_writes"), "9");
    EXPECT_EQ(FlagValue("vips"), "192.0.2.1");
    EXPECT_EQ(FlagValue("sbt_trace_file_fd"), std::to_string(fd_b));
    EXPECT_TRUE(IsOpen(fd_b));
    EXPECT_TRUE(IsOpen(live == &a ? fd_a : fd_b));
    in_thread([&] { EXPECT_EQ(Backup(live), -1); });
    EXPECT_THAT(Contents(dir.Path("b.log")),
                HasSubstr("sbtbackup: invalid block size 0"));

    in_thread([&] { EXPECT_EQ(End(live), 0); });
    EXPECT_EQ(FlagValue("sbt_max_pending_reads"), "20");
    EXPECT_EQ(FlagValue("sbt_max_pending_writes"), "40");
    EXPECT_EQ(FlagValue("vips"), "");
    EXPECT_EQ(FlagValue("sbt_trace_file_fd"), "-1");
    EXPECT_EQ(OpenDescriptorCount(), descriptors_before);
  }
}

// Many sessions start and end at once, each with its own trace file: every
// end succeeds, and afterwards the flags and descriptors are as before.
TEST_F(SbtLibInProcessTest, ConcurrentSessionsStress) {
  TempDirForTest dir;
  const int descriptors_before = DescriptorsAfterWarmUp(dir.Path("w.log"));
  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  std::vector<std::future<int>> failures;
  for (int t = 0; t < kThreads; ++t) {
    failures.push_back(std::async(std::launch::async, [&, t] {
      int failed = 0;
      for (int round = 0; round < kRounds; ++round) {
        Session s = MakeSession(
            dir.Path("t" + std::to_string(t) + ".log"),
            std::string(kDataViewParms) + ",sbt_num_rpc_retries=" +
                std::to_string(t + 1));
        failed += Init2(&s) != 0;
        failed += Backup(&s) != -1;
        failed += End(&s) != 0;
      }
      return failed;
    }));
  }
  for (auto& f : failures) EXPECT_EQ(f.get(), 0);
  EXPECT_EQ(FlagValue("sbt_num_rpc_retries"), "10");
  EXPECT_EQ(FlagValue("sbt_trace_file_fd"), "-1");
  EXPECT_EQ(OpenDescriptorCount(), descriptors_before);
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
