#include "open_util/net/http2_preface.h"

#include <string>

#include "gtest/gtest.h"
#include "open_util/base/hex_for_test.h"

namespace talvenor {
namespace net {
namespace {

TEST(Http2PrefaceTest, OnlyTheHeaderOfAServersSettingsFrameCounts) {
  const struct {
    const char* what;
    std::string hex;
    bool http2;
  } rows[] = {
      // What the loopback service's gRPC port sent on a new connection,
      // before it read a byte: SETTINGS with four settings, then a
      // WINDOW_UPDATE.
      {"a gRPC server's preface",
       "000018040000000000"
       "0004003fffff0005003fffff000600002000fe0300000001"
       "000004080000000000003f0000",
       true},
      {"its frame header alone", "000018040000000000", true},
      {"settings without a setting", "000000040000000000", true},
      {"the largest first frame", "003ffc040000000000", true},
      {"one byte short of a header", "0000180400000000", false},
      {"nothing", "", false},
      {"an acknowledgement of the client's settings", "000000040100000000",
       false},
      {"settings on a stream", "000018040000000001", false},
      {"the reserved bit of the stream set", "000018040080000000", false},
      {"a length no number of settings makes", "000019040000000000", false},
      {"a frame larger than the first may be", "004002040000000000", false},
      {"a WINDOW_UPDATE first", "000004080000000000", false},
      // A SunRPC server's reply: one last fragment, xid, REPLY, accepted.
      {"a SunRPC reply", "800000180000123400000001000000000000000000000000",
       false},
      // The same split into fragments: the first is not the last, but its
      // body begins with the xid and the message type.
      {"a SunRPC reply's first of several fragments",
       "000018040000123400000001", false},
      // A reply to xid 0 split so: its first nine bytes are a settings
      // header, which only the xid awaited tells from one (sunrpc_client.h).
      {"a reply to xid 0 in fragments of 4 bytes", "000000040000000000", true},
      {"a reply to xid 0 whose first fragment has 1540 bytes",
       "000006040000000000", true},
      // A TLS alert record.
      {"a TLS alert", "15030300020246", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(IsHttp2ServerPrefaceStart(Unhex(row.hex)), row.http2);
  }
}

}  // namespace
}  // namespace net
}  // namespace talvenor
