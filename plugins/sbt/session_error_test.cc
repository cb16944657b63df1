#include "plugins/sbt/session_error.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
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
// long the texts around it; the trace keeps the whole message. Other
// failures reach the host as they are, cut.
TEST_F(SessionErrorTest, RefusedHandshakeReachesTheHostWhole) {
  const std::string refusal =
      TlsRefusalText(TlsRefusal::kClosedWithoutClientCert);
  const std::string failure =
      "[kTransportError]: " + refusal +
      "; [14]:failed to connect to all addresses; last error: UNAVAILABLE: "
      "ipv4:127.0.0.1:38031: Socket closed";
  const std::string long_name(100, 'p');
  const std::string refused_lookup =
      "[kRetry]: [14]:failed to connect to all addresses; last error: "
      "UNKNOWN: ipv4:127.0.0.1:51197: Failed to connect to remote host: "
      "Connection refused";
  const struct {
    std::string message;
    std::string host_text;
  } rows[] = {
      {"sbtbackup: Error in LookupFileHandle: " + failure,
       "sbtbackup: " + refusal},
      {"sbtrestore: Error in opening file " + long_name + ", error: " +
           failure,
       "sbtrestore: " + refusal},
      {"sbtbackup error: " + failure, "sbtbackup: " + refusal},
      {"WriteCatalogViewname: unable to create catalog view dir in the data "
       "view " + long_name + ", error: " + failure,
       "WriteCatalogViewname: " + refusal},
      {"Error in removing files, error: " + failure, refusal},
      {"sbtbackup: Error in LookupFileHandle: " + refused_lookup,
       ("sbtbackup: Error in LookupFileHandle: " + refused_lookup)
               .substr(0, 159) +
           "\n"},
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

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
