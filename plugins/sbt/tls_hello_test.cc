#include "plugins/sbt/tls_hello.h"

#include <cstdint>
#include <string>

#include "gtest/gtest.h"
#include "open_util/base/hex_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// The hello is one whole handshake record, the same on every call.
TEST(TlsHelloTest, ClientHelloIsOneHandshakeRecord) {
  const std::string& hello = TlsClientHello();
  ASSERT_GT(hello.size(), kTlsRecordHeaderSize);
  EXPECT_EQ(static_cast<uint8_t>(hello[0]), 22);
  EXPECT_EQ(static_cast<uint8_t>(hello[1]), 3);
  const size_t length =
      (static_cast<uint8_t>(hello[3]) << 8) | static_cast<uint8_t>(hello[4]);
  EXPECT_EQ(hello.size(), kTlsRecordHeaderSize + length);
  // A ClientHello (handshake message type 1) in it.
  EXPECT_EQ(static_cast<uint8_t>(hello[5]), 1);
  EXPECT_EQ(&TlsClientHello(), &hello);
}

TEST(TlsHelloTest, OnlyATlsServersRecordHeaderCounts) {
  const struct {
    const char* what;
    std::string hex;
    bool tls;
  } rows[] = {
      {"a ServerHello", "160303007a020000760303", true},
      {"its header alone", "160303007a", true},
      {"an alert, as a server that refuses the hello sends", "15030300020228",
       true},
      {"an alert of a TLS 1.0 server", "15030100020246", true},
      {"the largest record", "1603034800", true},
      {"one byte short of a header", "16030300", false},
      {"nothing", "", false},
      {"an empty record", "1603030000", false},
      {"a record longer than any", "1603034801", false},
      {"application data", "170303007a", false},
      {"a version 2 record layer", "160203007a", false},
      {"a version beyond 3.4", "160305007a", false},
      // A gRPC port's first bytes: its settings frame.
      {"an HTTP/2 server's settings", "000018040000000000", false},
      // A SunRPC reply: one last fragment, xid, REPLY.
      {"a SunRPC reply", "800000180000123400000001", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(IsTlsServerRecordStart(Unhex(row.hex)), row.tls);
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
