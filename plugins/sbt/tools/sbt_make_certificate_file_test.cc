// The certificate-file tool as an operator runs it: its command line, its
// refusals (one line, exit 2), and the file it writes handed to sessions of
// the C host program, which loads the shared library as a database host
// does, against the loopback storage service that demands client
// certificates (mutual TLS).

#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/base/error.h"
#include "plugins/sbt/backup_restore_fixture_for_test.h"
#include "plugins/sbt/certificate_validity.h"
#include "plugins/sbt/test_host_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"
#include "testing/loopback_storage/test_certificates.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using loopback_storage::LoopbackStorageServer;
using loopback_storage::ServerOptions;
using loopback_storage::TestCertificates;
using testing::HasSubstr;
using testing::Not;

// A key-encryption key other than the setting's default.
constexpr char kKey[] = "Q7w2E9r4T1y6U3i8O5p0A2s7D4f9G1h6";
constexpr char kOtherKey[] = "0123456789abcdef";

int ExitCode(const HostRun& run) {
  return WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
}

class SbtMakeCertificateFileTest : public SbtBackupRestoreTest {
 protected:
  void SetUp() override {
    SbtBackupRestoreTest::SetUp();
    std::string why;
    // Valid for a year and more: the tool warns of none.
    ASSERT_TRUE(TestCertificates::MakeWithValidity(
        "Talvenor Inc Server", TestCertificates::Validity::kLasting,
        TestCertificates::Validity::kLasting, &certs_, &why))
        << why;
    ca_ = dir_.WriteFile("ca.pem", certs_.ca_cert);
    client_cert_ = dir_.WriteFile("client.pem", certs_.client_cert);
    client_key_ = dir_.WriteFile("client.key", certs_.client_key);
    // The service accepts only clients whose certificate its CA signed.
    server_.reset();
    ServerOptions options;
    options.views = {"view1"};
    options.tls = {certs_.server_cert, certs_.server_key, certs_.ca_cert};
    Error error;
    server_ = LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error.ToString();
  }

  // Runs the tool with `args`; `env` adds variables (NAME=VALUE).
  HostRun Tool(std::vector<std::string> args,
               std::vector<std::string> env = {}) {
    args.insert(args.begin(), SBT_MAKE_CERTIFICATE_FILE);
    return RunProgram(std::move(args), std::move(env),
                      dir_.Path("tool_stderr.log"));
  }

  // The arguments that make a mutual-TLS file at `output`.
  std::vector<std::string> MutualArgs(const std::string& output) const {
    return {"--cluster-cert=" + ca_, "--client-cert=" + client_cert_,
            "--client-key", client_key_, "--output=" + output};
  }

  // Runs a session that backs up and restores piece `piece` over TLS with
  // the certificate file `file` and the parameter items `extra`; the lines
  // it printed.
  std::vector<std::string> TlsSession(const std::string& piece,
                                      const std::string& file,
                                      const std::string& extra) {
    std::string parms =
        Parms("sbt_secure_server_port=" + std::to_string(server_->port()) +
              ",sbt_certificate_file=" + file + ",sbt_num_rpc_retries=0");
    if (!extra.empty()) parms += "," + extra;
    std::vector<std::string> commands = {"trace " + trace_, "init2 " + parms};
    for (const auto& part :
         {BackupCommands(piece, 4096, 3, 1), RestoreCommands(piece, 4096, 1)}) {
      commands.insert(commands.end(), part.begin(), part.end());
    }
    commands.push_back("end");
    return Lines(RunHost(commands, dir_.Path("host_stderr.log")));
  }

  TestCertificates certs_;
  std::string ca_;
  std::string client_cert_;
  std::string client_key_;
};

// The file the tool writes carries a backup and a restore over mutual TLS
// when the session has the key-encryption key the tool had (the setting's
// default, or one both take from the setting); with another key the session
// start is refused with a text that names the setting. A file without the
// client certificate reaches a service that demands one no further than
// the handshake. The key never shows in what the tool or the session
// print, nor in the file.
TEST_F(SbtMakeCertificateFileTest, ItsFileCarriesSessionsOverMutualTls) {
  const std::string key_setting = "cert_priv_key_encryption_key";
  const struct {
    const char* name;
    std::vector<std::string> tool_env;
    std::string session_parms;
    bool client_cert;
    bool works;
  } kCases[] = {
      {"default key", {}, "", true, true},
      {"key from the setting",
       {key_setting + "=" + kKey},
       key_setting + "=" + kKey,
       true,
       true},
      {"session with the default key",
       {key_setting + "=" + kKey},
       "",
       true,
       false},
      {"session with another key",
       {},
       key_setting + "=" + kOtherKey,
       true,
       false},
      {"no client certificate", {}, "", false, false},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string piece = "p" + std::to_string(++n);
    const std::string file = dir_.Path("sbt.cert." + piece);
    std::vector<std::string> args = MutualArgs(file);
    if (!c.client_cert) args = {"--cluster-cert=" + ca_, "--output=" + file};
    const HostRun made = Tool(args, c.tool_env);
    ASSERT_EQ(ExitCode(made), 0) << made.errors;
    const std::string expiries =
        "sbt_make_certificate_file: cluster_cert expires " +
        UtcDateText(certs_.ca_not_after) + "\n" +
        (c.client_cert ? "sbt_make_certificate_file: self_cert expires " +
                             UtcDateText(certs_.leaf_not_after) + "\n"
                       : "");
    EXPECT_EQ(made.out,
              "sbt_make_certificate_file: wrote " + file + " (" +
                  (c.client_cert ? "mutual TLS"
                                 : "TLS that authenticates the server") +
                  ")\n" + expiries);
    EXPECT_EQ(made.errors, "");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600);
    EXPECT_THAT(Contents(file), Not(HasSubstr(kKey)));
    EXPECT_THAT(Contents(file), Not(HasSubstr("PRIVATE KEY")));

    const size_t trace_before = Contents(trace_).size();
    const std::vector<std::string> lines =
        TlsSession(piece, file, c.session_parms);
    const std::string traced = Contents(trace_).substr(trace_before);
    EXPECT_THAT(traced, Not(HasSubstr(kKey)));
    EXPECT_THAT(traced, Not(HasSubstr(kOtherKey)));
    ASSERT_GE(lines.size(), 2u);
    if (c.works) {
      std::vector<std::string> expected = {"sbtinit2 0 | none",
                                           "init2 output 9999"};
      for (const auto& part : {BackedUp(3), Restored(piece, 3)}) {
        expected.insert(expected.end(), part.begin(), part.end());
      }
      expected.push_back("sbtend 0 | none");
      EXPECT_EQ(lines, expected);
      EXPECT_THAT(traced, HasSubstr("Using secure grpc."));
    } else if (c.client_cert) {
      // Refused at the session's start, and the host's text (cut to a
      // line) still names the setting to check.
      EXPECT_THAT(lines[0], testing::StartsWith("sbtinit2 -1 | 7501 "));
      EXPECT_THAT(lines[0], HasSubstr(key_setting));
      EXPECT_THAT(traced, HasSubstr(key_setting));
    } else {
      EXPECT_EQ(lines[0], "sbtinit2 0 | none");
      EXPECT_THAT(lines[2], testing::StartsWith("sbtbackup -1 | 7501 "));
    }
  }
}

// Every refusal is one line on the standard error and exit status 2, and
// leaves no file behind; an option's value is never echoed. A refused
// command line points to --help.
TEST_F(SbtMakeCertificateFileTest, RefusalsAreOneLineWithExitStatusTwo) {
  const std::string out = dir_.Path("out.cert");
  const std::string kept = dir_.WriteFile("kept.cert", "kept");
  TestCertificates expired;
  std::string made;
  ASSERT_TRUE(
      TestCertificates::MakeExpired("Talvenor Inc Server", &expired, &made))
      << made;
  const std::string expired_cert =
      dir_.WriteFile("expired.pem", expired.client_cert);
  const std::string expired_key =
      dir_.WriteFile("expired.key", expired.client_key);
  TestCertificates unreadable;
  ASSERT_TRUE(TestCertificates::MakeWithValidity(
      "Talvenor Inc Server", TestCertificates::Validity::kUnreadable,
      TestCertificates::Validity::kUnreadable, &unreadable, &made))
      << made;
  const std::string unreadable_ca =
      dir_.WriteFile("unreadable.pem", unreadable.ca_cert);
  const std::string missing = dir_.Path("missing.pem");
  const std::string usage = " (--help shows the usage)";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string why;
  } kCases[] = {
      {"nothing", {}, {}, "--cluster-cert is required" + usage},
      {"no output",
       {"--cluster-cert=" + ca_},
       {},
       "--output is required" + usage},
      {"value missing",
       {"--cluster-cert=" + ca_, "--output"},
       {},
       "--output needs a value" + usage},
      {"unknown option",
       {"--key=SECRET", "--output=" + out},
       {},
       "unknown option --key" + usage},
      {"bare word",
       {"SECRET", "--output=" + out},
       {},
       "argument 1 is no option" + usage},
      {"missing input",
       {"--cluster-cert=" + missing, "--output=" + out},
       {},
       "--cluster-cert: File " + missing + " does not exist"},
      {"directory as input",
       {"--cluster-cert=" + ca_, "--client-cert=" + client_cert_,
        "--client-key=" + dir_.path(), "--output=" + out},
       {},
       "--client-key: Failed to read from file " + dir_.path() +
           " with error: Is a directory"},
      {"key as certificate",
       {"--cluster-cert=" + client_key_, "--output=" + out},
       {},
       "--cluster-cert: not a PEM certificate"},
      {"certificate without key",
       {"--cluster-cert=" + ca_, "--client-cert=" + client_cert_,
        "--output=" + out},
       {},
       "--client-cert needs --client-key as well"},
      {"key-encryption key of another length",
       MutualArgs(out),
       {"cert_priv_key_encryption_key=SECRETSECRET"},
       "cert_priv_key_encryption_key has 12 bytes; it must have 16 or 32"},
      {"existing output",
       MutualArgs(kept),
       {},
       kept + " exists; give --force to replace it"},
      {"expired client certificate",
       {"--cluster-cert=" + ca_, "--client-cert=" + expired_cert,
        "--client-key=" + expired_key, "--output=" + out},
       {},
       "--client-cert: the certificate expired on " +
           UtcDateText(expired.leaf_not_after)},
      {"cluster certificate whose notAfter cannot be read",
       {"--cluster-cert=" + unreadable_ca, "--output=" + out},
       {},
       "--cluster-cert: the certificate has a notAfter date that cannot be "
       "read"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const HostRun run = Tool(c.args, c.env);
    EXPECT_EQ(ExitCode(run), 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.errors, "sbt_make_certificate_file: " + c.why + "\n");
    EXPECT_THAT(run.errors, Not(HasSubstr("SECRET")));
    EXPECT_EQ(
        Entries(dir_.path()),
        (std::vector<std::string>{"ca.pem", "client.key", "client.pem",
                                  "expired.key", "expired.pem", "kept.cert",
                                  "tool_stderr.log", "unreadable.pem"}));
  }
  EXPECT_EQ(Contents(kept), "kept");

  const HostRun forced =
      Tool({"--force", "--cluster-cert=" + ca_, "--output=" + kept});
  EXPECT_EQ(ExitCode(forced), 0) << forced.errors;
  EXPECT_THAT(Contents(kept), HasSubstr("cluster_cert: "));
}

// A rotation's cluster certificate file, the expired old authority beside
// the new one, is written, its expired authority marked among the expiry
// lines; certificates that expire within 30 days are written too, with a
// warning on the standard error that names the field and the date, and
// exit status 0.
TEST_F(SbtMakeCertificateFileTest, TakesARotationAndWarnsOfAnEarlyExpiry) {
  TestCertificates expired;
  TestCertificates short_lived;  // valid for a day, its authority for two
  std::string why;
  ASSERT_TRUE(TestCertificates::MakeWithValidity(
      "Talvenor Inc Server", TestCertificates::Validity::kExpired,
      TestCertificates::Validity::kExpired, &expired, &why))
      << why;
  ASSERT_TRUE(TestCertificates::Make("Talvenor Inc Server", &short_lived, &why))
      << why;
  const std::string tool = "sbt_make_certificate_file: ";
  const std::string within =
      ", within 30 days: make a new certificate file before then\n";
  const struct {
    const char* name;
    std::string cluster_cert;
    std::string client_cert;
    std::string client_key;
    std::string expiries;
    std::string warnings;
  } kCases[] = {
      {"rotation, the expired authority first",
       expired.ca_cert + certs_.ca_cert, "", "",
       tool + "cluster_cert expires " + UtcDateText(expired.ca_not_after) +
           " (expired)\n" + tool + "cluster_cert expires " +
           UtcDateText(certs_.ca_not_after) + "\n",
       ""},
      {"rotation, the expired authority last", certs_.ca_cert + expired.ca_cert,
       "", "",
       tool + "cluster_cert expires " + UtcDateText(certs_.ca_not_after) +
           "\n" + tool + "cluster_cert expires " +
           UtcDateText(expired.ca_not_after) + " (expired)\n",
       ""},
      {"certificates that expire within days", short_lived.ca_cert,
       short_lived.client_cert, short_lived.client_key,
       tool + "cluster_cert expires " + UtcDateText(short_lived.ca_not_after) +
           "\n" + tool + "self_cert expires " +
           UtcDateText(short_lived.leaf_not_after) + "\n",
       tool + "warning: cluster_cert expires " +
           UtcDateText(short_lived.ca_not_after) + within + tool +
           "warning: self_cert expires " +
           UtcDateText(short_lived.leaf_not_after) + within},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(++n);
    const std::string file = dir_.Path("sbt.cert." + id);
    std::vector<std::string> args = {
        "--cluster-cert=" + dir_.WriteFile("ca" + id + ".pem", c.cluster_cert),
        "--output=" + file};
    if (!c.client_cert.empty()) {
      args.push_back("--client-cert=" +
                     dir_.WriteFile("client" + id + ".pem", c.client_cert));
      args.push_back("--client-key=" +
                     dir_.WriteFile("client" + id + ".key", c.client_key));
    }
    const HostRun made = Tool(args);
    EXPECT_EQ(ExitCode(made), 0) << made.errors;
    EXPECT_EQ(made.out,
              tool + "wrote " + file + " (" +
                  (c.client_cert.empty() ? "TLS that authenticates the server"
                                         : "mutual TLS") +
                  ")\n" + c.expiries);
    EXPECT_EQ(made.errors, c.warnings);
    EXPECT_THAT(Contents(file), HasSubstr("cluster_cert: "));
  }
}

TEST_F(SbtMakeCertificateFileTest, HelpTellsTheFileAndTheKey) {
  const HostRun run = Tool({"--help"});
  EXPECT_EQ(ExitCode(run), 0);
  EXPECT_EQ(run.errors, "");
  for (const char* text :
       {"Usage: sbt_make_certificate_file --cluster-cert=CA.pem",
        "cluster_cert", "self_cert", "self_cert_priv_key_encrypted",
        "grpc_server_common_name", "\"Talvenor Inc Server\"",
        "sbt_grpc_server_common_name", "cert_priv_key_encryption_key", "0600",
        "--force", "Exit status"}) {
    EXPECT_THAT(run.out, HasSubstr(text));
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
