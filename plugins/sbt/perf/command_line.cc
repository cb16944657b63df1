/*
 * Turns the driver's arguments into flag settings through the gflags registry, and builds the help
 * text for the same list of accepted flags. ParseDriverCommandLine walks the arguments from left
 * to right and sets each flag as soon as it is read, so a later refusal leaves the earlier flags
 * set. --help, -h and --version stop the walk at once. Every refusal goes through Refuse and ends
 * with kHint, which keeps the reason on one line. FormatDriverHelp reads each accepted flag's
 * description and default back from the registry and lays them out with Wrap.
 */
#include "plugins/sbt/perf/command_line.h"

#include "gflags/gflags.h"
#include "open_util/base/string_util.h"
#include "plugins/sbt/setting_loaders.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace test {

namespace {

// Appended to every refusal, so the one-line reason also says where to find the list of flags.
constexpr char kHint[] = "; --help lists the driver's flags";

// A linear search by exact name. It returns a pointer into `accepted`, valid only while that
// vector lives, or null when the name is absent.
const DriverFlag* FindAccepted(const std::vector<DriverFlag>& accepted,
                               const std::string& name) {
  for (const DriverFlag& flag : accepted) {
    if (name == flag.name) return &flag;
  }
  return nullptr;
}

// Every refusal is built here; all other fields keep their defaults.
ParsedCommandLine Refuse(std::string reason) {
  ParsedCommandLine parsed;
  parsed.action = ParsedCommandLine::Action::kRefused;
  parsed.refusal = std::move(reason);
  return parsed;
}

// An argument that is no flag may be a piece of the library's settings
// that the shell split off --sbt_test_gflags (a blank after a comma): it
// is shown as the library shows a parameter text, a value that is no
// setting's hidden.
ParsedCommandLine RefuseUnexpected(const std::string& arg) {
  return Refuse("unexpected argument '" + RedactSbtParms(arg) + "'" + kHint);
}

// `text` in lines of at most kHelpWidth columns after `indent`, each line
// starting with `indent` and ending with a newline.
constexpr size_t kHelpWidth = 72;

// Fills lines greedily: a word joins the current line unless it would pass kHelpWidth, counting
// one joining blank. The width excludes `indent`, so with six blanks of indent a line reaches 78
// columns. A word longer than the width still lands alone on a line, unbroken, because a break
// needs a non-empty line. Example: after 'thirteen' a line holds 71 characters, and ' fourteen'
// would make 80, so it starts the next line.
std::string Wrap(const std::string& text, const std::string& indent) {
  std::string out, line;
  for (const std::string& word : Split(text, " ", false, true)) {
    if (!line.empty() && line.size() + 1 + word.size() > kHelpWidth) {
      out += indent + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) out += indent + line + "\n";
  return out;
}

}  // namespace

ParsedCommandLine ParseDriverCommandLine(const std::vector<std::string>& args,
                                         const std::vector<DriverFlag>& accepted) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A bare '-', or anything that does not start with a dash, is no flag.
    if (arg.size() < 2 || arg[0] != '-') return RefuseUnexpected(arg);
    // One or two dashes are stripped. With three, the body still starts with '-' and is refused
    // below, as are '--' (an empty body) and '--=x'.
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return RefuseUnexpected(arg);
    }
    // Checked before the name is looked up, so help and version win even when an unknown or
    // refused argument follows.
    if (body == "help" || body == "h") {
      ParsedCommandLine parsed;
      parsed.action = ParsedCommandLine::Action::kHelp;
      return parsed;
    }
    if (body == "version") {
      ParsedCommandLine parsed;
      parsed.action = ParsedCommandLine::Action::kVersion;
      return parsed;
    }
    // Only the first '=' splits, so a value may itself hold '='.
    const size_t eq = body.find('=');
    std::string name = body.substr(0, eq);
    const bool has_value = eq != std::string::npos;
    std::string value = has_value ? body.substr(eq + 1) : "";

    gflags::CommandLineFlagInfo info;
    bool known = gflags::GetCommandLineFlagInfo(name.c_str(), &info);
    // "--nofoo" turns the bool flag "foo" off.
    if (!known && !has_value && name.compare(0, 2, "no") == 0 &&
        gflags::GetCommandLineFlagInfo(name.c_str() + 2, &info) &&
        info.type == "bool") {
      // The 'no' prefix applies only when the full name is unknown, no value was given and the
      // stripped name is a bool. A flag whose own name starts with 'no' is found directly.
      name = name.substr(2);
      value = "false";
      known = true;
    } else if (known && !has_value && info.type == "bool") {
      // A bare bool flag means true.
      value = "true";
    } else if (known && !has_value) {
      // Any other known flag takes the next argument as its value, even one that begins with a
      // dash, and the loop skips over it.
      if (i + 1 == args.size()) {
        return Refuse("--" + name + " needs a value" + kHint);
      }
      value = args[++i];
    }
    // Unknown names are refused before the accepted list is checked, so a misspelling reports
    // 'unknown flag' rather than 'not a driver flag'.
    if (!known) return Refuse("unknown flag --" + name + kHint);
    // A name that is registered but not accepted is pointed at --sbt_test_gflags instead of being
    // set here.
    if (FindAccepted(accepted, name) == nullptr) {
      return Refuse("--" + name +
                    " is not a driver flag; give a library setting in "
                    "--sbt_test_gflags=" +
                    name + "=VALUE" + kHint);
    }
    // The registry parses and sets the value. An empty result means it rejected the text, and the
    // flag keeps its previous value.
    if (gflags::SetCommandLineOption(name.c_str(), value.c_str()).empty()) {
      return Refuse("--" + name + "=" + value + " is not a valid " + info.type +
                    " value" + kHint);
    }
  }
  // An empty argument list also lands here; the default action is kRun.
  return ParsedCommandLine();
}

std::string FormatDriverHelp(const std::string& usage,
                             const std::vector<DriverFlag>& accepted,
                             const std::string& epilogue) {
  // The flags follow the usage paragraph after one blank line.
  std::string out = usage + "\n\nFlags:\n";
  for (const DriverFlag& flag : accepted) {
    gflags::CommandLineFlagInfo info;
    if (!flag.in_help) continue;
    // A name missing from the registry is skipped rather than shown without text.
    if (!gflags::GetCommandLineFlagInfo(flag.name, &info)) continue;
    std::string syntax = std::string("--") + flag.name;
    // value_name must point at a string, which may be empty. An empty one leaves the syntax bare,
    // as for a bool.
    if (*flag.value_name != '\0') syntax += std::string("=") + flag.value_name;
    // The default prints as 'none' when the registry's default text is empty, in quotes for string
    // flags and as-is otherwise, e.g. '(default: 7)' for an int32.
    out += "  " + syntax + "\n" +
           Wrap(info.description + " (default: " +
                    (info.default_value.empty() ? "none"
                     : info.type == "string"
                         ? "\"" + info.default_value + "\""
                         : info.default_value) +
                    ")",
                "      ");
  }
  // The epilogue is set off by a blank line and written as given, so it supplies its own trailing
  // newline.
  if (!epilogue.empty()) out += "\n" + epilogue;
  return out;
}

}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
