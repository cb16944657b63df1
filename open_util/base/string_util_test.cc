/*
 * Tests the string helpers with tables of cases and boundary values. They cover formatting around
 * the 128-byte first pass of the appending StringPrintf, integer parsing at range limits, on text
 * without digits and on truncation to narrow types, and the Split and TokenizeCSVString options
 * and escapes. They also check Join and the prefix, suffix and contains tests, a round trip of all
 * 256 byte values through CEscape and CUnescape, and the case-insensitive functors as
 * unordered_map keys. Each failure message carries the case's input text.
 */
#include "open_util/base/string_util.h"

#include <climits>
#include <string>
#include <unordered_map>
#include <vector>

#include "gtest/gtest.h"

namespace talvenor {
namespace {

TEST(StringUtilTest, StringPrintfFormats) {
  EXPECT_EQ(StringPrintf("%s", ""), "");
  // "%05.1f" rounds 3.14159 to "3.1" and pads it with zeros to a width of 5, giving "003.1".
  EXPECT_EQ(StringPrintf("%d-%s-%05.1f", 42, "x", 3.14159), "42-x-003.1");
  const std::string long_text(1000, 'q');
  // 1000 bytes is far beyond the 128-byte first try, so this exercises a long text through the
  // returning form.
  EXPECT_EQ(StringPrintf("%s!", long_text.c_str()), long_text + "!");
}

TEST(StringUtilTest, StringPrintfAppendsAcrossFirstTrySize) {
  // Lengths around the 128-byte single-pass room, appended to a prefix.
  for (size_t len : {0u, 1u, 126u, 127u, 128u, 129u, 200u, 5000u}) {
    std::string out = "0123456789";
    const std::string text(len, 'a');
    StringPrintf(&out, "%s", text.c_str());
    // ASSERT ends the whole test at the first wrong size, so the content checks never run against
    // a string of the wrong length.
    ASSERT_EQ(out.size(), 10 + len) << len;
    EXPECT_EQ(out, "0123456789" + text);
    // No terminator written by vsnprintf may remain inside the string after the final resize.
    EXPECT_EQ(out.find('\0'), std::string::npos);
  }
}

TEST(StringUtilTest, VSNPrintfInternalReturnsFullLength) {
  char buf[4];
  // buf holds three characters plus the terminator, yet the return is the full 6, which shows the
  // text was cut.
  EXPECT_EQ(VSNPrintfInternal(buf, sizeof(buf), "%s", "abcdef"), 6);
  EXPECT_STREQ(buf, "abc");
}

TEST(StringUtilTest, ToIntegerSigned32) {
  struct Case {
    const char* text;
    int base;
    bool ok;
    int value;
  };
  const Case cases[] = {
      {"42", 10, true, 42},
      {" 42", 10, true, 42},
      {"-17", 10, true, -17},
      {"+5", 10, true, 5},
      {"2147483647", 10, true, INT_MAX},
      {"-2147483648", 10, true, INT_MIN},
      {"2147483648", 10, false, INT_MIN},  // Narrowing stores the truncation.
      {"12abc", 10, false, -999},          // Failed wide parse: untouched.
      {"42 ", 10, false, -999},
      {"0x1F", 16, true, 31},
      {"0x1F", 0, true, 31},
      {"017", 0, true, 15},
      {"z", 36, true, 35},
  };
  for (const Case& c : cases) {
    // The -999 sentinel shows whether a call wrote its output.
    int value = -999;
    EXPECT_EQ(ToInteger<int>(c.text, &value, c.base), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(StringUtilTest, ToIntegerRejectsTextWithoutDigits) {
  // Nothing consumed is never a value, or an empty field would read as 0.
  for (const char* text : {"", " ", "-", "+", "x", "0x"}) {
    long value = -1;
    // Base 0 is used so that prefixes are recognised and still give no value.
    EXPECT_FALSE(ToInteger<long>(text, &value, 0)) << '"' << text << '"';
    int narrow = -1;
    EXPECT_FALSE(ToInteger<int>(text, &narrow)) << '"' << text << '"';
    EXPECT_EQ(narrow, -1) << "a failed wide parse leaves a narrow value alone";
  }
}

TEST(StringUtilTest, ToIntegerOverflowAndUnsigned) {
  long l = 0;
  EXPECT_FALSE(ToInteger<long>("12abc", &l));
  // The wide members store their result before checking, so the 12 parsed from "12abc" stays.
  EXPECT_EQ(l, 12);  // The wide members store what they parsed.
  EXPECT_FALSE(ToInteger<long>("9223372036854775808", &l));
  // strtol saturates at LONG_MAX and sets ERANGE, which ParseWhole rejects.
  EXPECT_EQ(l, LONG_MAX);
  EXPECT_TRUE(ToInteger<long>("-9223372036854775808", &l));
  EXPECT_EQ(l, LONG_MIN);

  unsigned long ul = 0;
  EXPECT_TRUE(ToInteger<unsigned long>("-1", &ul));  // strtoul negates.
  EXPECT_EQ(ul, ULONG_MAX);
  // One past the largest 64-bit unsigned value overflows strtoul.
  EXPECT_FALSE(ToInteger<unsigned long>("18446744073709551616", &ul));

  unsigned int ui = 0;
  // "-1" becomes ULONG_MAX, which truncates to 4294967295 and does not widen back to the same
  // value.
  EXPECT_FALSE(ToInteger<unsigned int>("-1", &ui));
  EXPECT_EQ(ui, 4294967295u);
  EXPECT_TRUE(ToInteger<unsigned int>("4294967295", &ui));
  EXPECT_FALSE(ToInteger<unsigned int>("4294967296", &ui));
  // 4294967296 is 2^32, so its truncation to 32 bits is 0.
  EXPECT_EQ(ui, 0u);

  unsigned short us = 7;
  EXPECT_FALSE(ToInteger<unsigned short>("65536", &us));
  // 65536 truncates to 0 in 16 bits, overwriting the 7 even though the call fails.
  EXPECT_EQ(us, 0);
  EXPECT_TRUE(ToInteger<unsigned short>("65535", &us));
  EXPECT_EQ(us, 65535);

  short s = 0;
  EXPECT_TRUE(ToInteger<short>("-32768", &s));
  EXPECT_EQ(s, -32768);
  EXPECT_FALSE(ToInteger<short>("32768", &s));
  // 32768 truncates to -32768 in 16 bits; that value is stored although the call fails.
  EXPECT_EQ(s, -32768);
}

TEST(StringUtilTest, ToIntegerNullOutputIsFatal) {
  // EXPECT_DEATH runs the call in a child process and matches the CHECK's failure message.
  EXPECT_DEATH(ToInteger<int>("1", static_cast<int*>(nullptr)),
               "Check failed: val");
}

TEST(StringUtilTest, SplitTable) {
  struct Case {
    std::string text;
    std::string delimiters;
    bool trim;
    bool exclude;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {",a,,b,", ",", false, false, {"", "a", "", "b", ""}},
      {",a,,b,", ",", false, true, {"a", "b"}},
      {" a , b ", ",", true, false, {"a", "b"}},
      {" a , b ", ",", false, false, {" a ", " b "}},
      {"", ",", false, false, {""}},
      {"", ",", false, true, {}},
      {"a, ,b", ",", true, true, {"a", "b"}},  // Trimming first empties " ".
      {"a;b,c", ",;", false, false, {"a", "b", "c"}},
      {"abc", ",", false, false, {"abc"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Split(c.text, c.delimiters, c.trim, c.exclude), c.pieces)
        << '"' << c.text << '"';
  }
}

TEST(StringUtilTest, TokenizeCSVStringTable) {
  struct Case {
    std::string text;
    bool trim;
    bool exclude;
    bool ok;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"a,\"b,c\",d", false, false, true, {"a", "b,c", "d"}},
      {"", false, false, true, {}},
      {"a,,b", false, false, true, {"a", "", "b"}},
      {"a,,b", false, true, true, {"a", "b"}},
      {" a , b ", true, false, true, {"a", "b"}},
      {"x\\\"y,z", false, false, true, {"x\"y", "z"}},  // Escaped quote.
      {"back\\\\slash", false, false, true, {"back\\slash"}},
      {"\"quoted \\\" inside\"", false, false, true, {"quoted \" inside"}},
      {"bad\\q", false, false, false, {}},  // Unknown escape.
      {"trailing\\", false, false, false, {}},
      {"\"open", false, false, true, {"open"}},  // Quote runs to the end.
  };
  for (const Case& c : cases) {
    // ok starts as the opposite of the expected value, which proves the call wrote it.
    bool ok = !c.ok;
    EXPECT_EQ(TokenizeCSVString(c.text, c.trim, c.exclude, &ok), c.fields)
        << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
}

TEST(StringUtilTest, JoinHasPrefixSuffixContainsQuote) {
  EXPECT_EQ(Join({}, ","), "");
  // The leading empty elements leave the result empty, so no delimiter comes before "x".
  EXPECT_EQ(Join({"", "", "x"}, ","), "x");
  EXPECT_EQ(Join({"", "a"}, ","), "a");
  EXPECT_EQ(Join({"a", "", "b"}, ","), "a,,b");
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");

  // An empty prefix matches every string, as the empty suffix and part do below.
  EXPECT_TRUE(HasPrefix("abc", ""));
  EXPECT_TRUE(HasPrefix("abc", "ab"));
  EXPECT_TRUE(HasPrefix("abc", "abc"));
  EXPECT_FALSE(HasPrefix("ab", "abc"));
  EXPECT_FALSE(HasPrefix("abc", "b"));

  EXPECT_TRUE(HasSuffix("abc", ""));
  EXPECT_TRUE(HasSuffix("abc", "bc"));
  EXPECT_TRUE(HasSuffix("abc", "abc"));
  EXPECT_FALSE(HasSuffix("bc", "abc"));
  EXPECT_FALSE(HasSuffix("abc", "b"));

  EXPECT_TRUE(Contains("abc", ""));
  EXPECT_TRUE(Contains("abc", "b"));
  EXPECT_FALSE(Contains("abc", "ac"));
  EXPECT_FALSE(Contains("", "a"));

  // QuoteString adds the outer quotes and leaves the inner quote unescaped.
  EXPECT_EQ(QuoteString("a\"b"), "\"a\"b\"");
}

TEST(StringUtilTest, CEscapeKnownForms) {
  EXPECT_EQ(CEscape("\t\\A"), "\\011\\134A");
  // The newline is unprintable and escaped, while both quote characters are printable and pass
  // through.
  EXPECT_EQ(CEscape("\n\"'"), "\\012\"'");
  // The string is built with an explicit length of 2 so that the zero byte is included.
  EXPECT_EQ(CEscape(std::string("\xff\x00", 2)), "\\377\\000");
  EXPECT_EQ(CUnescape("\\011\\134A"), "\t\\A");
}

TEST(StringUtilTest, CEscapeRoundTripsAllBytes) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  const std::string escaped = CEscape(all);
  for (char c : escaped) {
    // Every output byte is printable, including the escapes written for unprintable input.
    EXPECT_TRUE(isprint(static_cast<unsigned char>(c)));
  }
  bool ok = false;
  EXPECT_EQ(CUnescape(escaped, &ok), all);
  EXPECT_TRUE(ok);
}

TEST(StringUtilTest, CUnescapeMalformedFailsWithoutAborting) {
  // Each backslash is followed by fewer than three characters, or by a non-octal character among
  // the next three, such as 9, a, space or minus.
  for (const char* text : {"abc\\", "abc\\1", "abc\\12", "\\n", "\\9aa",
                           "x\\1a2", "\\ 12", "\\-12"}) {
    bool ok = true;
    EXPECT_EQ(CUnescape(text, &ok), "") << text;
    EXPECT_FALSE(ok) << text;
  }
}

TEST(StringUtilTest, CaseInsensitiveHashAndEquality) {
  EXPECT_TRUE(CaseInsensitiveStringEqual()("Abc", "aBC"));
  EXPECT_FALSE(CaseInsensitiveStringEqual()("Abc", "aBCd"));
  EXPECT_FALSE(CaseInsensitiveStringEqual()("Abc", "aBD"));
  EXPECT_EQ(CaseInsensitiveStringHash()("Abc"),
            CaseInsensitiveStringHash()("aBC"));

  std::unordered_map<std::string, int, CaseInsensitiveStringHash,
                     CaseInsensitiveStringEqual>
      map;
  map["Mount_Path"] = 1;
  // The lookup uses both functors, so a key differing only in case finds the same entry.
  EXPECT_EQ(map.count("MOUNT_PATH"), 1u);
}

}  // namespace
}  // namespace talvenor
