/*
 * Tests DnsResolver::MaybeResolve with the process-wide ipv6_enabled flag both off and on. The
 * fixture sets the flag from the test parameter and restores it afterwards. An IPv4 literal must
 * come back v4-mapped, and localhost must resolve to a loopback address of an allowed family. The
 * IPv6 literal "::1" needs the flag, and an unresolvable name yields null with exactly one WARNING
 * line.
 */
#include "util/net/dns_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "gflags/gflags.h"
#include "glog/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/base/scoped_log_capture.h"

namespace talvenor {
namespace net {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Why this machine's own resolver cannot resolve "localhost" (a minimal
// root file system may have no /etc/hosts); empty when it can.
std::string WhyLocalhostDoesNotResolve() {
  addrinfo hints = {};
  // The probe uses AF_UNSPEC whatever the flag says, so the test is skipped only when the machine
  // cannot resolve localhost at all, not merely for lack of one family.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int rc = getaddrinfo("localhost", nullptr, &hints, &result);
  if (rc != 0) {
    return std::string("this machine cannot resolve \"localhost\" "
                       "(getaddrinfo: ") +
           gai_strerror(rc) + "; is /etc/hosts missing?)";
  }
  freeaddrinfo(result);
  return "";
}

class DnsResolverTest : public testing::TestWithParam<bool> {
 protected:
  // flag_saver_ is constructed before this body runs, so it saves the flag's value from before
  // this assignment and puts it back when the fixture is destroyed.
  DnsResolverTest() { FLAGS_ipv6_enabled = GetParam(); }

  // Restores the flag after each test.
  gflags::FlagSaver flag_saver_;
};

TEST_P(DnsResolverTest, LiteralResolvesToItself) {
  const auto addr = DnsResolver::MaybeResolve("10.0.0.1");
  ASSERT_NE(addr, nullptr);
  EXPECT_TRUE(addr->IsV4MappedAddress());
  EXPECT_EQ(addr->ip6_addr_str(), "::ffff:10.0.0.1");
  EXPECT_EQ(addr->IpAddrStr(true), "10.0.0.1");
}

TEST_P(DnsResolverTest, LocalhostIsLoopback) {
  const std::string why_not = WhyLocalhostDoesNotResolve();
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  const auto addr = DnsResolver::MaybeResolve("localhost");
  ASSERT_NE(addr, nullptr);
  if (addr->IsV4MappedAddress()) {
    EXPECT_TRUE(Ip4Address(addr->Ip4AddrStr()).IsLoopbackAddress());
  } else {
    // An IPv6 answer only when it is allowed.
    EXPECT_TRUE(FLAGS_ipv6_enabled);
    EXPECT_TRUE(addr->IsLoopbackAddress());
  }
}

TEST_P(DnsResolverTest, Ip6LiteralNeedsIpv6Enabled) {
  // The capture must begin before the call so that the warning MaybeResolve logs on failure is
  // recorded.
  ScopedLogCapture log;
  const auto addr = DnsResolver::MaybeResolve("::1");
  const std::vector<std::string> warnings = log.Lines(google::GLOG_WARNING);
  if (FLAGS_ipv6_enabled) {
    ASSERT_NE(addr, nullptr);
    EXPECT_TRUE(addr->IsLoopbackAddress());
    EXPECT_EQ(addr->IpAddrStr(true), "[::1]");
    EXPECT_TRUE(warnings.empty());
  } else {
    EXPECT_EQ(addr, nullptr);
    // With the flag off, resolution asks for AF_INET only, so the IPv6 literal fails like an
    // unknown name: null and exactly one warning.
    EXPECT_THAT(
        warnings,
        ElementsAre(StartsWith("getaddrinfo for ::1 failed with error: ")));
  }
}

TEST_P(DnsResolverTest, UnresolvableNameGivesNull) {
  // The reserved .invalid domain never resolves.
  ScopedLogCapture log;
  EXPECT_EQ(DnsResolver::MaybeResolve("no-such-host.invalid"), nullptr);
  EXPECT_THAT(log.Lines(google::GLOG_WARNING),
              ElementsAre(StartsWith(
                  "getaddrinfo for no-such-host.invalid failed with error: ")));
}

// testing::Bool() runs each test with false, then true; the name generator gives them the suffixes
// "Off" and "On".
INSTANTIATE_TEST_SUITE_P(Ipv6Enabled, DnsResolverTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "On" : "Off";
                         });

}  // namespace
}  // namespace net
}  // namespace talvenor
