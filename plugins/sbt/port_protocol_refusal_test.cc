#include "plugins/sbt/port_protocol_refusal.h"

#include <cstring>
#include <string>

#include "gtest/gtest.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// Each refusal's text names the setting to fix and the protocol the port
// speaks, fits the host's 159 characters behind the longest name a session
// failure begins with, and is found wherever a failure's message carries
// it.
TEST(PortProtocolRefusalTest, TextsNameTheSettingAndFitTheHostsText) {
  const size_t room = 159 - std::strlen("WriteCatalogViewname: ");
  const struct {
    PortProtocolRefusal refusal;
    const char* setting;
    const char* protocol;
  } rows[] = {
      {PortProtocolRefusal::kSunRpcPortSpeaksHttp2, "sbt_sunrpc_server_port",
       "speaks HTTP/2"},
      {PortProtocolRefusal::kGRpcPortSpeaksSunRpc, "sbt_server_port",
       "speaks SunRPC"},
      {PortProtocolRefusal::kTlsPortSpeaksSunRpc, "sbt_secure_server_port",
       "speaks SunRPC"},
      {PortProtocolRefusal::kGRpcPortSpeaksTls, "sbt_server_port",
       "speaks TLS"},
      {PortProtocolRefusal::kSunRpcPortSpeaksTls, "sbt_sunrpc_server_port",
       "speaks TLS"},
  };
  EXPECT_EQ(PortProtocolRefusalText(PortProtocolRefusal::kNone), "");
  for (const auto& row : rows) {
    const std::string& text = PortProtocolRefusalText(row.refusal);
    SCOPED_TRACE(text);
    EXPECT_EQ(text.rfind("Wrong port: ", 0), 0u);
    EXPECT_NE(text.find(std::string(row.setting) + " must be"),
              std::string::npos);
    EXPECT_NE(text.find(row.protocol), std::string::npos);
    EXPECT_LE(text.size(), room);
    EXPECT_EQ(FindPortProtocolRefusalText(
                  "sbtbackup: Error in LookupFileHandle: [kTransportError]: " +
                  text + "; [kTransportError]: The server's port speaks"),
              text);
  }
  EXPECT_EQ(FindPortProtocolRefusalText("sbtbackup: Error in LookupFileHandle: "
                                        "[kRetry]: [14]:Socket closed"),
            "");
  EXPECT_EQ(FindPortProtocolRefusalText(""), "");
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
