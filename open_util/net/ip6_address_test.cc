/*
 * Tests Ip6Address through its public interface. A text table drives parsing, every classifier and
 * both renderings, and junk text is checked to leave an address untouched. Further tests cover the
 * numeric constructors' inet_ntop text and byte order, Reset from another address, IsEqual across
 * subnet widths including out-of-range ones, and the fatal misuse paths as death tests.
 */
#include "open_util/net/ip6_address.h"

#include <arpa/inet.h>

#include <climits>
#include <string>

#include "gtest/gtest.h"

namespace talvenor {
namespace net {
namespace {

// Each row gives text to parse, the expected answer of each classifier, the text the address
// keeps, and both IpAddrStr renderings.
TEST(Ip6AddressTest, TextTable) {
  struct Case {
    const char* text;
    bool v4_mapped;
    bool v4_compatible;
    bool link_local;
    bool v6;
    bool loopback;
    const char* stored_text;
    const char* bracketed;  // IpAddrStr(true).
    const char* plain;      // IpAddrStr(false).
  };
  const Case cases[] = {
      {"10.0.0.1", true, false, false, false, false, "::ffff:10.0.0.1",
       "10.0.0.1", "10.0.0.1"},
      {"10.1", true, false, false, false, false, "::ffff:10.0.0.1", "10.0.0.1",
       "10.0.0.1"},
      {"1", true, false, false, false, false, "::ffff:0.0.0.1", "0.0.0.1",
       "0.0.0.1"},
      {"127.0.0.1", true, false, false, false, false, "::ffff:127.0.0.1",
       "127.0.0.1", "127.0.0.1"},
      {"::ffff:10.0.0.1", true, false, false, false, false, "::ffff:10.0.0.1",
       "10.0.0.1", "10.0.0.1"},
      {"::10.0.0.1", false, true, false, false, false, "::10.0.0.1", "10.0.0.1",
       "10.0.0.1"},
      {"fe80::1", false, false, true, true, false, "fe80::1", "[fe80::1]",
       "fe80::1"},
      {"FE80:0::1", false, false, true, true, false, "FE80:0::1", "[FE80:0::1]",
       "FE80:0::1"},
      {"febf::1", false, false, true, true, false, "febf::1", "[febf::1]",
       "febf::1"},
      {"fec0::1", false, false, false, true, false, "fec0::1", "[fec0::1]",
       "fec0::1"},
      {"::", false, false, false, true, false, "::", "[::]", "::"},
      {"::1", false, false, false, true, true, "::1", "[::1]", "::1"},
      {"2001:db8::1", false, false, false, true, false, "2001:db8::1",
       "[2001:db8::1]", "2001:db8::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Ip6Address addr;
    // Reset, not a constructor, is used first so that a row that fails to parse fails the test
    // instead of killing it.
    ASSERT_TRUE(addr.Reset(std::string(c.text)));
    EXPECT_EQ(addr.IsV4MappedAddress(), c.v4_mapped);
    EXPECT_EQ(addr.IsV4CompatibleAddress(), c.v4_compatible);
    EXPECT_EQ(addr.IsLinkLocalAddress(), c.link_local);
    EXPECT_EQ(addr.IsV6Address(), c.v6);
    EXPECT_EQ(addr.IsLoopbackAddress(), c.loopback);
    EXPECT_EQ(addr.ip6_addr_str(), c.stored_text);
    EXPECT_EQ(addr.IpAddrStr(true), c.bracketed);
    EXPECT_EQ(addr.IpAddrStr(false), c.plain);
    // The constructors agree with Reset.
    EXPECT_EQ(Ip6Address(c.text).ip6_addr_int(), addr.ip6_addr_int());
    // The std::string constructor must keep the same text, including spellings such as "FE80:0::1"
    // that are not normalised.
    EXPECT_EQ(Ip6Address(std::string(c.text)).ip6_addr_str(), c.stored_text);
  }
}

TEST(Ip6AddressTest, JunkLeavesTheAddressUnchanged) {
  Ip6Address addr("2001:db8::7");
  const uint128 before = addr.ip6_addr_int();
  // The list covers host names, an octet over 255, too many dotted parts, brackets, a scope id,
  // too few groups, a bad hex digit and a doubled "::"; each must fail through both Reset
  // overloads.
  for (const char* junk :
       {"", "junk", "localhost", "10.0.0.256", "1.2.3.4.5", "[::1]",
        "fe80::1%eth0", "1:2:3", "::g", "1::2::3", ":::"}) {
    SCOPED_TRACE(junk);
    EXPECT_FALSE(addr.Reset(junk));
    EXPECT_FALSE(addr.Reset(std::string(junk)));
    // Both the stored bytes and the original text must survive every failed Reset.
    EXPECT_EQ(addr.ip6_addr_int(), before);
    EXPECT_EQ(addr.ip6_addr_str(), "2001:db8::7");
  }
}

TEST(Ip6AddressTest, NumericConstructorsPrintCanonicalText) {
  const Ip6Address zero(uint128{0});
  EXPECT_EQ(zero.ip6_addr_str(), "::");
  EXPECT_FALSE(zero.IsLoopbackAddress());
  EXPECT_FALSE(zero.IsV4CompatibleAddress());
  // :: is excluded from v4-compatible, so it lands in IsV6Address.
  EXPECT_TRUE(zero.IsV6Address());
  EXPECT_EQ(Ip6Address().ip6_addr_int(), uint128{0});

  // The same bytes as a number lose the caller's spelling.
  const Ip6Address spelled("FE80:0::1");
  // Rebuilding from the stored bytes passes through inet_ntop, so "FE80:0::1" comes back as
  // "fe80::1".
  EXPECT_EQ(Ip6Address(spelled.ip6_addr_int()).ip6_addr_str(), "fe80::1");

  const Ip6Address loopback(in6addr_loopback);
  EXPECT_EQ(loopback.ip6_addr_str(), "::1");
  EXPECT_TRUE(loopback.IsLoopbackAddress());

  const Ip6Address from_value(static_cast<uint32_t>(htonl(0x0a000001)));
  const Ip6Address from_ip4(Ip4Address("10.0.0.1"));
  EXPECT_EQ(from_value.ip6_addr_str(), "::ffff:10.0.0.1");
  EXPECT_EQ(from_ip4.ip6_addr_str(), "::ffff:10.0.0.1");
  EXPECT_EQ(from_value.ip6_addr_int(), Ip6Address("10.0.0.1").ip6_addr_int());
  EXPECT_EQ(from_ip4.ip6_addr_int(), from_value.ip6_addr_int());

  // Stored bytes are in network order; the numeric value is reversed.
  EXPECT_EQ(Ip6Address::MaybeReverseByteOrder(loopback.ip6_addr_int()),
            uint128{1});
  const uint128 value = Ip6Address::MaybeReverseByteOrder(
      Ip6Address("2001:db8::1").ip6_addr_int());
  // The top 32 bits of the numeric value are the first two groups, 2001 and 0db8.
  EXPECT_EQ(static_cast<uint32_t>(value >> 96), 0x20010db8u);
  // Reversing twice must give back the same value.
  EXPECT_EQ(Ip6Address::MaybeReverseByteOrder(
                Ip6Address::MaybeReverseByteOrder(value)),
            value);
}

TEST(Ip6AddressTest, ResetFromAnotherAddressTakesItsText) {
  Ip6Address addr("::1");
  addr.Reset(Ip6Address("FE80::2"));
  // Reset(Ip6Address) keeps the other address's spelling, upper case included.
  EXPECT_EQ(addr.ip6_addr_str(), "FE80::2");
  EXPECT_TRUE(addr.IsLinkLocalAddress());
  addr.Reset(Ip4Address("10.0.0.3"));
  // Reset from an Ip4Address replaces that text with inet_ntop's v4-mapped form.
  EXPECT_EQ(addr.ip6_addr_str(), "::ffff:10.0.0.3");
}

TEST(Ip6AddressTest, IsEqualUnderSubnetWidth) {
  struct Case {
    const char* a;
    const char* b;
    int subnet_bits;
    bool equal;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.2", 0, true},
      {"10.0.0.1", "10.0.0.2", 120, true},
      {"10.0.0.1", "10.0.0.2", 126, true},
      {"10.0.0.1", "10.0.0.2", 127, false},
      {"10.0.0.1", "10.0.0.2", 128, false},
      {"10.0.0.1", "10.0.0.1", 128, true},
      {"10.0.1.1", "10.0.0.1", 120, false},
      {"fe80::1", "10.0.0.1", 0, true},
      {"fe80::1", "10.0.0.1", 1, false},
      {"2001:db8::1", "2001:db8:0:0:ffff::1", 64, true},
      {"2001:db8::1", "2001:db8:0:1::1", 64, false},
      {"::", "::1", 127, true},
      {"::", "::1", 128, false},
      // Widths outside 0..128 name no subnet, even for equal addresses.
      {"10.0.0.1", "10.0.0.1", -1, false},
      {"10.0.0.1", "10.0.0.1", 129, false},
      {"10.0.0.1", "10.0.0.1", 256, false},
      {"10.0.0.1", "10.0.0.1", INT_MIN, false},
      {"10.0.0.1", "10.0.0.1", INT_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b + " /" +
                 std::to_string(c.subnet_bits));
    const Ip6Address a(c.a);
    EXPECT_EQ(a.IsEqual(Ip6Address(c.b), c.subnet_bits), c.equal);
    // Swapping the operands must not change the answer.
    EXPECT_EQ(Ip6Address(c.b).IsEqual(a, c.subnet_bits), c.equal);
    // The std::string overload must agree with the Ip6Address one.
    EXPECT_EQ(a.IsEqual(std::string(c.b), c.subnet_bits), c.equal);
  }
  // With 0 bits the text is not parsed at all.
  EXPECT_TRUE(Ip6Address("::1").IsEqual(std::string("junk"), 0));
}

TEST(Ip6AddressDeathTest, FatalMisuse) {
  // The error line before each failed check is made only in a process that
  // was not forked; this style starts the dying process anew.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The two text constructors fail with different messages: the char* one with "Invalid IPv6
  // address", the std::string one with "Invalid ip_addr_str".
  EXPECT_DEATH(Ip6Address("junk"), "Invalid IPv6 address: junk");
  EXPECT_DEATH(Ip6Address(std::string("1:2:3")), "Invalid ip_addr_str: 1:2:3");
  // With a nonzero width, IsEqual parses the text, so junk is fatal.
  EXPECT_DEATH(Ip6Address("::1").IsEqual(std::string("junk"), 64),
               "Invalid ip_addr_str: junk");
  // The expected message is a regular expression, so the parentheses and bars of the failed check
  // are escaped.
  EXPECT_DEATH(Ip6Address("fe80::1").Ip4AddrStr(),
               "IsV4MappedAddress\\(\\) \\|\\| IsV4CompatibleAddress\\(\\)");
}

}  // namespace
}  // namespace net
}  // namespace talvenor
