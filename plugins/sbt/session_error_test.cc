#include "plugins/sbt/session_error.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/sbt/port_protocol_refusal.h"
#include "plugins/sbt/sbt_context.h"
#include "plugins/sbt/tls_handshake_refusal.h"
#include "plugins/sbt/trace_file_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

class SessionErrorTest : public testing::Test {
 protected:
  void SetUp() override {
    ctx_ = SbtCtx::ConstructInPlace(storage_);
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override { SbtCtx::DestroyInPlace(ctx_); }

  alignas(SbtCtx) unsigned char storage_[sizeof(SbtCtx)] = {};
  SbtCtx* ctx_ = nullptr;
};

// A failure that carries a refused TLS handshake gives the host the
// refusal, behind the call's name when the message begins with one, however
// long the texts around it; the trace keeps the whole message.
TEST_F(SessionErrorTest, RefusedHandshakeReachesTheHostWhole) {
  const std::string refusal =
      TlsRefusalText(TlsRefusal::kClosedWithoutClientCert);
  const std::string failure =
      "[kTransportError]: " + refusal +
      "; [14]:failed to connect to all addresses; last error: UNAVAILABLE: "
      "ipv4:127.0.0.1:38031: Socket closed";
  const std::string long_name(100, 'p');
  const struct {
    std::string message;
    std::string host_text;
  } rows[] = {
      {"sbtbackup: Error in LookupFileHandle: " + failure,
       "sbtbackup: " + refusal},
      {"sbtrestore: Error in opening file " + long_name + ", error: " + failure,
       "sbtrestore: " + refusal},
      {"sbtbackup error: " + failure, "sbtbackup: " + refusal},
      {"WriteCatalogViewname: unable to create catalog view dir in the data "
       "view " +
           long_name + ", error: " + failure,
       "WriteCatalogViewname: " + refusal},
      {"Error in removing files, error: " + failure, refusal},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    TraceFileForTest trace;
    EXPECT_EQ(ReportFailure(ctx_, 7501, row.message, "f.cc", 1), -1);
    EXPECT_EQ(ctx_->error_code, 7501u);
    EXPECT_EQ(ctx_->error_msg, row.host_text);
    EXPECT_THAT(trace.Contents(), testing::HasSubstr(row.message));
  }
}

// So does a failure that carries the refusal of a port that speaks the
// other transport's protocol, as either transport words it.
TEST_F(SessionErrorTest, WrongPortReachesTheHostWhole) {
  const std::string long_name(100, 'p');
  const struct {
    PortProtocolRefusal refusal;
    std::string failure;
  } rows[] = {
      {PortProtocolRefusal::kSunRpcPortSpeaksHttp2,
       "; [kTransportError]: The server's port speaks HTTP/2, not SunRPC. "
       "(server 127.0.0.1:38031)"},
      {PortProtocolRefusal::kGRpcPortSpeaksSunRpc,
       "; [14]:failed to connect to all addresses; last error: UNAVAILABLE: "
       "ipv4:127.0.0.1:38031: Socket closed (server 127.0.0.1:38031)"},
  };
  for (const auto& row : rows) {
    const std::string& refusal = PortProtocolRefusalText(row.refusal);
    const std::string message =
        "sbtrestore: Error in opening file " + long_name +
        ", error: [kTransportError]: " + refusal + row.failure;
    SCOPED_TRACE(message);
    TraceFileForTest trace;
    EXPECT_EQ(ReportFailure(ctx_, 7501, message, "f.cc", 1), -1);
    EXPECT_EQ(ctx_->error_msg, "sbtrestore: " + refusal);
    EXPECT_THAT(trace.Contents(), testing::HasSubstr(message));
  }
}

// A message too long for the host leaves out what the trace keeps for it,
// so that its cause, which comes last, reaches the host: the requests of
// failed calls, gRPC's words around a failed connection's cause, the labels
// of the storage service's errors, and what stands between the call's name
// and a file's refusal. A line feed ends it; what still does not fit is
// cut. A message that fits reaches the host as it is.
TEST_F(SessionErrorTest, LongMessagesLeaveToTheTraceWhatHidesTheirCause) {
  const std::string piece = "c-1234567890-20240101-00";
  const std::string rename_arg =
      "src_parent_dir_name: \"/data/\" src_entity_name: \"" + piece +
      ".1797223717144372.tmp\" target_parent_dir_name: \"/data/\" "
      "target_entity_name: \"" +
      piece + "\"";
  const std::string connect =
      "[kRetry]: [14]:failed to connect to all addresses; last error: ";
  const std::string cert_file = "/opt/talvenor_sbt/config/sbt.cert";
  const std::string long_text(200, 'x');
  const struct {
    const char* what;
    std::string message;
    std::string host_text;
  } rows[] = {
      {"a rename the service refused",
       "sbtclose2: Error in closing file " + piece +
           ", error: [kIOError]: Error in Rename, arg: " + rename_arg +
           ", error: [kUnknownError]: type: kFsError error_detail: \"disk "
           "failure on node 3\"",
       "sbtclose2: Error in closing file " + piece +
           ", error: [kIOError]: Error in Rename, error: [kUnknownError]: "
           "kFsError: \"disk failure on node 3\"\n"},
      {"a rename that lost the service",
       "sbtclose2: Error in closing file " + piece +
           ", error: [kIOError]: Error in Rename, arg: " + rename_arg +
           ", error: " + connect +
           "UNKNOWN: ipv4:127.0.0.1:51197: Failed to connect to remote host: "
           "Connection refused",
       "sbtclose2: Error in closing file " + piece +
           ", error: [kIOError]: Error in Rename, error: [kRetry]: "
           "[14]:Connection refused\n"},
      {"the coordinator's call, and a request whose text holds quotes and "
       "the words that follow it",
       "sbtend: ending the backup with error: Error in ending job for the "
       "view: v, arg: job_id: 7 msg: \"a \\\", error: b\" " +
           long_text + ": 1, error: [kRetry]: [14]:Socket closed",
       "sbtend: ending the backup with error: Error in ending job for the "
       "view: v, error: [kRetry]: [14]:Socket closed\n"},
      {"a handshake whose cause names no certificate",
       "sbtbackup: Error in LookupFileHandle: " + connect +
           "UNKNOWN: ipv6:[fd00::1]:37137: Ssl handshake failed: "
           "SSL_ERROR_SSL: error:0200008A:rsa routines::invalid padding",
       "sbtbackup: Error in LookupFileHandle: [kRetry]: [14]:Ssl handshake "
       "failed: rsa routines::invalid padding\n"},
      {"a certificate file that does not parse",
       "sbt_init2: creating data view accessor error: [kInvalid]: Unable to "
       "parse sbt certificate file " +
           cert_file +
           ": 3:14: expected a quoted string in "
           "connection_config_vec.tenant_id",
       "sbt_init2: Unable to parse sbt certificate file " + cert_file +
           ": 3:14: expected a quoted string in "
           "connection_config_vec.tenant_id\n"},
      {"the same with a long field path",
       "sbt_init2: creating catalog view accessor error: [kInvalid]: Unable "
       "to parse sbt certificate file " +
           cert_file +
           ": 4:33: expected a quoted string in "
           "connection_config_vec.self_cert_priv_key_encrypted",
       "sbt_init2: Unable to parse sbt certificate file " + cert_file +
           ": 4:33: expected a quoted string in "
           "self_cert_priv_key_encrypted\n"},
      {"a configuration file that does not parse",
       "sbt_init2: reading config file error: [kInvalid]: Failed to parse "
       "proto from file /opt/talvenor_sbt/config/sbt_config.cfg: 5:20: "
       "unknown field name \"catalog_vip\" in talvenor_cluster",
       "sbt_init2: Failed to parse proto from file "
       "/opt/talvenor_sbt/config/sbt_config.cfg: 5:20: unknown field name "
       "\"catalog_vip\" in talvenor_cluster\n"},
      {"no text to leave out: cut",
       "sbtbackup: " + long_text + ", arg: no request",
       ("sbtbackup: " + long_text).substr(0, 159) + "\n"},
      // The address that failed stays: the cut falls before it.
      {"a wait that ran out behind a long piece name",
       "sbtclose2: Error in closing file " + long_text +
           ", error: [kIOError]: Error in Rename, error: [kTimeout]: No "
           "answer from the storage service within 1435000 ms (the call may "
           "be sent 11 times) (server [fd00::12:34]:11111)",
       ("sbtclose2: Error in closing file " + long_text).substr(0, 130) +
           " (server [fd00::12:34]:11111)\n"},
      // The cause stays before the address: a cut that kept the address
      // would leave too little of it.
      {"a cause the address would push out",
       "sbtclose2: " + long_text.substr(0, 100) +
           ", error: [kTimeout]: No answer from the storage service within "
           "991 ms (server 127.0.0.1:45523)",
       ("sbtclose2: " + long_text.substr(0, 100) +
        ", error: [kTimeout]: No answer from the storage service within "
        "991 ms (server 127.0.0.1:45523)")
               .substr(0, 159) +
           "\n"},
      // A fixed text's run of blanks goes first, then what the close
      // leaves loses its times; the cause is cut, and with it the address,
      // which would leave too little of the cause.
      {"a close that names what it leaves",
       "WriteMetadataFile: Error in closing file p1 (leaving record: "
       "unsettled until 01:40:00 UTC; data, marker: kept),                "
       "          error: [kTimeout]: No answer from the storage service "
       "within 991 ms (the call may be sent once) (server "
       "127.0.0.1:45523)",
       std::string("WriteMetadataFile: Error in closing file p1 (leaving "
                   "record: unsettled; data, marker: kept), error: "
                   "[kTimeout]: No answer from the storage service within "
                   "991 ms")
               .substr(0, 159) +
           "\n"},
      {"a cause whose server is cut by a last word after it",
       "sbtbackup: " + long_text + " (server 10.0.0.5:11113) and more",
       ("sbtbackup: " + long_text).substr(0, 159) + "\n"},
      {"a message that fits", "sbtbackup: Error in Rename, arg: a: 1, error: x",
       "sbtbackup: Error in Rename, arg: a: 1, error: x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TraceFileForTest trace;
    EXPECT_EQ(ReportFailure(ctx_, 7501, row.message, "f.cc", 1), -1);
    EXPECT_EQ(ctx_->error_msg, row.host_text);
    EXPECT_LE(ctx_->error_msg.size(), kErrorLen);
    EXPECT_THAT(
        trace.Contents(),
        testing::HasSubstr(EscapeControlCharacters(row.message) + "\n"));
  }
}

// A close that fails names what it leaves under the piece's names before
// its cause. When both do not fit, the list gives up its times, then keeps
// its names alone, and then the cause its innermost error, as far as
// needed: the host reads what stays and why.
TEST_F(SessionErrorTest, AFailedCloseKeepsWhatItLeavesAndWhy) {
  const std::string piece = "c-1234567890-20240101-00";
  const std::string leaving =
      " (leaving record: unsettled until 08:15:13 UTC; data, marker: kept)";
  const std::string deadline =
      "[kRetry]: [4]:Deadline Exceeded (server 127.0.0.1:40123)";
  const struct {
    const char* what;
    std::string message;
    std::string host_text;
  } rows[] = {
      {"the times go",
       "sbtclose2: Error in closing file p1" + leaving + ", error: " +
           deadline,
       "sbtclose2: Error in closing file p1 (leaving record: unsettled; "
       "data, marker: kept), error: " +
           deadline + "\n"},
      {"the innermost cause",
       "sbtclose2: Error in closing file p1" + leaving +
           ", error: [kIOError]: Error in Rename, arg: src_entity_name: "
           "\"p1.1797223717144372.tmp\", error: [kUnknownError]: type: "
           "kFsError error_detail: \"disk failure\"",
       "sbtclose2: Error in closing file p1" + leaving +
           ", error: [kUnknownError]: kFsError: \"disk failure\"\n"},
      {"the times go and the cause is cut",
       "sbtclose2: Error in closing file " + piece + leaving +
           ", error: [kIOError]: Error in Rename, error: " + deadline,
       ("sbtclose2: Error in closing file " + piece +
        " (leaving record: unsettled; data, marker: kept), error: " +
        deadline)
               .substr(0, 159) +
           "\n"},
      {"a taken name, whose list ends the text",
       "sbtclose2: file " + std::string(90, 'p') +
           " already exists (leaving data, marker: removal refused; record: "
           "kept)",
       "sbtclose2: file " + std::string(90, 'p') +
           " already exists (leaving data, marker, record)\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TraceFileForTest trace;
    EXPECT_EQ(ReportFailure(ctx_, 7501, row.message, "f.cc", 1), -1);
    EXPECT_EQ(ctx_->error_msg, row.host_text);
    EXPECT_LE(ctx_->error_msg.size(), kErrorLen);
    EXPECT_THAT(trace.Contents(), testing::HasSubstr(row.message + "\n"));
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
