/*
 * Checks the text form of endpoints, equality by address value and port, and a connection handle's
 * getters and initial live state.
 */
#include "open_util/net/transport_endpoint.h"

#include "gtest/gtest.h"

namespace talvenor {
namespace net {
namespace {

TEST(TransportEndpointTest, TextAndEquality) {
  const TcpEndpoint v4(Ip6Address("10.0.0.1"), 80);
  const TcpEndpoint v6(Ip6Address("FE80:0::1"), 8080);
  EXPECT_EQ(v4.ToString(), "10.0.0.1:80");
  EXPECT_EQ(v6.ToString(), "[FE80:0::1]:8080");
  // The value counts, not the spelling.
  EXPECT_EQ(v6, TcpEndpoint(Ip6Address("fe80::1"), 8080));
  // Differs only in the port.
  EXPECT_NE(v6, TcpEndpoint(Ip6Address("fe80::1"), 8081));
  // Differs only in the address.
  EXPECT_NE(v4, TcpEndpoint(Ip6Address("10.0.0.2"), 80));
  // A default endpoint is the all-zero address with port 0.
  EXPECT_EQ(TransportEndpoint().ToString(), "[::]:0");
}

TEST(TcpConnectionHandleTest, LiveUntilCleared) {
  const TcpConnectionHandle handle(7, TcpEndpoint(Ip6Address("10.0.0.1"), 1),
                                   TcpEndpoint(Ip6Address("10.0.0.2"), 2));
  EXPECT_EQ(handle.connection_id(), 7);
  EXPECT_EQ(handle.local_tcp_endpoint().port(), 1);
  EXPECT_EQ(handle.remote_tcp_endpoint().ToString(), "10.0.0.2:2");
  // A new handle starts live, and nothing here clears it.
  EXPECT_TRUE(handle.is_live());
}

}  // namespace
}  // namespace net
}  // namespace talvenor
