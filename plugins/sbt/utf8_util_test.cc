#include "plugins/sbt/utf8_util.h"

#include <string>

#include "gtest/gtest.h"
#include "quorvel/api/quorvel_external.pb.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

struct Case {
  const char* what;
  std::string in;
  bool valid;
  std::string out;  // ToValidUtf8 without a limit
};

TEST(Utf8UtilTest, ValidatesAndRepairs) {
  const Case cases[] = {
      {"empty", "", true, ""},
      {"ascii", "ORCL_db1", true, "ORCL_db1"},
      {"nul is a character", std::string("a\0b", 3), true,
       std::string("a\0b", 3)},
      {"two, three, four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"largest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"latin-1 byte", "caf\xE9", false, "caf" + kFffd},
      {"stray continuation", "a\x80z", false, "a" + kFffd + "z"},
      {"overlong slash C0 AF", "\xC0\xAF", false, kFffd + kFffd},
      {"overlong E0 80 80", "\xE0\x80\x80", false, kFffd + kFffd + kFffd},
      {"surrogate ED A0 80", "\xED\xA0\x80", false, kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false,
       kFffd + kFffd + kFffd + kFffd},
      {"F5 lead", "\xF5\x80", false, kFffd + kFffd},
      // A sequence broken off counts as one ill-formed part.
      {"euro cut after two bytes", "x\xE2\x82", false, "x" + kFffd},
      {"euro broken by ascii", "\xE2\x82y", false, kFffd + "y"},
      {"four-byte cut after three", "\xF0\x9F\x98 ok", false, kFffd + " ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsValidUtf8(c.in), c.valid);
    const std::string out = ToValidUtf8(c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(IsValidUtf8(out));
  }
}

TEST(Utf8UtilTest, CutsOnlyAtCharacterBoundaries) {
  const std::string text = "ab\xE2\x82\xAC" "c";  // "ab€c", 6 bytes
  EXPECT_EQ(ToValidUtf8(text, 6), text);
  EXPECT_EQ(ToValidUtf8(text, 5), "ab\xE2\x82\xAC");
  // 3 and 4 bytes would split the euro sign: it goes whole.
  EXPECT_EQ(ToValidUtf8(text, 4), "ab");
  EXPECT_EQ(ToValidUtf8(text, 3), "ab");
  EXPECT_EQ(ToValidUtf8(text, 0), "");
  // A replacement is never cut either.
  EXPECT_EQ(ToValidUtf8("a\xFF", 3), "a");
  EXPECT_EQ(ToValidUtf8("a\xFF", 4), "a" + kFffd);
  // Every limit gives valid text of at most that many bytes.
  const std::string mixed = "\xF0\x9F\x98\x80x\xFF\xC3\xA9\xE2\x82";
  for (size_t limit = 0; limit <= 20; ++limit) {
    const std::string out = ToValidUtf8(mixed, limit);
    EXPECT_LE(out.size(), limit);
    EXPECT_TRUE(IsValidUtf8(out)) << limit;
  }
}

TEST(Utf8UtilTest, RepairedTextCrossesAProto3StringField) {
  // The coordinator's string fields are checked on parse: a raw byte that is
  // not UTF-8 makes the receiver drop the whole message.
  quorvel::api::EndExternallyTriggeredBackupArg arg;
  arg.set_error_msg(ToValidUtf8("sbtwrite2: disk \xE9rror"));
  arg.set_tag(ToValidUtf8("DB\xC3"));
  std::string wire;
  ASSERT_TRUE(arg.SerializeToString(&wire));
  quorvel::api::EndExternallyTriggeredBackupArg parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  EXPECT_EQ(parsed.error_msg(), "sbtwrite2: disk " + kFffd + "rror");
  EXPECT_EQ(parsed.tag(), "DB" + kFffd);
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
