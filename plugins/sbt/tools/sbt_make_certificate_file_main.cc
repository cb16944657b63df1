// sbt_make_certificate_file: writes the SBT library's certificate file from
// standard PEM files, with the client's private key encrypted by the
// library's own encryptor under the library's key-encryption key setting.
// See kHelp for the command line; certificate_file_maker.h does the work.

#include <stdio.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge/snap_fs/utils/utils.h"
#include "gflags/gflags.h"
#include "glog/logging.h"
#include "open_util/base/walltime.h"
#include "open_util/base/zero_copy_buffer.h"
#include "plugins/base/error.h"
#include "plugins/sbt/certificate_validity.h"
#include "plugins/sbt/library_files.h"
#include "plugins/sbt/tools/certificate_file_maker.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

constexpr char kProgram[] = "sbt_make_certificate_file";

constexpr int kExitWriteFailed = 1;
constexpr int kExitRefused = 2;

constexpr char kHelp[] =
    "Usage: sbt_make_certificate_file --cluster-cert=CA.pem\n"
    "           [--client-cert=CLIENT.pem --client-key=CLIENT-KEY.pem]\n"
    "           [--server-name=NAME] --output=FILE [--force]\n"
    "\n"
    "Writes the certificate file of the SBT library (the file its\n"
    "sbt_certificate_file setting names) from PEM files:\n"
    "  --cluster-cert  the certificate of the CA that signed the storage\n"
    "                  service's certificate (field cluster_cert)\n"
    "  --client-cert   for mutual TLS: this client's certificate, or its\n"
    "                  chain with the client's own first (field self_cert)\n"
    "  --client-key    for mutual TLS: the client certificate's private key,\n"
    "                  without a passphrase; stored encrypted with the\n"
    "                  key-encryption key (self_cert_priv_key_encrypted)\n"
    "  --server-name   the name the service's certificate must carry (field\n"
    "                  grpc_server_common_name). Without it the field is left\n"
    "                  out and the library expects \"Talvenor Inc Server\"; "
    "an\n"
    "                  empty name makes it use its "
    "sbt_grpc_server_common_name\n"
    "                  setting\n"
    "  --output        the file to write\n"
    "  --force         replace an existing file at --output\n"
    "\n"
    "The key-encryption key is the library's setting\n"
    "cert_priv_key_encryption_key (16 or 32 bytes): taken from the\n"
    "environment variable of that name, as the library takes it, else that\n"
    "setting's default, which the library uses as well when nothing sets it.\n"
    "Sessions must get the same key (the same variable, or\n"
    "cert_priv_key_encryption_key=... in their parameter text). The key is\n"
    "never printed. The key is encrypted, and decrypted back to check it,\n"
    "by the library's own code.\n"
    "\n"
    "The file is created with mode 0600 (it holds the encrypted key) and put\n"
    "in place whole; an existing file is replaced only with --force.\n"
    "Certificates from which TLS could build no chain valid now are\n"
    "refused: a --cluster-cert file none of whose authorities is valid now\n"
    "(one that holds an expired authority beside a valid one, as during a\n"
    "rotation, is taken), a --client-cert whose own certificate has expired\n"
    "or is not valid yet, a certificate whose dates cannot be read. The tool\n"
    "prints when each certificate it writes expires, marking one that is\n"
    "not valid now, and warns (exit status still 0) of a field that expires\n"
    "within 30 days.\n"
    "Exit status: 0 written, 1 the file could not be written, 2 the command\n"
    "line or an input is refused (one line says why).\n";

static_assert(kExpiryWarningDays == 30, "kHelp tells the days");

struct CommandLine {
  std::string cluster_cert_path;
  std::string client_cert_path;
  std::string client_key_path;
  std::optional<std::string> server_name;
  std::string output_path;
  bool force = false;
  bool help = false;
};

// Reads `args` ("--name=value", "--name value", "--force", "--help"); the
// empty text, or why the command line is refused.
std::string ParseCommandLine(const std::vector<std::string>& args,
                             CommandLine* line) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      line->help = true;
      continue;
    }
    if (arg == "--force") {
      line->force = true;
      continue;
    }
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const bool known = name == "--cluster-cert" || name == "--client-cert" ||
                       name == "--client-key" || name == "--server-name" ||
                       name == "--output";
    // Only an option's name is echoed: a value (or a bare word) may be a
    // key typed in the wrong place.
    if (!known && name.rfind("--", 0) == 0) return "unknown option " + name;
    if (!known) return "argument " + std::to_string(i + 1) + " is no option";
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return name + " needs a value";
    }
    if (name == "--cluster-cert") line->cluster_cert_path = value;
    if (name == "--client-cert") line->client_cert_path = value;
    if (name == "--client-key") line->client_key_path = value;
    if (name == "--server-name") line->server_name = value;
    if (name == "--output") line->output_path = value;
  }
  if (line->help) return "";
  if (line->cluster_cert_path.empty()) return "--cluster-cert is required";
  if (line->output_path.empty()) return "--output is required";
  return "";
}

// The whole file at `path` (given by `option`), or why it cannot be read.
Error ReadInput(const std::string& option, const std::string& path,
                std::string* text) {
  ZeroCopyBuffer zcbuf;
  const Error read =
      ReadRegularFile("File", path, &zcbuf, /*require_content=*/true);
  if (!read.Ok()) {
    return Error(ErrorProto::kInvalid, option + ": " + read.error_msg());
  }
  *text = zcbuf.MakeAccessor()->FetchString(-1);
  return Error();
}

int Fail(int status, const std::string& why) {
  fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
  return status;
}

int Run(const std::vector<std::string>& args) {
  CommandLine line;
  const std::string refused = ParseCommandLine(args, &line);
  if (!refused.empty()) {
    return Fail(kExitRefused, refused + " (--help shows the usage)");
  }
  if (line.help) {
    fputs(kHelp, stdout);
    return 0;
  }

  CertificateFileContent content;
  content.server_name = line.server_name;
  const struct {
    const char* option;
    const std::string& path;
    std::string* text;
  } inputs[] = {
      {"--cluster-cert", line.cluster_cert_path, &content.cluster_cert},
      {"--client-cert", line.client_cert_path, &content.client_cert},
      {"--client-key", line.client_key_path, &content.client_key},
  };
  for (const auto& input : inputs) {
    if (input.path.empty()) continue;
    const Error read = ReadInput(input.option, input.path, input.text);
    if (!read.Ok()) return Fail(kExitRefused, read.error_msg());
  }

  // The library's own setting: set from the variable named like it, as a
  // session sets it from its environment; otherwise its default.
  const char* from_env = getenv(bridge::snap_fs::Utils::kKeySetting);
  if (from_env != nullptr) {
    gflags::SetCommandLineOption(bridge::snap_fs::Utils::kKeySetting, from_env);
  }
  SbtCertificateProto record;
  const Error made = MakeCertificateRecord(
      content, bridge::snap_fs::Utils::GetCertPrivKeyEncryptionKey(), &record);
  if (!made.Ok()) return Fail(kExitRefused, made.error_msg());
  const Error written =
      WriteCertificateFile(record, line.output_path, line.force);
  if (!written.Ok()) {
    return Fail(written.type() == ErrorProto::kIOError ? kExitWriteFailed
                                                       : kExitRefused,
                written.error_msg());
  }
  printf("%s: wrote %s (%s)\n", kProgram, line.output_path.c_str(),
         content.client_cert.empty() ? "TLS that authenticates the server"
                                     : "mutual TLS");
  // So that the operator knows when the file has to be made again, and
  // sees an old authority the file still holds.
  const int64_t now = WallTime::NowSecs();
  for (const std::string& expiry :
       CertificateExpiries(content.cluster_cert, content.client_cert, now)) {
    printf("%s: %s\n", kProgram, expiry.c_str());
  }
  fflush(stdout);
  for (const std::string& warning : CertificateFileWarnings(content, now)) {
    fprintf(stderr, "%s: warning: %s\n", kProgram, warning.c_str());
  }
  return 0;
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

int main(int argc, char** argv) {
  // The tool speaks in its own one-line messages; the library code it runs
  // logs nothing to the terminal or to files.
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = google::GLOG_FATAL;
  return talvenor::plugins::sbt::Run(
      std::vector<std::string>(argv + 1, argv + argc));
}
