/*
 * Checks that Ip4Address converts both ways between a 32-bit value and dotted text, that parsing
 * follows inet_aton's forms, that a failed Reset changes nothing, that netmask comparison works,
 * and that unparsable text is fatal.
 */
#include "open_util/net/ip4_address.h"

#include <arpa/inet.h>

#include "gtest/gtest.h"

namespace talvenor {
namespace net {
namespace {

TEST(Ip4AddressTest, ValueGivesDottedText) {
  EXPECT_EQ(Ip4Address(uint32_t{0}).ip4_addr_str(), "0.0.0.0");
  const Ip4Address addr(htonl(0x0a000001));
  EXPECT_EQ(addr.ip4_addr_str(), "10.0.0.1");
  EXPECT_EQ(addr.ip4_addr_int(), htonl(0x0a000001));
  EXPECT_FALSE(addr.IsLoopbackAddress());
}

TEST(Ip4AddressTest, TextIsParsedAndKeptAsGiven) {
  struct Case {
    const char* text;
    uint32_t host_order;
  };
  // inet_aton fills the low bits from the last part: "10.1.2" puts 2 in the last 16 bits, and
  // "0x7f.1" reads 0x7f as hex with 1 filling the last 24 bits.
  const Case cases[] = {
      {"10.0.0.1", 0x0a000001},
      {"10.1", 0x0a000001},  // Short forms fill the last part.
      {"10.1.2", 0x0a010002},
      {"0x7f.1", 0x7f000001},
      {"255.255.255.255", 0xffffffff},
  };
  for (const Case& c : cases) {
    const Ip4Address addr(c.text);
    EXPECT_EQ(ntohl(addr.ip4_addr_int()), c.host_order) << c.text;
    EXPECT_EQ(addr.ip4_addr_str(), c.text);
  }
  EXPECT_TRUE(Ip4Address("127.1.2.3").IsLoopbackAddress());
  EXPECT_FALSE(Ip4Address("128.0.0.1").IsLoopbackAddress());
}

TEST(Ip4AddressTest, ResetWithJunkChangesNothing) {
  Ip4Address addr("10.0.0.1");
  // A part above 255, a fifth part, IPv6 text and trailing junk are each rejected, and the earlier
  // address survives every one of them.
  for (const char* junk :
       {"", "junk", "10.0.0.256", "1.2.3.4.5", "::1", "10.0.0.1x"}) {
    EXPECT_FALSE(addr.Reset(std::string(junk))) << junk;
    EXPECT_EQ(addr.ip4_addr_str(), "10.0.0.1");
    EXPECT_EQ(addr.ip4_addr_int(), htonl(0x0a000001));
  }
  addr.Reset(Ip4Address("192.168.1.1"));
  EXPECT_EQ(addr.ip4_addr_str(), "192.168.1.1");
  EXPECT_EQ(addr.ip4_addr_int(), htonl(0xc0a80101));
}

TEST(Ip4AddressTest, IsEqualUnderNetmask) {
  const Ip4Address addr("10.1.2.3");
  EXPECT_TRUE(addr.IsEqual("10.1.2.200", "255.255.255.0"));
  EXPECT_FALSE(addr.IsEqual("10.1.3.3", "255.255.255.0"));
  // The mask 252 ignores the lowest two bits of the third byte, and 2 ^ 3 is 1, so the two
  // addresses match.
  EXPECT_TRUE(addr.IsEqual("10.1.3.3", "255.255.252.0"));
  // An all-zero mask compares no bits, so any address matches.
  EXPECT_TRUE(addr.IsEqual("192.168.0.1", "0.0.0.0"));
  EXPECT_FALSE(
      addr.IsEqual(Ip4Address("10.1.2.4"), Ip4Address("255.255.255.255")));
  EXPECT_TRUE(
      addr.IsEqual(Ip4Address("10.1.2.3"), Ip4Address("255.255.255.255")));
}

TEST(Ip4AddressDeathTest, UnparsableTextIsFatal) {
  EXPECT_DEATH(Ip4Address("junk"), "Invalid IPv4 address: junk");
  EXPECT_DEATH(Ip4Address(std::string("1.2.3.x")),
               "Invalid IPv4 address: 1.2.3.x");
  // The text overload parses both of its arguments, so a bad mask is fatal even when the addresses
  // match.
  EXPECT_DEATH(Ip4Address("1.2.3.4").IsEqual("1.2.3.4", "mask"),
               "Invalid IPv4 address: mask");
}

}  // namespace
}  // namespace net
}  // namespace talvenor
