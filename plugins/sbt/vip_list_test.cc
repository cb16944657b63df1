#include "plugins/sbt/vip_list.h"

#include <set>
#include <string>
#include <vector>

#include "gflags/gflags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/net/dns_resolver.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(VipListTest, Split) {
  EXPECT_THAT(SplitVipList("10.0.0.1", false), ElementsAre("10.0.0.1"));
  EXPECT_THAT(SplitVipList(" a : b ::c: ", false), ElementsAre("a", "b", "c"));
  EXPECT_THAT(SplitVipList("fd00::1|fd00::2", true),
              ElementsAre("fd00::1", "fd00::2"));
  // Without IPv6 the same text splits at every colon.
  EXPECT_THAT(SplitVipList("fd00::1|fd00::2", false),
              ElementsAre("fd00", "1|fd00", "2"));
  EXPECT_THAT(SplitVipList(" | |", true), IsEmpty());
  EXPECT_THAT(SplitVipList(":: : ", false), IsEmpty());
}

TEST(VipListTest, EveryAddressIsChosenTheLastOneToo) {
  std::set<std::string> chosen;
  for (int32_t seed = 1; seed <= 200; ++seed) {
    ACMRandom random(seed);
    std::string vip;
    ASSERT_TRUE(ChooseVip("a:b:c", false, &random, &vip).Ok());
    chosen.insert(vip);
  }
  EXPECT_THAT(chosen, ElementsAre("a", "b", "c"));
}

TEST(VipListTest, OneAddressIsAlwaysChosen) {
  for (int32_t seed = 1; seed <= 20; ++seed) {
    ACMRandom random(seed);
    std::string vip;
    ASSERT_TRUE(ChooseVip(" fd00::7 |", true, &random, &vip).Ok());
    EXPECT_EQ(vip, "fd00::7");
  }
}

TEST(VipListTest, EmptyListsFail) {
  ACMRandom random(1);
  std::string vip = "untouched";
  Error error = ChooseVip("", false, &random, &vip);
  EXPECT_EQ(error.type(), ErrorProto::kInvalid);
  EXPECT_EQ(error.error_msg(), "No vips to create the view accessor.");
  for (const char* only_separators : {":", " : ", "::::"}) {
    error = ChooseVip(only_separators, false, &random, &vip);
    EXPECT_EQ(error.type(), ErrorProto::kInvalid);
    EXPECT_THAT(error.error_msg(),
                HasSubstr("holds only separators and blanks"));
  }
  error = ChooseVip("| |", true, &random, &vip);
  EXPECT_EQ(error.type(), ErrorProto::kInvalid);
  EXPECT_EQ(vip, "untouched");
}

// Without sbt_use_ipv6 a list is cut at its colons, which turns an IPv6
// address into other addresses ("::1" into "1", 0.0.0.1): a list that
// names one is refused, naming the setting. IPv4 lists and host names, and
// any list with the setting, are not.
TEST(VipListTest, AnIpv6AddressNeedsTheSetting) {
  const struct {
    const char* vips;
    bool use_ipv6;
    bool refused;
  } rows[] = {
      {"::1", false, true},
      {" fd00::5 ", false, true},
      {"[fd00::5]", false, true},
      {"fe80::1%eth0", false, true},
      {"fd00::5|fd00::6", false, true},
      {"10.0.0.5|fd00::6", false, true},
      {"::ffff:10.0.0.5", false, true},
      {"::1", true, false},
      {"fd00::5|fd00::6", true, false},
      {"10.0.0.5:10.0.0.6", false, false},
      {"10.0.0.5::10.0.0.6", false, false},
      {"cafe:beef", false, false},
      {"storage.example.com", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.vips) + (row.use_ipv6 ? " with" : ""));
    ACMRandom random(1);
    std::string vip = "untouched";
    const Error error = ChooseVip(row.vips, row.use_ipv6, &random, &vip);
    if (row.refused) {
      EXPECT_EQ(error.ToString(),
                std::string("[kInvalid]: The vips \"") + row.vips +
                    "\" hold an IPv6 address, which needs sbt_use_ipv6=true "
                    "(and \"|\" between addresses).");
      EXPECT_EQ(vip, "untouched");
    } else {
      EXPECT_TRUE(error.Ok()) << error.ToString();
    }
  }
}

TEST(VipResolveTest, Literals) {
  // The switch given decides, whatever the process-wide flag says.
  gflags::FlagSaver flag_saver;
  for (const bool process_flag : {false, true}) {
    SCOPED_TRACE(process_flag);
    FLAGS_ipv6_enabled = process_flag;
    std::string ip;
    ASSERT_TRUE(ResolveVip("127.0.0.1", false, &ip).Ok());
    EXPECT_EQ(ip, "127.0.0.1");
    // IPv6 literals resolve only while IPv6 is switched on.
    EXPECT_EQ(ResolveVip("::1", false, &ip).type(), ErrorProto::kInvalid);
    ASSERT_TRUE(ResolveVip("::1", true, &ip).Ok());
    EXPECT_EQ(ip, "::1");
    ASSERT_TRUE(ResolveVip("10.2.3.4", true, &ip).Ok());
    EXPECT_EQ(ip, "10.2.3.4");
  }
}

TEST(VipResolveTest, UnresolvableName) {
  std::string ip = "untouched";
  const Error error = ResolveVip("no-such-host.invalid", false, &ip);
  EXPECT_EQ(error.type(), ErrorProto::kInvalid);
  EXPECT_EQ(error.error_msg(), "Unable to resolve IP for no-such-host.invalid");
  EXPECT_EQ(ip, "untouched");
}

// Names from outside are quoted in refusals as they were given; a trace
// line or the host's text escapes them where it shows them.
TEST(VipResolveTest, RefusalsQuoteTheNameAsGiven) {
  ACMRandom random(1);
  std::string vip = "untouched";
  for (const std::string bad : {"bad\nhost", "bad\thost", "bad\x01host",
                                "bad\x7fhost"}) {
    const Error error = ResolveVip(bad, false, &vip);
    EXPECT_EQ(error.type(), ErrorProto::kInvalid);
    EXPECT_EQ(error.error_msg(), "Unable to resolve IP for " + bad);
  }
  const Error error = ChooseVip(" :\t:\n", false, &random, &vip);
  EXPECT_EQ(error.error_msg(),
            "No vips to create the view accessor: the list \" :\t:\n\" "
            "holds only separators and blanks.");
  EXPECT_EQ(vip, "untouched");
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
