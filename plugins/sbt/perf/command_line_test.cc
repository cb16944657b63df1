/*
 * Tests the driver's command-line parser and help formatter against flags defined here. Tests that
 * set flags use gflags::FlagSaver, so the values return to their defaults when each test ends.
 * kAccepted names three of the five flags. Of the other two, one checks that a registered but
 * unaccepted flag is refused, and the other that a long description wraps in the help text. Each
 * refusal case is checked for its reason, the shared hint, a single line and the absence of the
 * secret text.
 */
#include "plugins/sbt/perf/command_line.h"

#include <string>
#include <vector>

#include "gflags/gflags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

DEFINE_int32(command_line_test_count, 7, "How many.");
DEFINE_string(command_line_test_name, "", "A name.");
DEFINE_bool(command_line_test_check, true, "Whether to check.");
// Registered with gflags but left out of kAccepted, so setting it must be refused as a library
// flag.
DEFINE_int32(command_line_test_other, 1, "Registered, never accepted.");
// Its description is long enough to need a second help line.
DEFINE_int32(command_line_test_long, 0,
             "One two three four five six seven eight nine ten eleven twelve "
             "thirteen fourteen fifteen.");

namespace talvenor {
namespace plugins {
namespace sbt {
namespace test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Action = ParsedCommandLine::Action;

// FormatDriverHelp prints the flags in this order. The empty value name of the bool leaves its
// syntax bare.
const std::vector<DriverFlag> kAccepted = {
    {"command_line_test_count", "N"},
    {"command_line_test_name", "NAME"},
    {"command_line_test_check", ""},
};

TEST(CommandLineTest, SetsAcceptedFlagsInEveryForm) {
  gflags::FlagSaver saver;
  // Covers a value after '=', one dash with the value in the next argument (its '=' and ',' kept
  // as they are), and the 'no' prefix on a bool.
  const ParsedCommandLine parsed = ParseDriverCommandLine(
      {"--command_line_test_count=12", "-command_line_test_name", "a=b,c",
       "--nocommand_line_test_check"},
      kAccepted);
  EXPECT_EQ(parsed.action, Action::kRun) << parsed.refusal;
  EXPECT_EQ(FLAGS_command_line_test_count, 12);
  EXPECT_EQ(FLAGS_command_line_test_name, "a=b,c");
  EXPECT_FALSE(FLAGS_command_line_test_check);

  // A bare bool turns the flag back on after the previous call turned it off.
  EXPECT_EQ(ParseDriverCommandLine({"--command_line_test_check"}, kAccepted)
                .action,
            Action::kRun);
  EXPECT_TRUE(FLAGS_command_line_test_check);
}

TEST(CommandLineTest, HelpAndVersionWinOverWhatFollows) {
  // '--no_such_flag' follows each form to show that parsing stops at help before it could refuse
  // that argument. No flag is set here, so no FlagSaver is needed.
  for (const char* arg : {"--help", "-help", "-h", "--h"}) {
    EXPECT_EQ(ParseDriverCommandLine({arg, "--no_such_flag"}, kAccepted).action,
              Action::kHelp)
        << arg;
  }
  EXPECT_EQ(ParseDriverCommandLine({"--version"}, kAccepted).action,
            Action::kVersion);
}

TEST(CommandLineTest, RefusesWithOneLineAndAHint) {
  gflags::FlagSaver saver;
  const struct {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{"--command_line_test_cont=3"}, "unknown flag --command_line_test_cont"},
      // An argument that is no flag shows as a parameter text does: it may
      // be a piece of --sbt_test_gflags that the shell split off.
      {{"stray"}, "unexpected argument '<redacted>'"},
      {{"--"}, "unexpected argument '<redacted>'"},
      {{"cert_priv_key_encryption_kee=TOPSECRET"},
       "unexpected argument 'cert_priv_key_encryption_kee=<redacted>'"},
      {{"sbt_num_rpc_retries=2"}, "unexpected argument 'sbt_num_rpc_retries=2'"},
      {{"---command_line_test_count=3"}, "unexpected argument"},
      {{"--command_line_test_count"}, "--command_line_test_count needs a value"},
      {{"--command_line_test_count=many"},
       "--command_line_test_count=many is not a valid int32 value"},
      {{"--command_line_test_check=maybe"}, "is not a valid bool value"},
      {{"--command_line_test_other=2"},
       "--command_line_test_other is not a driver flag; give a library "
       "setting in --sbt_test_gflags=command_line_test_other=VALUE"},
  };
  // Each case is parsed on its own; the flags the cases could touch are checked after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ParsedCommandLine parsed = ParseDriverCommandLine(c.args, kAccepted);
    EXPECT_EQ(parsed.action, Action::kRefused);
    EXPECT_THAT(parsed.refusal, HasSubstr(c.reason));
    EXPECT_THAT(parsed.refusal, HasSubstr("--help lists the driver's flags"));
    // A refusal must fit on one line.
    EXPECT_EQ(parsed.refusal.find('\n'), std::string::npos);
    EXPECT_THAT(parsed.refusal, Not(HasSubstr("TOPSECRET")));
  }
  // A refused value leaves the flag as it was.
  EXPECT_EQ(FLAGS_command_line_test_count, 7);
  // This flag is refused as not a driver flag before any value could be set.
  EXPECT_EQ(FLAGS_command_line_test_other, 1);
}

TEST(CommandLineTest, HelpListsAcceptedFlagsInOrderWithDefaults) {
  // Expects the empty string default printed as 'none', the bool shown without '=VALUE', and a
  // blank line before the epilogue.
  const std::string help = FormatDriverHelp("Usage: x", kAccepted, "After.\n");
  EXPECT_EQ(help,
            "Usage: x\n\nFlags:\n"
            "  --command_line_test_count=N\n      How many. (default: 7)\n"
            "  --command_line_test_name=NAME\n      A name. (default: none)\n"
            "  --command_line_test_check\n      Whether to check. (default: "
            "true)\n"
            "\nAfter.\n");

  // A long help text is wrapped under its flag.
  const std::string wrapped = FormatDriverHelp(
      "U", {{"command_line_test_long", "X"}}, "");
  // The wrap comes before 'fourteen': the first line's text is 71 characters, and adding the word
  // would pass 72.
  EXPECT_EQ(wrapped,
            "U\n\nFlags:\n  --command_line_test_long=X\n"
            "      One two three four five six seven eight nine ten eleven "
            "twelve thirteen\n"
            "      fourteen fifteen. (default: 0)\n");
}

}  // namespace
}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
