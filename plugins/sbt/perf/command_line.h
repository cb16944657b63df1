// The performance driver's command line: the flags it reads, set through
// the flags library's registry, and its help text. Only the flags named by
// the driver are accepted; the library's flags travel in the SBT parameter
// text (--sbt_test_gflags), because every session's sbtend resets the
// process's flags and a library flag set on the command line would not last.

#ifndef PLUGINS_SBT_PERF_COMMAND_LINE_H_
#define PLUGINS_SBT_PERF_COMMAND_LINE_H_

#include <string>
#include <vector>

namespace talvenor {
namespace plugins {
namespace sbt {
namespace test {

// One flag the command line accepts, shown by the help text in this order.
struct DriverFlag {
  // The flag's registered name, without dashes.
  const char* name;
  // What the value looks like in the help text ("N", "ADDRESSES"); empty
  // for a bool.
  const char* value_name;
  // False for a flag that is accepted but does nothing: the help text
  // leaves it out.
  bool in_help = true;
};

struct ParsedCommandLine {
  enum class Action {
    kRun,      // the flags are set; run
    kHelp,     // --help, -help or -h was given
    kVersion,  // --version was given
    kRefused,  // `refusal` says why, in one line
  };
  Action action = Action::kRun;
  std::string refusal;
};

// Reads `args` (the arguments after the program's name): "--name=value",
// "--name value", "--name" and "--noname" for a bool flag, one or two
// leading dashes. Each named flag must be in `accepted` and registered with
// the flags library; its value is set with the library's own checks. An
// argument that is not a flag, an unknown flag, a library flag, a missing
// or refused value: kRefused with a one-line reason and hint. An argument
// that is not a flag is shown as RedactSbtParms
// (plugins/sbt/setting_loaders.h) shows a parameter text. Flags before a refused one stay set.
ParsedCommandLine ParseDriverCommandLine(const std::vector<std::string>& args,
                                         const std::vector<DriverFlag>& accepted);

// The help text: `usage` (a paragraph), then every accepted flag in order
// that is `in_help`
// with its value name, its help text from the registry and its default
// (wrapped to 72 columns), then `epilogue`.
std::string FormatDriverHelp(const std::string& usage,
                             const std::vector<DriverFlag>& accepted,
                             const std::string& epilogue);

}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_PERF_COMMAND_LINE_H_
