#include "util/net/dns_resolver.h"

#include <mutex>
#include <string>
#include <vector>

#include "gflags/gflags.h"
#include "glog/logging.h"
#include "gtest/gtest.h"

namespace talvenor {
namespace net {
namespace {

// Collects the WARNING lines logged while it is registered.
class WarningCollector : public google::LogSink {
 public:
  WarningCollector() { google::AddLogSink(this); }
  ~WarningCollector() override { google::RemoveLogSink(this); }

  void send(google::LogSeverity severity, const char* /*full_filename*/,
            const char* /*base_filename*/, int /*line*/,
            const google::LogMessageTime& /*time*/, const char* message,
            size_t message_len) override {
    if (severity != google::GLOG_WARNING) return;
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(message, message_len);
  }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class DnsResolverTest : public testing::TestWithParam<bool> {
 protected:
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
  WarningCollector warnings;
  const auto addr = DnsResolver::MaybeResolve("::1");
  if (FLAGS_ipv6_enabled) {
    ASSERT_NE(addr, nullptr);
    EXPECT_TRUE(addr->IsLoopbackAddress());
    EXPECT_EQ(addr->IpAddrStr(true), "[::1]");
    EXPECT_TRUE(warnings.lines().empty());
  } else {
    EXPECT_EQ(addr, nullptr);
    ASSERT_EQ(warnings.lines().size(), 1u);
    EXPECT_EQ(warnings.lines()[0].rfind("getaddrinfo for ::1 failed with "
                                        "error: ",
                                        0),
              0u)
        << warnings.lines()[0];
  }
}

TEST_P(DnsResolverTest, UnresolvableNameGivesNull) {
  // The reserved .invalid domain never resolves.
  WarningCollector warnings;
  EXPECT_EQ(DnsResolver::MaybeResolve("no-such-host.invalid"), nullptr);
  ASSERT_EQ(warnings.lines().size(), 1u);
  EXPECT_EQ(warnings.lines()[0].rfind(
                "getaddrinfo for no-such-host.invalid failed with error: ", 0),
            0u)
      << warnings.lines()[0];
}

INSTANTIATE_TEST_SUITE_P(Ipv6Enabled, DnsResolverTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "On" : "Off";
                         });

}  // namespace
}  // namespace net
}  // namespace talvenor
